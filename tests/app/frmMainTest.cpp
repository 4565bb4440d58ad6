// The main window on the offscreen platform: layout, console pane, window states and commands.
#include "AppTestSupport.h"
#include "ConsoleTextBox.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFontDatabase>
#include "MakerInfo.h"
#include "frmAbout.h"
#include "WebLinkLabel.h"
#include "WindowPlacement.h"
#include "frmMain.h"
#include "ActivityTrail.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QGroupBox>
#include <QLabel>
#include <QMouseEvent>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QtTest/qtestspontaneevent.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// Records what the hooks saw and sets how they answer: openSucceeds is what OpenUrl returns and
// trayAvailable is what TrayAvailable returns.
struct Recorded {
    bool openSucceeds = true;
    bool trayAvailable = false;
    // stops counts StopAndExit calls and applies counts ApplySettings calls.
    int stops = 0;
    int applies = 0;
    std::vector<QUrl> opened;
    std::vector<std::string> messages;
};

class frmMainTest : public ::testing::Test {
protected:
    // The hooks capture this and write into m_recorded, which is declared before m_window and so
    // outlives it. IsActive always reports no connection. The message handler is set after the
    // window is built and records each box as title|text|icon number.
    frmMainTest()
    {
        frmMain::Hooks hooks;
        hooks.IsActive = [] { return false; };
        hooks.ApplySettings = [this] { ++m_recorded.applies; };
        hooks.StopAndExit = [this](int) { ++m_recorded.stops; };
        hooks.OpenUrl = [this](const QUrl& url) {
            m_recorded.opened.push_back(url);
            return m_recorded.openSucceeds;
        };
        hooks.TrayAvailable = [this] { return m_recorded.trayAvailable; };
        m_window = std::make_unique<frmMain>(hooks, m_parts.errors, m_parts.messages);
        m_parts.messages.SetHandler([this](const std::string& text, const std::string& title, logging::MessageIcon icon) {
            m_recorded.messages.push_back(title + "|" + text + "|" + std::to_string(static_cast<int>(icon)));
        });
    }

    // Sizes the window so that its client area (below the menu bar) is this many pixels, or
    // the least the window allows.
    void ShowWithClient(int width, int height)
    {
        m_window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
        // extra is what the menu bar and window frame add around the central widget.
        const QSize extra = m_window->size() - m_window->centralWidget()->size();
        m_window->resize(QSize(width, height) + extra);
        // The central widget cannot shrink below its minimum size, so the expected size is raised
        // to that minimum. The resize takes effect later, hence the wait of up to ten seconds.
        const QSize expected = QSize(width, height).expandedTo(m_window->centralWidget()->minimumSize());
        QTRY_COMPARE_WITH_TIMEOUT(m_window->centralWidget()->size(), expected, 10000);
    }

    QGroupBox* Frame() const { return Named<QGroupBox>(*m_window, "fraServer"); }
    ConsoleTextBox* Pane() const { return Named<ConsoleTextBox>(*m_window, "txtDebug"); }

    AppFolderScope m_folder;
    Recorded m_recorded;
    WindowParts m_parts;
    // The trail the window's pane is given, as the desktop's start gives it.
    logging::ActivityTrail m_trail {m_parts.errors};
    // Declared last so that it is destroyed first, while m_recorded and m_parts, which its hooks
    // and sinks use, still exist.
    std::unique_ptr<frmMain> m_window;
};

::testing::AssertionResult WithinOnePixel(const QRect& actual, const QRect& expected)
{
    const bool close = std::abs(actual.x() - expected.x()) <= 1 && std::abs(actual.y() - expected.y()) <= 1 &&
                       std::abs(actual.width() - expected.width()) <= 1 &&
                       std::abs(actual.height() - expected.height()) <= 1;
    if (close)
        return ::testing::AssertionSuccess();
    // Formats a rectangle as "x,y wxh" for the failure message.
    auto text = [](const QRect& r) {
        return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
               std::to_string(r.height());
    };
    return ::testing::AssertionFailure() << text(actual) << " is not within a pixel of " << text(expected);
}

// Drawn units in, pixels out at 15 units per pixel, as doubles so the comparison allows rounding.
QRect FromDrawn(double left, double top, double width, double height)
{
    // Worked: 120 twips is 8 pixels; 5740 twips is 382.67, which rounds to 383.
    auto px = [](double twips) { return static_cast<int>(std::lround(twips / 15.0)); };
    return QRect(px(left), px(top), px(width), px(height));
}

