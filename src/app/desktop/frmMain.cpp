// The main window: its controls, menus, layout and the hide-when-minimized rule.
#include "frmMain.h"

#include "ConsoleTextBox.h"
#include "DesktopLook.h"
#include "DrawnUnits.h"
#include "Product.h"
#include "WindowPlacement.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGroupBox>
#include <QMenu>
#include <QMenuBar>
#include <QShortcut>
#include <QVBoxLayout>

#include <algorithm>

// Resources of a static library need a reference to be linked in.
static void LoadProgramResources()
{
    static const bool loaded = [] {
        Q_INIT_RESOURCE(gatewarden);
        return true;
    }();
    (void)loaded;
}

namespace {

frmMain::WindowShape ShapeOf(Qt::WindowStates states)
{
    if (states & Qt::WindowMinimized)
        return frmMain::WindowShape::Minimized;
    if (states & Qt::WindowMaximized)
        return frmMain::WindowShape::Maximized;
    return frmMain::WindowShape::Normal;
}

} // namespace

frmMain::frmMain(Hooks hooks, logging::ErrorReporter& errors, const logging::MessageSink& messages, QWidget* parent)
    : QMainWindow(parent), m_hooks(std::move(hooks)), m_errors(errors), m_messages(messages),
      m_trap(errors, "frmMain", logging::ErrorLog::Main), m_trackingTrap(errors, "frmMain", logging::ErrorLog::Tracking)
{
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QString::fromLatin1(common::kProgramTitle));
    setWindowIcon(ProgramIcon());
    setFont(DesktopLook::UiFont());

    m_client = new QWidget(this);
    setCentralWidget(m_client);

    m_serverFrame = new QGroupBox(QStringLiteral("Gatewarden"), m_client);
    m_serverFrame->setObjectName(QStringLiteral("fraServer"));
    m_serverFrame->setFont(DesktopLook::UiFont(true));
    // Drawn: the frame 120 units in from the client area's left and top, and 140 short of
    // its right and bottom, whatever the client area's size.
    auto* clientRows = new QVBoxLayout(m_client);
    clientRows->setContentsMargins(DrawnUnits::ToPixels(120), DrawnUnits::ToPixels(120), DrawnUnits::ToPixels(140),
                                   DrawnUnits::ToPixels(140));
    clientRows->addWidget(m_serverFrame);

    // Inside the frame a layout keeps the pane clear of the frame's title and border
    // whatever the font, and takes further rows under the pane.
    m_serverFrameRows = new QVBoxLayout(m_serverFrame);
    m_consolePane = new ConsoleTextBox;
    m_consolePane->setAccessibleName(QStringLiteral("Activity console"));
    m_serverFrameRows->addWidget(m_consolePane, 1);
    PlacePaneInFrame();

    BuildMenus();
    BuildStatusLine();
    UpdateMinimumSize();
    resize(DrawnUnits::Size(kDrawnWidth, kDrawnHeight));
}

void frmMain::UpdateMinimumSize()
{
    // As the dialogs do: never smaller than the least client area drawn, and larger as the
    // window's font needs it: room for the menu titles, the frame's title and a few lines of
    // the pane (the status line elides what does not fit).
    const QFontMetrics metrics(font());
    const int title = QFontMetrics(m_serverFrame->font()).horizontalAdvance(m_serverFrame->title()) + DrawnUnits::ToPixels(600);
    const int width = std::max({DrawnUnits::ToPixels(kLeastClientSize), menuBar()->sizeHint().width(), title});
    const int height = std::max(DrawnUnits::ToPixels(kLeastClientSize), metrics.lineSpacing() * 8);
    m_client->setMinimumSize(width, height);
}

