// The windows as a desktop session meets them: listening state, dark palettes, large fonts,
// modality, access keys, the launcher's exit status and the tray watch, on the offscreen platform.
#include "AppTestSupport.h"
#include "DesktopMessageBoxes.h"
#include "MakerInfo.h"
#include "ServerShell.h"
#include "StatusLabel.h"
#include "frmAbout.h"
#include "frmConfig.h"
#include "frmMain.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPalette>
#include <QProcess>
#include <QStatusBar>
#include <QStyle>
#include <QStyleFactory>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <vector>

namespace {

// The separator the status line puts between its parts. The expected texts below join the parts
// with it.
const char* const kDot = " \xC2\xB7 ";

// Each row holds these fields in order: whether it listens, the port, the last error text, the
// attempt count and the bind helper's answer. An attempt count of 0 with no error gives "Not
// listening on port 8430", not a failure.
TEST(ListeningText, SaysWhetherItListensAndWhyNot)
{
    using BindHelperClient::Answer;
    using BindHelperClient::Outcome;
    // A refusal of this process that the bind helper was then asked about.
    const std::string refused = std::string(std::strerror(EACCES)) + " (127.0.0.1 port 843); the bind helper ...";
    // The group-join command for this user's id, which the helper_not_permitted sentence is
    // expected to quote.
    const std::string join = BindHelperClient::JoinGroupCommand(::getuid());
    // in_use and helper_in_use give the same sentence. An EADDRINUSE refusal reads as "port in
    // use" whether or not the helper tried. Other helper outcomes each get their own wording.
    struct Row {
        const char* name;
        ListenState state;
        std::string expected;
    } rows[] = {
        {"listening", {true, 843, "", 1, {}}, "Listening on 843"},
        {"in_use", {false, 843, std::string(std::strerror(EADDRINUSE)) + " (bind 0.0.0.0:843)", 1, {}},
         "Not listening: port 843 is in use"},
        {"refused",
         {false, 80, std::string(std::strerror(EACCES)) + " (bind 0.0.0.0:80)", 1, {}},
         "Not listening: port 80 could not be opened (Permission denied)"},
        {"not_tried", {false, 8430, "", 0, {}}, "Not listening on port 8430"},
        {"helper_not_permitted", {false, 843, refused, 1, Answer {Outcome::NotPermitted, EACCES, {}, {}}},
         "Not listening: port 843 needs the bind helper, which only root and group gatewarden may run (" + join + ")"},
        {"helper_missing", {false, 843, refused, 1, Answer {Outcome::Missing, 0, "/x: No such file or directory", {}}},
         "Not listening: port 843 needs root or the bind helper, which is missing"},
        {"helper_untrusted", {false, 843, refused, 1, Answer {Outcome::Untrusted, 0, "/x may be written by its group", {}}},
         "Not listening: the bind helper for port 843 is not run, as others could change it (see ERROR.LOG)"},
        {"helper_not_run", {false, 843, refused, 1, Answer {Outcome::NotRun, ENOEXEC, {}, {}}},
         "Not listening: the bind helper for port 843 could not be run (" + std::string(std::strerror(ENOEXEC)) + ")"},
        {"helper_silent", {false, 843, refused, 1, Answer {Outcome::NoAnswer, 0, "no answer within 10 seconds", {}}},
         "Not listening: the bind helper did not answer for port 843"},
        {"helper_in_use",
         {false, 843, std::string(std::strerror(EADDRINUSE)) + " (port 843, through the bind helper /x)", 1,
          Answer {Outcome::Refused, EADDRINUSE, {}, {}}},
         "Not listening: port 843 is in use"},
        {"helper_refused",
         {false, 843, std::string(std::strerror(EACCES)) + " (port 843, through the bind helper /x)", 1,
          Answer {Outcome::Refused, EACCES, {}, {}}},
         "Not listening: the bind helper could not open port 843 (Permission denied)"},
    };
    // The row's name goes into the failure message, so a mismatch shows which state failed.
    for (const Row& row : rows)
        EXPECT_EQ(ListeningText(row.state), row.expected) << row.name;
}

// Collects the text argument of each Notify call; the title argument is dropped.
struct Notified {
    std::vector<QString> texts;
};

// Hooks under which the window reports itself inactive, ignores StopAndExit and sees no tray. Each
// test then sets only the hooks it checks.
frmMain::Hooks QuietHooks()
{
    frmMain::Hooks hooks;
    hooks.IsActive = [] { return false; };
    hooks.StopAndExit = [](int) {};
    hooks.TrayAvailable = [] { return false; };
    return hooks;
}

// The status line and the tip say first whether the server serves; a failed attempt to
// open the port while the window is out of sight is notified once.
TEST(DesktopSession, StatusLeadsWithTheListeningStateAndAFailureIsNotifiedOnceWhileHidden)
{
    WindowParts parts;
    AppFolderScope folder;
    // One failed attempt: port 843 refused with EADDRINUSE, attempt count 1.
    ListenState state {false, 843, std::string(std::strerror(EADDRINUSE)) + " (bind [::]:843)", 1, {}};
    Notified notified;
    frmMain::Hooks hooks = QuietHooks();
    hooks.StatusLine = [] { return std::string("0 of 50 connected \xC2\xB7 0 served \xC2\xB7 0 refused \xC2\xB7 up 9 s"); };
    // Captures state by reference, so later assignments to it change what the next RefreshStatus
    // sees.
    hooks.Listening = [&state] { return state; };
    hooks.Notify = [&notified](const QString&, const QString& text) { notified.texts.push_back(text); };
    frmMain window(hooks, parts.errors, parts.messages);
    const auto* statusLine = window.findChild<StatusLabel*>(QStringLiteral("lblStatus"));
    ASSERT_NE(statusLine, nullptr);

    // Hidden (in the tray, or not yet shown): the failure of attempt 1 is notified, once.
    window.RefreshStatus();
    // A second refresh with the same attempt count must not notify again. The attempt count tells
    // a new failure from one already reported.
    window.RefreshStatus();
    ASSERT_EQ(notified.texts.size(), 1u);
    EXPECT_EQ(notified.texts[0], QStringLiteral("Not listening: port 843 is in use"));
    const QString expected = QStringLiteral("Not listening: port 843 is in use") + QString::fromUtf8(kDot) +
                             QStringLiteral("0 of 50 connected") + QString::fromUtf8(kDot) + "0 served" +
                             QString::fromUtf8(kDot) + "0 refused" + QString::fromUtf8(kDot) + "up 9 s";
    // The tray tip is the program's name on its own line, then the same text the status line
    // holds.
    EXPECT_EQ(window.TrayToolTip(), QStringLiteral("Gatewarden\n") + expected);

    // A new attempt after new settings fails again: said again.
    state.attempts = 2;
    // Attempt 2 is a new failure, so the hidden window notifies a second time.
    window.RefreshStatus();
    EXPECT_EQ(notified.texts.size(), 2u);

    // In sight, the window itself shows it: no notification.
    window.show();
    // Once the window is exposed, attempt 3 fails too, but the visible window shows it in its
    // status line and notifies nothing.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    state.attempts = 3;
    window.RefreshStatus();
    EXPECT_EQ(notified.texts.size(), 2u);
    EXPECT_EQ(statusLine->FullText(), expected);

    // Listening again, the line says so and nothing is notified even when hidden.
    window.hide();
    // Listening on a new port at attempt 4. Success is never notified, even while hidden.
    state = {true, 8430, "", 4, {}};
    window.RefreshStatus();
    EXPECT_EQ(notified.texts.size(), 2u);
    // The tip now leads with the listening sentence, followed by the separator and the counters.
    EXPECT_TRUE(window.TrayToolTip().startsWith(QStringLiteral("Gatewarden\nListening on 8430") + QString::fromUtf8(kDot)));
}

// At a large interface font the window keeps a least size that fits the font, and the
// status line is elided rather than cut.
TEST(DesktopSession, LargeFontKeepsAMinimumAndElidesTheStatusLine)
{
    WindowParts parts;
    AppFolderScope folder;
    frmMain::Hooks hooks = QuietHooks();
    hooks.StatusLine = [] {
        return std::string("12 of 50 connected \xC2\xB7 1,200 served \xC2\xB7 0 refused \xC2\xB7 up 2 h 14 min");
    };
    hooks.Listening = [] { return ListenState {true, 843, "", 1, {}}; };
    frmMain window(hooks, parts.errors, parts.messages);
    // The window and the status label both take the 14-point font, so every width measured below
    // is in that font.
    QFont large = window.font();
    large.setPointSizeF(14);
    window.setFont(large);
    auto* status = window.findChild<StatusLabel*>(QStringLiteral("lblStatus"));
    ASSERT_NE(status, nullptr);
    status->setFont(large);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Fills the status line from the hooks once the window has a real size.
    window.RefreshStatus();

    // Asks for 1×1; the layout keeps the central widget at its minimum, and the wait ends once it
    // has shrunk that far.
    window.resize(1, 1);
    QTRY_VERIFY_WITH_TIMEOUT(window.centralWidget()->size() == window.centralWidget()->minimumSize(), 10000);
    const QSize least = window.centralWidget()->minimumSize();
    // The least size must be at least 200×200 and as wide as the menu bar's preferred width.
    EXPECT_GE(least.width(), 200);
    EXPECT_GE(least.height(), 200);
    EXPECT_GE(least.width(), window.menuBar()->sizeHint().width()) << "the menu titles fit";

    const QFontMetrics metrics(status->font());
    // Room is the label's contents width minus its indent; the shown text must fit there at the
    // label's font metrics.
    const int room = status->contentsRect().width() - status->indent();
    EXPECT_LE(metrics.horizontalAdvance(status->text()), room) << status->text().toStdString();
    // At the least width the full 14-point line cannot fit, so the shown text must differ from
    // FullText.
    EXPECT_NE(status->text(), status->FullText()) << "shortened at the least width";
    EXPECT_TRUE(status->text().startsWith(QStringLiteral("Listen"))) << "the state comes first";
    // Whole parts from the start of the line, or the first part elided.
    EXPECT_TRUE(status->FullText().startsWith(status->text()) || status->text().endsWith(QChar(0x2026)))
        << status->text().toStdString();
    EXPECT_EQ(status->toolTip(), status->FullText()) << "the whole line in the tip";
    // The label's rectangle, mapped into window coordinates, must lie wholly inside the window, so
    // no edge cuts it.
    const QRect inWindow(status->mapTo(&window, QPoint(0, 0)), status->size());
    EXPECT_TRUE(window.rect().contains(inWindow));

    // Wide again, the whole line shows.
    window.resize(1600, 600);
    // Widening the window makes the label elide again; this waits until the whole line shows,
    // ending with the uptime part.
    QTRY_COMPARE_WITH_TIMEOUT(status->text(), status->FullText(), 10000);
    EXPECT_TRUE(status->text().endsWith(QStringLiteral("up 2 h 14 min")));
}

// WCAG contrast of two colours, 1 to 21.
double Contrast(QRgb a, QRgb b)
{
    // Relative luminance: each channel is linearised (v=255 gives s=1, which maps to 1), then
    // weighted with green counting most.
    auto luminance = [](QRgb c) {
        auto channel = [](int v) {
            const double s = v / 255.0;
            return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
    };
    const double la = luminance(a), lb = luminance(b);
    // Example: white against black gives (1 + 0.05) / (0 + 0.05) = 21, and any colour against
    // itself gives 1. The order of a and b does not matter.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The most frequent colour of the label as drawn is its background; the drawn text reaches
// at least this contrast against it somewhere.
double TextContrast(QWidget* label)
{
    // The label is rendered into an image and converted to RGB32, so pixel() returns comparable
    // QRgb values.
    const QImage image = label->grab().toImage().convertToFormat(QImage::Format_RGB32);
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y)];
    // The most frequent colour is taken as the background. The comparison is strict and the map
    // runs in ascending QRgb order, so on a tie the lowest colour value wins.
    QRgb background = 0;
    int most = -1;
    for (const auto& [colour, count] : counts)
        if (count > most)
            most = count, background = colour;
    // Starts at 1, the background against itself, so a grab with no other colour scores 1 and
    // fails the check of 3.
    double best = 1.0;
    for (const auto& [colour, count] : counts)
        best = std::max(best, Contrast(colour, background));
    return best;
}

// For its lifetime, switches the application to the Fusion style and a dark palette. On
// destruction it restores the previous style, by name, and the previous palette.
class DarkPalette {
public:
    // The current style's name and palette are saved before anything is changed, so the destructor
    // can put them back.
    DarkPalette() : m_style(QApplication::style()->name()), m_palette(QApplication::palette())
    {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QPalette dark;
        dark.setColor(QPalette::Window, QColor(0x35, 0x35, 0x35));
        dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
        dark.setColor(QPalette::Base, QColor(0x23, 0x23, 0x23));
        dark.setColor(QPalette::AlternateBase, QColor(0x35, 0x35, 0x35));
        dark.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
        dark.setColor(QPalette::Button, QColor(0x35, 0x35, 0x35));
        dark.setColor(QPalette::ButtonText, QColor(0xee, 0xee, 0xee));
        dark.setColor(QPalette::Link, QColor(0x8a, 0xb8, 0xff));
        dark.setColor(QPalette::Highlight, QColor(0x2a, 0x82, 0xda));
        dark.setColor(QPalette::HighlightedText, Qt::black);
        // Only disabled window text gets its own colour; every other role uses the same colour in
        // all colour groups.
        dark.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x9a, 0x9a, 0x9a));
        QApplication::setPalette(dark);
    }
    ~DarkPalette()
    {
        // The style is recreated from the saved name, because the old style object itself is not
        // kept.
        QApplication::setStyle(QStyleFactory::create(m_style));
        QApplication::setPalette(m_palette);
    }

