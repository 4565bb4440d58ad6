// The keys of the settings file as the settings store, --check and the configuration dialog see them: one default and one bound each.
#include "AppTestSupport.h"
#include "ConfigCheck.h"
#include "ServerSettings.h"
#include "SettingsKeys.h"
#include "SettingsStore.h"
#include "frmConfig.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

namespace gw = settings;

namespace {

struct KeyRow {
    const char* key;
    std::int32_t gw::ServerSettings::*setting;
    const char* box;  // the dialog's box for it
    std::int32_t byDefault;
    std::optional<std::int32_t> highest;  // the most the server can use; none: no upper bound
    const char* savedBelowOne;            // the key's line after the dialog saved 0; empty: no line
};

const KeyRow kKeyRows[] = {
    {"listenport", &gw::ServerSettings::listenPort, "tListenPort", 843, 65535, "listenport=843\r\n"},
    {"maxconnections", &gw::ServerSettings::maxConnections, "tMaxConnections", 50, std::nullopt,
     "maxconnections=50\r\n"},
    {"timeoutdefault", &gw::ServerSettings::timeoutSeconds, "tTimeoutDefault", 10, std::nullopt,
     "timeoutdefault=10\r\n"},
    {"counterinvalid", &gw::ServerSettings::invalidLimit, "tCounterInvalid", 1, std::nullopt, "counterinvalid=1\r\n"},
    {"maxcommandlength", &gw::ServerSettings::maxCommandLength, "tMaxCommandLength", 32, std::nullopt,
     "maxcommandlength=32\r\n"},
    {"maxperaddress", &gw::ServerSettings::maxPerAddress, "tMaxPerAddress", 0, std::nullopt, ""},
};

class SettingsKeyTable : public ::testing::TestWithParam<KeyRow> {
protected:
    void Store(const std::optional<std::string>& stored)
    {
        // A sound policy and a command limit that admits it, so that --check judges only the key.
        std::string bytes = "policy=<cross-domain-policy/>\r\n";
        if (std::string(GetParam().key) != "maxcommandlength")
            bytes += "maxcommandlength=64\r\n";
        if (stored)
            bytes += std::string(GetParam().key) + "=" + *stored + "\r\n";
        WriteBytes(m_folder.File("Gatewarden.ini"), bytes);
    }
    std::unique_ptr<frmConfig> OpenDialog()
    {
        auto dialog = std::make_unique<frmConfig>(m_folder.File("Gatewarden.ini"), m_folder.File("policy.xml"),
                                                  [] { return false; }, m_parts.errors, m_parts.messages);
        dialog->LoadFromFile();
        return dialog;
    }
    QLineEdit* Box(frmConfig& dialog) const
    {
        return dialog.findChild<QLineEdit*>(QString::fromLatin1(GetParam().box));
    }
    // The report of --check, and its "settings:" line.
    std::string Check(std::string& summary)
    {
        std::ostringstream out;
        RunConfigCheck(out);
        std::istringstream lines(out.str());
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("settings:", 0) == 0)
                summary = line + " ";
        return out.str();
    }

    AppFolderScope m_folder;
    WindowParts m_parts;
    gw::SettingsStore m_store {m_parts.errors};
};

