// The command line both executables share: the options that answer and end, then serving.
#pragma once

#include <functional>
#include <string>
#include <vector>

// The daemon serves headless; the desktop program opens its window when a display can be had.
enum class Program { Daemon, Desktop };

struct StartOptions;

// Runs the program as its command line asks and answers its exit status. runWindow starts the
// desktop with what the command line leaves for the shell; the daemon passes none.
int RunProgram(int argc, char** argv, Program program, const std::function<int(const StartOptions& options)>& runWindow);
