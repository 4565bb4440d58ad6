// The configuration dialog's Fronts tab on the offscreen platform: the list, its edits, what OK stores and refuses.
#include "AppTestSupport.h"
#include "frmConfig.h"

#include "FrontSetting.h"
#include "SettingsFile.h"

#include <QApplication>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Holds the Fronts tab's widgets so each test can drive the dialog as a user would. panel is the
// tab's page, the one named picOptions2.
struct FrontsUi {
    QTabBar* tbsOptions;
    QWidget* panel;
    QListWidget* lstFronts;
    QLineEdit* tFrontPort;
    QLineEdit* tGameHost;
    QLineEdit* tGamePort;
    QPushButton* cmdFrontAdd;
    QPushButton* cmdFrontChange;
    QPushButton* cmdFrontRemove;
};

// Looks up each widget by its object name, so the tests do not depend on how the dialog keeps its
// members.
FrontsUi Ui(const frmConfig& d)
{
    return {Named<QTabBar>(d, "tbsOptions"),         Named<QWidget>(d, "picOptions2"),
            Named<QListWidget>(d, "lstFronts"),      Named<QLineEdit>(d, "tFrontPort"),
            Named<QLineEdit>(d, "tGameHost"),        Named<QLineEdit>(d, "tGamePort"),
            Named<QPushButton>(d, "cmdFrontAdd"),    Named<QPushButton>(d, "cmdFrontChange"),
            Named<QPushButton>(d, "cmdFrontRemove")};
}

QStringList Shown(const FrontsUi& ui)
{
    QStringList rows;
    for (int k = 0; k < ui.lstFronts->count(); ++k)
        rows << ui.lstFronts->item(k)->text();
    return rows;
}

// Only fills the three boxes; the caller clicks a button afterwards. Latin-1 is enough because
// every test string is ASCII.
void Type(const FrontsUi& ui, const char* port, const char* host, const char* gamePort)
{
    ui.tFrontPort->setText(QString::fromLatin1(port));
    ui.tGameHost->setText(QString::fromLatin1(host));
    ui.tGamePort->setText(QString::fromLatin1(gamePort));
}

// Each test gets its own application folder. Message box texts are recorded in m_shown instead of
// being shown, so the tests can count the refusals and read them.
class frmConfigFrontsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only the text is kept; the title and the icon are ignored.
        m_parts.messages.SetHandler(
            [this](const std::string& text, const std::string&, logging::MessageIcon) { m_shown.push_back(text); });
    }

    // Builds the dialog on this test's settings and policy paths. LoadFromFile fills the widgets
    // from whatever WriteSettings put there beforehand.
    std::unique_ptr<frmConfig> Open()
    {
        auto dialog = std::make_unique<frmConfig>(m_folder.File("Gatewarden.ini"), m_folder.File("policy.xml"),
                                                  [] { return false; }, m_parts.errors, m_parts.messages);
        dialog->LoadFromFile();
        return dialog;
    }
    // Raw bytes, so the tests can look for exact CRLF lines and see that nothing else was
    // rewritten.
    std::string Settings() const { return ReadBytes(m_folder.File("Gatewarden.ini")); }
    void WriteSettings(const std::string& bytes) { WriteBytes(m_folder.File("Gatewarden.ini"), bytes); }
    // The front lines of the settings file as the server reads them.
    std::vector<std::string> StoredFronts() const
    {
        std::vector<std::string> texts;
        // The text is parsed as the server parses it, and each front is then formatted in its one
        // canonical form. This way the spacing in the file does not affect the comparison.
        for (const FrontSetting& front : FrontLines::Read(settings::SettingsText(Settings())).fronts)
            texts.push_back(FrontLines::Text(front));
        return texts;
    }

    // Holds the folder the dialog reads and writes, with Gatewarden.ini and policy.xml inside it.
    AppFolderScope m_folder;
    WindowParts m_parts;
    std::vector<std::string> m_shown;
};

