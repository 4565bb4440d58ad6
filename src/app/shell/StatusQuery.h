// gatewarden --status: asks the running instance for its counters over the local single-instance socket.
#pragma once

#include "InstalledService.h"

#include <ostream>
#include <string>

// Prints the running instance's counters as key=value lines to out and answers 0. This
// user's own instance is asked first; when none answers, the system service's (its socket
// in serviceRuntimeFolder, which root and the members of group adm may reach). When neither
// answers within a few seconds, one line on err and 1.
int RunStatusQuery(std::ostream& out, std::ostream& err,
                   const std::string& serviceRuntimeFolder = InstalledService::kRuntimeFolder);
