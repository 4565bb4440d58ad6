// The error-log line's format and where it goes, including a log that cannot be written.
#include "AppPaths.h"
#include "GatewardenProcess.h"
#include "ScopedCurrentDir.h"
#include "TempDir.h"
#include "modCommonFunctions.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace modCommonFunctions;

namespace {

// Checks LogError, which appends one stamped line per error to a named log file, and
// SweepErrorLogRepeats, which writes the "last message repeated N times" lines for identical
// errors held back. Each test works in a fresh TempDir made the current folder, so relative log
// names land there. Bodies checks each line's stamp, program name and version and keeps only the
// text after them, so tables compare just that text. The RepeatedLines rows and the later tests
// trace how repeats are counted per log file and flushed by a final sweep, after about a second,
// or at process exit.
TEST(LogError, AppendsOneFormattedLine)
{
    TempDir dir;
    ScopedCurrentDir cwd(dir.Path());
    // The fields are passed with stray spaces, and the expected line shows them trimmed, with the
    // owner before the procedure and the description after " - ".
    ASSERT_TRUE(LogError(" Timer1_Timer ", "1.4.100101", " frmMain ", "  Subscript out of range  ", " ERROR.LOG "));
    // The CR LF inside the description comes out as two spaces, so each error stays on one CR
    // LF-ended line.
    ASSERT_TRUE(LogError("LoadCfg", "1.4.100101", "modGatewarden", "Overflow\r\nsecond part", "ERROR.LOG"));

    const std::string log = ReadBytes(dir.File("ERROR.LOG"));
    const std::string program = AppPaths::ExecutableName();
    ASSERT_FALSE(program.empty());
    // Only the shape of the stamp is fixed, a word followed by date and time to the second, so the
    // test does not depend on the clock's value.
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
    // Both the empty and the all-space name fall back to TRKERROR.LOG; the description carries the
    // name's length ("x0", "x3"), so the two lines differ and neither is held back as a repeat.
    for (const std::string logFile : {"", "   "})
        EXPECT_TRUE(LogError("DisplayHelp", "1", "frmMain", "x" + std::to_string(logFile.size()), logFile));
    const std::string log = ReadBytes(dir.File("TRKERROR.LOG"));
    // Two newlines mean that both calls landed in the same file.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

TEST(LogError, UnwritableLogAnswersFalse)
{
    TempDir dir;
    WriteBytes(dir.File("plain"), "");
    // A path through a regular file cannot be written, even by root.
    EXPECT_FALSE(LogError("Timer1_Timer", "1", "frmMain", "x", dir.File("plain") + "/ERROR.LOG"));
    // The failed call must leave untouched the file it tried to pass through.
    EXPECT_EQ(ReadBytes(dir.File("plain")), "");
}

// Each line of an error log past its stamp, program name and version, which are checked here.
std::vector<std::string> Bodies(const std::string& log)
{
    // Every test here logs version "1", so " v1" is fixed. The two spaces before the captured body
    // match the gap before the owner in the first test, and the trailing \r is left because lines
    // are split on \n only.
    const std::regex lineShape(R"(\S+ \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )" + AppPaths::ExecutableName() + R"( v1  (.*)\r)");
    std::vector<std::string> bodies;
    std::size_t from = 0;
    for (std::size_t end; (end = log.find('\n', from)) != std::string::npos; from = end + 1) {
        std::smatch match;
        const std::string line = log.substr(from, end - from);
        // A line of the wrong shape replaces the whole result with one marker entry, so the
        // comparison fails and shows the line.
        if (!std::regex_match(line, match, lineShape))
            return {"malformed: " + line};
        bodies.push_back(match[1]);
    }
    // Text after the last newline is a line written without its ending, and it is reported rather
    // than dropped.
    if (from != log.size())
        bodies.push_back("unended: " + log.substr(from));
    return bodies;
}

using Bodies_ = std::vector<std::string>;

// One parameterised run holds the LogError calls in order, each with its log file and description,
// and the bodies each file must hold after a final sweep.
struct RepeatCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> lines;  // {log file, description}
    Bodies_ first;   // ERROR.LOG afterwards
    Bodies_ second;  // TRKERROR.LOG afterwards
};

// In the first row, three equal "a" lines are written once, and the two held back come out as
// "repeated 2 times" just before the different "b" line.
const RepeatCase kRepeatCases[] = {
    {"CountComesBeforeTheNextDifferentLine",
     {{"ERROR.LOG", "a"}, {"ERROR.LOG", "a"}, {"ERROR.LOG", "a"}, {"ERROR.LOG", "b"}},
     {"frmMain P - a", "last message repeated 2 times", "frmMain P - b"},
     {}},
    {"AlternatingLinesAreAllWritten",
     {{"ERROR.LOG", "a"}, {"ERROR.LOG", "b"}, {"ERROR.LOG", "a"}},
     {"frmMain P - a", "frmMain P - b", "frmMain P - a"},
     {}},
    {"LastCountWrittenWhenFlushed",
     {{"ERROR.LOG", "a"}, {"ERROR.LOG", "b"}, {"ERROR.LOG", "b"}},
     {"frmMain P - a", "frmMain P - b", "last message repeated 1 times"},
     {}},
    {"EachFileCountsItsOwnLines",
     {{"ERROR.LOG", "a"}, {"TRKERROR.LOG", "a"}, {"ERROR.LOG", "a"}, {"TRKERROR.LOG", "b"}, {"ERROR.LOG", "a"}},
     {"frmMain P - a", "last message repeated 2 times"},
     {"frmMain P - a", "frmMain P - b"}},
};

class RepeatedLines : public ::testing::TestWithParam<RepeatCase> {};

TEST_P(RepeatedLines, CountedAndFlushed)
{
    const RepeatCase& row = GetParam();
    TempDir dir;
    ScopedCurrentDir cwd(dir.Path());
    for (const auto& [logFile, description] : row.lines)
        EXPECT_TRUE(LogError("P", "1", "frmMain", description, logFile));
    // Passing true flushes every count still held, so the last run of repeats is on disk before
    // the files are read.
    SweepErrorLogRepeats(true);
    EXPECT_EQ(Bodies(ReadBytes(dir.File("ERROR.LOG"))), row.first);
    // TRKERROR.LOG exists only if something was logged to it; a missing file compares as no lines.
    EXPECT_EQ(Bodies(PathExists(dir.File("TRKERROR.LOG")) ? ReadBytes(dir.File("TRKERROR.LOG")) : ""), row.second);
}

INSTANTIATE_TEST_SUITE_P(LogError, RepeatedLines, testing::ValuesIn(kRepeatCases),
                         [](const testing::TestParamInfo<RepeatCase>& row) { return row.param.name; });

TEST(LogError, OtherProcedureOrOwnerIsAnotherLine)
{
    TempDir dir;
    ScopedCurrentDir cwd(dir.Path());
    // A line repeats only if procedure, owner and description all match; each call here changes
    // one of them, so no count line appears.
    LogError("P", "1", "frmMain", "a", "ERROR.LOG");
    LogError("Q", "1", "frmMain", "a", "ERROR.LOG");
    LogError("Q", "1", "modGatewarden", "a", "ERROR.LOG");
    SweepErrorLogRepeats(true);
    EXPECT_EQ(Bodies(ReadBytes(dir.File("ERROR.LOG"))), (Bodies_ {"frmMain P - a", "frmMain Q - a", "modGatewarden Q - a"}));
}

TEST(LogError, FloodGivesACountLineEverySecondOrSo)
{
    TempDir dir;
    ScopedCurrentDir cwd(dir.Path());
    // Five equal calls give one written line and four held back.
    for (int k = 0; k < 5; ++k)
        LogError("P", "1", "frmMain", "a", "ERROR.LOG");
    // The sweep of a running program writes the count once its second has passed.
    EXPECT_TRUE(WaitUntil([&] {
        // With false, the sweep writes only counts whose time has run out, so it is polled until
        // the count line shows up.
        SweepErrorLogRepeats(false);
        return Bodies(ReadBytes(dir.File("ERROR.LOG"))).size() == 2;
    }));
    EXPECT_EQ(Bodies(ReadBytes(dir.File("ERROR.LOG"))), (Bodies_ {"frmMain P - a", "last message repeated 4 times"}));
    // The flood goes on: counted on from the count line, not written again.
    for (int k = 0; k < 3; ++k)
        LogError("P", "1", "frmMain", "a", "ERROR.LOG");
    SweepErrorLogRepeats(true);
    EXPECT_EQ(Bodies(ReadBytes(dir.File("ERROR.LOG"))),
              (Bodies_ {"frmMain P - a", "last message repeated 4 times", "last message repeated 3 times"}));
}

TEST(LogError, RenamedLogKeepsItsCountAndTheNewOneGetsTheLine)
{
    TempDir dir;
    ScopedCurrentDir cwd(dir.Path());
    LogError("P", "1", "frmMain", "a", "ERROR.LOG");
    LogError("P", "1", "frmMain", "a", "ERROR.LOG");
    ASSERT_EQ(std::rename("ERROR.LOG", "ERROR.LOG.1"), 0);
    // The count held for the old file goes into the renamed file, and this call, landing in a new
    // file, opens it with the full line instead of adding to the count.
    LogError("P", "1", "frmMain", "a", "ERROR.LOG");
    SweepErrorLogRepeats(true);
    EXPECT_EQ(Bodies(ReadBytes(dir.File("ERROR.LOG.1"))), (Bodies_ {"frmMain P - a", "last message repeated 1 times"}));
    EXPECT_EQ(Bodies(ReadBytes(dir.File("ERROR.LOG"))), (Bodies_ {"frmMain P - a"}));
}

TEST(LogError, ExitWritesTheCountsStillOpen)
{
    TempDir dir;
    // Flushing before the fork leaves no counts from earlier tests in this process for the child
    // to inherit and write.
    SweepErrorLogRepeats(true);
    // Empties stdio buffers so that the child cannot write the parent's pending output a second
    // time.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // In the child, three equal lines leave a count of two pending. std::exit runs the normal exit
    // path, which must write it, while _exit on a failed chdir skips that path so nothing is
    // written into the wrong folder.
    if (child == 0) {
        if (::chdir(dir.Path().c_str()) != 0)
            ::_exit(2);
        for (int k = 0; k < 3; ++k)
            LogError("P", "1", "frmMain", "a", "ERROR.LOG");
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Any status other than a clean 0 means chdir failed or the child ended some other way.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(Bodies(ReadBytes(dir.File("ERROR.LOG"))), (Bodies_ {"frmMain P - a", "last message repeated 2 times"}));
}

} // namespace
