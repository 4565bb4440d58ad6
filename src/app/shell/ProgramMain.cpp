// The Linux options, then the window or, without one (or in the daemon), the headless server.
#include "ProgramMain.h"

#include "AppPaths.h"
#include "BindHelperPath.h"
#include "ConfigCheck.h"
#include "DescriptorStream.h"
#include "DisplayProbe.h"
#include "HeldCapabilities.h"
#include "HeadlessMain.h"
#include "LaunchOptions.h"
#include "Probe.h"
#include "ServerShell.h"
#include "StandardDescriptors.h"
#include "StatusQuery.h"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int UsageError(const std::string& message)
{
    const std::string name = AppPaths::ExecutableName();
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", name.c_str(), message.c_str(), name.c_str());
    return 2;
}

} // namespace

int RunProgram(int argc, char** argv, Program program, const std::function<int(const StartOptions& options)>& runWindow)
{
    // Before anything else: a capability handed to a start without root would be held while
    // Qt loads the plugins the environment names.
    const CapabilityDrop drop = DropHeldCapabilities();
    // Before anything opens a file: a closed standard output would otherwise be the next file
    // opened, and the console's lines would be written into it.
    if (!OpenStandardDescriptors())
        return 1;
    // Read now, while the link still names the executable (an upgrade may replace it).
    AppPaths::ExecutableName();
    if (const std::string note = CapabilityDropNote(drop, BindHelperPath()); !note.empty())
        std::fputs(note.c_str(), stderr);
    // Never on with a capability that could not be dropped.
    if (drop.error != 0)
        return 1;

    const LaunchOptions options = ParseLaunchOptions(argc, argv);
    if (!options.error.empty())
        return UsageError(options.error);
    // Neither takes the single-instance lock nor starts the service.
    if (options.version) {
        std::printf("%s\n", GW_APP_VERSION);
        return 0;
    }
    if (options.help) {
        std::fputs(UsageText(program == Program::Desktop).c_str(), stdout);
        return 0;
    }
    // Asks the running instance; starts nothing and takes no lock.
    if (options.status) {
        DescriptorStream out(STDOUT_FILENO);
        DescriptorStream err(STDERR_FILENO);
        return RunStatusQuery(out, err);
    }
    // A client of a running server: no lock, no settings, no file, not even the app folder.
    if (options.probe) {
        DescriptorStream out(STDOUT_FILENO);
        DescriptorStream err(STDERR_FILENO);
        return RunProbe(options.probeTarget, options.timeoutSeconds, out, err);
    }
    if (options.appDirGiven) {
        struct stat info {};
        if (::stat(options.appDir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return UsageError("'" + options.appDir + "' given with --app-dir is not a folder");
        AppPaths::SetAppFolder(options.appDir);
    }
    // Reads and reports only: no lock, no log line, no file changed, so it may run beside
    // a running server.
    if (options.check) {
        DescriptorStream out(STDOUT_FILENO);
        return RunConfigCheck(out, options.listen);
    }
    const StartOptions start {options.arguments, options.listen};
    // Decided before any QApplication exists: without a display one would abort.
    if (program == Program::Daemon || !runWindow || options.headless)
        return RunHeadless(start);
    if (!DisplayAvailable()) {
        // A display that was meant to be used but cannot be: said, so that the missing window
        // is not a mystery.
        const std::string note = DisplayUnusableNote();
        if (!note.empty())
            std::fprintf(stderr, "%s: no usable display: %s; running without a window\n",
                         AppPaths::ExecutableName().c_str(), note.c_str());
        return RunHeadless(start);
    }
    return runWindow(start);
}
