// Headless entry: the core's loop, the standard-output pane, and the start-up order without tray or window.
#include "HeadlessMain.h"

#include "EventLoop.h"
#include "HeadlessPane.h"
#include "ServerShell.h"
#include "ServiceManager.h"
#include "modGatewarden.h"

#include <unistd.h>

int RunHeadless(const std::vector<std::string>& arguments)
{
    EventLoop loop;
    // Under the service manager the journal takes standard output: the banners go there,
    // every activity line only to the activity log (a busy server would flood the journal).
    HeadlessPane pane(STDOUT_FILENO, ServiceManager::IsJournalStream(STDOUT_FILENO) ? HeadlessPane::Lines::BannersOnly
                                                                                   : HeadlessPane::Lines::All);
    modGatewarden::SetConsolePane(&pane);
    // Message boxes are one line on standard error (the trail's default without a handler).
    modGatewarden::SetMessageBoxHandler(nullptr);

    int exitCode = 0;
    {
        ServerShell shell(loop);
        if (shell.BeginStartup(arguments, exitCode)) {
            shell.FinishStartup();
            // The stopping path ends the process from inside the loop.
            loop.Run();
        }
    }
    modGatewarden::SetConsolePane(nullptr);
    return exitCode;
}
