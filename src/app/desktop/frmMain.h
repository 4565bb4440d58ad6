// The main window: the console pane in its frame, the menus, the tray icon and the window states.
#pragma once

#include "ErrorTrap.h"
#include "MessageSink.h"
#include "ServerShell.h"
#include "StatusLabel.h"

#include <QMainWindow>
#include <QSystemTrayIcon>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <string>

class ConsoleTextBox;
class QAction;
class QGroupBox;
class QLabel;
class QMenu;
class QTimer;
class QVBoxLayout;

class frmMain : public QMainWindow {
    Q_OBJECT
public:
    // What the window asks of the program around it. The desktop entry wires these to
    // the server shell; tests put in their own.
    struct Hooks {
        // A connection slot is in use (the configuration dialog locks port and count).
        std::function<bool()> IsActive;
        // After the configuration dialog: the settings loaded anew, and the port and slots anew when idle.
        std::function<void()> ApplySettings;
        // The stopping path; in the program it ends the process and does not return.
        std::function<void(int status)> StopAndExit;
        // Opens a file or web address in the desktop's handler; xdg-open when empty (its
        // failure is reported when it ends). False when no handler could be started.
        std::function<bool(const QUrl&)> OpenUrl;
        // Whether a system tray is there to hold the icon; Qt's answer when empty.
        std::function<bool()> TrayAvailable;
        // The counters in one short line, for the status line and the tray tip.
        std::function<std::string()> StatusLine;
        // Whether the server listens and on which port; the status line leads with it.
        std::function<ListenState()> Listening;
        // Shows a desktop notification; a tray balloon or the desktop's notification
        // service when empty.
        std::function<void(const QString& title, const QString& text)> Notify;
    };

    // errors takes the failures of the window's handlers (and its dialogs'), messages its
    // message boxes; both outlive the window.
    frmMain(Hooks hooks, logging::ErrorReporter& errors, const logging::MessageSink& messages, QWidget* parent = nullptr);
    ~frmMain() override;

    // Outer size of the window as drawn (DrawnUnits).
    static constexpr int kDrawnWidth = 7095;
    static constexpr int kDrawnHeight = 4695;
    // The client area is never smaller than this.
    static constexpr int kLeastClientSize = 3000;

    // How often the status line and the tray tip are refreshed.
    static constexpr int kStatusIntervalMs = 1000;

    // The console pane, for the activity trail to write to.
    ConsoleTextBox* ConsolePane() const { return m_consolePane; }
    enum class WindowShape { Normal, Minimized, Maximized };
    // The state last seen to change (a window hidden into the tray counts as minimized).
    WindowShape LastWindowState() const { return m_lastWindowState; }

    // The program's icon in the tray, carrying tip; false when there is no system tray or the
    // icon cannot be made. From here on the icon is wanted: a tray host that comes later
    // gets it (LookForTrayHost).
    bool ShowTrayIcon(const std::string& tip);
    // A new tip for the icon shown; false when none is shown.
    bool SetTrayTip(const std::string& tip);
    // Takes the icon out of the tray and stops wanting it; false when none was shown.
    bool HideTrayIcon();
    bool TrayIconShown() const;
    // Every second while the icon is wanted: shows it when a tray host has come (a panel
    // started after the program, or restarted), and brings a hidden window back to the
    // task bar when the host has gone.
    void LookForTrayHost();
    // Whether the watch for a tray host runs (it does while the icon is wanted).
    bool TrayWatchRunning() const;
    // The status line and the tray tip from the StatusLine hook: the tip is the program's
    // name, then the short line. Runs every kStatusIntervalMs.
    void RefreshStatus();
    // The tip the tray icon carries (or would carry, when there is no tray): the status once
    // it is known, else the tip ShowTrayIcon or SetTrayTip was given, cut to 63 characters.
    QString TrayToolTip() const;

    // Fits the console pane to the frame's title and border (the client area's layout
    // places the frame); again after the frame's font has changed.
    void FitPaneToFrame();
    // Centres the window's outer size on its screen (top first, then left), again once the
    // window manager has drawn the frame.
    void CentreOnScreen();
    // A second start asked for the window: restore from minimized, show and raise it,
    // and the open dialog with it. activationToken: the desktop's token for that start.
    void ShowYourself(const QString& activationToken = QString());
    // A dialog or message box of the program is open: the window is then never hidden into
    // the tray, where the dialog would keep it locked.
    bool ModalOpen() const;
    // The About box or the configuration dialog is shown modally.
    bool DialogOpen() const { return m_dialogOpen; }
    // The tray icon was clicked; reason as Qt reports it.
    void TrayActivated(QSystemTrayIcon::ActivationReason reason);
    // Both Exit commands (the File menu's and the tray menu's), SIGTERM and the session's
    // end: tray icon away, then the stopping path. Runs once.
    void ExitProgram();