TEST_P(SettingsKeyTable, DefaultAndBoundAsTheStoreCheckAndTheDialogSeeThem)
{
    const KeyRow& row = GetParam();
    const std::string key = row.key;
    struct Stored {
        std::optional<std::string> text;  // none: no line for the key
        std::int32_t seen;
    };
    const Stored values[] = {
        {std::nullopt, row.byDefault}, {"0", row.byDefault}, {"-4", row.byDefault},
        {"abc", row.byDefault},        {"7", 7},            {" 9.5", 10},
    };
    for (const Stored& value : values) {
        SCOPED_TRACE(value.text.value_or("(no line)"));
        Store(value.text);
        m_store.Load();
        EXPECT_EQ(m_store.Current().*row.setting, value.seen) << "the store";
        std::string summary;
        Check(summary);
        EXPECT_NE(summary.find(" " + key + "=" + std::to_string(value.seen) + " "), std::string::npos)
            << "--check: " << summary;
        auto dialog = OpenDialog();
        EXPECT_EQ(Box(*dialog)->text(), QString::number(value.seen)) << "the dialog";
    }

    // A value below 1 typed in the dialog saves as the key's default (or, for no cap, as no key).
    Store("5");
    auto dialog = OpenDialog();
    Box(*dialog)->setText(QStringLiteral("0"));
    dialog->Save();
    ASSERT_EQ(dialog->result(), QDialog::Accepted);
    const std::string saved = ReadBytes(m_folder.File("Gatewarden.ini"));
    if (*row.savedBelowOne == '\0')
        EXPECT_EQ(saved.find(key + "="), std::string::npos) << saved;
    else
        EXPECT_NE(saved.find(row.savedBelowOne), std::string::npos) << saved;

    // The bound: the store keeps any number; above the highest --check calls it an error and
    // the dialog refuses to save it.
    const std::int32_t highest = row.highest.value_or(gw::kNoUpperBound);
    const std::int64_t beyond = std::int64_t{highest} + 1;
    for (const std::int64_t number : {std::int64_t{highest}, beyond}) {
        if (number > gw::kNoUpperBound)
            continue;
        SCOPED_TRACE(number);
        const bool allowed = number <= highest;
        Store(std::to_string(number));
        m_store.Load();
        EXPECT_EQ(m_store.Current().*row.setting, number) << "the store";
        std::string summary;
        const std::string report = Check(summary);
        EXPECT_NE(summary.find(" " + key + "=" + std::to_string(number) + " "), std::string::npos) << summary;
        EXPECT_EQ(report.find("error: " + key + " " + std::to_string(number)) == std::string::npos, allowed) << report;
        // The box holds only as many digits as the bound needs.
        if (!row.highest)
            continue;
        int refusals = 0;
        m_parts.messages.SetHandler([&refusals](const std::string&, const std::string&, logging::MessageIcon) { ++refusals; });
        auto typed = OpenDialog();
        Box(*typed)->setText(QString::number(number));
        typed->Save();
        m_parts.messages.SetHandler({});
        EXPECT_EQ(typed->result() == QDialog::Accepted, allowed) << "the dialog";
        EXPECT_EQ(refusals, allowed ? 0 : 1);
    }
}

// Saved into a settings file that holds none of them, the keys land in the order users have
// always found them in, each once: the numbers, the per-address cap, then the policy.
TEST(SettingsKeys, TheDialogSavesEveryKeyOnceInItsOrder)
{
    AppFolderScope folder;
    WindowParts parts;
    WriteBytes(folder.File("Gatewarden.ini"), "");
    frmConfig dialog(folder.File("Gatewarden.ini"), folder.File("policy.xml"), [] { return false; }, parts.errors,
                     parts.messages);
    ASSERT_EQ(dialog.LoadFromFile(), "");
    dialog.findChild<QLineEdit*>(QStringLiteral("tMaxPerAddress"))->setText(QStringLiteral("3"));
    dialog.findChild<QPlainTextEdit*>(QStringLiteral("tPolicy"))->setPlainText(QStringLiteral("<p/>"));
    dialog.Save();
    ASSERT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(ReadBytes(folder.File("Gatewarden.ini")),
              "listenport=843\r\nmaxconnections=50\r\ntimeoutdefault=10\r\ncounterinvalid=1\r\nmaxcommandlength=32\r\n"
              "maxperaddress=3\r\npolicy=<p/>\r\n");
}

INSTANTIATE_TEST_SUITE_P(Keys, SettingsKeyTable, ::testing::ValuesIn(kKeyRows),
                         [](const ::testing::TestParamInfo<KeyRow>& row) { return std::string(row.param.key); });

} // namespace