TEST_F(frmMainTest, CaptionSizeFrameAndMenus)
{
    EXPECT_EQ(m_window->windowTitle(), QStringLiteral("Gatewarden"));
    // 473 by 313 pixels is the window's starting size.
    EXPECT_EQ(m_window->size(), QSize(473, 313));
    EXPECT_EQ(Frame()->title(), QStringLiteral("Gatewarden"));
    EXPECT_TRUE(Frame()->font().bold());
    EXPECT_FALSE(Pane()->font().bold());
    EXPECT_TRUE(Pane()->isReadOnly());
    EXPECT_EQ(Pane()->lineWrapMode(), QPlainTextEdit::NoWrap);
    // The pane asks for the system's fixed-pitch font (Lucida Console where it is installed);
    // whether fontconfig's metadata calls the font it gets fixed-pitch is the machine's affair.
    const QFont pane = Pane()->font();
    // The expected family depends on which fonts this machine has, so the check holds with or
    // without Lucida Console.
    const QString asked = QFontDatabase::families().contains(QStringLiteral("Lucida Console"), Qt::CaseInsensitive)
                              ? QStringLiteral("Lucida Console")
                              : QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
    EXPECT_EQ(pane.family(), asked);
    EXPECT_EQ(pane.styleHint(), QFont::Monospace);
    EXPECT_EQ(pane.pointSizeF(), 9.0);

    QStringList bar;
    // Menu bar entries, then the File menu with its separators written as "-".
    for (QAction* menu : m_window->menuBar()->actions())
        bar << menu->text();
    EXPECT_EQ(bar, QStringList({"&File", "&Settings", "&Help"}));
    QStringList file;
    for (QAction* item : Named<QMenu>(*m_window, "mnuFile")->actions())
        file << (item->isSeparator() ? QStringLiteral("-") : item->text());
    EXPECT_EQ(file, QStringList({"&View Log", "-", "E&xit"}));
    EXPECT_EQ(Named<QAction>(*m_window, "mnuSettingsConfig")->text(), QStringLiteral("&Configuration..."));
    EXPECT_EQ(Named<QAction>(*m_window, "mnuHelpDonate")->text(), QStringLiteral("&Donate"));
    EXPECT_EQ(Named<QAction>(*m_window, "mnuHelpAbout")->text(), QStringLiteral("&About GWD"));
    // The tray menu holds exactly one entry.
    ASSERT_EQ(Named<QMenu>(*m_window, "mnuTray")->actions().size(), 1);
    EXPECT_EQ(Named<QMenu>(*m_window, "mnuTray")->actions().front()->text(), QStringLiteral("Exit"));
}

struct ResizeCase {
    const char* name;
    int clientWidth, clientHeight; // pixels
    double layoutWidth, layoutHeight; // twips after clamping
};

class frmMainResizeTest : public frmMainTest, public ::testing::WithParamInterface<ResizeCase> {};

TEST_P(frmMainResizeTest, FrameAndPaneFollowTheClientArea)
{
    const ResizeCase& row = GetParam();
    ShowWithClient(row.clientWidth, row.clientHeight);
    const double w = row.layoutWidth, h = row.layoutHeight;
    // The frame is inset 120 twips on the left and top and is 260 twips narrower and shorter than
    // the client area. At 6000 by 4000 twips that is 383 by 249 pixels.
    EXPECT_TRUE(WithinOnePixel(Frame()->geometry(), FromDrawn(120, 120, w - 260, h - 260)));
    // The pane as drawn, except that its top keeps clear of the frame's title where the
    // title is taller than the drawn 240 twips allow.
    const QRect pane = Pane()->geometry();
    // The pane's drawn place: 120 twips from the frame's left and 240 from its top, 490 narrower
    // and 620 shorter than the client area.
    const QRect drawn = FromDrawn(120, 240, w - 490, h - 620);
    EXPECT_NEAR(pane.left(), drawn.left(), 1);
    EXPECT_NEAR(pane.width(), drawn.width(), 1);
    // The bottom edge is checked instead of the top, because the top may move down below a tall
    // title.
    EXPECT_NEAR(pane.y() + pane.height(), drawn.y() + drawn.height(), 1) << "the pane ends where drawn";
    EXPECT_GE(pane.top(), drawn.top() - 1);
    EXPECT_GT(pane.top(), Frame()->contentsRect().top()) << "below the frame's title";
}

// Traced: 150 by 120 pixels is 2250 by 1800 twips, raised to 3000 each way. 100 by 300 pixels
// keeps its 4500 twips of height while the width is raised to 3000.
INSTANTIATE_TEST_SUITE_P(Rows, frmMainResizeTest,
                         ::testing::Values(
                             // 6000 x 4000 twips: frame 5740 x 3740, pane 5510 x 3380.
                             ResizeCase{"client_6000_by_4000", 400, 267, 6000, 4000},
                             ResizeCase{"below_3000_clamped", 150, 120, 3000, 3000},
                             ResizeCase{"exactly_3000", 200, 200, 3000, 3000},
                             ResizeCase{"width_only_clamped", 100, 300, 3000, 4500}),
                         [](const ::testing::TestParamInfo<ResizeCase>& row) { return std::string(row.param.name); });

