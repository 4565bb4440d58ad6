// The main window's status line under the console pane, which the tray tip repeats.
#include "frmMain.h"

#include "DesktopLook.h"
#include "StatusLabel.h"
#include "DrawnUnits.h"
#include "Product.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QLabel>
#include <QStatusBar>
#include <QTimer>

void frmMain::BuildStatusLine()
{
    // A status bar lies below the central widget, so the layout of the frame and the pane
    // keeps working on the client area above it.
    m_lblStatus = new StatusLabel(statusBar());
    m_lblStatus->setObjectName(QStringLiteral("lblStatus"));
    m_lblStatus->setFont(DesktopLook::UiFont());
    // In line with the frame's left edge above it.
    m_lblStatus->setIndent(DrawnUnits::ToPixels(120));
    statusBar()->addWidget(m_lblStatus, 1);
    statusBar()->setSizeGripEnabled(false);

    m_statusTimer = new QTimer(this);
    m_statusTimer->setInterval(kStatusIntervalMs);
    connect(m_statusTimer, &QTimer::timeout, this, &frmMain::RefreshStatus);
    m_statusTimer->start();
}

void frmMain::RefreshStatus()
{
    m_trackingTrap.Run("RefreshStatus", [&] {
        if (!m_hooks.StatusLine && !m_hooks.Listening)
            return;
        // Whether the server serves comes first: the counters of a server that does not
        // listen would otherwise look like a quiet working one.
        std::string text;
        if (m_hooks.Listening) {
            const ListenState state = m_hooks.Listening();
            text = ListeningText(state);
            NotifyIfNotListening(state);
        }
        if (m_hooks.StatusLine)
            text += (text.empty() ? "" : " \xC2\xB7 ") + m_hooks.StatusLine();
        const QString line = DesktopLook::ToWidgetText(text);
        m_lblStatus->SetFullText(line);
        ShowStatusInTrayTip(line);
    });
}

void frmMain::NotifyIfNotListening(const ListenState& state)
{
    if (state.listening || state.attempts == 0 || state.attempts == m_notifiedAttempt)
        return;
    // A window in sight shows the message box and the status line; out of sight, the
    // desktop says it once for this attempt.
    if (isVisible() && !isMinimized())
        return;
    m_notifiedAttempt = state.attempts;
    Notify(DesktopLook::ToWidgetText(ListeningText(state)));
}

void frmMain::Notify(const QString& text)
{
    const QString title = QString::fromLatin1(common::kProgramTitle);
    if (m_hooks.Notify) {
        m_hooks.Notify(title, text);
        return;
    }
    if (TrayIconShown() && QSystemTrayIcon::supportsMessages()) {
        m_tray->showMessage(title, text, QSystemTrayIcon::Warning);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    call << title << quint32(0) << QStringLiteral("gatewarden") << title << text << QStringList() << QVariantMap()
         << qint32(-1);
    // No answer awaited: without a notification service the call fails quietly.
    QDBusConnection::sessionBus().asyncCall(call);
}
