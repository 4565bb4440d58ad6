// Headless entry: a QCoreApplication, the standard-output pane, and the start-up order without tray or window.
#include "HeadlessMain.h"

#include "HeadlessPane.h"
#include "ServerShell.h"
#include "modGatewarden.h"

#include <QCoreApplication>

int RunHeadless(int argc, char** argv, const std::vector<std::string>& arguments)
{
    QCoreApplication application(argc, argv);
    HeadlessPane pane;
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
