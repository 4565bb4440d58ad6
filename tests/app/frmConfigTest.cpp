// The configuration dialog on the offscreen platform: loading, typing, tabs and saving.
#include "AppTestSupport.h"
#include "frmConfig.h"

#include "SettingsFile.h"
#include "modGatewarden.h"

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

#include <memory>
#include <vector>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

class frmConfigTest : public ::testing::Test {
protected:
    std::unique_ptr<frmConfig> Open(bool active = false)
    {
        auto dialog = std::make_unique<frmConfig>(m_folder.File("Gatewarden.ini"), m_folder.File("policy.xml"),
                                                  [active] { return active; });
        dialog->Form_Load();
        return dialog;
    }
    std::string Settings() const { return ReadBytes(m_folder.File("Gatewarden.ini")); }
    void WriteSettings(const std::string& bytes) { WriteBytes(m_folder.File("Gatewarden.ini"), bytes); }

    AppFolderScope m_folder;
};

QString Numbers(const frmConfig& d)
{
    return QStringList{d.tListenPort->text(), d.tMaxConnections->text(), d.tTimeoutDefault->text(),
                       d.tCounterInvalid->text(), d.tMaxCommandLength->text()}
        .join(QLatin1Char(' '));
}

TEST_F(frmConfigTest, LoadShowsDefaultsForMissingAndNonPositiveNumbers)
{
    WriteSettings("timeoutdefault=0\r\ncounterinvalid=-3\r\nmaxconnections=7\r\n");
    auto dialog = Open();
    EXPECT_EQ(Numbers(*dialog), QStringLiteral("843 7 10 1 32"));
    // Only the first tab's panel shows after loading.
    EXPECT_FALSE(dialog->picOptions[0]->isHidden());
    EXPECT_TRUE(dialog->picOptions[1]->isHidden());
    EXPECT_TRUE(dialog->tPolicy->isEnabled());
    EXPECT_TRUE(dialog->tListenPort->isEnabled());
}

TEST_F(frmConfigTest, ControlsCarryTheirTextsAndLimits)
{
    auto dialog = Open();
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("GWD Configuration"));
    EXPECT_EQ(dialog->tbsOptions->tabText(0), QStringLiteral("&General"));
    EXPECT_EQ(dialog->tbsOptions->tabText(1), QStringLiteral("&Advanced"));
    EXPECT_EQ(dialog->lblListenPort->text(), QStringLiteral("Server Listening &Port:"));
    EXPECT_EQ(dialog->lblMaxCommandLength->text(), QStringLiteral("Max. Command &Length:"));
    EXPECT_EQ(dialog->tListenPort->maxLength(), 5);
    EXPECT_EQ(dialog->tMaxConnections->maxLength(), 3);
    EXPECT_EQ(dialog->tTimeoutDefault->maxLength(), 3);
    EXPECT_EQ(dialog->tCounterInvalid->maxLength(), 3);
    EXPECT_EQ(dialog->tMaxCommandLength->maxLength(), 4);
    EXPECT_EQ(dialog->tListenPort->toolTip(),
              QStringLiteral("The port to listen for incoming connections. Default = 843"));
    EXPECT_EQ(dialog->tPolicy->toolTip(), QStringLiteral("The policy to submit when requested."));
    EXPECT_TRUE(dialog->cmdOK->isDefault());
}

