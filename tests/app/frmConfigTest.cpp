// The configuration dialog on the offscreen platform: loading, typing, tabs and saving.
#include "AppTestSupport.h"
#include "frmConfig.h"

#include "SettingsFile.h"

#include <QAccessible>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <vector>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

// The dialog's controls, as a test sees them.
struct ConfigControls {
    QTabBar* tbsOptions;
    // Panel 0 holds the first tab's frames and panel 1 holds the Advanced tab's frames, as
    // PerAddressCapOnTheAdvancedTab checks for tMaxPerAddress. Only the current tab's panel is
    // visible.
    std::array<QWidget*, 2> picOptions;
    QGroupBox* fraGeneral;
    QGroupBox* fraPolicy;
    QGroupBox* fraAdvanced;
    QLabel* lblListenPort;
    QLabel* lblMaxConnections;
    QLabel* lblTimeoutDefault;
    QLabel* lblCounterInvalid;
    QLabel* lblMaxCommandLength;
    QLabel* lblMaxPerAddress;
    QLineEdit* tListenPort;
    QLineEdit* tMaxConnections;
    QLineEdit* tTimeoutDefault;
    QLineEdit* tCounterInvalid;
    QLineEdit* tMaxCommandLength;
    QLineEdit* tMaxPerAddress;
    QPlainTextEdit* tPolicy;
    QPushButton* cmdOK;
    QPushButton* cmdCancel;
};

// Looks up every control by its object name on each call, so the names here must match the object
// names frmConfig gives its widgets. Tests call it again for each new dialog rather than keeping
// pointers across dialogs.
ConfigControls Ui(const frmConfig& d)
{
    return {
        Named<QTabBar>(d, "tbsOptions"),
        {Named<QWidget>(d, "picOptions0"), Named<QWidget>(d, "picOptions1")},
        Named<QGroupBox>(d, "fraGeneral"),
        Named<QGroupBox>(d, "fraPolicy"),
        Named<QGroupBox>(d, "fraAdvanced"),
        Named<QLabel>(d, "lblListenPort"),
        Named<QLabel>(d, "lblMaxConnections"),
        Named<QLabel>(d, "lblTimeoutDefault"),
        Named<QLabel>(d, "lblCounterInvalid"),
        Named<QLabel>(d, "lblMaxCommandLength"),
        Named<QLabel>(d, "lblMaxPerAddress"),
        Named<QLineEdit>(d, "tListenPort"),
        Named<QLineEdit>(d, "tMaxConnections"),
        Named<QLineEdit>(d, "tTimeoutDefault"),
        Named<QLineEdit>(d, "tCounterInvalid"),
        Named<QLineEdit>(d, "tMaxCommandLength"),
        Named<QLineEdit>(d, "tMaxPerAddress"),
        Named<QPlainTextEdit>(d, "tPolicy"),
        Named<QPushButton>(d, "cmdOK"),
        Named<QPushButton>(d, "cmdCancel"),
    };
}

class frmConfigTest : public ::testing::Test {
protected:
    // Builds the dialog over the fixture's settings file and policy.xml, with a connection
    // callback that always returns the given flag (true locks the port and the connection count),
    // then loads it. The string LoadFromFile returns is dropped here;
    // StoredNumberBeyond32BitsFailsTheLoad builds the dialog itself so it can check that string.
    std::unique_ptr<frmConfig> Open(bool active = false)
    {
        auto dialog = std::make_unique<frmConfig>(m_folder.File("Gatewarden.ini"), m_folder.File("policy.xml"),
                                                  [active] { return active; }, m_parts.errors, m_parts.messages);
        dialog->LoadFromFile();
        return dialog;
    }
    // Reads raw bytes, so CR LF line ends, NUL bytes inside the policy and the order of keys can
    // all be compared exactly.
    std::string Settings() const { return ReadBytes(m_folder.File("Gatewarden.ini")); }
    void WriteSettings(const std::string& bytes) { WriteBytes(m_folder.File("Gatewarden.ini"), bytes); }

    AppFolderScope m_folder;
    WindowParts m_parts;
};

// Joins the five number boxes in this order: port, connections, timeout, invalid counter, command
// length. tMaxPerAddress is left out and checked on its own.
QString Numbers(const frmConfig& d)
{
    const ConfigControls ui = Ui(d);
    return QStringList{ui.tListenPort->text(), ui.tMaxConnections->text(), ui.tTimeoutDefault->text(),
                       ui.tCounterInvalid->text(), ui.tMaxCommandLength->text()}
        .join(QLatin1Char(' '));
}

