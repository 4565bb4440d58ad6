// The main window: its controls, menus, layout and the hide-when-minimized rule.
#include "frmMain.h"

#include "ConsoleTextBox.h"
#include "DesktopLook.h"
#include "Twips.h"
#include "modGatewarden.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>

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

std::int32_t StateCode(Qt::WindowStates states)
{
    if (states & Qt::WindowMinimized)
        return 1;
    if (states & Qt::WindowMaximized)
        return 2;
    return 0;
}

} // namespace

frmMain::frmMain(Hooks hooks, QWidget* parent) : QMainWindow(parent), m_hooks(std::move(hooks))
{
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QString::fromLatin1(modGatewarden::kAppTitle));
    setWindowIcon(ProgramIcon());
    setFont(DesktopLook::UiFont());

    m_client = new QWidget(this);
    setCentralWidget(m_client);
    // The client area's own resize drives the layout: the main window's resize event
    // comes before its layout has placed the central widget.
    m_client->installEventFilter(this);

    fraServer = new QGroupBox(QStringLiteral("Gatewarden"), m_client);
    fraServer->setObjectName(QStringLiteral("fraServer"));
    fraServer->setFont(DesktopLook::UiFont(true));
    fraServer->setGeometry(Twips::Rect(120, 120, 6855, 4455));

    txtDebug = new ConsoleTextBox(fraServer);
    txtDebug->setGeometry(Twips::Rect(120, 240, 6615, 4095));

    BuildMenus();
    BuildStatusLine();
    resize(Twips::Size(kWidthTwips, kHeightTwips));
}

frmMain::~frmMain() = default;

void frmMain::BuildMenus()
{
    mnuFile = menuBar()->addMenu(QStringLiteral("File"));
    mnuFile->setObjectName(QStringLiteral("mnuFile"));
    mnuFileViewLog = mnuFile->addAction(QStringLiteral("&View Log"));
    mnuFile->addSeparator();
    mnuFileExit = mnuFile->addAction(QStringLiteral("E&xit"));

    mnuSettings = menuBar()->addMenu(QStringLiteral("Settings"));
    mnuSettings->setObjectName(QStringLiteral("mnuSettings"));
    mnuSettingsConfig = mnuSettings->addAction(QStringLiteral("&Configuration..."));

    mnuHelp = menuBar()->addMenu(QStringLiteral("Help"));
    mnuHelp->setObjectName(QStringLiteral("mnuHelp"));
    mnuHelpDonate = mnuHelp->addAction(QStringLiteral("&Donate"));
    mnuHelpAbout = mnuHelp->addAction(QStringLiteral("&About GWD"));

    // Never in the menu bar: only the tray icon pops it up.
    mnuTray = new QMenu(QStringLiteral("Tray Options"), this);
    mnuTray->setObjectName(QStringLiteral("mnuTray"));
    mnuTrayExit = mnuTray->addAction(QStringLiteral("Exit"));

    // Queued: a command that opens a modal dialog must not run inside the menu's own
    // event handling, and Exit must not end the process under the menu's feet.
    connect(mnuFileViewLog, &QAction::triggered, this, &frmMain::mnuFileViewLog_Click, Qt::QueuedConnection);
    connect(mnuFileExit, &QAction::triggered, this, &frmMain::mnuFileExit_Click, Qt::QueuedConnection);
    connect(mnuSettingsConfig, &QAction::triggered, this, &frmMain::mnuSettingsConfig_Click, Qt::QueuedConnection);
    connect(mnuHelpDonate, &QAction::triggered, this, &frmMain::mnuHelpDonate_Click, Qt::QueuedConnection);
    connect(mnuHelpAbout, &QAction::triggered, this, &frmMain::mnuHelpAbout_Click, Qt::QueuedConnection);
    connect(mnuTrayExit, &QAction::triggered, this, [this] { mnuTrayArray_Click(0); }, Qt::QueuedConnection);
}

QIcon frmMain::ProgramIcon()
{
    LoadProgramResources();
    return QIcon(QStringLiteral(":/gatewarden/gatewarden.png"));
}

void frmMain::Form_Resize()
{
    modGatewarden::RunTrapped("Form_Resize", "frmMain", "ERROR.LOG", [&] {
        const int width = std::max(Twips::FromPixels(m_client->width()), kMinClientTwips);
        const int height = std::max(Twips::FromPixels(m_client->height()), kMinClientTwips);

        const int frameLeft = Twips::FromPixels(fraServer->x());
        const int frameTop = Twips::FromPixels(fraServer->y());
        fraServer->setGeometry(
            Twips::Rect(frameLeft, frameTop, width + 100 - 3 * frameLeft, height + 100 - 3 * frameTop));

        const int paneLeft = Twips::FromPixels(txtDebug->x());
        const int paneTop = Twips::FromPixels(txtDebug->y());
        txtDebug->setGeometry(Twips::Rect(paneLeft, paneTop, width - 130 - 3 * paneLeft, height + 100 - 3 * paneTop));

        const std::int32_t state = StateCode(windowState());
        if (state != LastWindowState) {
            LastWindowState = state;
            if (state == 1) {
                // Without a tray nothing could bring a hidden window back: it stays
                // minimized on the task bar instead.
                if (TrayIconShown())
                    hide();
            } else {
                show();
            }
        }
        update();
    });
}

int frmMain::CentredOffset(int screenPixels, int windowPixels)
{
    // In twips, halved in integer arithmetic: truncation toward zero, so a window larger
    // than the screen lands a little less far off than floor would put it.
    const int twips = (Twips::FromPixels(screenPixels) - Twips::FromPixels(windowPixels)) / 2;
    return Twips::ToPixels(twips);
}

void frmMain::CentreOnScreen()
{
    QScreen* target = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!target)
        return;
    const QRect area = target->geometry();
    const QSize outer = isVisible() ? frameGeometry().size() : size();
    const int top = CentredOffset(area.height(), outer.height());
    const int left = CentredOffset(area.width(), outer.width());
    move(area.x() + left, area.y() + top);
}

void frmMain::closeEvent(QCloseEvent* event)
{
    event->ignore();
    if (event->spontaneous()) {
        // The title bar's close only minimizes; the service keeps running.
        if (TrayIconShown())
            HideToTray();
        else
            setWindowState(Qt::WindowMinimized);
        return;
    }
    ExitProgram();
}

void frmMain::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange)
        Form_Resize();
}

bool frmMain::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_client && event->type() == QEvent::Resize)
        Form_Resize();
    return QMainWindow::eventFilter(watched, event);
}

void frmMain::ShowYourself()
{
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    Form_Resize();
    raise();
    activateWindow();
}

void frmMain::HideToTray()
{
    // Minimized in our own books only. Asked of the window manager, a minimize followed
    // at once by the hide can come back after the window is shown again and hide it anew.
    hide();
    LastWindowState = 1;
}

void frmMain::ExitProgram()
{
    if (m_exiting)
        return;
    m_exiting = true;
    modGatewarden::RunTrapped("Form_Unload", "frmMain", "ERROR.LOG", [&] { RemoveIcon(); });
    if (m_hooks.StopAndExit)
        m_hooks.StopAndExit(0);
}