TEST_F(frmConfigTest, PerAddressCapOnTheAdvancedTab)
{
    auto dialog = Open();
    EXPECT_TRUE(dialog->picOptions[1]->isAncestorOf(dialog->tMaxPerAddress));
    EXPECT_EQ(dialog->lblMaxPerAddress->text(), QStringLiteral("Max. Per Addr&ess:"));
    EXPECT_EQ(dialog->tMaxPerAddress->toolTip(),
              QStringLiteral("The number of connections one client address may hold at one time; 0 allows any "
                             "number. Default = 0"));
    EXPECT_EQ(dialog->tMaxPerAddress->maxLength(), 3);
    // Below the other rows, inside its frame, clear of its label, once laid out and shown.
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    dialog->tbsOptions->setCurrentIndex(1);
    const auto inFrame = [&](const QWidget* widget) {
        return QRect(widget->mapTo(dialog->fraAdvanced, QPoint(0, 0)), widget->size());
    };
    EXPECT_TRUE(dialog->tMaxPerAddress->isVisible());
    EXPECT_GT(inFrame(dialog->tMaxPerAddress).top(), inFrame(dialog->tMaxCommandLength).bottom());
    EXPECT_LE(inFrame(dialog->tMaxPerAddress).bottom(), dialog->fraAdvanced->height());
    EXPECT_GT(inFrame(dialog->tMaxPerAddress).left(), inFrame(dialog->lblMaxPerAddress).right());
    dialog->hide();

    struct Row {
        const char* name;
        const char* stored;  // the settings file before
        const char* shown;
        const char* typed;
        const char* saved;  // the key's line after OK; empty: no such line
    };
    const Row rows[] = {
        {"absent stays absent", "", "0", "0", ""},
        {"zero is no key", "maxperaddress=0\r\n", "0", "0", ""},
        {"negative shows no cap", "maxperaddress=-4\r\n", "0", "", ""},
        {"a cap is kept", "maxperaddress=3\r\n", "3", "3", "maxperaddress=3\r\n"},
        {"a cap is typed", "", "0", "12", "maxperaddress=12\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WriteSettings(std::string("listenport=900\r\n") + row.stored);
        auto edited = Open();
        EXPECT_EQ(edited->tMaxPerAddress->text(), QString::fromLatin1(row.shown));
        edited->tMaxPerAddress->setText(QString::fromLatin1(row.typed));
        edited->cmdOK_Click();
        ASSERT_EQ(edited->result(), QDialog::Accepted);
        const std::string settings = Settings();
        if (*row.saved == '\0')
            EXPECT_EQ(settings.find("maxperaddress"), std::string::npos) << settings;
        else
            EXPECT_NE(settings.find(row.saved), std::string::npos) << settings;
    }
}

TEST_F(frmConfigTest, StoredPolicyLinesShowOneBelowTheOtherAndSaveUnchanged)
{
    const std::string stored = "<a>\0  <b/>\0  <c/>\0  <d/>\0</a>"s;
    WriteSettings("policy=" + stored + "\0\0  \r\n"s);
    auto dialog = Open();
    EXPECT_EQ(dialog->tPolicy->toPlainText(), QStringLiteral("<a>\n  <b/>\n  <c/>\n  <d/>\n</a>"));
    dialog->cmdOK_Click();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_NE(Settings().find("policy=" + stored + "\r\n"), std::string::npos) << Settings();
}

TEST_F(frmConfigTest, PolicyLineBreaksBecomeNulAndLoneBreaksStay)
{
    WriteSettings("policy=x\ny\rz\r\n");
    auto dialog = Open();
    dialog->cmdOK_Click();
    EXPECT_NE(Settings().find("policy=x\ny\rz\r\n"), std::string::npos) << "unchanged text keeps its bytes";

    auto edited = Open();
    edited->tPolicy->setPlainText(QStringLiteral("  one\ntwo\n"));
    edited->cmdOK_Click();
    EXPECT_NE(Settings().find("policy=one\0two\0\r\n"s), std::string::npos) << "a final line break is a final NUL";
}

TEST_F(frmConfigTest, NonAsciiPolicyRoundTrips)
{
    // Latin-1 bytes that are no UTF-8 come back as they were; typed text goes out as UTF-8.
    WriteSettings("policy=caf\xE9\r\n");
    auto dialog = Open();
    EXPECT_EQ(dialog->tPolicy->toPlainText(), QString::fromUtf8("caf\xC3\xA9"));
    dialog->cmdOK_Click();
    EXPECT_NE(Settings().find("policy=caf\xE9\r\n"), std::string::npos);

    auto edited = Open();
    edited->tPolicy->setPlainText(QString::fromUtf8("\xC3\xBC"));
    edited->cmdOK_Click();
    EXPECT_NE(Settings().find("policy=\xC3\xBC\r\n"), std::string::npos);
}

TEST_F(frmConfigTest, SpacesOnlyPolicyRemovesTheKey)
{
    WriteSettings("policy=old\r\n");
    auto dialog = Open();
    dialog->tPolicy->setPlainText(QStringLiteral("   "));
    dialog->cmdOK_Click();
    EXPECT_EQ(Settings().find("policy="), std::string::npos) << Settings();
}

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
    dialog->tListenPort->setText(QString::fromLatin1(row.typed));
    dialog->tTimeoutDefault->setText(QString::fromLatin1(row.typed));
    dialog->cmdOK_Click();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    const std::string settings = Settings();
    EXPECT_NE(settings.find("listenport="s + row.portStored + "\r\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("timeoutdefault="s + row.timeoutStored + "\r\n"), std::string::npos) << settings;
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
    dialog->tTimeoutDefault->setText(QStringLiteral("5"));
    // Pasting can bring what typing cannot: a number beyond 32 bits, in four characters.
    dialog->tMaxCommandLength->setText(QStringLiteral("9e99"));
    dialog->cmdOK_Click();
    EXPECT_NE(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(Settings(), "listenport=900\r\n");
    const std::string errors = ReadBytes(m_folder.File("ERROR.LOG"));
    EXPECT_NE(errors.find("frmConfig cmdOK_Click - "), std::string::npos) << errors;
}

// What happened to one file of a watched folder since the last look.
class FolderWatch {
public:
    FolderWatch(const std::string& folder, std::string name) : m_name(std::move(name))
    {
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd < 0 || ::inotify_add_watch(m_fd, folder.c_str(), IN_OPEN | IN_MOVED_TO) < 0)
            ADD_FAILURE() << "no inotify watch on " << folder;
    }
    ~FolderWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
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
        alignas(inotify_event) char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && m_name == event->name) {
                    counts.opens += (event->mask & IN_OPEN) != 0;
                    counts.renamesOnto += (event->mask & IN_MOVED_TO) != 0;
                }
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
    WriteSettings("listenport=900\r\nmaxperaddress=2\r\npolicy=<a/>\r\n");
    FolderWatch watch(m_folder.Path(), "Gatewarden.ini");
    frmConfig dialog(m_folder.File("Gatewarden.ini"), m_folder.File("policy.xml"), {});
    dialog.Form_Load();
    const FolderWatch::Counts opening = watch.Take();
    EXPECT_EQ(opening.opens, 1);
    EXPECT_EQ(opening.renamesOnto, 0);

    int temporaryFiles = 0;
    modCommonFunctions::SetStaleTemporarySeam([&temporaryFiles](const std::string&) { ++temporaryFiles; });
    dialog.tTimeoutDefault->setText(QStringLiteral("7"));
    dialog.cmdOK_Click();
    modCommonFunctions::SetStaleTemporarySeam({});
    const FolderWatch::Counts saving = watch.Take();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(temporaryFiles, 1);
    EXPECT_EQ(saving.renamesOnto, 1);
    EXPECT_EQ(saving.opens, 1) << "the save reads the file it rewrites, once";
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
    ASSERT_EQ(::mkdir(inTheWay.c_str(), 0700), 0);
    dialog->tTimeoutDefault->setText(QStringLiteral("5"));
    dialog->cmdOK_Click();
    EXPECT_NE(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(Settings(), "listenport=900\r\n");
    const std::string errors = ReadBytes(m_folder.File("ERROR.LOG"));
    EXPECT_NE(errors.find("  frmConfig cmdOK_Click - Is a directory (the settings file was not saved)\r\n"),
              std::string::npos)
        << errors;

    ASSERT_EQ(::rmdir(inTheWay.c_str()), 0);
    dialog->cmdOK_Click();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_NE(Settings().find("timeoutdefault=5\r\n"), std::string::npos) << Settings();
}

TEST_F(frmConfigTest, PolicyXmlNoticeIsNeverStored)
{
    WriteSettings("policy=kept\r\n");
    WriteBytes(m_folder.File("policy.xml"), "<cross-domain-policy/>");
    auto dialog = Open();
    EXPECT_EQ(dialog->tPolicy->toPlainText(), QString::fromLatin1(frmConfig::kUsingPolicyXml));
    EXPECT_FALSE(dialog->tPolicy->isEnabled());

    // The file goes away while the dialog is open: the notice still must not be saved.
    WriteBytes(m_folder.File("policy.xml"), "");
    dialog->cmdOK_Click();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_NE(Settings().find("policy=kept\r\n"), std::string::npos) << Settings();
}

TEST_F(frmConfigTest, PortAndCountLockedWhileAConnectionIsOpen)
{
    WriteSettings("listenport=1843\r\nmaxconnections=5\r\n");
    auto dialog = Open(true);
    for (QWidget* locked : {static_cast<QWidget*>(dialog->lblListenPort), static_cast<QWidget*>(dialog->tListenPort),
                            static_cast<QWidget*>(dialog->lblMaxConnections),
                            static_cast<QWidget*>(dialog->tMaxConnections)})
        EXPECT_FALSE(locked->isEnabled()) << locked->objectName().toStdString();
    EXPECT_TRUE(dialog->tTimeoutDefault->isEnabledTo(dialog->picOptions[1]));
    dialog->cmdOK_Click();
    EXPECT_NE(Settings().find("listenport=1843\r\n"), std::string::npos);
    EXPECT_NE(Settings().find("maxconnections=5\r\n"), std::string::npos);
}

TEST_F(frmConfigTest, NumericBoxesRefuseTypedNonDigits)
{
    auto dialog = Open();
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    for (QLineEdit* box : {dialog->tListenPort, dialog->tMaxCommandLength}) {
        dialog->tbsOptions->setCurrentIndex(box == dialog->tListenPort ? 0 : 1);
        box->setFocus();
        box->clear();
        QTest::keyClicks(box, QStringLiteral("1a-2.x3"));
        EXPECT_EQ(box->text(), QStringLiteral("12.3").left(box->maxLength()));
        QTest::keyClick(box, Qt::Key_Backspace);
        EXPECT_EQ(box->text().size(), std::min<qsizetype>(4, box->maxLength()) - 1);
    }
    // Text that arrives otherwise (a paste) is not filtered.
    dialog->tListenPort->setText(QStringLiteral("-7"));
    EXPECT_EQ(dialog->tListenPort->text(), QStringLiteral("-7"));
}

TEST_F(frmConfigTest, CtrlTabCyclesTabsAndCtrlShiftTabDoesNot)
{
    auto dialog = Open();
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    dialog->tListenPort->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), dialog->tListenPort);

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(dialog->tbsOptions->currentIndex(), 1);
    EXPECT_TRUE(dialog->picOptions[1]->isVisible());
    EXPECT_FALSE(dialog->picOptions[0]->isVisible());

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(dialog->tbsOptions->currentIndex(), 1);

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(dialog->tbsOptions->currentIndex(), 0) << "wraps from the last tab to the first";
    EXPECT_TRUE(dialog->picOptions[0]->isVisible());
}