TEST_F(frmMainTest, WindowStatesAreRecordedAndMinimizeWithoutTrayKeepsTheWindow)
{
    ShowWithClient(400, 267);
    // Without a tray icon, minimizing cannot hide the window, and the rest of this test relies on
    // that.
    ASSERT_FALSE(m_window->TrayIconShown()) << "the offscreen platform has no tray";
    m_window->setWindowState(Qt::WindowMaximized);
    EXPECT_EQ(m_window->LastWindowState(), frmMain::WindowShape::Maximized);
    EXPECT_TRUE(m_window->isVisible());
    m_window->setWindowState(Qt::WindowMinimized);
    EXPECT_EQ(m_window->LastWindowState(), frmMain::WindowShape::Minimized);
    EXPECT_TRUE(m_window->isVisible()) << "without a tray the window stays on the task bar";
    // ShowYourself brings the window back from minimized, which records Normal.
    m_window->ShowYourself();
    EXPECT_EQ(m_window->LastWindowState(), frmMain::WindowShape::Normal);
    EXPECT_FALSE(m_window->isMinimized());
}

TEST_F(frmMainTest, TitleBarCloseMinimizesAndExitCommandsStop)
{
    ShowWithClient(400, 267);
    QCloseEvent fromTitleBar;
    // Marks the event spontaneous, so it looks like it came from the window system, as the title
    // bar's close does, and not from a close() call.
    QSpontaneKeyEvent::setSpontaneous(&fromTitleBar);
    qApp->notify(m_window.get(), &fromTitleBar);
    EXPECT_TRUE(m_window->isMinimized());
    EXPECT_EQ(m_recorded.stops, 0) << "the close button keeps the service running";

    // The tray menu's Exit reaches StopAndExit only later, through the event loop, so the test
    // waits for the count.
    Named<QAction>(*m_window, "mnuTrayExit")->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(m_recorded.stops, 1, 10000);
    // A second exit request after stopping does not stop the service again.
    m_window->ExitProgram();
    EXPECT_EQ(m_recorded.stops, 1) << "the stopping path runs once";
}

TEST_F(frmMainTest, TrayIconNeedsATray)
{
    // Each tray call returns false while no tray is there.
    EXPECT_FALSE(m_window->ShowTrayIcon("Gatewarden"));
    EXPECT_FALSE(m_window->SetTrayTip("Gatewarden"));
    EXPECT_FALSE(m_window->HideTrayIcon());
    EXPECT_FALSE(frmMain::ProgramIcon().isNull()) << "the icon resource is linked in";
}

TEST_F(frmMainTest, CentringHalvesInDrawnUnitsTowardZero)
{
    struct Row {
        int screen, window, expected;
    } rows[] = {
        {1024, 473, 275}, // 8265 twips / 2 = 4132 -> 275.47 px
        {768, 313, 227},  // 6825 / 2 = 3412 -> 227.47 px
        {473, 473, 0},
        {100, 121, -10}, // -315 / 2 = -157 (floor would give -158 -> -11)
    };
    for (const Row& row : rows)
        EXPECT_EQ(WindowPlacement::CentredOffset(row.screen, row.window), row.expected)
            << row.screen << " " << row.window;
}

TEST_F(frmMainTest, PaneEmptiesWhenTheNextLineWouldReach65535)
{
    // From here on the trail writes to the window's pane.
    m_trail.SetPane(m_window->ConsolePane());
    ShowWithClient(400, 267);
    // 98 characters plus CR LF make 100, so 655 of these lines fill the pane to exactly 65500.
    const std::string line(98, 'x'); // 100 characters with its CR LF
    for (int i = 0; i < 655; ++i)
        m_trail.ShowLine(line);
    ASSERT_EQ(Pane()->Length(), 65500u);

    // 65500 + 34 = 65534: kept.
    m_trail.ShowLine(std::string(34, 'k'));
    // The kept line adds 36 with its CR LF, giving 65536. The limit is tested on the length before
    // the CR LF is added.
    EXPECT_EQ(Pane()->Length(), 65536u);
    // Lines may still be waiting in the batch; FlushPending writes them into the document before
    // the blocks are counted.
    Pane()->FlushPending();
    EXPECT_EQ(Pane()->document()->blockCount(), 657) << "656 lines and the empty line after them";

    // Clear empties the pane so the same fill can be repeated.
    Pane()->Clear();
    for (int i = 0; i < 655; ++i)
        m_trail.ShowLine(line);
    // 65500 + 35 = 65535: emptied first, the new line alone remains.
    m_trail.ShowLine(std::string(35, 'n'));
    // The pane was emptied first: 35 characters plus CR LF is 37.
    EXPECT_EQ(Pane()->Length(), 37u);
    Pane()->FlushPending();
    // In the document each CR LF is a single line break.
    EXPECT_EQ(Pane()->toPlainText(), QString(35, QLatin1Char('n')) + QLatin1Char('\n'));
}

