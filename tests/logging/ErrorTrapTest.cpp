// The error trap and message boxes: failures become one error-log line, never an escape.
#include "GatewardenError.h"
#include "ScopedCurrentDir.h"
#include "TempDir.h"
#include "modGatewarden.h"

#include <gtest/gtest.h>

#include <regex>

namespace gw = modGatewarden;

namespace {

// The error logs land in the current directory: a fresh one per test.
class ErrorTrapTest : public testing::Test {
protected:
    TempDir dir_;
    ScopedCurrentDir cwd_ {dir_.Path()};
};

struct TrapCase {
    const char* name;
    std::function<void()> body;
    const char* logFile;
    const char* fileWritten;
    const char* description;
};

const TrapCase kTrapCases[] = {
    {"ProjectError", [] { throw GatewardenError("Overflow"); }, "ERROR.LOG", "ERROR.LOG", "Overflow"},
    {"StandardException", [] { throw std::out_of_range("Subscript out of range"); }, "ERROR.LOG", "ERROR.LOG",
     "Subscript out of range"},
    {"OtherThrow", [] { throw 42; }, "TRKERROR.LOG", "TRKERROR.LOG", "Unknown failure"},
    {"SpacesLogFile", [] { throw GatewardenError("x"); }, "   ", "TRKERROR.LOG", "x"},
};

class RunTrappedTable : public ErrorTrapTest, public testing::WithParamInterface<TrapCase> {};

TEST_P(RunTrappedTable, LogsOneLineAndAnswersFalse)
{
    bool after = false;
    EXPECT_FALSE(gw::RunTrapped("Timer1_Timer", "frmMain", GetParam().logFile, [&] {
        GetParam().body();
        after = true;
    }));
    EXPECT_FALSE(after) << "the rest of the body is skipped";
    const std::string line = ReadBytes(dir_.File(GetParam().fileWritten));
    const std::regex pattern(R"(\S+ \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S+ v)" + gw::AppVersion +
                             "  frmMain Timer1_Timer - " + GetParam().description + "\r\n");
    EXPECT_TRUE(std::regex_match(line, pattern)) << line;
}

INSTANTIATE_TEST_SUITE_P(Failures, RunTrappedTable, testing::ValuesIn(kTrapCases),
                         [](const testing::TestParamInfo<TrapCase>& row) { return row.param.name; });

TEST_F(ErrorTrapTest, SuccessLogsNothing)
{
    int runs = 0;
    EXPECT_TRUE(gw::RunTrapped("GetFreeSocket", "frmMain", "ERROR.LOG", [&] { ++runs; }));
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(PathExists(dir_.File("ERROR.LOG")));
}

TEST_F(ErrorTrapTest, UnwritableErrorLogIsIgnored)
{
    WriteBytes(dir_.File("plain"), "");
    const std::string logFile = dir_.File("plain") + "/ERROR.LOG";
    EXPECT_FALSE(gw::RunTrapped("LoadCfg", "modGatewarden", logFile.c_str(),
                                [] { throw GatewardenError("Overflow"); }));
    EXPECT_EQ(ReadBytes(dir_.File("plain")), "");
}

// Each trap names its owner and its log once; a failure lands there and nowhere else.
TEST_F(ErrorTrapTest, TrapsWriteTheirOwnersLineToTheirOwnLog)
{
    static constexpr gw::ErrorTrap kAboutBoxTrap{"frmAbout", gw::ErrorLog::Tracking};
    struct Case {
        const char* name;
        const gw::ErrorTrap& trap;
        const char* owner;
        const char* logFile;
        const char* otherLog;
    };
    const Case cases[] = {
        {"main window", gw::kMainWindowTrap, "frmMain", "ERROR.LOG", "TRKERROR.LOG"},
        {"main window tracking", gw::kMainWindowTrackingTrap, "frmMain", "TRKERROR.LOG", "ERROR.LOG"},
        {"module", gw::kModuleTrap, "modGatewarden", "ERROR.LOG", "TRKERROR.LOG"},
        {"an owner of its own", kAboutBoxTrap, "frmAbout", "TRKERROR.LOG", "ERROR.LOG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const ScopedCurrentDir cwd(dir.Path());
        int runs = 0;
        EXPECT_TRUE(c.trap.Run("GetFreeSocket", [&] { ++runs; }));
        EXPECT_EQ(runs, 1);
        EXPECT_FALSE(PathExists(dir.File(c.logFile))) << "a success logs nothing";

        const auto overflow = [] { throw GatewardenError("Overflow"); };
        bool after = false;
        EXPECT_FALSE(c.trap.Run("Timer1_Timer", [&] {
            overflow();
            after = true;
        }));
        EXPECT_FALSE(after);
        const std::regex pattern(R"(\S+ \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S+ v)" + gw::AppVersion + "  " + c.owner +
                                 " Timer1_Timer - Overflow\r\n");
        const std::string line = ReadBytes(dir.File(c.logFile));
        EXPECT_TRUE(std::regex_match(line, pattern)) << line;
        EXPECT_FALSE(PathExists(dir.File(c.otherLog)));
        EXPECT_STREQ(c.trap.Owner(), c.owner);
        EXPECT_STREQ(c.trap.LogFile(), c.logFile);
    }
}

TEST(ShowMessage, HeadlessDefaultIsOneLineOnStandardError)
{
    gw::SetMessageBoxHandler(nullptr);
    testing::internal::CaptureStderr();
    gw::ShowMessage("The listen port is being used by another application.", "Error", gw::MessageIcon::Critical);
    gw::ShowMessage("Hello", "", gw::MessageIcon::Information);
    gw::ShowMessage("/VERSION or /VER - Show version information\r\n/? - Help", "Command Line Parameters",
                    gw::MessageIcon::Information);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: The listen port is being used by another application.\nGatewarden: Hello\n"
              "Command Line Parameters: /VERSION or /VER - Show version information; /? - Help\n");
}

TEST(ShowMessage, InstalledHandlerTakesOver)
{
    std::string seen;
    gw::SetMessageBoxHandler([&](const std::string& text, const std::string& title, gw::MessageIcon icon) {
        seen = title + "|" + text + "|" + (icon == gw::MessageIcon::Information ? "info" : "other");
    });
    gw::ShowMessage("An Error Occurred While Unloading!", "Error", gw::MessageIcon::Information);
    gw::SetMessageBoxHandler(nullptr);
    EXPECT_EQ(seen, "Error|An Error Occurred While Unloading!|info");
}

} // namespace