TEST_F(frmConfigTest, TabWalksTheShownControlsInOrder)
{
    auto dialog = Open();
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    dialog->tListenPort->setFocus();
    const QWidget* expected[] = {dialog->tMaxConnections, dialog->tPolicy, dialog->cmdOK, dialog->cmdCancel,
                                 dialog->tbsOptions, dialog->tListenPort};
    for (const QWidget* next : expected) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next) << next->objectName().toStdString();
    }
}

TEST_F(frmConfigTest, PolicyBoxTakesEnterFromTheOkButton)
{
    auto dialog = Open();
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    dialog->tPolicy->setFocus();
    EXPECT_FALSE(dialog->cmdOK->isDefault());
    QTest::keyClick(dialog->tPolicy, Qt::Key_Return);
    EXPECT_TRUE(dialog->isVisible()) << "Enter in the policy box starts a line, it does not save";
    dialog->tListenPort->setFocus();
    EXPECT_TRUE(dialog->cmdOK->isDefault());
    QTest::keyClick(dialog->tListenPort, Qt::Key_Return);
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
}

TEST_F(frmConfigTest, StoredNumberBeyond32BitsFailsTheLoad)
{
    WriteSettings("listenport=99999999999\r\n");
    frmConfig dialog(m_folder.File("Gatewarden.ini"), m_folder.File("policy.xml"), {});
    EXPECT_ANY_THROW(dialog.Form_Load());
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
    if (GetParam().pointSize > 0) {
        QFont font = dialog->font();
        font.setPointSizeF(GetParam().pointSize);
        dialog->setFont(font);
    }
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    EXPECT_GE(dialog->width(), 377);
    EXPECT_GE(dialog->height(), 361);
    EXPECT_EQ(dialog->tListenPort->font().pointSizeF(), dialog->font().pointSizeF()) << "the boxes follow the font";
    EXPECT_TRUE(dialog->fraGeneral->font().bold());
    EXPECT_FALSE(dialog->lblListenPort->font().bold());
    for (int tab : {0, 1}) {
        dialog->tbsOptions->setCurrentIndex(tab);
        QApplication::processEvents();
        EXPECT_TRUE(LaidOutCleanly(dialog.get())) << "tab " << tab;
    }
    // The rows of a frame stay in line: one column of boxes.
    EXPECT_EQ(dialog->tListenPort->x(), dialog->tMaxConnections->x());
    EXPECT_EQ(dialog->tTimeoutDefault->x(), dialog->tMaxCommandLength->x());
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
    const int before = dialog->tListenPort->width();
    QFont font = dialog->font();
    font.setPointSizeF(14);
    dialog->setFont(font);
    QApplication::processEvents();
    EXPECT_GT(dialog->tListenPort->width(), before);
    EXPECT_GE(dialog->tListenPort->width(), 49) << "never narrower than drawn";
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
    modGatewarden::SetMessageBoxHandler(
        [&shown](const std::string& text, const std::string& title, modGatewarden::MessageIcon) {
            shown.push_back(title + "|" + text);
        });
    WriteSettings("listenport=900\r\ntimeoutdefault=7\r\n");
    auto dialog = Open();
    dialog->tbsOptions->setCurrentIndex(1);
    dialog->tListenPort->setText(QString::fromLatin1(row.typed));
    dialog->tTimeoutDefault->setText(QStringLiteral("12"));
    dialog->cmdOK_Click();
    modGatewarden::SetMessageBoxHandler({});
    if (row.saved) {
        EXPECT_EQ(dialog->result(), QDialog::Accepted);
        EXPECT_TRUE(shown.empty());
        EXPECT_NE(Settings().find("timeoutdefault=12\r\n"), std::string::npos) << Settings();
        return;
    }
    EXPECT_NE(dialog->result(), QDialog::Accepted) << "the dialog stays open";
    EXPECT_EQ(Settings(), "listenport=900\r\ntimeoutdefault=7\r\n") << "nothing written, not even the other keys";
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], std::string("GWD Configuration|") + frmConfig::kPortOutOfRange);
    EXPECT_NE(shown[0].find("1 to 65535"), std::string::npos);
    EXPECT_EQ(dialog->tbsOptions->currentIndex(), 0) << "back on the tab with the port";
}