private:
    QString m_style;
    QPalette m_palette;
};

// Every label of every window readable on a dark palette: the text's contrast against the
// label's background is at least 3 (large text by WCAG; small text gets there at its stems).
TEST(DesktopSession, EveryLabelReadableWithADarkPalette)
{
    WindowParts parts;
    AppFolderScope folder;
    DarkPalette dark;
    frmMain window(QuietHooks(), parts.errors, parts.messages);
    window.show();
    // Parented to the shown main window and loaded from its files, so the dialog's rows show text
    // to check.
    frmConfig config(folder.File("Gatewarden.ini"), folder.File("policy.xml"), [] { return false; }, parts.errors, parts.messages, &window);
    config.LoadFromFile();
    // The About box gets a link opener that does nothing, so clicking a link during the test opens
    // nothing.
    frmAbout about([](const QUrl&) {}, &window);
    QMessageBox box(QMessageBox::Information, QStringLiteral("View Log"), QStringLiteral("The log was not found."),
                    QMessageBox::Ok, &window);
    int checked = 0;
    // Shows a window, waits until it is exposed, then checks every visible label with text. An
    // ASSERT inside the lambda ends only that call, so the test goes on to the next window.
    auto checkWindow = [&checked](QWidget* shown, const char* name) {
        shown->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(shown)) << name;
        for (QLabel* label : shown->findChildren<QLabel*>()) {
            // Hidden or blank labels are skipped: their grab has no text pixels and would score
            // only 1.
            if (!label->isVisible() || (label->text().trimmed().isEmpty()))
                continue;
            ++checked;
            EXPECT_GE(TextContrast(label), 3.0) << name << ": " << label->text().toStdString();
        }
    };
    checkWindow(&window, "main window");
    checkWindow(&about, "About box");
    checkWindow(&box, "message box");
    checkWindow(&config, "configuration dialog, General");
    auto* tabs = config.findChild<QTabBar*>(QStringLiteral("tbsOptions"));
    ASSERT_NE(tabs, nullptr);
    // Switches to the second tab, so that page's labels become visible, and checks the dialog
    // again.
    tabs->setCurrentIndex(1);
    checkWindow(&config, "configuration dialog, Advanced");
    // Requires at least 12 labels checked in all, so the test cannot pass by seeing no labels.
    EXPECT_GE(checked, 5 + 6 + 1) << "the About box's labels, the dialog's rows and the box's text were seen";
}