TEST_F(frmMainTest, PaneShowsALoneLineAtOnceAndGathersABurst)
{
    m_trail.SetPane(m_window->ConsolePane());
    ShowWithClient(400, 267);
    ConsoleTextBox& pane = *Pane();
    // A single line reaches the document at once, before any event is processed.
    m_trail.ShowLine("first");
    EXPECT_EQ(pane.toPlainText(), QStringLiteral("first\n"));
    for (int i = 0; i < 50; ++i)
        m_trail.ShowLine("burst " + std::to_string(i));
    // "first" and 10 "burst N" and 40 "burst NN" lines, each with its CR LF.
    EXPECT_EQ(pane.Length(), 7u + 10u * 9u + 40u * 10u);
    // The burst shows when the batch interval ends, in order, scrolled to its end.
    QElapsedTimer waited;
    waited.start();
    // Processes events in 50 ms steps until the last line shows or ten seconds have passed.
    while (!pane.toPlainText().endsWith(QStringLiteral("burst 49\n")) && waited.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const QStringList lines = pane.toPlainText().split(QLatin1Char('\n'));
    // "first", the fifty burst lines and the empty string after the final break make 52.
    ASSERT_EQ(lines.size(), 52);
    EXPECT_EQ(lines[1], QStringLiteral("burst 0"));
    EXPECT_EQ(lines[50], QStringLiteral("burst 49"));
    EXPECT_EQ(pane.verticalScrollBar()->value(), pane.verticalScrollBar()->maximum());
}

TEST_F(frmMainTest, PaneShowsItsEndAndBytesAsUtf8OrLatin1)
{
    ShowWithClient(400, 267);
    ConsoleTextBox& pane = *Pane();
    // 200 lines are enough to give the vertical scroll bar a range.
    for (int i = 0; i < 200; ++i)
        pane.Append("line " + std::to_string(i) + "\r\n");
    pane.Append("caf\xE9\r\n");
    pane.Append("caf\xC3\xA9 caf\xE9\r\n");
    pane.Append("caf\xC3\xA9\r\n");
    // ShowEnd puts the cursor at the end of the document and scrolls there.
    pane.ShowEnd();
    // characterCount includes the document's final paragraph separator, so the last cursor
    // position is one less.
    EXPECT_EQ(pane.textCursor().position(), pane.document()->characterCount() - 1);
    EXPECT_EQ(pane.verticalScrollBar()->value(), pane.verticalScrollBar()->maximum());
    EXPECT_GT(pane.verticalScrollBar()->maximum(), 0);
    const QStringList lines = pane.toPlainText().split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 4);
    EXPECT_EQ(lines[lines.size() - 4], QString::fromUtf8("caf\xC3\xA9")) << "no UTF-8: Latin-1";
    // Traced: this line holds a valid two-byte sequence and one stray byte, so all of its bytes
    // are read as Latin-1 and the two-byte sequence shows as two characters.
    EXPECT_EQ(lines[lines.size() - 3], QString::fromUtf8("caf\xC3\x83\xC2\xA9 caf\xC3\xA9"))
        << "one stray byte makes the whole text Latin-1";
    EXPECT_EQ(lines[lines.size() - 2], QString::fromUtf8("caf\xC3\xA9")) << "valid UTF-8";
}

TEST_F(frmMainTest, ViewLogReportsAMissingLogAndOpensAPresentOne)
{
    // Gatewarden.log does not exist in the folder yet.
    m_window->ViewLog();
    ASSERT_EQ(m_recorded.messages.size(), 1u);
    EXPECT_EQ(m_recorded.messages[0], "View Log|The log was not found.|" +
                                          std::to_string(static_cast<int>(logging::MessageIcon::Information)));
    EXPECT_TRUE(m_recorded.opened.empty());

    WriteBytes(m_folder.File("Gatewarden.log"), "01-01-2026 00:00:00 : --- GWD v1.4.100101 Loaded\r\n");
    m_window->ViewLog();
    ASSERT_EQ(m_recorded.opened.size(), 1u);
    // The URL passed to OpenUrl is the log's local file URL, and no further message is shown.
    EXPECT_EQ(m_recorded.opened[0], QUrl::fromLocalFile(QString::fromStdString(m_folder.File("Gatewarden.log"))));
    EXPECT_EQ(m_recorded.messages.size(), 1u);
}

TEST_F(frmMainTest, DonateOpensThePaymentPage)
{
    m_window->OpenDonationPage();
    ASSERT_EQ(m_recorded.opened.size(), 1u);
    // The URL is compared in encoded form, so the space in the item name appears as %20.
    EXPECT_EQ(m_recorded.opened[0].toEncoded().toStdString(),
              std::string("https://www.paypal.com/cgi-bin/webscr?cmd=_xclick&business=") + MakerInfo::kPaymentAccount +
                  "&item_name=GWD%20Donation&no_note=1&currency_code=USD&tax=0");
}

