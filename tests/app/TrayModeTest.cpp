// What each tray activation does, on both kinds of tray and with a dialog open.
#include "TrayMode.h"

#include <gtest/gtest.h>

namespace {

using TrayMode::TrayAction;

// Each row gives an activation reason, the tray kind (true for the D-Bus tray) and whether a
// dialog is open. With a dialog open, a reason that would toggle or open the menu turns into
// BeepAndForward instead. A reason that already does nothing, such as the XEmbed single click,
// stays None.
TEST(TrayModeTest, ActivationsMapToTheirActions)
{
    struct Row {
        const char* name;
        QSystemTrayIcon::ActivationReason reason;
        bool dbusTray;
        bool dialogOpen;
        TrayAction expected;
    } rows[] = {
        {"xembed double-click toggles", QSystemTrayIcon::DoubleClick, false, false, TrayAction::Toggle},
        {"xembed single click does nothing", QSystemTrayIcon::Trigger, false, false, TrayAction::None},
        {"xembed right button opens the menu", QSystemTrayIcon::Context, false, false, TrayAction::Menu},
        {"middle button does nothing", QSystemTrayIcon::MiddleClick, false, false, TrayAction::None},
        {"dbus activation toggles", QSystemTrayIcon::Trigger, true, false, TrayAction::Toggle},
        {"dbus context opens the menu", QSystemTrayIcon::Context, true, false, TrayAction::Menu},
        {"dialog: double-click only beeps", QSystemTrayIcon::DoubleClick, false, true, TrayAction::BeepAndForward},
        {"dialog: right button only beeps", QSystemTrayIcon::Context, false, true, TrayAction::BeepAndForward},
        {"dialog: dbus activation only beeps", QSystemTrayIcon::Trigger, true, true, TrayAction::BeepAndForward},
        {"dialog: xembed single click still nothing", QSystemTrayIcon::Trigger, false, true, TrayAction::None},
    };
    for (const Row& row : rows)
        EXPECT_EQ(TrayMode::DecideTrayAction(row.reason, row.dbusTray, row.dialogOpen), row.expected) << row.name;
}

} // namespace

namespace {

// IsDBusTray follows GW_TRAY_KIND when it is set. With the variable unset, the first expectation
// holds only because the test runs off X11.
TEST(TrayModeTest, TrayKindGuessFollowsPlatformAndOverride)
{
    // The old value is kept so the test leaves the environment as it found it.
    const QByteArray saved = qgetenv("GW_TRAY_KIND");
    qunsetenv("GW_TRAY_KIND");
    EXPECT_TRUE(TrayMode::IsDBusTray()) << "off X11 only the D-Bus tray exists";
    qputenv("GW_TRAY_KIND", "xembed");
    EXPECT_FALSE(TrayMode::IsDBusTray());
    qputenv("GW_TRAY_KIND", "dbus");
    EXPECT_TRUE(TrayMode::IsDBusTray());
    // A null value means the variable was unset before, as opposed to set but empty, so it is
    // removed again rather than set to an empty string.
    if (saved.isNull())
        qunsetenv("GW_TRAY_KIND");
    else
        qputenv("GW_TRAY_KIND", saved);
}

} // namespace
