// The error-log line's format and where it goes, including a log that cannot be written.
#include "AppPaths.h"
#include "ScopedCurrentDir.h"
#include "TempDir.h"
#include "modCommonFunctions.h"

#include <gtest/gtest.h>

#include <regex>

using namespace modCommonFunctions;

namespace {

TEST(LogError, AppendsOneFormattedLine)
{
    TempDir dir;
    ScopedCurrentDir cwd(dir.Path());
    ASSERT_TRUE(LogError(" Timer1_Timer ", "1.4.100101", " frmMain ", "  Subscript out of range  ", " ERROR.LOG "));
    ASSERT_TRUE(LogError("LoadCfg", "1.4.100101", "modGatewarden", "Overflow\r\nsecond part", "ERROR.LOG"));

    const std::string log = ReadBytes(dir.File("ERROR.LOG"));
    const std::string program = AppPaths::ExecutableName();
    ASSERT_FALSE(program.empty());
    const std::string stamp = R"(\S+ \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";
    const std::regex expected(stamp + " " + program + R"( v1\.4\.100101  frmMain Timer1_Timer - Subscript out of range\r\n)"
                              + stamp + " " + program
                              + R"( v1\.4\.100101  modGatewarden LoadCfg - Overflow  second part\r\n)");
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

TEST(LogError, BlankLogFileMeansTrkErrorLog)
{
    TempDir dir;
    ScopedCurrentDir cwd(dir.Path());
    for (const std::string logFile : {"", "   "})
        EXPECT_TRUE(LogError("DisplayHelp", "1", "frmMain", "x", logFile));
    const std::string log = ReadBytes(dir.File("TRKERROR.LOG"));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

TEST(LogError, UnwritableLogAnswersFalse)
{
    TempDir dir;
    WriteBytes(dir.File("plain"), "");
    // A path through a regular file cannot be written, even by root.
    EXPECT_FALSE(LogError("Timer1_Timer", "1", "frmMain", "x", dir.File("plain") + "/ERROR.LOG"));
    EXPECT_EQ(ReadBytes(dir.File("plain")), "");
}

} // namespace