    // The menu commands: View Log, Configuration..., Donate and About GWD.
    void ViewLog();
    // The dialog, then the settings applied anew (Cancel included).
    void OpenConfiguration();
    void OpenDonationPage();
    void ShowAbout();

    static QIcon ProgramIcon();
    // The message shown when no program could be started to open a file or address.
    static std::string NothingToOpenWith(const std::string& what, const QUrl& url);
    // The message shown when the launcher ran but could not open it; ending says how it ended.
    static std::string NothingOpened(const std::string& what, const QUrl& url, const std::string& ending);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void BuildMenus();
    void BuildStatusLine();
    // The pane's margins inside the frame, as drawn.
    void PlacePaneInFrame();
    // Records a new window state; hides the window when it becomes minimized while a tray
    // icon can bring it back.
    void ApplyWindowState();
    void MinimizeOrHide();
    void HideIfMinimizedAfterDialog();
    void ToggleWindow();
    void RestoreWindow();
    void HideToTray();
    // Restores the window and its open dialog, whatever minimized or hid them, and raises both.
    void BringForward();
    // A window minimized on Wayland is hidden, so that showing it again maps it anew.
    void UnmapIfMinimizedOnWayland();
    bool TrayAvailableNow() const;
    void PopupTrayMenu(const QPoint& pointer);
    // The tip from now on: the program's name, then the status line.
    void ShowStatusInTrayTip(const QString& statusLine);
    // Gives the tray icon the tip TrayToolTip() says; the one place that sets it.
    void ApplyTrayTip();
    // The least size the client area may have in the window's font.
    void UpdateMinimumSize();
    // Once per attempt to open the port that failed while the window is out of sight.
    void NotifyIfNotListening(const ListenState& state);
    void Notify(const QString& text);
    // Whether Qt runs on Wayland, where a minimized window cannot be restored by the program.
    static bool OnWayland();
    // Opens the address; when nothing can open it, says so naming what was to be opened.
    void OpenUrl(const QUrl& url, const std::string& caption, const std::string& what);

    Hooks m_hooks;
    logging::ErrorReporter& m_errors;
    const logging::MessageSink& m_messages;
    // The window's handlers: their work, and tracking and display.
    const logging::ErrorTrap m_trap;
    const logging::ErrorTrap m_trackingTrap;
    bool m_dialogOpen = false;
    // The controls; each carries the name it was drawn with as its object name, by which tests
    // find it: the frame "fraServer", the pane "txtDebug", the menus "mnu...".
    QGroupBox* m_serverFrame = nullptr;
    // The frame's rows from the top: the console pane, then whatever goes under it.
    QVBoxLayout* m_serverFrameRows = nullptr;
    ConsoleTextBox* m_consolePane = nullptr;
    QMenu* m_mnuFile = nullptr;
    QMenu* m_mnuSettings = nullptr;
    QMenu* m_mnuHelp = nullptr;
    QMenu* m_mnuTray = nullptr;
    QAction* m_mnuFileViewLog = nullptr;
    QAction* m_mnuFileExit = nullptr;
    QAction* m_mnuSettingsConfig = nullptr;
    QAction* m_mnuHelpDonate = nullptr;
    QAction* m_mnuHelpAbout = nullptr;
    QAction* m_mnuTrayExit = nullptr;
    // The status line under the console pane.
    StatusLabel* m_lblStatus = nullptr;
    // See LastWindowState().
    WindowShape m_lastWindowState = WindowShape::Normal;
    QWidget* m_client = nullptr;
    QSystemTrayIcon* m_tray = nullptr;
    QTimer* m_trayWatch = nullptr;
    // The tip as last given, to show the icon again when a tray host comes.
    std::string m_trayTip;
    bool m_trayHost = false;
    bool m_dbusTray = false;
    bool m_exiting = false;
    QTimer* m_statusTimer = nullptr;
    // The program's name and the status line, the tip once the counters are known.
    QString m_statusTip;
    // The attempt to open the port that the last notification was about.
    std::uint32_t m_notifiedAttempt = 0;
    // Minimized on Wayland: only a new toplevel (hide and show) brings the window back.
    bool m_minimizedOnWayland = false;
};
