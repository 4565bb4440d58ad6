// The main window's tray icon: shown, its tip (the status once known), hidden, and what its clicks do.
#include "frmMain.h"

#include "ConsoleTextBox.h"
#include "DesktopLook.h"
#include "TrayMode.h"
#include "Product.h"

#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QTimer>

namespace {

// How often a missing tray host is looked for (one X request when there is none).
constexpr int kTrayWatchInterval = 1000;
// The tip field holds 64 characters with its closing NUL.
constexpr std::size_t kTipCharacters = 63;

QString TipText(const std::string& tip)
{
    return DesktopLook::ToWidgetText(tip.substr(0, std::min(tip.size(), kTipCharacters)));
}

} // namespace

bool frmMain::ShowTrayIcon(const std::string& tip)
{
    m_trayTip = tip;
    if (!m_trayWatch) {
        m_trayWatch = new QTimer(this);
        m_trayWatch->setInterval(kTrayWatchInterval);
        connect(m_trayWatch, &QTimer::timeout, this, &frmMain::LookForTrayHost);
    }
    m_trayWatch->start();
    bool added = false;
    m_trap.Run("AddIcon", [&] {
        m_dbusTray = TrayMode::IsDBusTray();
        m_trayHost = TrayAvailableNow();
        if (!m_trayHost)
            return;
        const QIcon icon = ProgramIcon();
        if (!m_tray) {
            m_tray = new QSystemTrayIcon(this);
            connect(m_tray, &QSystemTrayIcon::activated, this, &frmMain::TrayActivated);
        }
        // A StatusNotifier host shows the menu the item exports; an XEmbed tray gets ours
        // at the pointer, right-aligned (TrayActivated).
        m_tray->setContextMenu(m_dbusTray ? m_mnuTray : nullptr);
        m_tray->setIcon(icon);
        ApplyTrayTip();
        m_tray->show();
        added = true;
    });
    return added;
}

bool frmMain::SetTrayTip(const std::string& tip)
{
    bool modified = false;
    m_trap.Run("ModifyIcon", [&] {
        if (!TrayIconShown())
            return;
        m_trayTip = tip;
        ApplyTrayTip();
        modified = true;
    });
    return modified;
}

QString frmMain::TrayToolTip() const
{
    return m_statusTip.isEmpty() ? TipText(m_trayTip) : m_statusTip;
}

void frmMain::ShowStatusInTrayTip(const QString& statusLine)
{
    // Not cut to the 63 characters of the icon record's tip: the tray shows it whole.
    m_statusTip = QString::fromLatin1(common::kProgramTitle) + QLatin1Char('\n') + statusLine;
    if (TrayIconShown())
        ApplyTrayTip();
}

void frmMain::ApplyTrayTip()
{
    if (!m_tray)
        return;
    const QString tip = TrayToolTip();
    if (m_tray->toolTip() != tip)
        m_tray->setToolTip(tip);
}

bool frmMain::TrayWatchRunning() const
{
    return m_trayWatch && m_trayWatch->isActive();
}

bool frmMain::HideTrayIcon()
{
    if (m_trayWatch)
        m_trayWatch->stop();
    bool removed = false;
    m_trap.Run("RemoveIcon", [&] {
        if (!TrayIconShown())
            return;
        m_tray->hide();
        removed = true;
    });
    return removed;
}

bool frmMain::TrayIconShown() const
{
    return m_tray && m_tray->isVisible() && m_trayHost;
}

bool frmMain::TrayAvailableNow() const
{
    if (m_hooks.TrayAvailable)
        return m_hooks.TrayAvailable();
    // Qt's own test would open a new bus connection each time on a D-Bus tray.
    return m_dbusTray ? TrayMode::StatusNotifierHostRegistered() : QSystemTrayIcon::isSystemTrayAvailable();
}

void frmMain::LookForTrayHost()
{
    if (m_exiting)
        return;
    const bool available = TrayAvailableNow();
    if (available == m_trayHost)
        return;
    if (available) {
        // Shown afresh, so that the new host embeds it.
        if (m_tray)
            m_tray->hide();
        ShowTrayIcon(m_trayTip);
        return;
    }
    m_trayHost = false;
    // The window was in a tray that has gone: only the task bar can give it back now.
    if (!isVisible() && m_lastWindowState == WindowShape::Minimized)
        showMinimized();
}

void frmMain::TrayActivated(QSystemTrayIcon::ActivationReason reason)
{
    m_trap.Run("Form_MouseMove", [&] {
        // Only XEmbed trays report double-clicks: from now on a single click is no toggle.
        if (reason == QSystemTrayIcon::DoubleClick && m_dbusTray) {
            m_dbusTray = false;
            m_tray->setContextMenu(nullptr);
        }
        switch (TrayMode::DecideTrayAction(reason, m_dbusTray, ModalOpen())) {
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
            // The program comes forward; a window hidden in the tray stays there.
            if (isVisible()) {
                raise();
                activateWindow();
            }
            // A StatusNotifier host shows the exported menu itself.
            if (!m_tray || !m_tray->contextMenu())
                PopupTrayMenu(QCursor::pos());
            break;
        }
    });
}

void frmMain::BringForward()
{
    // Whatever the window manager did: a window manager minimizes an open dialog together
    // with its window (or the window with its dialog), and both must come back, or the
    // window shows but stays locked by a dialog nobody can see.
    UnmapIfMinimizedOnWayland();
    if (isMinimized() || !isVisible()) {
        setWindowState(windowState() & ~Qt::WindowMinimized);
        show();
        ApplyWindowState();
    }
    raise();
    activateWindow();
    if (QWidget* modal = QApplication::activeModalWidget()) {
        if (modal->isMinimized())
            modal->setWindowState(modal->windowState() & ~Qt::WindowMinimized);
        modal->show();
        modal->raise();
        modal->activateWindow();
    }
}

void frmMain::UnmapIfMinimizedOnWayland()
{
    if (m_minimizedOnWayland && isVisible()) {
        // xdg-shell cannot take a window out of minimized: the next show() maps a new toplevel.
        hide();
        m_lastWindowState = WindowShape::Minimized;
    }
    m_minimizedOnWayland = false;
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
    UnmapIfMinimizedOnWayland();
    // Also from maximized: a restore from the tray comes back at normal size.
    setWindowState(Qt::WindowNoState);
    show();
    ApplyWindowState();
    raise();
    activateWindow();
    m_consolePane->ShowEnd();
}

void frmMain::PopupTrayMenu(const QPoint& pointer)
{
    // Right-aligned: the menu's right edge at the pointer.
    const int width = m_mnuTray->sizeHint().width();
    m_mnuTray->popup(QPoint(pointer.x() - width, pointer.y()));
}