TEST_F(frmConfigTest, LoadShowsDefaultsForMissingAndNonPositiveNumbers)
{
    // Traced: listenport and maxcommandlength are absent and show 843 and 32. maxconnections=7 is
    // kept, timeoutdefault=0 shows 10 and counterinvalid=-3 shows 1, giving "843 7 10 1 32".
    WriteSettings("timeoutdefault=0\r\ncounterinvalid=-3\r\nmaxconnections=7\r\n");
    auto dialog = Open();
    const ConfigControls ui = Ui(*dialog);
    EXPECT_EQ(Numbers(*dialog), QStringLiteral("843 7 10 1 32"));
    // Only the first tab's panel shows after loading.
    EXPECT_FALSE(ui.picOptions[0]->isHidden());
    EXPECT_TRUE(ui.picOptions[1]->isHidden());
    EXPECT_TRUE(ui.tPolicy->isEnabled());
    EXPECT_TRUE(ui.tListenPort->isEnabled());
}

TEST_F(frmConfigTest, ControlsCarryTheirTextsAndLimits)
{
    auto dialog = Open();
    const ConfigControls ui = Ui(*dialog);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("GWD Configuration"));
    EXPECT_EQ(ui.tbsOptions->tabText(0), QStringLiteral("&General"));
    EXPECT_EQ(ui.tbsOptions->tabText(1), QStringLiteral("&Advanced"));
    EXPECT_EQ(ui.lblListenPort->text(), QStringLiteral("Server Listening &Port:"));
    EXPECT_EQ(ui.lblMaxCommandLength->text(), QStringLiteral("Max. Command &Length:"));
    // These lengths limit what typing or setText can put in a box; NumbersSaveRoundedOrAsDefault
    // relies on the three-character timeout box cutting 65535 to 655.
    EXPECT_EQ(ui.tListenPort->maxLength(), 5);
    EXPECT_EQ(ui.tMaxConnections->maxLength(), 3);
    EXPECT_EQ(ui.tTimeoutDefault->maxLength(), 3);
    EXPECT_EQ(ui.tCounterInvalid->maxLength(), 3);
    EXPECT_EQ(ui.tMaxCommandLength->maxLength(), 4);
    EXPECT_EQ(ui.tListenPort->toolTip(),
              QStringLiteral("The port to listen for incoming connections. Default = 843"));
    EXPECT_EQ(ui.tPolicy->toolTip(), QStringLiteral("The policy to submit when requested."));
    // cmdOK is the default button, so Enter in a line edit accepts the dialog;
    // PolicyBoxTakesEnterFromTheOkButton checks how the policy box changes this.
    EXPECT_TRUE(ui.cmdOK->isDefault());
}

