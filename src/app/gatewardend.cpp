// Entry of the daemon: the server core without a window or a toolkit.
#include "ProgramMain.h"

int main(int argc, char** argv) { return RunProgram(argc, argv, Program::Daemon, nullptr); }