INSTANTIATE_TEST_SUITE_P(Rows, frmConfigPortTest,
                         ::testing::Values(PortCase{"lowest", "1", true}, PortCase{"highest", "65535", true},
                                           PortCase{"zero_means_default", "0", true},
                                           PortCase{"one_beyond", "65536", false},
                                           PortCase{"highest_five_digits", "99999", false}),
                         [](const ::testing::TestParamInfo<PortCase>& row) { return std::string(row.param.name); });

TEST_F(frmConfigTest, OpensWithTheFocusOnTheFirstBox)
{
    for (bool active : {false, true}) {
        auto dialog = Open(active);
        dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
        // With a connection open the port and count are locked: the policy is first then.
        QWidget* expected = active ? static_cast<QWidget*>(dialog->tPolicy) : dialog->tListenPort;
        EXPECT_EQ(QApplication::focusWidget(), expected) << "active " << active;
        if (!active) {
            QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("1843"));
            EXPECT_EQ(dialog->tListenPort->text(), QStringLiteral("1843")) << "typing replaces the shown number";
        }
    }
}

TEST_F(frmConfigTest, EveryBoxHasItsLabelAndEveryControlAName)
{
    auto dialog = Open(true);
    const std::pair<QLabel*, QWidget*> pairs[] = {
        {dialog->lblListenPort, dialog->tListenPort},         {dialog->lblMaxConnections, dialog->tMaxConnections},
        {dialog->lblTimeoutDefault, dialog->tTimeoutDefault}, {dialog->lblCounterInvalid, dialog->tCounterInvalid},
        {dialog->lblMaxCommandLength, dialog->tMaxCommandLength},
    };
    for (const auto& [label, box] : pairs) {
        EXPECT_EQ(label->buddy(), box) << label->text().toStdString();
        EXPECT_EQ(box->accessibleName() + QLatin1Char(':'), QString(label->text()).remove(QLatin1Char('&')));
    }
    // What a screen reader is told, for every control that takes the focus.
    for (QWidget* control : dialog->findChildren<QWidget*>()) {
        if (control->focusPolicy() == Qt::NoFocus || control->parent() == nullptr)
            continue;
        if (!qobject_cast<QLineEdit*>(control) && !qobject_cast<QPlainTextEdit*>(control) &&
            !qobject_cast<QPushButton*>(control) && !qobject_cast<QTabBar*>(control))
            continue;
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
        ASSERT_NE(accessible, nullptr) << control->objectName().toStdString();
        EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty()) << control->objectName().toStdString();
    }
    // Locked boxes and labels say why; the box keeps its own tip as well.
    for (QWidget* locked : {static_cast<QWidget*>(dialog->tListenPort), static_cast<QWidget*>(dialog->tMaxConnections),
                            static_cast<QWidget*>(dialog->lblListenPort),
                            static_cast<QWidget*>(dialog->lblMaxConnections)})
        EXPECT_TRUE(locked->toolTip().contains(QLatin1String(frmConfig::kLockedReason)))
            << locked->objectName().toStdString();
    EXPECT_TRUE(dialog->tListenPort->toolTip().startsWith(QStringLiteral("The port to listen")));
    EXPECT_EQ(dialog->tTimeoutDefault->toolTip().contains(QLatin1String(frmConfig::kLockedReason)), false);
}

} // namespace