// Closes the modal dialog that the command opens, noting what was true while it showed.
void CloseNextModal(const frmMain& window, bool& dialogOpenWhileShown, bool accept)
{
    // The command runs a modal loop and returns only when the dialog closes, so a zero-delay timer
    // that fires inside that loop closes the dialog. The captured references must outlive the
    // command call.
    QTimer::singleShot(0, [&window, &dialogOpenWhileShown, accept] {
        // The timer may fire before the dialog is shown, so it first waits for a modal widget.
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeModalWidget() != nullptr, 10000);
        dialogOpenWhileShown = window.DialogOpen();
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        // Only a QDialog is closed here.
        if (dialog)
            accept ? dialog->accept() : dialog->reject();
    });
}

TEST_F(frmMainTest, ConfigurationCommandAppliesAfterTheDialogCloses)
{
    bool openWhileShown = false;
    // The timer is set before the command, so it fires inside the command's modal loop.
    CloseNextModal(*m_window, openWhileShown, false);
    m_window->OpenConfiguration();
    // DialogOpen reported true while the dialog was shown and reports false after it closed.
    EXPECT_TRUE(openWhileShown);
    EXPECT_FALSE(m_window->DialogOpen());
    EXPECT_EQ(m_recorded.applies, 1) << "Cancel too reloads the settings";
}

TEST_F(frmMainTest, ConfigurationCommandThatCannotOpenIsTrapped)
{
    // This value overflows 32 bits, so the configuration dialog fails to load.
    WriteBytes(m_folder.File("Gatewarden.ini"), "listenport=99999999999\r\n");
    m_window->OpenConfiguration();
    EXPECT_FALSE(m_window->DialogOpen());
    EXPECT_EQ(m_recorded.applies, 0);
    // The failure goes to TRKERROR.LOG, not ERROR.LOG, under the frmMain handler's name.
    const std::string errors = ReadBytes(m_folder.File("TRKERROR.LOG"));
    EXPECT_NE(errors.find("frmMain mnuSettingsConfig_Click - "), std::string::npos) << errors;
}

TEST_F(frmMainTest, AboutBoxTextsAndWebLink)
{
    bool openWhileShown = false;
    CloseNextModal(*m_window, openWhileShown, true);
    m_window->ShowAbout();
    EXPECT_TRUE(openWhileShown);
    EXPECT_FALSE(m_window->DialogOpen());

    // Built directly, with an opener that records the URL, so its texts can be checked without a
    // modal loop.
    frmAbout about([this](const QUrl& url) { m_recorded.opened.push_back(url); });
    EXPECT_EQ(about.windowTitle(), QStringLiteral("About GWD"));
    EXPECT_EQ(Named<QLabel>(about, "lblTitle")->text(), QStringLiteral("Gatewarden version 1.4.100101"));
    EXPECT_EQ(Named<QLabel>(about, "lblDesc")->text(), QStringLiteral("Gatewarden for Linux"));
    EXPECT_EQ(Named<QLabel>(about, "lblCopyright")->text(), QStringLiteral(GW_COPYRIGHT));
    EXPECT_EQ(Named<QLabel>(about, "lblDisclaimer")->text(),
              QStringLiteral("If you have any suggestions or comments regarding this program, send an email to ") +
                  QLatin1String(MakerInfo::kSupportEmail) + QLatin1Char('.'));
    EXPECT_TRUE(Named<QPushButton>(about, "cmdOK")->isDefault());
    // The link opens through the callback passed to frmAbout.
    QTest::mouseClick(Named<WebLinkLabel>(about, "lblWebLink"), Qt::LeftButton);
    ASSERT_EQ(m_recorded.opened.size(), 1u) << "one click opens the link";
    EXPECT_EQ(m_recorded.opened[0], QUrl(QLatin1String(MakerInfo::kWebAddress)));
}

