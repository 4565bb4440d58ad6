// The program without a window: the service, the logs and a console pane on standard output.
#pragma once

#include <string>
#include <vector>

// Runs the server headless until a signal stops it; arguments are those after the
// program's own path, without the Linux-style options.
int RunHeadless(int argc, char** argv, const std::vector<std::string>& arguments);
