// Headless entry: a QCoreApplication, the standard-output pane, and the start-up order without tray or window.
#include "HeadlessMain.h"

#include "EpollEventDispatcher.h"
#include "HeadlessPane.h"
#include "ServerShell.h"
#include "ServiceManager.h"
#include "modGatewarden.h"

#include <QCoreApplication>

#include <exception>
#include <memory>
#include <unistd.h>

namespace {

// The server wakes for nearly every request: headless, its event loop is one epoll_wait on
// the service's own set instead of the toolkit's glib loop. Without an epoll set or an
// eventfd from the system the toolkit's loop does the job.
void UseEpollLoop()
{
    std::unique_ptr<EpollEventDispatcher> loop;
    try {
        loop = std::make_unique<EpollEventDispatcher>();
    } catch (const std::exception&) {
        return;
    }
    if (loop->Valid())
        QCoreApplication::setEventDispatcher(loop.release());
}

} // namespace

int RunHeadless(int argc, char** argv, const std::vector<std::string>& arguments)
{
    UseEpollLoop();
    QCoreApplication application(argc, argv);
    // Under the service manager the journal takes standard output: the banners go there,
    // every activity line only to the activity log (a busy server would flood the journal).
    HeadlessPane pane(STDOUT_FILENO, ServiceManager::IsJournalStream(STDOUT_FILENO) ? HeadlessPane::Lines::BannersOnly
                                                                                   : HeadlessPane::Lines::All);
    modGatewarden::SetConsolePane(&pane);
    // Message boxes are one line on standard error (the trail's default without a handler).
    modGatewarden::SetMessageBoxHandler(nullptr);

    ServerShell shell;
    int exitCode = 0;
    if (!shell.BeginStartup(arguments, exitCode))
        return exitCode;
    shell.FinishStartup();
    const int status = QCoreApplication::exec();
    modGatewarden::SetConsolePane(nullptr);
    return status;
}