// The boxes are modal to the main window only, shown or hidden in the tray, so the tray
// icon still reaches the window.
TEST(DesktopSession, MessageBoxesAreModalToTheWindowOnly)
{
    WindowParts parts;
    // Runs once with the owner shown and once with it hidden, as when the window sits in the tray.
    for (const bool shownOwner : {true, false}) {
        QWidget owner;
        if (shownOwner) {
            owner.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));
        }
        // Installed again on each pass with that pass's owner. The handler is cleared again before
        // owner goes out of scope at the end of the pass.
        DesktopMessageBoxes::Install(parts.messages, &owner);
        Qt::WindowModality modality = Qt::NonModal;
        QWidget* parent = nullptr;
        // The same timer pattern as the message box test: it records the open box's modality and
        // parent, then accepts the box so Show returns.
        QTimer::singleShot(0, [&] {
            QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr, 10000);
            auto* shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            modality = shown->windowModality();
            parent = shown->parentWidget();
            shown->accept();
        });
        parts.messages.Show("The log was not found.", "View Log", logging::MessageIcon::Information);
        parts.messages.SetHandler({});
        // WindowModal blocks only the owner's window, even when the owner is hidden, and the box's
        // parent is the owner.
        EXPECT_EQ(modality, Qt::WindowModal) << (shownOwner ? "shown" : "hidden");
        EXPECT_EQ(parent, &owner) << (shownOwner ? "shown" : "hidden");
    }
}