TEST_F(frmConfigFrontsTest, ShowsTheStoredFrontsAndTheSelectedOneInTheBoxes)
{
    // The second line has extra spaces and an IPv6 listener, and the third line cannot be read.
    // Only the first two lines should appear in the list.
    WriteSettings("front=9339 127.0.0.1:19339\r\nfront=[::1]:9400   game-1:20000\r\nfront=bad\r\n");
    auto dialog = Open();
    const FrontsUi ui = Ui(*dialog);
    // Index 2 is the Fronts tab; the ampersand marks its keyboard mnemonic.
    EXPECT_EQ(ui.tbsOptions->tabText(2), QStringLiteral("&Fronts"));
    EXPECT_TRUE(ui.panel->isHidden()) << "the first tab shows after loading";
    EXPECT_EQ(Shown(ui), QStringList({QStringLiteral("9339 to 127.0.0.1:19339"), QStringLiteral("[::1]:9400 to game-1:20000")}));
    // After loading, the first front is selected.
    EXPECT_EQ(ui.lstFronts->currentRow(), 0);
    ui.lstFronts->setCurrentRow(1);
    // The port box shows only 9400: the listening address [::1] stays with the front and does not
    // appear in the boxes.
    EXPECT_EQ(ui.tFrontPort->text(), QStringLiteral("9400"));
    EXPECT_EQ(ui.tGameHost->text(), QStringLiteral("game-1"));
    EXPECT_EQ(ui.tGamePort->text(), QStringLiteral("20000"));
    // The panel is hidden here, so isEnabledTo is checked against the panel rather than isEnabled.
    EXPECT_TRUE(ui.cmdFrontChange->isEnabledTo(ui.panel));
    EXPECT_TRUE(ui.cmdFrontRemove->isEnabledTo(ui.panel));
}

// With an empty list, Add is the only button that can act.
TEST_F(frmConfigFrontsTest, WithoutFrontsNothingCanBeChangedOrRemoved)
{
    auto dialog = Open();
    const FrontsUi ui = Ui(*dialog);
    // The hidden tab's panel is disabled as a whole: each button's own state is what counts.
    EXPECT_EQ(ui.lstFronts->count(), 0);
    EXPECT_FALSE(ui.cmdFrontChange->isEnabledTo(ui.panel));
    EXPECT_FALSE(ui.cmdFrontRemove->isEnabledTo(ui.panel));
    EXPECT_TRUE(ui.cmdFrontAdd->isEnabledTo(ui.panel));
}

// One edit on the Fronts tab, together with the fronts the file should hold after OK.
struct EditCase {
    const char* name;
    const char* stored;  // front lines of the settings file before
    std::function<void(const FrontsUi&)> edit;
    std::vector<std::string> saved;  // the fronts the file holds after OK, as the server reads them
};

// Runs the same OK test once for each EditCase.
class frmConfigFrontsEditTest : public frmConfigFrontsTest, public ::testing::WithParamInterface<EditCase> {};

// The front lines sit between two other keys, so a rewrite that dropped or reordered the
// neighbouring lines would show up.
TEST_P(frmConfigFrontsEditTest, OkStoresTheListBesideTheOtherKeys)
{
    const EditCase& row = GetParam();
    // Every test writes its own settings before opening the dialog.
    WriteSettings(std::string("listenport=900\r\n") + row.stored + "timeoutdefault=7\r\n");
    auto dialog = Open();
    const FrontsUi ui = Ui(*dialog);
    ui.tbsOptions->setCurrentIndex(2);
    row.edit(ui);
    // An edit that was accepted shows no message box.
    EXPECT_TRUE(m_shown.empty()) << m_shown.front();
    dialog->Save();
    // Save closes the dialog with Accepted only when OK succeeded.
    ASSERT_EQ(dialog->result(), QDialog::Accepted) << (m_shown.empty() ? "" : m_shown.front());
    EXPECT_EQ(StoredFronts(), row.saved) << Settings();
    // The other keys are as the dialog shows them, in the same rewrite.
    EXPECT_NE(Settings().find("listenport=900\r\n"), std::string::npos) << Settings();
    EXPECT_NE(Settings().find("timeoutdefault=7\r\n"), std::string::npos) << Settings();
}

