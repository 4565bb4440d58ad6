// Entry point: the Linux options, then the desktop program or, without a display, the headless server.
#include "AppPaths.h"
#include "ConfigCheck.h"
#include "DesktopMain.h"
#include "DisplayProbe.h"
#include "HeadlessMain.h"
#include "LaunchOptions.h"
#include "Probe.h"
#include "ServerShell.h"

#include <cstdio>
#include <iostream>

int main(int argc, char** argv)
{
    const LaunchOptions options = ParseLaunchOptions(argc, argv);
    if (!options.error.empty()) {
        std::fprintf(stderr, "gatewarden: %s\nTry 'gatewarden --help' for more information.\n", options.error.c_str());
        return 2;
    }
    // Neither takes the single-instance lock nor starts the service.
    if (options.version) {
        std::printf("%s\n", GW_APP_VERSION);
        return 0;
    }
    if (options.help) {
        std::fputs(UsageText().c_str(), stdout);
        return 0;
    }
    // A client of a running server: no lock, no settings, no file, not even the app folder.
    if (options.probe)
        return RunProbe(options.probeTarget, options.timeoutSeconds, std::cout, std::cerr);
    if (!options.appDir.empty())
        AppPaths::SetAppFolder(options.appDir);
    // Reads and reports only: no lock, no log line, no file changed, so it may run beside
    // a running server.
    if (options.check)
        return RunConfigCheck(std::cout, options.listen);
    ServerShell::SetListenAddresses(options.listen);
    // Decided before any QApplication exists: without a display one would abort.
    if (options.headless || !DisplayAvailable())
        return RunHeadless(argc, argv, options.arguments);
    return RunDesktop(argc, argv, options.arguments);
}
