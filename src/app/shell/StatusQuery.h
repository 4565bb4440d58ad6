// gatewarden --status: asks the running instance for its counters over the local single-instance socket.
#pragma once

#include <ostream>

// Prints the running instance's counters as key=value lines to out and answers 0; when no
// instance runs for this user, or none answers within a few seconds, one line on err and 1.
int RunStatusQuery(std::ostream& out, std::ostream& err);