// The rows cover adding, changing and removing fronts, and leaving the list alone.
const EditCase kEditCases[] = {
    {"AddedToNone", "",
     [](const FrontsUi& ui) {
         Type(ui, "9339", " 127.0.0.1 ", "19339");
         ui.cmdFrontAdd->click();
     },
     {"9339 127.0.0.1:19339"}},
    {"AddedAfterTheOthers", "front=9339 127.0.0.1:19339\r\n",
     [](const FrontsUi& ui) {
         // A bracketed IPv6 host keeps its brackets when stored: "[::1]:19340".
         Type(ui, "9340", "[::1]", "19340");
         ui.cmdFrontAdd->click();
     },
     {"9339 127.0.0.1:19339", "9340 [::1]:19340"}},
    {"ChangedKeepsItsListeningAddress", "front=127.0.0.1:9339 game:19339\r\n",
     [](const FrontsUi& ui) {
         ui.lstFronts->setCurrentRow(0);
         Type(ui, "9341", "::1", "20000");
         ui.cmdFrontChange->click();
     },
     {"127.0.0.1:9341 [::1]:20000"}},
    {"TheSecondOfThreeRemoved", "front=1001 a:1\r\nfront=1002 b:2\r\nfront=1003 c:3\r\n",
     [](const FrontsUi& ui) {
         // Removing the middle row leaves 1003 at index 1, and that row becomes the selection.
         ui.lstFronts->setCurrentRow(1);
         ui.cmdFrontRemove->click();
         EXPECT_EQ(ui.lstFronts->currentRow(), 1) << "the next front is selected";
     },
     {"1001 a:1", "1003 c:3"}},
    {"EveryOneRemoved", "front=1001 a:1\r\nfront=1002 b:2\r\n",
     [](const FrontsUi& ui) {
         // No row is selected by hand: loading selects the first one, and after each removal
         // another row is selected, so two clicks empty the list.
         ui.cmdFrontRemove->click();
         ui.cmdFrontRemove->click();
         EXPECT_FALSE(ui.cmdFrontRemove->isEnabledTo(ui.panel));
     },
     {}},
    {"LeftAlone", "front=1001 a:1\r\n", [](const FrontsUi&) {}, {"1001 a:1"}},
};

// The test names come from row.name, so each name must be unique and made only of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, frmConfigFrontsEditTest, ::testing::ValuesIn(kEditCases),
                         [](const ::testing::TestParamInfo<EditCase>& row) { return std::string(row.param.name); });

// Lines the user did not touch are kept byte for byte. This includes one the server cannot read
// and one whose key has unusual case and spaces.
TEST_F(frmConfigFrontsTest, UnchangedFrontLinesStayAsWrittenEvenThoseTheServerCannotRead)
{
    const std::string stored = "front=bad line\r\nFront = 9339   10.0.0.1:1\r\n";
    WriteSettings("listenport=900\r\n" + stored);
    auto dialog = Open();
    dialog->Save();
    ASSERT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_NE(Settings().find(stored), std::string::npos) << Settings();
}

// A set of box contents that makes no valid front, with the part of the reason the message must
// contain.
struct RefusedCase {
    const char* name;
    const char* port;
    const char* host;
    const char* gamePort;
    const char* why;  // in the message box
};

class frmConfigFrontsRefusedTest : public frmConfigFrontsTest, public ::testing::WithParamInterface<RefusedCase> {};

// Both Add and Change are clicked, and each one is refused on its own. That gives exactly two
// messages, and the list stays as it was loaded.
TEST_P(frmConfigFrontsRefusedTest, BoxesThatMakeNoFrontAreNotAdded)
{
    const RefusedCase& row = GetParam();
    WriteSettings("front=1001 a:1\r\n");
    auto dialog = Open();
    const FrontsUi ui = Ui(*dialog);
    ui.tbsOptions->setCurrentIndex(2);
    Type(ui, row.port, row.host, row.gamePort);
    ui.cmdFrontAdd->click();
    ui.cmdFrontChange->click();
    EXPECT_EQ(Shown(ui), QStringList({QStringLiteral("1001 to a:1")}));
    ASSERT_EQ(m_shown.size(), 2u);
    // rfind with position 0 only matches at the start, so this checks that the message begins with
    // kFrontRefused.
    EXPECT_EQ(m_shown[0].rfind(frmConfig::kFrontRefused, 0), 0u) << m_shown[0];
    EXPECT_NE(m_shown[0].find(row.why), std::string::npos) << m_shown[0];
}

// An empty port box is read as 0. A host of nothing but spaces counts as missing, while a host
// with a space inside it is refused by name.
INSTANTIATE_TEST_SUITE_P(
    Rows, frmConfigFrontsRefusedTest,
    ::testing::Values(RefusedCase {"NoPort", "", "a", "1", "the listening port \"0\" is not a port"},
                      RefusedCase {"PortBeyond65535", "70000", "a", "1", "the listening port \"70000\""},
                      RefusedCase {"NoGameServer", "9339", "  ", "1", "the game server's address or host name is missing"},
                      RefusedCase {"GameServerWithSpaces", "9339", "my game", "1", "the game server \"my game\""},
                      RefusedCase {"NoGamePort", "9339", "a", "0", "the game server's port \"0\""}),
    [](const ::testing::TestParamInfo<RefusedCase>& row) { return std::string(row.param.name); });