TEST_F(frmConfigTest, PerAddressCapOnTheAdvancedTab)
{
    auto dialog = Open();
    const ConfigControls ui = Ui(*dialog);
    EXPECT_TRUE(ui.picOptions[1]->isAncestorOf(ui.tMaxPerAddress));
    EXPECT_EQ(ui.lblMaxPerAddress->text(), QStringLiteral("Max. Per Addr&ess:"));
    EXPECT_EQ(ui.tMaxPerAddress->toolTip(),
              QStringLiteral("The number of connections one client address may hold at one time; 0 allows any "
                             "number. Default = 0"));
    EXPECT_EQ(ui.tMaxPerAddress->maxLength(), 3);
    // Below the other rows, inside its frame, clear of its label, once laid out and shown.
    dialog->show();
    // Geometry means something only once the dialog is shown and exposed, after the layout has
    // run.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    // Switches to the Advanced tab so that its panel, and tMaxPerAddress inside it, become
    // visible.
    ui.tbsOptions->setCurrentIndex(1);
    // Maps a widget's origin into fraAdvanced coordinates, so boxes and labels with different
    // parents can be compared in one frame.
    const auto inFrame = [&](const QWidget* widget) {
        return QRect(widget->mapTo(ui.fraAdvanced, QPoint(0, 0)), widget->size());
    };
    EXPECT_TRUE(ui.tMaxPerAddress->isVisible());
    EXPECT_GT(inFrame(ui.tMaxPerAddress).top(), inFrame(ui.tMaxCommandLength).bottom());
    EXPECT_LE(inFrame(ui.tMaxPerAddress).bottom(), ui.fraAdvanced->height());
    EXPECT_GT(inFrame(ui.tMaxPerAddress).left(), inFrame(ui.lblMaxPerAddress).right());
    dialog->hide();

    // Each row is one load, edit and save cycle: shown is what the box holds after loading stored,
    // and typed replaces it before OK.
    struct Row {
        const char* name;
        const char* stored;  // the settings file before
        const char* shown;
        const char* typed;
        const char* saved;  // the key's line after OK; empty: no such line
    };
    // Zero and negative caps both load as 0 and save as no key at all. An empty typed box also
    // saves no key; only a positive number is written.
    const Row rows[] = {
        {"absent stays absent", "", "0", "0", ""},
        {"zero is no key", "maxperaddress=0\r\n", "0", "0", ""},
        {"negative shows no cap", "maxperaddress=-4\r\n", "0", "", ""},
        {"a cap is kept", "maxperaddress=3\r\n", "3", "3", "maxperaddress=3\r\n"},
        {"a cap is typed", "", "0", "12", "maxperaddress=12\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row rewrites the whole file, so no key survives from the row before.
        // listenport=900 gives each file one key that no row touches.
        WriteSettings(std::string("listenport=900\r\n") + row.stored);
        auto edited = Open();
        EXPECT_EQ(Ui(*edited).tMaxPerAddress->text(), QString::fromLatin1(row.shown));
        Ui(*edited).tMaxPerAddress->setText(QString::fromLatin1(row.typed));
        edited->Save();
        ASSERT_EQ(edited->result(), QDialog::Accepted);
        const std::string settings = Settings();
        // With no line expected, the search is for the bare key name, so a line with any value
        // fails the row.
        if (*row.saved == '\0')
            EXPECT_EQ(settings.find("maxperaddress"), std::string::npos) << settings;
        else
            EXPECT_NE(settings.find(row.saved), std::string::npos) << settings;
    }
}

TEST_F(frmConfigTest, StoredPolicyLinesShowOneBelowTheOtherAndSaveUnchanged)
{
    // The s suffix makes these std::string literals, which keep their embedded NUL bytes; a plain
    // literal would end at the first NUL.
    const std::string stored = "<a>\0  <b/>\0  <c/>\0  <d/>\0</a>"s;
    // NUL bytes separate the policy's lines in the file. The two trailing NULs and the spaces
    // after them are not shown as lines and are not written back, as the two checks below show.
    WriteSettings("policy=" + stored + "\0\0  \r\n"s);
    auto dialog = Open();
    // Each separating NUL becomes a line break in the box, and the trailing NULs and spaces leave
    // no trailing break.
    EXPECT_EQ(Ui(*dialog).tPolicy->toPlainText(), QStringLiteral("<a>\n  <b/>\n  <c/>\n  <d/>\n</a>"));
    dialog->Save();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_NE(Settings().find("policy=" + stored + "\r\n"), std::string::npos) << Settings();
}

TEST_F(frmConfigTest, PolicyLineBreaksBecomeNulAndLoneBreaksStay)
{
    // A lone LF and a lone CR inside the stored value are not NUL separators; saved unchanged, the
    // dialog writes the same bytes back.
    WriteSettings("policy=x\ny\rz\r\n");
    auto dialog = Open();
    dialog->Save();
    EXPECT_NE(Settings().find("policy=x\ny\rz\r\n"), std::string::npos) << "unchanged text keeps its bytes";

    auto edited = Open();
    // Traced: the leading spaces are trimmed and each of the two line breaks becomes a NUL, giving
    // "one\0two\0".
    Ui(*edited).tPolicy->setPlainText(QStringLiteral("  one\ntwo\n"));
    edited->Save();
    EXPECT_NE(Settings().find("policy=one\0two\0\r\n"s), std::string::npos) << "a final line break is a final NUL";
}

TEST_F(frmConfigTest, NonAsciiPolicyRoundTrips)
{
    // Latin-1 bytes that are no UTF-8 come back as they were; typed text goes out as UTF-8.
    WriteSettings("policy=caf\xE9\r\n");
    auto dialog = Open();
    // The single stored byte is not valid UTF-8, so it loads as its Latin-1 character, which the
    // test writes here in UTF-8.
    EXPECT_EQ(Ui(*dialog).tPolicy->toPlainText(), QString::fromUtf8("caf\xC3\xA9"));
    // Saved without edits, the value goes back in its stored single byte, not re-encoded as UTF-8.
    dialog->Save();
    EXPECT_NE(Settings().find("policy=caf\xE9\r\n"), std::string::npos);

    auto edited = Open();
    // Text typed into the box is written as UTF-8, here two bytes.
    Ui(*edited).tPolicy->setPlainText(QString::fromUtf8("\xC3\xBC"));
    edited->Save();
    EXPECT_NE(Settings().find("policy=\xC3\xBC\r\n"), std::string::npos);
}

TEST_F(frmConfigTest, SpacesOnlyPolicyRemovesTheKey)
{
    WriteSettings("policy=old\r\n");
    auto dialog = Open();
    // Text of only spaces trims to nothing, and an empty policy removes the line instead of
    // writing it empty.
    Ui(*dialog).tPolicy->setPlainText(QStringLiteral("   "));
    dialog->Save();
    EXPECT_EQ(Settings().find("policy="), std::string::npos) << Settings();
}

// One typed string goes into both the port box and the timeout box. The two stored columns are the
// values expected in the file after OK.
struct SaveCase {
    const char* name;
    const char* typed;
    const char* portStored;
    const char* timeoutStored;
};

class frmConfigSaveTest : public frmConfigTest, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(frmConfigSaveTest, NumbersSaveRoundedOrAsDefault)
{
    const SaveCase& row = GetParam();
    auto dialog = Open();
    // setText cuts the text to the box's maximum length, so "65535" enters the three-character
    // timeout box as "655".
    Ui(*dialog).tListenPort->setText(QString::fromLatin1(row.typed));
    Ui(*dialog).tTimeoutDefault->setText(QString::fromLatin1(row.typed));
    dialog->Save();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    const std::string settings = Settings();
    // Traced from the rows: empty, ".", "0" and ".4" (which rounds to 0) all save the defaults 843
    // and 10. Halves go to the even neighbour: 8.5 to 8 and 9.5 to 10.
    EXPECT_NE(settings.find("listenport="s + row.portStored + "\r\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("timeoutdefault="s + row.timeoutStored + "\r\n"), std::string::npos) << settings;
    // maxcommandlength was never in the file; its loaded default of 32 is written by every save.
    EXPECT_NE(settings.find("maxcommandlength=32\r\n"), std::string::npos) << settings;
}

INSTANTIATE_TEST_SUITE_P(Rows, frmConfigSaveTest,
                         ::testing::Values(SaveCase{"empty", "", "843", "10"}, SaveCase{"point", ".", "843", "10"},
                                           SaveCase{"zero", "0", "843", "10"},
                                           SaveCase{"eight_and_a_half", "8.5", "8", "8"},
                                           SaveCase{"nine_and_a_half", "9.5", "10", "10"},
                                           SaveCase{"point_four", ".4", "843", "10"},
                                           SaveCase{"highest_port", "65535", "65535", "655"}),
                         [](const ::testing::TestParamInfo<SaveCase>& row) { return std::string(row.param.name); });

TEST_F(frmConfigTest, FailedSaveWritesNothingAndStaysOpen)
{
    WriteSettings("listenport=900\r\n");
    auto dialog = Open();
    Ui(*dialog).tTimeoutDefault->setText(QStringLiteral("5"));
    // Pasting can bring what typing cannot: a number beyond 32 bits, in four characters.
    Ui(*dialog).tMaxCommandLength->setText(QStringLiteral("9e99"));
    dialog->Save();
    EXPECT_NE(dialog->result(), QDialog::Accepted);
    // The file holds exactly the bytes written before, so not even the unchanged or defaulted keys
    // were written.
    EXPECT_EQ(Settings(), "listenport=900\r\n");
    const std::string errors = ReadBytes(m_folder.File("ERROR.LOG"));
    // The error goes to ERROR.LOG in the fixture folder, prefixed with the form and handler name.
    EXPECT_NE(errors.find("frmConfig cmdOK_Click - "), std::string::npos) << errors;
}

// What happened to one file of a watched folder since the last look.
class FolderWatch {
public:
    // IN_MOVED_TO is reported on the folder for the name moved into it, so the watch is on the
    // folder and m_name picks out one file. If either call fails, the test is marked failed but
    // construction goes on.
    FolderWatch(const std::string& folder, std::string name) : m_name(std::move(name))
    {
        // IN_NONBLOCK makes read return at once when no event is queued, which ends Take's loop;
        // IN_CLOEXEC keeps the descriptor out of child processes.
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd < 0 || ::inotify_add_watch(m_fd, folder.c_str(), IN_OPEN | IN_MOVED_TO) < 0)
            ADD_FAILURE() << "no inotify watch on " << folder;
    }
    ~FolderWatch()
    {
        // m_fd is negative only when inotify_init1 failed.
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // Copying is deleted so that two objects never close the same descriptor.
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    struct Counts {
        int opens = 0;
        int renamesOnto = 0;
    };
    // The kernel queues an event before the call that caused it returns: nothing to wait for.
    Counts Take()
    {
        Counts counts;
        // The buffer is aligned for inotify_event so that each record can be read through the cast
        // pointer below.
        alignas(inotify_event) char buffer[4096];
        ssize_t n = 0;
        // Drains every queued event; on the non-blocking descriptor, read returns -1 once the
        // queue is empty.
        while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Records with len 0 are about the folder itself and carry no name; the others are
                // matched by name.
                if (event->len > 0 && m_name == event->name) {
                    // A bool added to an int counts as 0 or 1, so one event can count as both an
                    // open and a rename only if both bits are set.
                    counts.opens += (event->mask & IN_OPEN) != 0;
                    counts.renamesOnto += (event->mask & IN_MOVED_TO) != 0;
                }
                // Each record is the fixed header plus len bytes of padded name, so this steps to
                // the next record in the buffer.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return counts;
    }

private:
    int m_fd = -1;
    std::string m_name;
};

// Opening reads the settings file once for every key, and OK saves every key in one rewrite.
TEST_F(frmConfigTest, OneReadToOpenAndOneRewriteToSave)
{
    // Three keys on disk. The final check shows they keep their lines and order, and that keys
    // missing from the file are appended after them.
    WriteSettings("listenport=900\r\nmaxperaddress=2\r\npolicy=<a/>\r\n");
    FolderWatch watch(m_folder.Path(), "Gatewarden.ini");
    // An empty connection callback is passed here, unlike the callback Open passes.
    frmConfig dialog(m_folder.File("Gatewarden.ini"), m_folder.File("policy.xml"), {}, m_parts.errors, m_parts.messages);
    dialog.LoadFromFile();
    // Calling Take right after loading collects that call's events only. One open shows that every
    // key came from one read of the file.
    const FolderWatch::Counts opening = watch.Take();
    EXPECT_EQ(opening.opens, 1);
    EXPECT_EQ(opening.renamesOnto, 0);

    int temporaryFiles = 0;
    // The seam is reached once for each temporary file the save writes. It is reset to empty right
    // after the save so that later tests are unaffected.
    settings::SetStaleTemporarySeam([&temporaryFiles](const std::string&) { ++temporaryFiles; });
    Ui(dialog).tTimeoutDefault->setText(QStringLiteral("7"));
    dialog.Save();
    settings::SetStaleTemporarySeam({});
    const FolderWatch::Counts saving = watch.Take();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(temporaryFiles, 1);
    EXPECT_EQ(saving.renamesOnto, 1);
    EXPECT_EQ(saving.opens, 1) << "the save reads the file it rewrites, once";
    // Traced: the three stored keys keep their lines, then maxconnections, timeoutdefault,
    // counterinvalid and maxcommandlength follow, with the defaults 50, 1 and 32 and the typed 7.
    EXPECT_EQ(Settings(), "listenport=900\r\nmaxperaddress=2\r\npolicy=<a/>\r\nmaxconnections=50\r\ntimeoutdefault=7\r\n"
                          "counterinvalid=1\r\nmaxcommandlength=32\r\n");
}

// A save that cannot be written is a failed save: it is logged, the file stays as it was and
// the dialog stays open, so the user can try again.
TEST_F(frmConfigTest, FailedRewriteIsLoggedAndKeepsTheDialogOpen)
{
    WriteSettings("listenport=900\r\n");
    auto dialog = Open();
    // A folder where the temporary file goes stops the rewrite, for root as well.
    const std::string inTheWay = m_folder.File("Gatewarden.ini.TMP");
    // The save writes Gatewarden.ini.TMP and renames it onto the settings file. A directory at
    // that name makes the write fail with the system's "Is a directory" text, which the log line
    // below quotes.
    ASSERT_EQ(::mkdir(inTheWay.c_str(), 0700), 0);
    Ui(*dialog).tTimeoutDefault->setText(QStringLiteral("5"));
    dialog->Save();
    EXPECT_NE(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(Settings(), "listenport=900\r\n");
    const std::string errors = ReadBytes(m_folder.File("ERROR.LOG"));
    EXPECT_NE(errors.find("  frmConfig cmdOK_Click - Is a directory (the settings file was not saved)\r\n"),
              std::string::npos)
        << errors;

    // With the directory gone, the same open dialog saves, so a failed save leaves it usable.
    ASSERT_EQ(::rmdir(inTheWay.c_str()), 0);
    dialog->Save();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_NE(Settings().find("timeoutdefault=5\r\n"), std::string::npos) << Settings();
}

TEST_F(frmConfigTest, PolicyXmlNoticeIsNeverStored)
{
    WriteSettings("policy=kept\r\n");
    // While policy.xml has content, the box shows the kUsingPolicyXml notice and is disabled,
    // instead of showing the stored policy.
    WriteBytes(m_folder.File("policy.xml"), "<cross-domain-policy/>");
    auto dialog = Open();
    EXPECT_EQ(Ui(*dialog).tPolicy->toPlainText(), QString::fromLatin1(frmConfig::kUsingPolicyXml));
    EXPECT_FALSE(Ui(*dialog).tPolicy->isEnabled());

    // The file goes away while the dialog is open: the notice still must not be saved.
    WriteBytes(m_folder.File("policy.xml"), "");
    dialog->Save();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_NE(Settings().find("policy=kept\r\n"), std::string::npos) << Settings();
}

TEST_F(frmConfigTest, PortAndCountLockedWhileAConnectionIsOpen)
{
    WriteSettings("listenport=1843\r\nmaxconnections=5\r\n");
    // The connection callback returns true, which locks the port and the connection count.
    auto dialog = Open(true);
    const ConfigControls ui = Ui(*dialog);
    for (QWidget* locked : {static_cast<QWidget*>(ui.lblListenPort), static_cast<QWidget*>(ui.tListenPort),
                            static_cast<QWidget*>(ui.lblMaxConnections),
                            static_cast<QWidget*>(ui.tMaxConnections)})
        EXPECT_FALSE(locked->isEnabled()) << locked->objectName().toStdString();
    // isEnabledTo checks only the chain up to the Advanced panel, so the hidden tab does not
    // count; the timeout box stays editable.
    EXPECT_TRUE(ui.tTimeoutDefault->isEnabledTo(ui.picOptions[1]));
    dialog->Save();
    // Locked values are written back as loaded.
    EXPECT_NE(Settings().find("listenport=1843\r\n"), std::string::npos);
    EXPECT_NE(Settings().find("maxconnections=5\r\n"), std::string::npos);
}

TEST_F(frmConfigTest, NumericBoxesRefuseTypedNonDigits)
{
    auto dialog = Open();
    const ConfigControls ui = Ui(*dialog);
    dialog->show();
    // Key clicks need an active window and a focused box, so the test waits for the window first.
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    for (QLineEdit* box : {ui.tListenPort, ui.tMaxCommandLength}) {
        // The box's tab must be current so that its panel is visible and the box can take focus.
        ui.tbsOptions->setCurrentIndex(box == ui.tListenPort ? 0 : 1);
        box->setFocus();
        box->clear();
        // Traced: the letters and the minus sign are dropped while digits and the point are kept,
        // giving "12.3". Four characters fit both the port box (5) and the command box (4).
        QTest::keyClicks(box, QStringLiteral("1a-2.x3"));
        EXPECT_EQ(box->text(), QStringLiteral("12.3").left(box->maxLength()));
        QTest::keyClick(box, Qt::Key_Backspace);
        // One Backspace leaves three characters in either box.
        EXPECT_EQ(box->text().size(), std::min<qsizetype>(4, box->maxLength()) - 1);
    }
    // Text that arrives otherwise (a paste) is not filtered.
    ui.tListenPort->setText(QStringLiteral("-7"));
    EXPECT_EQ(ui.tListenPort->text(), QStringLiteral("-7"));
}

TEST_F(frmConfigTest, CtrlTabCyclesTabsAndCtrlShiftTabDoesNot)
{
    auto dialog = Open();
    const ConfigControls ui = Ui(*dialog);
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    ui.tListenPort->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), ui.tListenPort);

    // Each key goes to whichever widget has focus now, since switching tabs can move the focus.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(ui.tbsOptions->currentIndex(), 1);
    EXPECT_TRUE(ui.picOptions[1]->isVisible());
    EXPECT_FALSE(ui.picOptions[0]->isVisible());

    // Ctrl+Shift+Tab arrives as Backtab and leaves the tab where it was.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(ui.tbsOptions->currentIndex(), 1);

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ControlModifier);
    // Index 2 follows 1, and the next Ctrl+Tab wraps to 0, so the tab bar holds three tabs.
    EXPECT_EQ(ui.tbsOptions->currentIndex(), 2);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(ui.tbsOptions->currentIndex(), 0) << "wraps from the last tab to the first";
    EXPECT_TRUE(ui.picOptions[0]->isVisible());
}

TEST_F(frmConfigTest, TabWalksTheShownControlsInOrder)
{
    auto dialog = Open();
    const ConfigControls ui = Ui(*dialog);
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    ui.tListenPort->setFocus();
    // Only the shown tab's controls are in the cycle. The tab bar sits between Cancel and the port
    // box and closes the loop.
    const QWidget* expected[] = {ui.tMaxConnections, ui.tPolicy, ui.cmdOK, ui.cmdCancel, ui.tbsOptions, ui.tListenPort};
    for (const QWidget* next : expected) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next) << next->objectName().toStdString();
    }
}

