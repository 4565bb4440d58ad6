// Headless entry: a QCoreApplication, the standard-output pane, and the start-up order without tray or window.
#include "HeadlessMain.h"

#include "HeadlessPane.h"
#include "ServerShell.h"
#include "ServiceManager.h"
#include "modGatewarden.h"

#include <QCoreApplication>

#include <unistd.h>

int RunHeadless(int argc, char** argv, const std::vector<std::string>& arguments)
{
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