TEST_F(frmMainTest, AboutLinkOpensByKeyboardAndOnceForADoubleClick)
{
    frmAbout about([this](const QUrl& url) { m_recorded.opened.push_back(url); });
    WebLinkLabel* link = Named<WebLinkLabel>(about, "lblWebLink");
    about.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&about));
    // cmdOK has the focus when the box opens.
    EXPECT_EQ(QApplication::focusWidget(), Named<QPushButton>(about, "cmdOK"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), link) << "Tab reaches the link";
    QTest::keyClick(link, Qt::Key_Return);
    EXPECT_EQ(m_recorded.opened.size(), 1u) << "Enter opens it";
    EXPECT_TRUE(about.isVisible()) << "Enter on the link does not press OK";
    QTest::keyClick(link, Qt::Key_Space);
    EXPECT_EQ(m_recorded.opened.size(), 2u) << "Space opens it";

    // As a real double-click arrives: press, release, double-click, release.
    const QPoint middle = link->rect().center();
    // The first click opens the link once; the hand-built double-click and its release that follow
    // must add nothing.
    QTest::mouseClick(link, Qt::LeftButton, {}, middle);
    QMouseEvent second(QEvent::MouseButtonDblClick, middle, link->mapToGlobal(middle), Qt::LeftButton,
                       Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(link, &second);
    QTest::mouseRelease(link, Qt::LeftButton, {}, middle);
    EXPECT_EQ(m_recorded.opened.size(), 3u) << "a double-click opens it once";

    // A lone right-button release opens nothing.
    QTest::mouseRelease(link, Qt::RightButton, {}, middle);
    EXPECT_EQ(m_recorded.opened.size(), 3u) << "the right button does not";
    EXPECT_EQ(link->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_FALSE(link->accessibleName().isEmpty());
}

TEST_F(frmMainTest, AboutBoxFitsTheFont)
{
    // A size of 0.0 keeps the box's own font.
    for (double points : {0.0, 14.0}) {
        frmAbout about([](const QUrl&) {});
        if (points > 0) {
            QFont font = about.font();
            font.setPointSizeF(points);
            about.setFont(font);
        }
        about.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
        // 345 by 161 pixels is the least size at either font.
        EXPECT_GE(about.width(), 345);
        EXPECT_GE(about.height(), 161);
        EXPECT_TRUE(LaidOutCleanly(&about)) << points << " pt";
    }
}

struct UnopenedCase {
    const char* name;
    // Captureless lambdas convert to this plain function pointer.
    void (*command)(frmMain&);
    const char* caption;
    // The text the message must contain: the log's path or the donation address.
    std::string named;
};

// Without xdg-open nothing opens: a message box says so and names the file or address.
TEST_F(frmMainTest, NothingToOpenWithIsReported)
{
    WriteBytes(m_folder.File("Gatewarden.log"), "x\r\n");
    const UnopenedCase rows[] = {
        {"view_log", [](frmMain& w) { w.ViewLog(); }, "View Log", m_folder.File("Gatewarden.log")},
        {"donate", [](frmMain& w) { w.OpenDonationPage(); }, "Donate", MakerInfo::DonationUrl()},
    };
    // From here on, every call to OpenUrl reports failure.
    m_recorded.openSucceeds = false;
    for (const UnopenedCase& row : rows) {
        m_recorded.messages.clear();
        row.command(*m_window);
        ASSERT_EQ(m_recorded.messages.size(), 1u) << row.name;
        const std::string& shown = m_recorded.messages[0];
        // rfind with position 0 can match only at the start, so this checks that the message
        // begins with the caption and the text.
        EXPECT_EQ(shown.rfind(std::string(row.caption) + "|No program could be started", 0), 0u) << shown;
        EXPECT_NE(shown.find(row.named), std::string::npos) << row.name << ": " << shown;
    }

    // The About box's link goes through the same path.
    m_recorded.messages.clear();
    bool ignored = false;
    // ShowAbout is modal, so the link is pressed and the box is accepted from a timer that fires
    // inside its loop.
    QTimer::singleShot(0, [&] {
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeModalWidget() != nullptr, 10000);
        auto* about = qobject_cast<frmAbout*>(QApplication::activeModalWidget());
        ASSERT_NE(about, nullptr);
        // OpenWebLink fails the same way as the commands above and shows the same kind of message.
        about->OpenWebLink();
        about->accept();
    });
    (void)ignored;
    m_window->ShowAbout();
    ASSERT_EQ(m_recorded.messages.size(), 1u);
    EXPECT_NE(m_recorded.messages[0].find(MakerInfo::kWebAddress), std::string::npos) << m_recorded.messages[0];
}

TEST_F(frmMainTest, MenusOpenByAccessKeyAndF10)
{
    ShowWithClient(400, 267);
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_window.get()));
    // F10 opens the first menu, File.
    QTest::keyClick(m_window.get(), Qt::Key_F10);
    QTRY_VERIFY_WITH_TIMEOUT(Named<QMenu>(*m_window, "mnuFile")->isVisible(), 10000);
    QTest::keyClick(Named<QMenu>(*m_window, "mnuFile"), Qt::Key_Escape);
    QTRY_VERIFY_WITH_TIMEOUT(!Named<QMenu>(*m_window, "mnuFile")->isVisible(), 10000);
    // A second Escape leaves the menu bar.
    QTest::keyClick(m_window.get(), Qt::Key_Escape);

    // Alt+H uses the access key of &Help.
    QTest::keyClick(m_window.get(), Qt::Key_H, Qt::AltModifier);
    QTRY_VERIFY_WITH_TIMEOUT(Named<QMenu>(*m_window, "mnuHelp")->isVisible(), 10000);
    QTest::keyClick(Named<QMenu>(*m_window, "mnuHelp"), Qt::Key_Escape);
}