TEST_F(frmConfigTest, PolicyBoxTakesEnterFromTheOkButton)
{
    auto dialog = Open();
    const ConfigControls ui = Ui(*dialog);
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    ui.tPolicy->setFocus();
    EXPECT_FALSE(ui.cmdOK->isDefault());
    // With the focus in the policy box, Return does not reach cmdOK.
    QTest::keyClick(ui.tPolicy, Qt::Key_Return);
    EXPECT_TRUE(dialog->isVisible()) << "Enter in the policy box starts a line, it does not save";
    ui.tListenPort->setFocus();
    // Leaving the policy box makes cmdOK the default again, so Return in a line edit accepts.
    EXPECT_TRUE(ui.cmdOK->isDefault());
    QTest::keyClick(ui.tListenPort, Qt::Key_Return);
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
}

TEST_F(frmConfigTest, StoredNumberBeyond32BitsFailsTheLoad)
{
    WriteSettings("listenport=99999999999\r\n");
    frmConfig dialog(m_folder.File("Gatewarden.ini"), m_folder.File("policy.xml"), {}, m_parts.errors, m_parts.messages);
    // A stored value beyond 32 bits makes LoadFromFile return the text "Overflow".
    EXPECT_EQ(dialog.LoadFromFile(), "Overflow");
}

