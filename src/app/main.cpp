// Entry point: the Linux options, then the desktop program or, without a display, the headless server.
#include "AppPaths.h"
#include "DesktopMain.h"
#include "DisplayProbe.h"
#include "HeadlessMain.h"
#include "LaunchOptions.h"

#include <cstdio>

int main(int argc, char** argv)
{
    const LaunchOptions options = ParseLaunchOptions(argc, argv);
    // Neither takes the single-instance lock nor starts the service.
    if (options.version) {
        std::printf("%s\n", GW_APP_VERSION);
        return 0;
    }
    if (options.help) {
        std::fputs(UsageText().c_str(), stdout);
        return 0;
    }
    if (!options.appDir.empty())
        AppPaths::SetAppFolder(options.appDir);
    if (options.check) {
        // The settings check plugs in here.
        std::fputs("gatewarden: --check is not available in this build\n", stderr);
        return 2;
    }
    // Decided before any QApplication exists: without a display one would abort.
    if (options.headless || !DisplayAvailable())
        return RunHeadless(argc, argv, options.arguments);
    return RunDesktop(argc, argv, options.arguments);
}