// Dialogs carry a title and a close button only: no minimize or maximize where the
// program draws its own decorations.
TEST(DesktopSession, DialogsHaveOnlyTitleAndCloseButton)
{
    WindowParts parts;
    AppFolderScope folder;
    frmConfig config(folder.File("Gatewarden.ini"), folder.File("policy.xml"), [] { return false; }, parts.errors,
                     parts.messages);
    frmAbout about([](const QUrl&) {});
    for (QWidget* dialog : {static_cast<QWidget*>(&config), static_cast<QWidget*>(&about)}) {
        const Qt::WindowFlags flags = dialog->windowFlags();
        const std::string name = dialog->objectName().toStdString();
        // CustomizeWindowHint turns off Qt's default title-bar buttons, so only the hints listed
        // here decide which buttons appear.
        EXPECT_TRUE(flags.testFlag(Qt::CustomizeWindowHint)) << name;
        EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint)) << name;
        EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint)) << name;
        EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint)) << name;
        EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint)) << name;
        // The window type bits must be exactly Dialog, not Window or Tool.
        EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Dialog) << name;
    }
}

// The letter after '&' in a caption, lower case; 0 when there is none.
QChar AccessKey(const QString& text)
{
    // i + 1 < size means a trailing '&' yields nothing. A doubled "&&" stands for a literal
    // ampersand and is skipped whole. For example, "A&&B&c" skips the pair at index 1, then
    // returns 'c' from index 4.
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != QLatin1Char('&'))
            continue;
        if (text[i + 1] != QLatin1Char('&'))
            return text[i + 1].toLower();
        ++i;
    }
    // The null QChar, which callers test with isNull().
    return QChar();
}

