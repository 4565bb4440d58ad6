// The Linux-style options of the command line, set apart from the switches the program reads itself.
#pragma once

#include "Probe.h"

#include <string>
#include <vector>

struct LaunchOptions {
    bool help = false;
    bool version = false;
    bool headless = false;
    bool check = false;
    bool status = false;
    std::string appDir;
    bool appDirGiven = false;
    // --listen, every address checked to be a numeric IPv4 or IPv6 one; none: every address.
    std::vector<std::string> listen;
    // --probe [HOST][:PORT] and its --timeout SECONDS.
    bool probe = false;
    ProbeTarget probeTarget;
    double timeoutSeconds = 5.0;
    // Set when the command line is wrong (the caller says so on standard error and exits 2):
    // an option beginning with "--" that the program does not know, an option without its
    // value, or a value it cannot use.
    std::string error;
    // Everything else, in order: the program's own switches ("/?", "/VER", ...), read by common::SwitchValue.
    std::vector<std::string> arguments;
};

// Reads --help, --version, --headless, --check, --status, --app-dir DIR, --listen ADDRESS[,ADDRESS...]
// (repeatable), --probe [HOST][:PORT] and --timeout SECONDS from the arguments after the
// program's path; an option that takes a value also takes it as --option=VALUE. They are
// not passed on, so a folder named "/VER" never reads as a switch. "--" ends the options:
// what follows is passed on as it stands.
LaunchOptions ParseLaunchOptions(int argc, char** argv);

// The --help text of the desktop program (gatewarden) or of the daemon (gatewardend).
std::string UsageText(bool desktop);
