// The program without a window: the service, the logs and a console pane on standard output.
#pragma once

#include <string>
#include <vector>

// Runs the server headless on the core's own loop until a signal stops it; arguments are those
// after the program's own path, without the Linux-style options.
int RunHeadless(const std::vector<std::string>& arguments);