// The access keys one window answers to at once: labels, buttons, tabs, frames, menu titles.
std::vector<std::pair<QChar, QString>> AccessKeysOf(QWidget* window)
{
    // Each key is kept with its caption, so a collision can name both captions.
    std::vector<std::pair<QChar, QString>> keys;
    auto add = [&keys](const QString& text) {
        if (const QChar key = AccessKey(text); !key.isNull())
            keys.emplace_back(key, text);
    };
    for (QLabel* label : window->findChildren<QLabel*>())
        add(label->text());
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>())
        add(button->text());
    for (QGroupBox* frame : window->findChildren<QGroupBox*>())
        add(frame->title());
    for (QTabBar* tabs : window->findChildren<QTabBar*>())
        for (int i = 0; i < tabs->count(); ++i)
            add(tabs->tabText(i));
    // Only the menu bar's titles count here. Items inside each menu are checked menu by menu in
    // the test.
    for (QMenuBar* bar : window->findChildren<QMenuBar*>())
        for (QAction* menu : bar->actions())
            add(menu->text());
    return keys;
}

::testing::AssertionResult NoCollision(const std::vector<std::pair<QChar, QString>>& keys)
{
    // Keeps the first caption seen for each key. A second caption with the same key fails, quoting
    // both captions.
    std::map<QChar, QString> seen;
    for (const auto& [key, text] : keys) {
        if (seen.count(key))
            return ::testing::AssertionFailure() << "'" << QString(key).toStdString() << "' in \""
                                                 << seen[key].toStdString() << "\" and \"" << text.toStdString() << "\"";
        seen[key] = text;
    }
    return ::testing::AssertionSuccess();
}