bool frmMain::OnWayland()
{
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

frmMain::~frmMain() = default;

void frmMain::BuildMenus()
{
    // Access keys on the menu titles, and F10 for the first menu, as desktop users expect.
    m_mnuFile = menuBar()->addMenu(QStringLiteral("&File"));
    m_mnuFile->setObjectName(QStringLiteral("mnuFile"));
    m_mnuFileViewLog = m_mnuFile->addAction(QStringLiteral("&View Log"));
    m_mnuFileViewLog->setObjectName(QStringLiteral("mnuFileViewLog"));
    m_mnuFile->addSeparator();
    m_mnuFileExit = m_mnuFile->addAction(QStringLiteral("E&xit"));
    m_mnuFileExit->setObjectName(QStringLiteral("mnuFileExit"));

    m_mnuSettings = menuBar()->addMenu(QStringLiteral("&Settings"));
    m_mnuSettings->setObjectName(QStringLiteral("mnuSettings"));
    m_mnuSettingsConfig = m_mnuSettings->addAction(QStringLiteral("&Configuration..."));
    m_mnuSettingsConfig->setObjectName(QStringLiteral("mnuSettingsConfig"));

    m_mnuHelp = menuBar()->addMenu(QStringLiteral("&Help"));
    m_mnuHelp->setObjectName(QStringLiteral("mnuHelp"));
    m_mnuHelpDonate = m_mnuHelp->addAction(QStringLiteral("&Donate"));
    m_mnuHelpDonate->setObjectName(QStringLiteral("mnuHelpDonate"));
    m_mnuHelpAbout = m_mnuHelp->addAction(QStringLiteral("&About GWD"));
    m_mnuHelpAbout->setObjectName(QStringLiteral("mnuHelpAbout"));

    // Never in the menu bar: only the tray icon pops it up.
    m_mnuTray = new QMenu(QStringLiteral("Tray Options"), this);
    m_mnuTray->setObjectName(QStringLiteral("mnuTray"));
    m_mnuTrayExit = m_mnuTray->addAction(QStringLiteral("Exit"));
    m_mnuTrayExit->setObjectName(QStringLiteral("mnuTrayExit"));

    // Queued: a command that opens a modal dialog must not run inside the menu's own
    // event handling, and Exit must not end the process under the menu's feet.
    connect(m_mnuFileViewLog, &QAction::triggered, this, &frmMain::ViewLog, Qt::QueuedConnection);
    connect(m_mnuFileExit, &QAction::triggered, this, &frmMain::ExitProgram, Qt::QueuedConnection);
    connect(m_mnuSettingsConfig, &QAction::triggered, this, &frmMain::OpenConfiguration, Qt::QueuedConnection);
    connect(m_mnuHelpDonate, &QAction::triggered, this, &frmMain::OpenDonationPage, Qt::QueuedConnection);
    connect(m_mnuHelpAbout, &QAction::triggered, this, &frmMain::ShowAbout, Qt::QueuedConnection);
    connect(m_mnuTrayExit, &QAction::triggered, this, &frmMain::ExitProgram, Qt::QueuedConnection);

    auto* firstMenu = new QShortcut(QKeySequence(Qt::Key_F10), this);
    connect(firstMenu, &QShortcut::activated, this, [this] {
        menuBar()->setFocus(Qt::ShortcutFocusReason);
        menuBar()->setActiveAction(m_mnuFile->menuAction());
    });
}

QIcon frmMain::ProgramIcon()
{
    LoadProgramResources();
    // The theme's icon where the package installed it, else the sizes built in.
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/gatewarden/hicolor/%1x%1/gatewarden.png").arg(size), QSize(size, size));
    return QIcon::fromTheme(QStringLiteral("gatewarden"), icon);
}

void frmMain::FitPaneToFrame()
{
    m_trap.Run("Form_Resize", [&] {
        PlacePaneInFrame();
        update();
    });
}

void frmMain::ApplyWindowState()
{
    m_trap.Run("Form_Resize", [&] {
        const WindowShape state = ShapeOf(windowState());
        if (state == m_lastWindowState)
            return;
        m_lastWindowState = state;
        if (state == WindowShape::Minimized) {
            // Without a tray nothing could bring a hidden window back, and a hidden
            // window would keep an open dialog hidden with it: it stays minimized on
            // the task bar instead.
            if (TrayIconShown() && !ModalOpen())
                hide();
        } else {
            show();
        }
    });
}

void frmMain::PlacePaneInFrame()
{
    // Drawn: the pane 120 units in from the frame's left, 240 down from its top, and 110
    // and 120 short of its right and bottom. The frame's title and border take what the
    // style and font need; the pane keeps a small gap from them in any case.
    const QRect inside = m_serverFrame->contentsRect();
    const QRect outside = m_serverFrame->rect();
    const int gap = DrawnUnits::ToPixels(30);
    const int left = std::max(DrawnUnits::ToPixels(120) - inside.left(), gap);
    const int top = std::max(DrawnUnits::ToPixels(240) - inside.top(), gap);
    const int right = std::max(DrawnUnits::ToPixels(110) - (outside.right() - inside.right()), gap);
    const int bottom = std::max(DrawnUnits::ToPixels(120) - (outside.bottom() - inside.bottom()), gap);
    m_serverFrameRows->setContentsMargins(left, top, right, bottom);
}

void frmMain::CentreOnScreen()
{
    WindowPlacement::CentreOnScreen(this);
}

bool frmMain::ModalOpen() const
{
    return m_dialogOpen || QApplication::activeModalWidget() != nullptr;
}

void frmMain::closeEvent(QCloseEvent* event)
{
    event->ignore();
    if (event->spontaneous()) {
        // The title bar's close only minimizes; the service keeps running.
        MinimizeOrHide();
        return;
    }
    ExitProgram();
}

void frmMain::MinimizeOrHide()
{
    if (TrayIconShown() && !ModalOpen()) {
        HideToTray();
        return;
    }
    // On Wayland a minimized window comes back only through the desktop's task bar, if
    // there is one: the program can bring it back only as a new window (BringForward).
    m_minimizedOnWayland = OnWayland();
    setWindowState(windowState() | Qt::WindowMinimized);
}

void frmMain::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    // A new font gives the frame's title a new height (the first comes before the controls exist).
    if (event->type() == QEvent::FontChange && m_client)
        UpdateMinimumSize();
    // The window-state policy: hidden into the tray when minimized, where one can bring it back.
    if (event->type() == QEvent::WindowStateChange)
        ApplyWindowState();
    if (event->type() == QEvent::FontChange && m_consolePane)
        FitPaneToFrame();
}

void frmMain::ShowYourself(const QString& activationToken)
{
    // Qt's Wayland plugin spends XDG_ACTIVATION_TOKEN on its next activation request
    // (xdg_activation_v1): the token of the start that asked lets the compositor raise us.
    if (OnWayland() && !activationToken.isEmpty())
        qputenv("XDG_ACTIVATION_TOKEN", activationToken.toUtf8());
    BringForward();
}

void frmMain::HideToTray()
{
    // Minimized in our own books only. Asked of the window manager, a minimize followed
    // at once by the hide can come back after the window is shown again and hide it anew.
    hide();
    m_lastWindowState = WindowShape::Minimized;
}

void frmMain::ExitProgram()
{
    if (m_exiting)
        return;
    m_exiting = true;
    m_trap.Run("Form_Unload", [&] { HideTrayIcon(); });
    if (m_hooks.StopAndExit)
        m_hooks.StopAndExit(0);
}
