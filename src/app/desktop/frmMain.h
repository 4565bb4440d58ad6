// The main window: the console pane in its frame, the menus, the tray icon and the window states.
#pragma once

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
class QTimer;
class QMenu;

class frmMain : public QMainWindow {
    Q_OBJECT
public:
    // What the window asks of the program around it. The desktop entry wires these to
    // the server shell; tests put in their own.
    struct Hooks {
        // A connection slot is in use (the configuration dialog locks port and count).
        std::function<bool()> IsActive;
        // After the configuration dialog: LoadCfg, and the port and slots anew when idle.
        std::function<void()> ApplySettings;
        // The stopping path; in the program it ends the process and does not return.
        std::function<void(int status)> StopAndExit;
        // Opens a file or web address in the desktop's handler; QDesktopServices when empty.
        std::function<void(const QUrl&)> OpenUrl;
        // The counters in one short line, for the status line and the tray tip.
        std::function<std::string()> StatusLine;
    };

    explicit frmMain(Hooks hooks, QWidget* parent = nullptr);
    ~frmMain() override;

    // Outer size of the window as drawn, in twips.
    static constexpr int kWidthTwips = 7095;
    static constexpr int kHeightTwips = 4695;
    // Client sizes below this are laid out as this.
    static constexpr int kMinClientTwips = 3000;

    QGroupBox* fraServer = nullptr;
    ConsoleTextBox* txtDebug = nullptr;
    QMenu* mnuFile = nullptr;
    QMenu* mnuSettings = nullptr;
    QMenu* mnuHelp = nullptr;
    QMenu* mnuTray = nullptr;
    QAction* mnuFileViewLog = nullptr;
    QAction* mnuFileExit = nullptr;
    QAction* mnuSettingsConfig = nullptr;
    QAction* mnuHelpDonate = nullptr;
    QAction* mnuHelpAbout = nullptr;
    QAction* mnuTrayExit = nullptr;
    // The status line under the console pane.
    QLabel* lblStatus = nullptr;
    // How often the status line and the tray tip are refreshed.
    static constexpr int kStatusIntervalMs = 1000;

    // 0 normal, 1 minimized, 2 maximized: the state the last layout pass saw change.
    std::int32_t LastWindowState = 0;

    // Tray icon; false when there is no system tray or the icon cannot be made.
    // iconNumber: 0 the window's own icon, 101 the program icon, -1 (ModifyIcon) unchanged.
    bool AddIcon(const std::string& tip, std::int32_t iconNumber);
    bool ModifyIcon(const std::string& tip, std::int32_t iconNumber);
    bool RemoveIcon();
    bool TrayIconShown() const;
    // The status line and the tray tip from the StatusLine hook: the tip is the program's
    // name, then the short line. Runs every kStatusIntervalMs.
    void RefreshStatus();
    // The tip the tray icon carries (or would carry, when there is no tray).
    QString TrayToolTip() const { return m_trayTip; }

    // Lays out the frame and the pane for the client area; hides the window when it
    // becomes minimized while a tray icon can bring it back.
    void Form_Resize();
    // Centres the window's outer size on its screen (top first, then left).
    void CentreOnScreen();
    // Offset that centres a window on a screen, both in pixels, halved in twips.
    static int CentredOffset(int screenPixels, int windowPixels);
    // A second start asked for the window: restore from minimized, show and raise it.
    void ShowYourself();
    // The tray icon was clicked; reason as Qt reports it.
    void TrayActivated(QSystemTrayIcon::ActivationReason reason);
    // Both Exit commands, SIGTERM and the session's end: tray icon away, then the stopping path.
    void ExitProgram();

    void mnuFileViewLog_Click();
    void mnuSettingsConfig_Click();
    void mnuHelpDonate_Click();
    void mnuHelpAbout_Click();
    void mnuFileExit_Click();
    void mnuTrayArray_Click(int index);

    static QIcon ProgramIcon();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildMenus();
    void BuildStatusLine();
    void ToggleWindow();
    void RestoreWindow();
    void HideToTray();
    void BringForward();
    void PopupTrayMenu(const QPoint& pointer);
    QIcon IconFor(std::int32_t iconNumber) const;
    void OpenUrl(const QUrl& url);

    Hooks m_hooks;
    QWidget* m_client = nullptr;
    QSystemTrayIcon* m_tray = nullptr;
    bool m_dbusTray = false;
    bool m_exiting = false;
    QTimer* m_statusTimer = nullptr;
    QString m_trayTip;
};