// Every field label gives its box an Alt+letter; no two captions of one window (or one menu)
// share a letter.
TEST(DesktopSession, AccessKeysOfLabelsAndNoCollisions)
{
    WindowParts parts;
    AppFolderScope folder;
    frmMain window(QuietHooks(), parts.errors, parts.messages);
    frmConfig config(folder.File("Gatewarden.ini"), folder.File("policy.xml"), [] { return false; }, parts.errors,
                     parts.messages);
    frmAbout about([](const QUrl&) {});
    EXPECT_TRUE(NoCollision(AccessKeysOf(&window))) << "main window";
    EXPECT_TRUE(NoCollision(AccessKeysOf(&config))) << "configuration dialog";
    EXPECT_TRUE(NoCollision(AccessKeysOf(&about))) << "About box";
    // Each menu is checked on its own: items only compete for letters with the other items of the
    // same menu.
    for (const char* name : {"mnuFile", "mnuSettings", "mnuHelp", "mnuTray"}) {
        const QMenu* menu = window.findChild<QMenu*>(QString::fromLatin1(name));
        ASSERT_NE(menu, nullptr) << name;
        std::vector<std::pair<QChar, QString>> keys;
        for (QAction* item : menu->actions())
            if (const QChar key = AccessKey(item->text()); !key.isNull())
                keys.emplace_back(key, item->text());
        EXPECT_TRUE(NoCollision(keys)) << menu->objectName().toStdString();
    }
    // A label with a buddy is a field label, and each one must carry an access key; the dialog is
    // expected to have exactly 9.
    int labelled = 0;
    for (QLabel* label : config.findChildren<QLabel*>()) {
        if (!label->buddy())
            continue;
        ++labelled;
        EXPECT_FALSE(AccessKey(label->text()).isNull()) << label->text().toStdString();
    }
    EXPECT_EQ(labelled, 9);
}

// Alt+letter goes to the tab or the box it names, and a tab chosen by keyboard puts the
// focus on its first box.
TEST(DesktopSession, AltKeysReachTabsAndBoxes)
{
    WindowParts parts;
    AppFolderScope folder;
    frmConfig config(folder.File("Gatewarden.ini"), folder.File("policy.xml"), [] { return false; }, parts.errors,
                     parts.messages);
    config.LoadFromFile();
    config.show();
    // Waits until the dialog is active, so key clicks reach its focus widget.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&config));
    const auto* tabs = config.findChild<QTabBar*>(QStringLiteral("tbsOptions"));
    ASSERT_NE(tabs, nullptr);
    // Rows run in order, each from the focus the previous row left. Keys must reach boxes on other
    // tabs as well as on the current one, and Alt+A appears twice.
    struct Row {
        Qt::Key key;
        int tab;
        const char* focused;
    } rows[] = {
        {Qt::Key_A, 1, "tTimeoutDefault"}, {Qt::Key_G, 0, "tListenPort"},
        {Qt::Key_C, 0, "tMaxConnections"}, {Qt::Key_A, 1, "tTimeoutDefault"},
        {Qt::Key_E, 1, "tMaxPerAddress"},  {Qt::Key_L, 1, "tMaxCommandLength"},
        {Qt::Key_I, 1, "tCounterInvalid"}, {Qt::Key_F, 2, "lstFronts"},
        {Qt::Key_R, 2, "tGameHost"},       {Qt::Key_O, 2, "tFrontPort"},
        {Qt::Key_T, 2, "tGamePort"},
    };
    for (const Row& row : rows) {
        const auto* box = config.findChild<QWidget*>(QString::fromLatin1(row.focused));
        ASSERT_NE(box, nullptr) << row.focused;
        // The click goes to whatever widget holds the focus, as a user's Alt+letter would.
        QTest::keyClick(QApplication::focusWidget(), row.key, Qt::AltModifier);
        EXPECT_EQ(tabs->currentIndex(), row.tab) << QTest::toString(row.key);
        EXPECT_EQ(QApplication::focusWidget(), box)
            << QTest::toString(row.key) << ": focus on "
            << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
    }
}

