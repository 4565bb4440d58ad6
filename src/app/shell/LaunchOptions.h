// The Linux-style options of the command line, set apart from the switches the program reads itself.
#pragma once

#include <string>
#include <vector>

struct LaunchOptions {
    bool help = false;
    bool version = false;
    bool headless = false;
    bool check = false;
    std::string appDir;
    bool appDirGiven = false;
    // Set when the command line is wrong (the caller says so on standard error and exits 2):
    // an option beginning with "--" that the program does not know, or --app-dir without a folder.
    std::string error;
    // Everything else, in order, for GetCommandLineParam ("/?", "/VER", ...).
    std::vector<std::string> arguments;
};

// Reads --help, --version, --headless, --check and --app-dir DIR (or --app-dir=DIR) from the
// arguments after the program's path; they are not passed on, so a folder named "/VER"
// never reads as a switch. "--" ends the options: what follows is passed on as it stands.
LaunchOptions ParseLaunchOptions(int argc, char** argv);

// The --help text.
std::string UsageText();
