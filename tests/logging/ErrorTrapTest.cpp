// The error trap and message boxes: failures become one error-log line, never an escape.
#include "ErrorTrap.h"
#include "GatewardenError.h"
#include "MessageSink.h"
#include "ScopedCurrentDir.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <regex>

namespace gw = logging;

namespace {

// The error logs land in the current directory: a fresh one per test.
class ErrorTrapTest : public testing::Test {
protected:
    // Members are built in declaration order, so dir_ exists before cwd_ moves the current
    // directory into it, and cwd_ is destroyed before dir_, which keeps each test's error logs
    // apart from every other test's.
    TempDir dir_;
    ScopedCurrentDir cwd_ {dir_.Path()};
    gw::ErrorReporter reporter_;
};

// One row of the failure table: logFile is what is handed to RunTrapped, fileWritten is the file
// the line is expected in, and description is the text expected after " - " in that line.
struct TrapCase {
    const char* name;
    std::function<void()> body;
    // The two differ only in the SpacesLogFile row, where a log name of spaces alone ends up in
    // TRKERROR.LOG.
    const char* logFile;
    const char* fileWritten;
    const char* description;
};

// A GatewardenError and a standard exception keep their own message, while a throw of anything
// else, such as an int, is logged as "Unknown failure" and goes to TRKERROR.LOG.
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
    // Set only if the body ran past the throw, so it shows whether the trap stopped the body at
    // the failure.
    bool after = false;
    EXPECT_FALSE(gw::RunTrapped(reporter_, "Timer1_Timer", "frmMain", GetParam().logFile, [&] {
        GetParam().body();
        after = true;
    }));
    EXPECT_FALSE(after) << "the rest of the body is skipped";
    const std::string line = ReadBytes(dir_.File(GetParam().fileWritten));
    // regex_match must cover the whole file, so this checks for exactly one line: a first field,
    // the date and time, a second field, "v" plus the version, two spaces, the owner, the
    // procedure, " - ", the description, and a CRLF.
    const std::regex pattern(R"(\S+ \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S+ v)" + std::string(common::kVersion) +
                             "  frmMain Timer1_Timer - " + GetParam().description + "\r\n");
    EXPECT_TRUE(std::regex_match(line, pattern)) << line;
}

// The generator uses each row's name, so a failure is reported as, for example,
// Failures/RunTrappedTable.OtherThrow.
INSTANTIATE_TEST_SUITE_P(Failures, RunTrappedTable, testing::ValuesIn(kTrapCases),
                         [](const testing::TestParamInfo<TrapCase>& row) { return row.param.name; });

TEST_F(ErrorTrapTest, SuccessLogsNothing)
{
    int runs = 0;
    // On success RunTrapped answers true, runs the body once and creates no log file at all.
    EXPECT_TRUE(gw::RunTrapped(reporter_, "GetFreeSocket", "frmMain", "ERROR.LOG", [&] { ++runs; }));
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(PathExists(dir_.File("ERROR.LOG")));
}

TEST_F(ErrorTrapTest, UnwritableErrorLogIsIgnored)
{
    // A regular file is used as a directory, so opening "plain/ERROR.LOG" fails; the trap still
    // answers false without throwing, and "plain" stays empty.
    WriteBytes(dir_.File("plain"), "");
    const std::string logFile = dir_.File("plain") + "/ERROR.LOG";
    EXPECT_FALSE(gw::RunTrapped(reporter_, "LoadCfg", "modGatewarden", logFile.c_str(),
                                [] { throw GatewardenError("Overflow"); }));
    EXPECT_EQ(ReadBytes(dir_.File("plain")), "");
}

// Each trap names its owner and its log once; a failure lands there and nowhere else.
TEST_F(ErrorTrapTest, TrapsWriteTheirOwnersLineToTheirOwnLog)
{
    struct Case {
        const char* name;
        const char* owner;
        gw::ErrorLog log;
        const char* logFile;
        const char* otherLog;
    };
    const Case cases[] = {
        {"main window", "frmMain", gw::ErrorLog::Main, "ERROR.LOG", "TRKERROR.LOG"},
        {"main window tracking", "frmMain", gw::ErrorLog::Tracking, "TRKERROR.LOG", "ERROR.LOG"},
        {"module", "modGatewarden", gw::ErrorLog::Main, "ERROR.LOG", "TRKERROR.LOG"},
        {"an owner of its own", "frmAbout", gw::ErrorLog::Tracking, "TRKERROR.LOG", "ERROR.LOG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory and current directory, so a log left by an earlier case
        // cannot satisfy or spoil this one.
        TempDir dir;
        const ScopedCurrentDir cwd(dir.Path());
        // The owner and the log choice are fixed when the trap is built, and each Run names only
        // the procedure, so every line from this trap carries the same owner and goes to the same
        // file.
        const gw::ErrorTrap trap(reporter_, c.owner, c.log);
        int runs = 0;
        EXPECT_TRUE(trap.Run("GetFreeSocket", [&] { ++runs; }));
        EXPECT_EQ(runs, 1);
        EXPECT_FALSE(PathExists(dir.File(c.logFile))) << "a success logs nothing";

        const auto overflow = [] { throw GatewardenError("Overflow"); };
        bool after = false;
        EXPECT_FALSE(trap.Run("Timer1_Timer", [&] {
            overflow();
            after = true;
        }));
        EXPECT_FALSE(after);
        const std::regex pattern(R"(\S+ \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S+ v)" + std::string(common::kVersion) + "  " + c.owner +
                                 " Timer1_Timer - Overflow\r\n");
        const std::string line = ReadBytes(dir.File(c.logFile));
        EXPECT_TRUE(std::regex_match(line, pattern)) << line;
        // The line lands in the chosen log only; the other log is never created.
        EXPECT_FALSE(PathExists(dir.File(c.otherLog)));
        EXPECT_STREQ(trap.Owner(), c.owner);
        EXPECT_STREQ(trap.LogFile(), c.logFile);
    }
}

TEST(MessageSink, HeadlessDefaultIsOneLineOnStandardError)
{
    // With no handler installed, Show writes "title: text" to standard error, uses "Gatewarden"
    // when the title is empty, and turns each CRLF inside the text into "; ".
    const gw::MessageSink sink;
    testing::internal::CaptureStderr();
    sink.Show("The listen port is being used by another application.", "Error", gw::MessageIcon::Critical);
    sink.Show("Hello", "", gw::MessageIcon::Information);
    sink.Show("/VERSION or /VER - Show version information\r\n/? - Help", "Command Line Parameters",
              gw::MessageIcon::Information);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: The listen port is being used by another application.\nGatewarden: Hello\n"
              "Command Line Parameters: /VERSION or /VER - Show version information; /? - Help\n");
}

TEST(MessageSink, InstalledHandlerTakesOver)
{
    std::string seen;
    gw::MessageSink sink;
    // An installed handler receives the text, title and icon exactly as passed to Show.
    sink.SetHandler([&](const std::string& text, const std::string& title, gw::MessageIcon icon) {
        seen = title + "|" + text + "|" + (icon == gw::MessageIcon::Information ? "info" : "other");
    });
    sink.Show("An Error Occurred While Unloading!", "Error", gw::MessageIcon::Information);
    EXPECT_EQ(seen, "Error|An Error Occurred While Unloading!|info");
}

} // namespace
