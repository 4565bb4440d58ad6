// Runs the program with its window: start-up around the server shell, the tray, then the event loop.
#include "DesktopMain.h"

#include "ConsoleTextBox.h"
#include "CoreLoopHost.h"
#include "DesktopMessageBoxes.h"
#include "EventLoop.h"
#include "PolicyService.h"
#include "ServerShell.h"
#include "Product.h"
#include "frmMain.h"

#include <QApplication>
#include <QSessionManager>

int RunDesktop(int argc, char** argv, const StartOptions& options)
{
    QApplication app(argc, argv);
    // The name the desktop shows for the program (a StatusNotifier item's title and id among
    // others), and the desktop entry that describes it (a Wayland window's app id).
    QCoreApplication::setApplicationName(QStringLiteral("Gatewarden"));
    QGuiApplication::setDesktopFileName(QStringLiteral("gatewarden"));
    // Hiding into the tray is no reason to quit; only the stopping path ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(frmMain::ProgramIcon());

    // The server core keeps its own loop; the toolkit's loop runs it.
    EventLoop loop;
    CoreLoopHost host(loop);
    ServerShell shell(loop);
    frmMain::Hooks hooks;
    hooks.IsActive = [&shell] { return shell.Service().IsActive(); };
    hooks.ApplySettings = [&shell] { shell.ApplySettings(); };
    hooks.StopAndExit = [&shell](int status) { shell.StopAndExit(status); };
    hooks.StatusLine = [&shell] { return shell.StatusLine(); };
    hooks.Listening = [&shell] { return shell.Listening(); };
    frmMain window(hooks, shell.Errors(), shell.Messages());
    DesktopMessageBoxes::Install(shell.Messages(), &window);
    shell.Trail().SetPane(window.ConsolePane());

    // Set before start-up: the single-instance channel then answers later starts that there is
    // a window to show.
    shell.SetShowHandler(
        [&window](const std::string& token) { window.ShowYourself(QString::fromStdString(token)); });
    shell.SetStopHandler([&window] { window.ExitProgram(); });

    int exitCode = 0;
    if (!shell.BeginStartup(options, exitCode))
        return exitCode;
    window.ShowTrayIcon(common::kProgramTitle);
    window.CentreOnScreen();
    shell.FinishStartup();

    // The desktop session ends: the same stopping path as Exit.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &window,
                     [&window](QSessionManager&) { window.ExitProgram(); });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &window, &frmMain::ExitProgram);

    window.show();
    window.RefreshStatus();
    return app.exec();
}
