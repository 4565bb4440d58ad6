// The main window's tray icon: add, modify, remove, and what its clicks do.
#include "frmMain.h"

#include "ConsoleTextBox.h"
#include "DesktopLook.h"
#include "GatewardenError.h"
#include "TrayMode.h"
#include "modGatewarden.h"

#include <QApplication>
#include <QCursor>
#include <QMenu>

namespace {

constexpr std::int32_t kProgramIconResource = 101;
// The tip field holds 64 characters with its closing NUL.
constexpr std::size_t kTipCharacters = 63;

QString TipText(const std::string& tip)
{
    return DesktopLook::ToWidgetText(tip.substr(0, std::min(tip.size(), kTipCharacters)));
}

} // namespace

QIcon frmMain::IconFor(std::int32_t iconNumber) const
{
    if (iconNumber == 0)
        return windowIcon();
    if (iconNumber == kProgramIconResource)
        return ProgramIcon();
    throw GatewardenError("Resource with identifier " + std::to_string(iconNumber) + " not found");
}

bool frmMain::AddIcon(const std::string& tip, std::int32_t iconNumber)
{
    bool added = false;
    modGatewarden::RunTrapped("AddIcon", "frmMain", "ERROR.LOG", [&] {
        if (!QSystemTrayIcon::isSystemTrayAvailable())
            return;
        const QIcon icon = IconFor(iconNumber);
        if (!m_tray) {
            m_tray = new QSystemTrayIcon(this);
            connect(m_tray, &QSystemTrayIcon::activated, this, &frmMain::TrayActivated);
        }
        m_tray->setIcon(icon);
        m_tray->setToolTip(m_trayTip.isEmpty() ? TipText(tip) : m_trayTip);
        m_tray->show();
        m_dbusTray = TrayMode::IsDBusTray();
        added = true;
    });
    return added;
}

bool frmMain::ModifyIcon(const std::string& tip, std::int32_t iconNumber)
{
    bool modified = false;
    modGatewarden::RunTrapped("ModifyIcon", "frmMain", "ERROR.LOG", [&] {
        if (!TrayIconShown())
            return;
        if (iconNumber != -1)
            m_tray->setIcon(IconFor(iconNumber));
        m_tray->setToolTip(TipText(tip));
        modified = true;
    });
    return modified;
}

bool frmMain::RemoveIcon()
{
    bool removed = false;
    modGatewarden::RunTrapped("RemoveIcon", "frmMain", "ERROR.LOG", [&] {
        if (!TrayIconShown())
            return;
        m_tray->hide();
        removed = true;
    });
    return removed;
}

bool frmMain::TrayIconShown() const
{
    return m_tray && m_tray->isVisible();
}

void frmMain::TrayActivated(QSystemTrayIcon::ActivationReason reason)
{
    modGatewarden::RunTrapped("Form_MouseMove", "frmMain", "ERROR.LOG", [&] {
        // Only XEmbed trays report double-clicks: from now on a single click is no toggle.
        if (reason == QSystemTrayIcon::DoubleClick)
            m_dbusTray = false;
        switch (TrayMode::DecideTrayAction(reason, m_dbusTray, modGatewarden::DialogOpen)) {
        case TrayMode::TrayAction::None:
            break;
        case TrayMode::TrayAction::BeepAndForward:
            QApplication::beep();
            BringForward();
            break;
        case TrayMode::TrayAction::Toggle:
            ToggleWindow();
            break;
        case TrayMode::TrayAction::Menu:
            BringForward();
            PopupTrayMenu(QCursor::pos());
            break;
        }
    });
}

void frmMain::BringForward()
{
    if (isVisible()) {
        raise();
        activateWindow();
    }
    // The open dialog comes forward with its window.
    if (QWidget* modal = QApplication::activeModalWidget()) {
        modal->raise();
        modal->activateWindow();
    }
}

void frmMain::ToggleWindow()
{
    if (isMinimized() || !isVisible()) {
        RestoreWindow();
        return;
    }
    HideToTray();
}

void frmMain::RestoreWindow()
{
    // Also from maximized: a restore from the tray comes back at normal size.
    setWindowState(Qt::WindowNoState);
    show();
    Form_Resize();
    raise();
    activateWindow();
    txtDebug->ShowEnd();
}

void frmMain::PopupTrayMenu(const QPoint& pointer)
{
    // Right-aligned: the menu's right edge at the pointer.
    const int width = mnuTray->sizeHint().width();
    mnuTray->popup(QPoint(pointer.x() - width, pointer.y()));
}
