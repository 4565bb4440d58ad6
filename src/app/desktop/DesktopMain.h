// Entry of the desktop program: builds the QApplication, the main window and the tray.
#pragma once

#include <string>
#include <vector>

// Runs the program with its window; arguments are those after the program's own path.
int RunDesktop(int argc, char** argv, const std::vector<std::string>& arguments);