TEST_F(frmMainTest, PaneStaysClearOfTheFrameTitleAtAnyFont)
{
    ShowWithClient(400, 267);
    for (double points : {8.0, 14.0, 20.0}) {
        QFont font = Frame()->font();
        font.setPointSizeF(points);
        // A larger font makes the frame's title taller.
        Frame()->setFont(font);
        // The pane is fitted again after each font change so that it moves below the new title.
        m_window->FitPaneToFrame();
        QApplication::processEvents();
        const QRect pane = Pane()->geometry();
        EXPECT_GE(pane.top(), Frame()->contentsRect().top() + 2) << points << " pt";
        EXPECT_TRUE(Frame()->contentsRect().contains(pane)) << points << " pt";
        EXPECT_TRUE(LaidOutCleanly(m_window.get())) << points << " pt";
    }
}

// A tray host that comes after the program, and one that goes away again.
TEST_F(frmMainTest, TrayIconFollowsItsHost)
{
    ShowWithClient(400, 267);
    // TrayAvailable still reports false.
    EXPECT_FALSE(m_window->ShowTrayIcon("Gatewarden")) << "no tray host yet";
    QCloseEvent close;
    QSpontaneKeyEvent::setSpontaneous(&close);
    qApp->notify(m_window.get(), &close);
    EXPECT_TRUE(m_window->isVisible()) << "until there is a tray, a close only minimizes";
    EXPECT_TRUE(m_window->isMinimized());
    m_window->ShowYourself();

    m_recorded.trayAvailable = true;
    // LookForTrayHost asks the hook again and adds or removes the icon to match its answer.
    m_window->LookForTrayHost();
    ASSERT_TRUE(m_window->TrayIconShown()) << "the icon is added once a host is there";
    QCloseEvent secondClose;
    QSpontaneKeyEvent::setSpontaneous(&secondClose);
    qApp->notify(m_window.get(), &secondClose);
    EXPECT_FALSE(m_window->isVisible()) << "now the close hides the window into the tray";

    m_recorded.trayAvailable = false;
    // When the host goes away, the icon is removed and the hidden window returns, minimized.
    m_window->LookForTrayHost();
    EXPECT_FALSE(m_window->TrayIconShown());
    EXPECT_TRUE(m_window->isVisible()) << "with the tray gone the window is back on the task bar";
    EXPECT_TRUE(m_window->isMinimized());
    // Hiding an icon that is not there returns false.
    EXPECT_TRUE(m_window->HideTrayIcon() == false);
}

// Minimized with a dialog open, the window stays where its dialog can be reached, and
// bringing the program forward restores both.
TEST_F(frmMainTest, MinimizeWithADialogOpenNeverHidesTheWindow)
{
    ShowWithClient(400, 267);
    m_recorded.trayAvailable = true;
    ASSERT_TRUE(m_window->ShowTrayIcon("Gatewarden"));
    bool hiddenWhileOpen = true;
    bool dialogRestored = false;
    bool windowRestored = false;
    // ShowAbout runs a modal loop, so this timer drives the minimize and restore from inside it.
    QTimer::singleShot(0, [&] {
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeModalWidget() != nullptr, 10000);
        QWidget* dialog = QApplication::activeModalWidget();
        // As the window manager does it: window and dialog minimized together.
        m_window->setWindowState(Qt::WindowMinimized);
        dialog->setWindowState(Qt::WindowMinimized);
        QApplication::processEvents();
        // With a dialog open, the minimized window must stay visible so that its dialog can be
        // reached.
        hiddenWhileOpen = !m_window->isVisible();
        m_window->ShowYourself();
        windowRestored = m_window->isVisible() && !m_window->isMinimized();
        dialogRestored = dialog->isVisible() && !dialog->isMinimized();
        // Minimized once more, then the dialog closes: now the window goes into the tray.
        m_window->setWindowState(Qt::WindowMinimized);
        // The window is minimized when the dialog closes, and that is when it goes into the tray.
        qobject_cast<QDialog*>(dialog)->reject();
    });
    m_window->ShowAbout();
    EXPECT_FALSE(hiddenWhileOpen);
    EXPECT_TRUE(windowRestored);
    EXPECT_TRUE(dialogRestored);
    EXPECT_FALSE(m_window->isVisible()) << "minimized when the dialog closed: hidden into the tray as usual";
    // Removes the icon this test added.
    m_window->HideTrayIcon();
}

} // namespace

