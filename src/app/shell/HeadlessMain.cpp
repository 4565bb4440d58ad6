// Headless entry: the core's loop, the standard-output pane, and the start-up order without tray or window.
#include "HeadlessMain.h"

#include "EventLoop.h"
#include "HeadlessPane.h"
#include "ServerShell.h"
#include "ServiceManager.h"

#include <unistd.h>

int RunHeadless(const StartOptions& options)
{
    EventLoop loop;
    // Under the service manager the journal takes standard output: the banners go there,
    // every activity line only to the activity log (a busy server would flood the journal).
    logging::HeadlessPane pane(STDOUT_FILENO, ServiceManager::IsJournalStream(STDOUT_FILENO)
                                                  ? logging::HeadlessPane::Lines::BannersOnly
                                                  : logging::HeadlessPane::Lines::All);
    ServerShell shell(loop);
    shell.Trail().SetPane(&pane);
    // Message boxes stay one line on standard error: the sink has no dialog to show them.
    int exitCode = 0;
    if (shell.BeginStartup(options, exitCode)) {
        shell.FinishStartup();
        // The stopping path ends the process from inside the loop.
        loop.Run();
    }
    return exitCode;
}