struct FontCase {
    const char* name;
    double pointSize; // 0: the dialog's own font
};

class frmConfigLayoutTest : public frmConfigTest, public ::testing::WithParamInterface<FontCase> {};

// At any interface font the dialog keeps its drawn size at the least, and grows so that no
// box is narrower than its longest number and nothing overlaps, on both tabs.
TEST_P(frmConfigLayoutTest, LayoutFitsTheFont)
{
    auto dialog = Open();
    const ConfigControls ui = Ui(*dialog);
    if (GetParam().pointSize > 0) {
        QFont font = dialog->font();
        font.setPointSizeF(GetParam().pointSize);
        dialog->setFont(font);
    }
    dialog->show();
    // Sizes are read only after the window is exposed, when the layout has run with the chosen
    // font.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    // 377 by 361 pixels is the least size the dialog keeps at any font.
    EXPECT_GE(dialog->width(), 377);
    EXPECT_GE(dialog->height(), 361);
    EXPECT_EQ(ui.tListenPort->font().pointSizeF(), dialog->font().pointSizeF()) << "the boxes follow the font";
    EXPECT_TRUE(ui.fraGeneral->font().bold());
    EXPECT_FALSE(ui.lblListenPort->font().bold());
    // Tab 2 is included as well; processEvents lets each tab's panel be shown and laid out before
    // the check.
    for (int tab : {0, 1, 2}) {
        ui.tbsOptions->setCurrentIndex(tab);
        QApplication::processEvents();
        EXPECT_TRUE(LaidOutCleanly(dialog.get())) << "tab " << tab;
    }
    // The rows of a frame stay in line: one column of boxes.
    EXPECT_EQ(ui.tListenPort->x(), ui.tMaxConnections->x());
    EXPECT_EQ(ui.tTimeoutDefault->x(), ui.tMaxCommandLength->x());
}

