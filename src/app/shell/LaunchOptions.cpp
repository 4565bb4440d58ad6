// Splits the command line into the program's Linux options and the switches read by GetCommandLineParam.
#include "LaunchOptions.h"

#include <cstring>

LaunchOptions ParseLaunchOptions(int argc, char** argv)
{
    LaunchOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help")
            options.help = true;
        else if (argument == "--version")
            options.version = true;
        else if (argument == "--headless")
            options.headless = true;
        else if (argument == "--check")
            options.check = true;
        else if (argument == "--status")
            options.status = true;
        else if (argument == "--app-dir" && i + 1 < argc)
            options.appDir = argv[++i];
        else if (argument.rfind("--app-dir=", 0) == 0)
            options.appDir = argument.substr(std::strlen("--app-dir="));
        else
            options.arguments.push_back(argument);
    }
    return options;
}

std::string UsageText()
{
    return "Usage: gatewarden [--headless] [--app-dir DIR] [--check] [--status] [--version] [--help]\n"
           "Serves socket policy requests on the port named in Gatewarden.ini.\n"
           "  --headless     run without a window (also chosen when no display can be opened)\n"
           "  --app-dir DIR  keep Gatewarden.ini, policy.xml and Gatewarden.log in DIR\n"
           "  --check        report on the settings and the policy they serve, then exit (1: not sound)\n"
           "  --status       print the running instance's counters as key=value lines (1: none runs)\n"
           "  --version      print the version and exit\n"
           "  --help         print this text and exit\n"
           "  /VER, /VERSION show the version;  /? show the switches\n"
           "Signals: SIGHUP reloads the settings; SIGUSR1 writes the counters to the activity log;\n"
           "SIGTERM and SIGINT stop the server.\n";
}
