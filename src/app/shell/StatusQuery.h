// gatewarden --status: asks the running instance for its counters over the local single-instance socket.
#pragma once

#include "InstalledService.h"

#include <chrono>
#include <ostream>
#include <string>

// How long --status waits for an instance, from connecting to the end of its answer.
inline constexpr std::chrono::milliseconds kStatusDeadline {5000};

// Prints the running instance's counters as key=value lines to out and answers 0. This
// user's own instance is asked first; when none answers, the system service's (its socket
// in serviceRuntimeFolder, which root and the members of group adm may reach). When neither
// answers within the deadline, one line on err and 1: "no running instance answered" when
// there is no socket or nobody listens on it, "the running instance did not answer" when one
// was reached and sent nothing (or took no connection) in time.
int RunStatusQuery(std::ostream& out, std::ostream& err,
                   const std::string& serviceRuntimeFolder = InstalledService::kRuntimeFolder,
                   std::chrono::milliseconds deadline = kStatusDeadline);