INSTANTIATE_TEST_SUITE_P(Fonts, frmConfigLayoutTest,
                         ::testing::Values(FontCase{"own_font", 0}, FontCase{"pt9", 9}, FontCase{"pt11", 11},
                                           FontCase{"pt14", 14}),
                         [](const ::testing::TestParamInfo<FontCase>& row) { return std::string(row.param.name); });

TEST_F(frmConfigTest, LargerFontMakesTheBoxesWider)
{
    auto dialog = Open();
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    // Measures the width at the dialog's own font before the font is raised to 14 points.
    const int before = Ui(*dialog).tListenPort->width();
    QFont font = dialog->font();
    font.setPointSizeF(14);
    dialog->setFont(font);
    // processEvents lets the font change reach the layout before the width is read.
    QApplication::processEvents();
    EXPECT_GT(Ui(*dialog).tListenPort->width(), before);
    // 49 pixels is the least width the port box keeps.
    EXPECT_GE(Ui(*dialog).tListenPort->width(), 49) << "never narrower than drawn";
}

struct PortCase {
    const char* name;
    const char* typed;
    bool saved;
};

class frmConfigPortTest : public frmConfigTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(frmConfigPortTest, PortsBeyond65535AreRefusedBeforeAnythingIsSaved)
{
    const PortCase& row = GetParam();
    std::vector<std::string> shown;
    // The handler records each message box the save would show, as title|text, instead of showing
    // it.
    m_parts.messages.SetHandler([&shown](const std::string& text, const std::string& title, logging::MessageIcon) {
        shown.push_back(title + "|" + text);
    });
    WriteSettings("listenport=900\r\ntimeoutdefault=7\r\n");
    auto dialog = Open();
    const ConfigControls ui = Ui(*dialog);
    // Starting on tab 1 lets the test see the save switch back to the port's tab.
    ui.tbsOptions->setCurrentIndex(1);
    ui.tListenPort->setText(QString::fromLatin1(row.typed));
    ui.tTimeoutDefault->setText(QStringLiteral("12"));
    dialog->Save();
    // The handler is cleared as soon as the save is done, before the local vector it writes to
    // goes out of scope.
    m_parts.messages.SetHandler({});
    if (row.saved) {
        EXPECT_EQ(dialog->result(), QDialog::Accepted);
        EXPECT_TRUE(shown.empty());
        EXPECT_NE(Settings().find("timeoutdefault=12\r\n"), std::string::npos) << Settings();
        return;
    }
    EXPECT_NE(dialog->result(), QDialog::Accepted) << "the dialog stays open";
    // The range check runs before any key is written, so timeoutdefault keeps 7 although 12 was
    // typed.
    EXPECT_EQ(Settings(), "listenport=900\r\ntimeoutdefault=7\r\n") << "nothing written, not even the other keys";
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], std::string("GWD Configuration|") + frmConfig::kPortOutOfRange);
    EXPECT_NE(shown[0].find("1 to 65535"), std::string::npos);
    EXPECT_EQ(ui.tbsOptions->currentIndex(), 0) << "back on the tab with the port";
}