// Builds its own window with only the StatusLine hook set. The hook returns the current value of
// line, so changing line changes what the next refresh shows.
TEST(frmMainStatus, StatusLineUnderThePaneAndTrayTipFollowTheCounters)
{
    AppFolderScope folder;
    WindowParts parts;
    // asked counts how often the window asks for the status.
    int asked = 0;
    std::string line = "3 of 50 connected \xC2\xB7 1,204 served \xC2\xB7 7 refused \xC2\xB7 up 2 h 14 min";
    frmMain::Hooks hooks;
    hooks.StatusLine = [&] {
        ++asked;
        return line;
    };
    frmMain window(hooks, parts.errors, parts.messages);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    auto* statusLine = Named<StatusLabel>(window, "lblStatus");
    auto* console = Named<ConsoleTextBox>(window, "txtDebug");
    const QString shown = QString::fromUtf8(line.c_str());
    // The first refresh may come after the window shows, so the test waits for the text.
    QTRY_COMPARE_WITH_TIMEOUT(statusLine->text(), shown, 10000);
    // The tip is the program name, a line break, then the status line.
    EXPECT_EQ(window.TrayToolTip(), QStringLiteral("Gatewarden\n") + shown);
    // One row under the console pane, inside the window.
    const QRect pane(console->mapTo(&window, QPoint(0, 0)), console->size());
    const QRect status(statusLine->mapTo(&window, QPoint(0, 0)), statusLine->size());
    EXPECT_GE(status.top(), pane.bottom());
    EXPECT_LE(status.bottom(), window.height());
    EXPECT_TRUE(statusLine->isVisible());

    // Refreshed by its one-second timer: a new line shows at the next refresh, and the
    // counters are not asked for more often than that.
    line = "0 of 50 connected \xC2\xB7 0 served \xC2\xB7 0 refused \xC2\xB7 up 5 s";
    const int before = asked;
    QElapsedTimer clock;
    clock.start();
    QTRY_COMPARE_WITH_TIMEOUT(statusLine->text(), QString::fromUtf8(line.c_str()), 10000);
    EXPECT_EQ(window.TrayToolTip(), QStringLiteral("Gatewarden\n") + QString::fromUtf8(line.c_str()));
    QTest::qWait(2500);
    const double seconds = static_cast<double>(clock.elapsed()) / 1000.0;
    // Traced: if 2.7 seconds have passed, at most 3 requests are allowed, one for each whole
    // second plus one.
    EXPECT_LE(asked - before, static_cast<int>(seconds) + 1) << "in " << seconds << " s";
}

// Whichever call set it last, the icon carries the tip the window reports: what ShowTrayIcon or
// SetTrayTip was given (cut to the 63 characters of the icon record) until the status is
// known, and from then on the status, also when the icon is added again.
TEST(frmMainStatus, TrayTipComesFromTheIconCallsUntilTheStatusIsKnown)
{
    AppFolderScope folder;
    WindowParts parts;
    const std::string line = "2 of 50 connected \xC2\xB7 9 served \xC2\xB7 0 refused \xC2\xB7 up 3 s";
    frmMain::Hooks hooks;
    // TrayAvailable always reports true, so the icon can be added on this platform.
    hooks.TrayAvailable = [] { return true; };
    hooks.StatusLine = [&line] { return line; };
    frmMain window(hooks, parts.errors, parts.messages);
    // No events are processed below, so the status timer does not tick in between.
    const std::string longTip = "Gatewarden " + std::string(70, 'x');
    // 11 + 70 = 81 characters, which the icon cuts to the first 63.
    ASSERT_TRUE(window.ShowTrayIcon(longTip));
    // The icon is the window's QSystemTrayIcon child.
    auto* icon = window.findChild<QSystemTrayIcon*>();
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->toolTip(), QString::fromLatin1(longTip.substr(0, 63)));
    EXPECT_EQ(window.TrayToolTip(), icon->toolTip());

    ASSERT_TRUE(window.SetTrayTip("Gatewarden (changed)"));
    EXPECT_EQ(icon->toolTip(), QStringLiteral("Gatewarden (changed)"));
    EXPECT_EQ(window.TrayToolTip(), icon->toolTip());

    const QString status = QStringLiteral("Gatewarden\n") + QString::fromUtf8(line.c_str());
    // RefreshStatus is called directly because no events run in this test; from here on the status
    // is known.
    window.RefreshStatus();
    EXPECT_EQ(icon->toolTip(), status);
    EXPECT_EQ(window.TrayToolTip(), status);

    ASSERT_TRUE(window.SetTrayTip("Gatewarden"));
    EXPECT_EQ(icon->toolTip(), status) << "the status stays once known";
    ASSERT_TRUE(window.HideTrayIcon());
    // Hidden and added again, the icon still gets the status, not the text passed here.
    ASSERT_TRUE(window.ShowTrayIcon("Gatewarden"));
    EXPECT_EQ(icon->toolTip(), status) << "added again";
    window.HideTrayIcon();
}
