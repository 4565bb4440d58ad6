// What a tray-icon activation asks of the main window, for both kinds of Linux tray.
#pragma once

#include <QSystemTrayIcon>

namespace TrayMode {

enum class TrayAction {
    None,           // a single click on a tray that reports double-clicks, pointer moves
    Toggle,         // hide a shown window, restore a hidden one
    Menu,           // bring the program forward and pop up the tray menu
    BeepAndForward, // a modal dialog is open: beep and raise the main window only
};

// XEmbed trays report Trigger, then DoubleClick, and Context on the right button; a
// single click must do nothing there. D-Bus (StatusNotifier) trays send one activation
// and never a double-click, so that activation toggles.
TrayAction DecideTrayAction(QSystemTrayIcon::ActivationReason reason, bool dbusTray, bool dialogOpen);

// Whether Qt will put the icon on a D-Bus tray. Qt makes the same test: any platform but
// xcb has only the D-Bus tray; on xcb the D-Bus tray is used when a StatusNotifier host
// is registered with the session's StatusNotifierWatcher, else the XEmbed tray.
// GW_TRAY_KIND=dbus or =xembed overrides the guess.
bool IsDBusTray();

// A StatusNotifier host is registered on the session bus now: one property read.
bool StatusNotifierHostRegistered();

} // namespace TrayMode
