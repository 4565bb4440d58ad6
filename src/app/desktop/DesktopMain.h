// Entry of the desktop program: builds the QApplication, the main window and the tray.
#pragma once

struct StartOptions;

// Runs the program with its window, as the command line left it for the shell.
int RunDesktop(int argc, char** argv, const StartOptions& options);