// These faults are found only when OK is pressed, across the whole list and the General tab. Save
// must refuse them before it writes anything.
TEST_F(frmConfigFrontsTest, OkRefusesAFrontThatCannotBeServedAndWritesNothing)
{
    struct Row {
        const char* name;
        const char* stored;
        const char* listenPort;  // typed on the General tab
        const char* why;
        int selected;  // the front the list then shows selected
    };
    // In the duplicate case the selection lands on index 2, the second front on port 1002, rather
    // than the first.
    const Row rows[] = {
        {"on the policy port typed now", "front=9339 a:1\r\n", "9339", "port 9339 is the policy port", 0},
        {"two on one port", "front=1001 a:1\r\nfront=1002 b:2\r\nfront=1002 c:3\r\n", "900",
         "port 1002 already has a front", 2},
        {"its own game server", "front=9339 127.0.0.1:9339\r\n", "900", "is the front itself", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_shown.clear();
        // This is the whole file, so a partial rewrite would make the comparison with Settings()
        // fail.
        const std::string before = std::string("listenport=900\r\n") + row.stored;
        WriteSettings(before);
        auto dialog = Open();
        const FrontsUi ui = Ui(*dialog);
        // The policy port is typed now, not loaded from the file, so the check must use the box's
        // current text.
        Named<QLineEdit>(*dialog, "tListenPort")->setText(QString::fromLatin1(row.listenPort));
        dialog->Save();
        EXPECT_NE(dialog->result(), QDialog::Accepted);
        EXPECT_EQ(Settings(), before) << "nothing written, not even the other keys";
        ASSERT_EQ(m_shown.size(), 1u);
        EXPECT_NE(m_shown[0].find(row.why), std::string::npos) << m_shown[0];
        // The refusal switches to the Fronts tab, so the user sees the front that caused it.
        EXPECT_EQ(ui.tbsOptions->currentIndex(), 2) << "on the Fronts tab";
        EXPECT_EQ(ui.lstFronts->currentRow(), row.selected);
    }
}

TEST_F(frmConfigFrontsTest, TheTabLaysOutCleanlyAndTakesTheKeyboard)
{
    WriteSettings("front=9339 127.0.0.1:19339\r\nfront=[2001:db8::1]:9400 [2001:db8::2]:20000\r\n");
    // 0.0 keeps the dialog's default font; the other two sizes check that the layout survives
    // larger text.
    for (const double pointSize : {0.0, 9.0, 14.0}) {
        SCOPED_TRACE(pointSize);
        auto dialog = Open();
        if (pointSize > 0) {
            QFont font = dialog->font();
            font.setPointSizeF(pointSize);
            dialog->setFont(font);
        }
        const FrontsUi ui = Ui(*dialog);
        dialog->show();
        // Focus and key tests need the window to be active first.
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
        ui.tbsOptions->setCurrentIndex(2);
        // Lets the tab switch take effect, so the panel shows and the focus moves before the
        // checks.
        QApplication::processEvents();
        EXPECT_TRUE(ui.panel->isVisible());
        EXPECT_TRUE(LaidOutCleanly(dialog.get()));
        EXPECT_EQ(QApplication::focusWidget(), ui.lstFronts);
        const QWidget* expected[] = {ui.tFrontPort, ui.tGameHost, ui.tGamePort, ui.cmdFrontAdd, ui.cmdFrontChange,
                                     ui.cmdFrontRemove};
        // Each Tab press is sent to the widget that has focus at that moment, which walks the tab
        // order one step at a time.
        for (const QWidget* next : expected) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            EXPECT_EQ(QApplication::focusWidget(), next) << next->objectName().toStdString();
        }
        // The port boxes take digits only, as the dialog's other number boxes.
        ui.tFrontPort->clear();
        // Letters and the minus sign are dropped as they are typed, so "9a3-" leaves "93".
        QTest::keyClicks(ui.tFrontPort, QStringLiteral("9a3-"));
        EXPECT_EQ(ui.tFrontPort->text(), QStringLiteral("93"));
    }
}

} // namespace
