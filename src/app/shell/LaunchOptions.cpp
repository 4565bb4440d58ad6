// Splits the command line into the program's Linux options and its own "/NAME" switches.
#include "LaunchOptions.h"

#include "SocketAddress.h"
#include "TextEdits.h"

#include <cstring>

namespace {

// "--name VALUE" or "--name=VALUE": true when argument is the option; value is then set, or
// the usage error when the value is missing.
bool TakeValue(const std::string& name, int argc, char** argv, int& i, std::string& value, LaunchOptions& options)
{
    // The joined form is tested first, so "--listen=" gives an empty value with no error. Only the
    // bare name reads the next argument.
    const std::string argument = argv[i];
    if (argument.rfind(name + "=", 0) == 0) {
        value = argument.substr(name.size() + 1);
        return true;
    }
    if (argument != name)
        return false;
    // A missing value still returns true, so the caller treats the argument as this option and
    // reads the error rather than reporting an unknown option.
    if (i + 1 >= argc) {
        options.error = name + " needs a value";
        return true;
    }
    // The next argument is taken as the value even when it starts with "--".
    value = argv[++i];
    return true;
}

void AddListenAddresses(const std::string& list, LaunchOptions& options)
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        const std::string address = common::TrimSpaces(list.substr(start, comma - start));
        SocketAddress parsed;
        if (!SocketAddress::FromText(address, 0, parsed)) {
            options.error = "--listen: \"" + address + "\" is not an IPv4 or IPv6 address";
            return;
        }
        // The text is kept, not the parsed address. Each --listen appends, so repeated options add
        // up.
        options.listen.push_back(address);
        if (comma == std::string::npos)
            return;
        start = comma + 1;
    }
}

} // namespace

LaunchOptions ParseLaunchOptions(int argc, char** argv)
{
    LaunchOptions options;
    bool timeoutGiven = false;
    bool optionsEnded = false;
    // The loop stops at the first error, which later arguments cannot overwrite.
    for (int i = 1; i < argc && options.error.empty(); ++i) {
        const std::string argument = argv[i];
        std::string value;
        // After "--" every argument is the program's own. Before it, so is anything not starting
        // with "--", single-dash words included.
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
        } else if (argument == "--status") {
            options.status = true;
        } else if (argument == "--app-dir" || argument.rfind("--app-dir=", 0) == 0) {
            const bool joined = argument != "--app-dir";
            if (!joined && i + 1 >= argc) {
                options.error = "option '--app-dir' needs a folder";
                return options;
            }
            // The separate form takes the next argument as the folder, whatever it looks like.
            options.appDir = joined ? argument.substr(std::strlen("--app-dir=")) : argv[++i];
            options.appDirGiven = true;
            // Only "--app-dir=" with nothing after it can reach this empty test.
            if (options.appDir.empty()) {
                options.error = "option '--app-dir' needs a folder";
                return options;
            }
        } else if (TakeValue("--listen", argc, argv, i, value, options)) {
            // Addresses are added only when TakeValue found a value without error.
            if (options.error.empty())
                AddListenAddresses(value, options);
        } else if (TakeValue("--timeout", argc, argv, i, value, options)) {
            // timeoutGiven is set before the value is checked, so the check after the loop also
            // sees a --timeout whose value was refused.
            timeoutGiven = true;
            if (options.error.empty() && !ParseSeconds(value, options.timeoutSeconds))
                options.error = "--timeout: \"" + value + "\" is not a number of seconds above 0";
        } else if (argument == "--probe" || argument.rfind("--probe=", 0) == 0) {
            // The optional target leaves value empty when none is given. ParseProbeTarget is still
            // called and decides what an empty target means.
            options.probe = true;
            // The target is optional: a next argument that is an option or a switch is none.
            if (argument != "--probe")
                value = argument.substr(std::strlen("--probe="));
            else if (i + 1 < argc && argv[i + 1][0] != '-' && argv[i + 1][0] != '/')
                value = argv[++i];
            std::string reason;
            if (!ParseProbeTarget(value, options.probeTarget, reason))
                options.error = "--probe: " + reason;
        } else {
            // Any other argument starting with "--" ends parsing at once.
            options.error = "unknown option '" + argument + "'";
            return options;
        }
    }
    // This test runs after the loop, so "--timeout 3 --probe" is accepted whatever the order of
    // the two options.
    if (options.error.empty() && timeoutGiven && !options.probe)
        options.error = "--timeout applies to --probe only";
    return options;
}

// desktop picks the program name, the [--headless] part of the usage line and which description
// follows. The option list after it is the same for both.
std::string UsageText(bool desktop)
{
    const std::string name = desktop ? "gatewarden" : "gatewardend";
    std::string text = "Usage: " + name + (desktop ? " [--headless]" : "") +
                       " [--app-dir DIR] [--listen ADDRESS[,ADDRESS...]] [--check]\n"
                       "       " + name + " --status\n"
                       "       " + name + " --probe [HOST][:PORT] [--timeout SECONDS]\n"
                       "       " + name + " --version | --help\n";
    text += desktop ? "Serves socket policy requests on the port named in Gatewarden.ini, with a window and a\n"
                      "tray icon when a display can be opened.\n"
                      "  --headless        run without a window (also chosen when no display can be opened)\n"
                    : "Serves socket policy requests on the port named in Gatewarden.ini, without a window\n"
                      "(gatewarden is the same server with its window; --headless is accepted and changes nothing).\n";
    text += "  --app-dir DIR     keep Gatewarden.ini, policy.xml and Gatewarden.log in DIR (it must exist)\n"
            "  --listen ADDRESS  listen on this IPv4 or IPv6 address only (repeatable, or comma-separated);\n"
            "                    without it: every IPv6 and IPv4 address on one socket\n"
            "  --check           report on the settings, the policy they serve and where a start would\n"
            "                    listen, then exit (1: not sound)\n"
            "  --probe [HOST][:PORT]\n"
            "                    ask a running server (127.0.0.1:843 unless given) for its policy, print it\n"
            "                    and check it; exit 0 when sound, 1 when missing, late, cut short or unsound\n"
            "  --timeout SECONDS how long --probe waits for the whole reply (5)\n"
            "  --status          print the running instance's counters as key=value lines (1: none runs)\n"
            "  --version         print the version and exit\n"
            "  --help            print this text and exit\n"
            "  /VER, /VERSION    show the version;  /? show the switches\n"
            "Signals: SIGHUP reloads the settings; SIGUSR1 writes the counters to the activity log;\n"
            "SIGTERM and SIGINT stop the server (a second one at once).\n"
            "Exit status: 0 done, 1 refused to start (see the message), 2 a wrong command line.\n"
            "Under systemd it reports readiness and takes the listening socket of gatewarden.socket.\n";
    return text;
}
