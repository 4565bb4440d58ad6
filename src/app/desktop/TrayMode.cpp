// Tray activation decisions and the guess of which tray protocol Qt uses.
#include "TrayMode.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QGuiApplication>

namespace TrayMode {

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
    if (!acts)
        return TrayAction::None;
    return dialogOpen ? TrayAction::BeepAndForward : action;
}

bool IsDBusTray()
{
    const QByteArray forced = qgetenv("GW_TRAY_KIND");
    if (forced == "dbus")
        return true;
    if (forced == "xembed")
        return false;
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return true;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
    if (!bus.interface()->isServiceRegistered(watcher))
        return false;
    QDBusInterface iface(watcher, QStringLiteral("/StatusNotifierWatcher"), watcher, bus);
    return iface.property("IsStatusNotifierHostRegistered").toBool();
}

} // namespace TrayMode
