// Tray activation decisions and the guess of which tray protocol Qt uses.
#include "TrayMode.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>

namespace TrayMode {

// Maps tray-icon activations to window actions and guesses which tray Qt uses. DecideTrayAction
// lets Trigger act only on a D-Bus tray, and it turns any acting activation into BeepAndForward
// while a dialog is open. IsDBusTray answers from an environment override, then the platform name,
// then StatusNotifierHostRegistered.
TrayAction DecideTrayAction(QSystemTrayIcon::ActivationReason reason, bool dbusTray, bool dialogOpen)
{
    bool acts = false;
    TrayAction action = TrayAction::None;
    switch (reason) {
    case QSystemTrayIcon::DoubleClick:
        acts = true;
        action = TrayAction::Toggle;
        break;
    case QSystemTrayIcon::Context:
        acts = true;
        action = TrayAction::Menu;
        break;
    case QSystemTrayIcon::Trigger:
        acts = dbusTray;
        action = TrayAction::Toggle;
        break;
    default:
        break;
    }
    // Other reasons, and a Trigger on an XEmbed tray, end here as None, even when a dialog is
    // open.
    if (!acts)
        return TrayAction::None;
    // For example, a double-click while a dialog is open gives BeepAndForward, not Toggle.
    return dialogOpen ? TrayAction::BeepAndForward : action;
}

bool IsDBusTray()
{
    const QByteArray forced = qgetenv("GW_TRAY_KIND");
    // Matched exactly; any other value, or an unset variable, falls through to the guess.
    if (forced == "dbus")
        return true;
    if (forced == "xembed")
        return false;
    // On Wayland, for example, the answer is true without asking the bus.
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return true;
    return StatusNotifierHostRegistered();
}

bool StatusNotifierHostRegistered()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // With no session bus there can be no host, which means the XEmbed tray.
    if (!bus.isConnected() || !bus.interface())
        return false;
    const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
    if (!bus.interface()->isServiceRegistered(watcher))
        return false;
    // A plain property read: a QDBusInterface would introspect the watcher first.
    QDBusMessage get = QDBusMessage::createMethodCall(watcher, QStringLiteral("/StatusNotifierWatcher"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << watcher << QStringLiteral("IsStatusNotifierHostRegistered");
    // Blocks the caller for at most 2000 ms. A timeout or an error reply counts as no host.
    const QDBusMessage reply = bus.call(get, QDBus::Block, 2000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    // The reply's first argument wraps the property's boolean in a D-Bus variant.
    return qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toBool();
}

} // namespace TrayMode