// 0 is accepted because it stands for the default port; 65536 is the first value refused.
INSTANTIATE_TEST_SUITE_P(Rows, frmConfigPortTest,
                         ::testing::Values(PortCase{"lowest", "1", true}, PortCase{"highest", "65535", true},
                                           PortCase{"zero_means_default", "0", true},
                                           PortCase{"one_beyond", "65536", false},
                                           PortCase{"highest_five_digits", "99999", false}),
                         [](const ::testing::TestParamInfo<PortCase>& row) { return std::string(row.param.name); });

TEST_F(frmConfigTest, OpensWithTheFocusOnTheFirstBox)
{
    // Runs once without an open connection and once with one.
    for (bool active : {false, true}) {
        auto dialog = Open(active);
        dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
        // With a connection open the port and count are locked: the policy is first then.
        QWidget* expected = active ? static_cast<QWidget*>(Ui(*dialog).tPolicy) : Ui(*dialog).tListenPort;
        EXPECT_EQ(QApplication::focusWidget(), expected) << "active " << active;
        if (!active) {
            // Typing 1843 over the shown 843 gives 1843, not 8431843.
            QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("1843"));
            EXPECT_EQ(Ui(*dialog).tListenPort->text(), QStringLiteral("1843")) << "typing replaces the shown number";
        }
    }
}