// A launcher that runs but fails is reported like a missing one; one that works says nothing.
TEST(DesktopSession, LauncherExitStatusIsReported)
{
    WindowParts parts;
    AppFolderScope folder;
    // A temporary directory that becomes the whole PATH, so the only xdg-open that can be found is
    // the one written here.
    TempDir bin;
    const QByteArray oldPath = qgetenv("PATH");
    struct Row {
        const char* name;
        const char* script; // nullptr: no xdg-open at all
        const char* expected; // start of the message; nullptr: no message
    } rows[] = {
        {"fails_with_status_3", "#!/bin/sh\nexit 3\n", "Donate|Nothing could open the donation page: xdg-open ended with status 3"},
        {"succeeds", "#!/bin/sh\nexit 0\n", nullptr},
        {"missing", nullptr, "Donate|No program could be started to open the donation page"},
    };
    std::vector<std::string> messages;
    parts.messages.SetHandler([&messages](const std::string& text, const std::string& title, logging::MessageIcon) {
        messages.push_back(title + "|" + text);
    });
    for (const Row& row : rows) {
        // The old launcher is removed on every row, so the "missing" row finds none.
        const std::string launcher = bin.File("xdg-open");
        ::unlink(launcher.c_str());
        if (row.script) {
            WriteBytes(launcher, row.script);
            ::chmod(launcher.c_str(), 0755);
        }
        // PATH is set on every row, before the window is made.
        qputenv("PATH", QByteArray::fromStdString(bin.Path()));
        messages.clear();
        // A new window for each row.
        frmMain window(QuietHooks(), parts.errors, parts.messages);
        window.OpenDonationPage();
        // The launcher is done once its process object has gone.
        QTRY_VERIFY_WITH_TIMEOUT(window.findChildren<QProcess*>().isEmpty(), 10000);
        if (row.expected) {
            ASSERT_EQ(messages.size(), 1u) << row.name;
            // rfind(prefix, 0) == 0 holds only when the message starts with the expected text.
            EXPECT_EQ(messages[0].rfind(row.expected, 0), 0u) << row.name << ": " << messages[0];
            // The message must also contain the donation URL.
            EXPECT_NE(messages[0].find(MakerInfo::DonationUrl()), std::string::npos) << messages[0];
        } else {
            EXPECT_TRUE(messages.empty()) << row.name << ": " << (messages.empty() ? "" : messages[0]);
        }
    }
    // Restores PATH, which other tests may rely on.
    qputenv("PATH", oldPath);
}

// The tray watch runs by its own timer: a host that comes later gets the icon without
// anyone calling the watch.
TEST(DesktopSession, TrayWatchTimerAddsTheIconWhenAHostComes)
{
    WindowParts parts;
    AppFolderScope folder;
    bool available = false;
    frmMain::Hooks hooks = QuietHooks();
    hooks.TrayAvailable = [&available] { return available; };
    frmMain window(hooks, parts.errors, parts.messages);
    window.show();
    // With no tray, ShowTrayIcon fails and leaves the watch running.
    EXPECT_FALSE(window.ShowTrayIcon("Gatewarden"));
    EXPECT_TRUE(window.TrayWatchRunning());
    available = true;
    // The watch's own timer notices the host arriving and adds the icon, then removes it when the
    // host goes away.
    QTRY_VERIFY_WITH_TIMEOUT(window.TrayIconShown(), 10000);
    available = false;
    QTRY_VERIFY_WITH_TIMEOUT(!window.TrayIconShown(), 10000);
    // Hiding the icon also stops the watch.
    window.HideTrayIcon();
    EXPECT_FALSE(window.TrayWatchRunning());
}

// A StatusNotifier host gets the menu with the item, so it is exported and shown by the
// panel; an XEmbed tray gets it from the program at the pointer.
TEST(DesktopSession, TrayMenuIsExportedToStatusNotifierHosts)
{
    WindowParts parts;
    AppFolderScope folder;
    // Saves the variable so it can be restored after the test. qgetenv returns a null array when
    // the variable is unset.
    const QByteArray old = qgetenv("GW_TRAY_KIND");
    struct Row {
        const char* kind;
        bool exported;
    } rows[] = {{"dbus", true}, {"xembed", false}};
    for (const Row& row : rows) {
        qputenv("GW_TRAY_KIND", row.kind);
        frmMain::Hooks hooks = QuietHooks();
        hooks.TrayAvailable = [] { return true; };
        frmMain window(hooks, parts.errors, parts.messages);
        ASSERT_TRUE(window.ShowTrayIcon("Gatewarden")) << row.kind;
        auto* icon = window.findChild<QSystemTrayIcon*>();
        ASSERT_NE(icon, nullptr);
        const auto* trayMenu = window.findChild<QMenu*>(QStringLiteral("mnuTray"));
        ASSERT_NE(trayMenu, nullptr);
        // For "dbus" the icon carries the tray menu as its context menu; for "xembed" the icon
        // carries no context menu.
        EXPECT_EQ(icon->contextMenu(), row.exported ? trayMenu : nullptr) << row.kind;
        window.HideTrayIcon();
    }
    // isNull tells an unset variable from one set to an empty value, so the variable's earlier
    // state comes back exactly.
    if (old.isNull())
        qunsetenv("GW_TRAY_KIND");
    else
        qputenv("GW_TRAY_KIND", old);
}

} // namespace
