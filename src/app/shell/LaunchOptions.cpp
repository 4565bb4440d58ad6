// Splits the command line into the program's Linux options and the switches read by GetCommandLineParam.
#include "LaunchOptions.h"

#include <cstring>

LaunchOptions ParseLaunchOptions(int argc, char** argv)
{
    LaunchOptions options;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (optionsEnded || argument.rfind("--", 0) != 0) {
            // Words and slash switches ("/VER", "-VER", "VER") are the program's own.
            options.arguments.push_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "--help") {
            options.help = true;
        } else if (argument == "--version") {
            options.version = true;
        } else if (argument == "--headless") {
            options.headless = true;
        } else if (argument == "--check") {
            options.check = true;
        } else if (argument == "--app-dir" || argument.rfind("--app-dir=", 0) == 0) {
            const bool joined = argument != "--app-dir";
            if (!joined && i + 1 >= argc) {
                options.error = "option '--app-dir' needs a folder";
                return options;
            }
            options.appDir = joined ? argument.substr(std::strlen("--app-dir=")) : argv[++i];
            options.appDirGiven = true;
            if (options.appDir.empty()) {
                options.error = "option '--app-dir' needs a folder";
                return options;
            }
        } else {
            options.error = "unknown option '" + argument + "'";
            return options;
        }
    }
    return options;
}

std::string UsageText()
{
    return "Usage: gatewarden [--headless] [--app-dir DIR] [--check] [--version] [--help]\n"
           "Serves socket policy requests on the port named in Gatewarden.ini.\n"
           "  --headless     run without a window (also chosen when no display can be opened)\n"
           "  --app-dir DIR  keep Gatewarden.ini, policy.xml and Gatewarden.log in DIR (it must exist)\n"
           "  --check        report on the settings and the policy they serve, then exit (1: not sound)\n"
           "  --version      print the version and exit\n"
           "  --help         print this text and exit\n"
           "  /VER, /VERSION show the version;  /? show the switches\n"
           "Signals: SIGHUP reloads the settings; SIGTERM and SIGINT stop the server (a second one at once).\n"
           "Exit status: 0 done, 1 refused to start (see the message), 2 a wrong command line.\n";
}