TEST_F(frmConfigTest, EveryBoxHasItsLabelAndEveryControlAName)
{
    // Opened with a connection, so the lock tooltips can be checked below.
    auto dialog = Open(true);
    const ConfigControls ui = Ui(*dialog);
    const std::pair<QLabel*, QWidget*> pairs[] = {
        {ui.lblListenPort, ui.tListenPort},
        {ui.lblMaxConnections, ui.tMaxConnections},
        {ui.lblTimeoutDefault, ui.tTimeoutDefault},
        {ui.lblCounterInvalid, ui.tCounterInvalid},
        {ui.lblMaxCommandLength, ui.tMaxCommandLength},
    };
    for (const auto& [label, box] : pairs) {
        EXPECT_EQ(label->buddy(), box) << label->text().toStdString();
        // Traced: "Server Listening &Port:" loses its & and ends in ':', so the box's accessible
        // name must be "Server Listening Port".
        EXPECT_EQ(box->accessibleName() + QLatin1Char(':'), QString(label->text()).remove(QLatin1Char('&')));
    }
    // What a screen reader is told, for every control that takes the focus.
    for (QWidget* control : dialog->findChildren<QWidget*>()) {
        // Skips controls that take no focus, and the dialog itself, which has no parent.
        if (control->focusPolicy() == Qt::NoFocus || control->parent() == nullptr)
            continue;
        // Only line edits, the policy box, buttons and the tab bar are checked.
        if (!qobject_cast<QLineEdit*>(control) && !qobject_cast<QPlainTextEdit*>(control) &&
            !qobject_cast<QPushButton*>(control) && !qobject_cast<QTabBar*>(control))
            continue;
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
        ASSERT_NE(accessible, nullptr) << control->objectName().toStdString();
        EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty()) << control->objectName().toStdString();
    }
    // Locked boxes and labels say why; the box keeps its own tip as well.
    for (QWidget* locked : {static_cast<QWidget*>(ui.tListenPort), static_cast<QWidget*>(ui.tMaxConnections),
                            static_cast<QWidget*>(ui.lblListenPort),
                            static_cast<QWidget*>(ui.lblMaxConnections)})
        EXPECT_TRUE(locked->toolTip().contains(QLatin1String(frmConfig::kLockedReason)))
            << locked->objectName().toStdString();
    // The box's own tip stays at the start, with the reason added to it.
    EXPECT_TRUE(ui.tListenPort->toolTip().startsWith(QStringLiteral("The port to listen")));
    // The timeout box is not locked, so its tip carries no reason.
    EXPECT_EQ(ui.tTimeoutDefault->toolTip().contains(QLatin1String(frmConfig::kLockedReason)), false);
}

} // namespace
