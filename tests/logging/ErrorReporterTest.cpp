// The error-log line's format and where it goes, including a log that cannot be written.
#include "AppPaths.h"
#include "GatewardenProcess.h"
#include "RunAsUser.h"
#include "ScopedCurrentDir.h"
#include "ErrorReporter.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using logging::ErrorReporter;

namespace {

// A fresh folder that is the current directory, where the reporter's logs land.
class InAFolder : public testing::Test {
protected:
    TempDir dir_;
    ScopedCurrentDir cwd_ {dir_.Path()};
    ErrorReporter reporter_ {"1"};
};

TEST(ErrorReporter, AppendsOneFormattedLine)
{
    TempDir dir;
    ScopedCurrentDir cwd(dir.Path());
    ErrorReporter reporter("1.4.100101");
    ASSERT_TRUE(reporter.Write(" Timer1_Timer ", " frmMain ", "  Subscript out of range  ", " ERROR.LOG "));
    ASSERT_TRUE(reporter.Write("LoadCfg", "modGatewarden", "Overflow\r\nsecond part", "ERROR.LOG"));

    const std::string log = ReadBytes(dir.File("ERROR.LOG"));
    const std::string program = AppPaths::ExecutableName();
    ASSERT_FALSE(program.empty());
    const std::string stamp = R"(\S+ \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";
    const std::regex expected(stamp + " " + program + R"( v1\.4\.100101  frmMain Timer1_Timer - Subscript out of range\r\n)"
                              + stamp + " " + program
                              + R"( v1\.4\.100101  modGatewarden LoadCfg - Overflow  second part\r\n)");
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

TEST_F(InAFolder, BlankLogFileMeansTrkErrorLog)
{
    for (const std::string logFile : {"", "   "})
        EXPECT_TRUE(reporter_.Write("DisplayHelp", "frmMain", "x" + std::to_string(logFile.size()), logFile));
    const std::string log = ReadBytes(dir_.File("TRKERROR.LOG"));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

TEST(ErrorReporter, UnwritableLogAnswersFalse)
{
    TempDir dir;
    ErrorReporter reporter("1");
    WriteBytes(dir.File("plain"), "");
    // A path through a regular file cannot be written, even by root.
    EXPECT_FALSE(reporter.Write("Timer1_Timer", "frmMain", "x", dir.File("plain") + "/ERROR.LOG"));
    EXPECT_EQ(ReadBytes(dir.File("plain")), "");
}

// Each line of an error log past its stamp, program name and version, which are checked here.
std::vector<std::string> Bodies(const std::string& log)
{
    const std::regex lineShape(R"(\S+ \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )" + AppPaths::ExecutableName() + R"( v1  (.*)\r)");
    std::vector<std::string> bodies;
    std::size_t from = 0;
    for (std::size_t end; (end = log.find('\n', from)) != std::string::npos; from = end + 1) {
        std::smatch match;
        const std::string line = log.substr(from, end - from);
        if (!std::regex_match(line, match, lineShape))
            return {"malformed: " + line};
        bodies.push_back(match[1]);
    }
    if (from != log.size())
        bodies.push_back("unended: " + log.substr(from));
    return bodies;
}

using Bodies_ = std::vector<std::string>;

struct RepeatCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> lines;  // {log file, description}
    Bodies_ first;   // ERROR.LOG afterwards
    Bodies_ second;  // TRKERROR.LOG afterwards
};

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

class RepeatedLines : public InAFolder, public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(RepeatedLines, CountedAndFlushed)
{
    const RepeatCase& row = GetParam();
    for (const auto& [logFile, description] : row.lines)
        EXPECT_TRUE(reporter_.Write("P", "frmMain", description, logFile));
    reporter_.SweepRepeats(true);
    EXPECT_EQ(Bodies(ReadBytes(dir_.File("ERROR.LOG"))), row.first);
    EXPECT_EQ(Bodies(PathExists(dir_.File("TRKERROR.LOG")) ? ReadBytes(dir_.File("TRKERROR.LOG")) : ""), row.second);
}

INSTANTIATE_TEST_SUITE_P(ErrorReporter, RepeatedLines, testing::ValuesIn(kRepeatCases),
                         [](const testing::TestParamInfo<RepeatCase>& row) { return row.param.name; });

TEST_F(InAFolder, OtherProcedureOrOwnerIsAnotherLine)
{
    reporter_.Write("P", "frmMain", "a", "ERROR.LOG");
    reporter_.Write("Q", "frmMain", "a", "ERROR.LOG");
    reporter_.Write("Q", "modGatewarden", "a", "ERROR.LOG");
    reporter_.SweepRepeats(true);
    EXPECT_EQ(Bodies(ReadBytes(dir_.File("ERROR.LOG"))), (Bodies_ {"frmMain P - a", "frmMain Q - a", "modGatewarden Q - a"}));
}

TEST_F(InAFolder, FloodGivesACountLineEverySecondOrSo)
{
    for (int k = 0; k < 5; ++k)
        reporter_.Write("P", "frmMain", "a", "ERROR.LOG");
    // The sweep of a running program writes the count once its second has passed.
    EXPECT_TRUE(WaitUntil([&] {
        reporter_.SweepRepeats(false);
        return Bodies(ReadBytes(dir_.File("ERROR.LOG"))).size() == 2;
    }));
    EXPECT_EQ(Bodies(ReadBytes(dir_.File("ERROR.LOG"))), (Bodies_ {"frmMain P - a", "last message repeated 4 times"}));
    // The flood goes on: counted on from the count line, not written again.
    for (int k = 0; k < 3; ++k)
        reporter_.Write("P", "frmMain", "a", "ERROR.LOG");
    reporter_.SweepRepeats(true);
    EXPECT_EQ(Bodies(ReadBytes(dir_.File("ERROR.LOG"))),
              (Bodies_ {"frmMain P - a", "last message repeated 4 times", "last message repeated 3 times"}));
}

TEST_F(InAFolder, RenamedLogKeepsItsCountAndTheNewOneGetsTheLine)
{
    reporter_.Write("P", "frmMain", "a", "ERROR.LOG");
    reporter_.Write("P", "frmMain", "a", "ERROR.LOG");
    ASSERT_EQ(std::rename("ERROR.LOG", "ERROR.LOG.1"), 0);
    reporter_.Write("P", "frmMain", "a", "ERROR.LOG");
    reporter_.SweepRepeats(true);
    EXPECT_EQ(Bodies(ReadBytes(dir_.File("ERROR.LOG.1"))), (Bodies_ {"frmMain P - a", "last message repeated 1 times"}));
    EXPECT_EQ(Bodies(ReadBytes(dir_.File("ERROR.LOG"))), (Bodies_ {"frmMain P - a"}));
}

TEST(ErrorReporter, ItsEndWritesTheCountsStillOpen)
{
    TempDir dir;
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::chdir(dir.Path().c_str()) != 0)
            ::_exit(2);
        {
            ErrorReporter reporter("1");
            for (int k = 0; k < 3; ++k)
                reporter.Write("P", "frmMain", "a", "ERROR.LOG");
        }
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(Bodies(ReadBytes(dir.File("ERROR.LOG"))), (Bodies_ {"frmMain P - a", "last message repeated 2 times"}));
}

// The error logs live in the current directory, which may be another user's: a link there
// must never take the line (or be made into a file), and a new log is never writable by
// others, nor readable by them when the folder is not the running user's.
TEST(ErrorReporter, NeverThroughALinkAndNewLogsKeptPrivate)
{
    struct Row {
        const char* name;
        bool needsRoot;
        std::function<void(TempDir& folder, TempDir& elsewhere)> prepare;
        bool written;
        int mode;  // of the new ERROR.LOG; -1: none is made
    };
    const Row rows[] = {
        {"a link to an existing file", false,
         [](TempDir& f, TempDir& e) {
             WriteBytes(e.File("victim"), "kept\n");
             ASSERT_EQ(::symlink(e.File("victim").c_str(), f.File("ERROR.LOG").c_str()), 0);
         },
         false, -1},
        {"a link to a file to be made", false,
         [](TempDir& f, TempDir& e) { ASSERT_EQ(::symlink(e.File("made").c_str(), f.File("ERROR.LOG").c_str()), 0); },
         false, -1},
        {"a new log in a folder of the running user's", false, [](TempDir&, TempDir&) {}, true, 0644},
        {"a new log in another user's folder", true,
         [](TempDir& f, TempDir&) { ASSERT_EQ(::chown(f.Path().c_str(), 4242, 4242), 0); }, true, 0600},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsRoot && ::geteuid() != 0)
            continue;
        TempDir folder;
        TempDir elsewhere;
        ::chmod(folder.Path().c_str(), 0777);
        row.prepare(folder, elsewhere);
        ScopedCurrentDir cwd(folder.Path());
        const mode_t old = ::umask(0);  // a permissive umask must not widen a new log
        ErrorReporter reporter("1");
        const bool written = reporter.Write("Timer1_Timer", "frmMain", "x", "ERROR.LOG");
        ::umask(old);
        EXPECT_EQ(written, row.written);
        if (PathExists(elsewhere.File("victim"))) {
            EXPECT_EQ(ReadBytes(elsewhere.File("victim")), "kept\n");
        }
        EXPECT_FALSE(PathExists(elsewhere.File("made")));
        struct stat info {};
        if (row.mode < 0) {
            ASSERT_EQ(::lstat(folder.File("ERROR.LOG").c_str(), &info), 0);
            EXPECT_TRUE(S_ISLNK(info.st_mode));
        } else {
            ASSERT_EQ(::lstat(folder.File("ERROR.LOG").c_str(), &info), 0);
            EXPECT_EQ(static_cast<int>(info.st_mode & 07777), row.mode);
        }
    }
}

// What body writes to standard error (descriptor 2, shared with a child it starts).
std::string StandardErrorOf(const std::function<void()>& body)
{
    TempDir captured;
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const int file = ::open(captured.File("stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (saved < 0 || file < 0 || ::dup2(file, STDERR_FILENO) < 0) {
        ADD_FAILURE() << "cannot capture standard error";
        return {};
    }
    ::close(file);
    body();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    return ReadBytes(captured.File("stderr"));
}

// In a shared folder (the current directory may be anyone's), an error log that another user
// owns, or that is a hard link, takes no line of ours: the first could be read and reset by its
// owner at will, the second pours the lines into whatever file it shares its data with (with
// fs.protected_hardlinks=0, a file of root's). The line goes to standard error instead. A file
// of root's is taken: no other user can make one.
TEST(ErrorReporter, RefusesHardLinksAndOtherUsersLogs)
{
    struct Row {
        const char* name;
        bool needsRoot;
        bool asNobody;
        // Puts an ERROR.LOG into folder (01777); answers the file whose bytes must stay "kept\n" (empty: none).
        std::function<std::string(TempDir& folder, TempDir& elsewhere)> prepare;
        bool written;
        const char* why = "";  // what standard error says of a refused log
    };
    const Row rows[] = {
        {"another user's log every user may write", true, false,
         [](TempDir& f, TempDir&) {
             WriteBytes(f.File("ERROR.LOG"), "kept\n");
             EXPECT_EQ(::chown(f.File("ERROR.LOG").c_str(), 4242, 4242), 0);
             EXPECT_EQ(::chmod(f.File("ERROR.LOG").c_str(), 0666), 0);
             return f.File("ERROR.LOG");
         },
         false, "it belongs to user 4242"},
        {"a hard link to a file of the running user's", false, false,
         [](TempDir& f, TempDir& e) {
             WriteBytes(e.File("victim"), "kept\n");
             EXPECT_EQ(::link(e.File("victim").c_str(), f.File("ERROR.LOG").c_str()), 0);
             return e.File("victim");
         },
         false, "it has 2 names (a hard link)"},
        {"root's log, for another user", true, true,
         [](TempDir& f, TempDir&) {
             WriteBytes(f.File("ERROR.LOG"), "");
             EXPECT_EQ(::chmod(f.File("ERROR.LOG").c_str(), 0666), 0);
             return std::string();
         },
         true},
        {"the running user's own log", false, false,
         [](TempDir& f, TempDir&) {
             WriteBytes(f.File("ERROR.LOG"), "");
             return std::string();
         },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsRoot && ::geteuid() != 0)
            continue;
        TempDir folder;
        TempDir elsewhere;
        ASSERT_EQ(::chmod(folder.Path().c_str(), 01777), 0);
        const std::string kept = row.prepare(folder, elsewhere);
        ScopedCurrentDir cwd(folder.Path());
        int written = -1;
        const std::string errors = StandardErrorOf([&] {
            ErrorReporter reporter("1");
            const auto log = [&reporter] { return reporter.Write("Timer1_Timer", "frmMain", "refused?", "ERROR.LOG") ? 1 : 0; };
            written = row.asNobody ? RunAsUser(NobodyUid(), NobodyGid(), log) : log();
        });
        EXPECT_EQ(written, row.written ? 1 : 0);
        if (!kept.empty()) {
            EXPECT_EQ(ReadBytes(kept), "kept\n");
        }
        const bool inLog = ReadBytes(folder.File("ERROR.LOG")).find("frmMain Timer1_Timer - refused?") != std::string::npos;
        EXPECT_EQ(inLog, row.written);
        if (row.written) {
            EXPECT_EQ(errors, "");
        } else {
            EXPECT_NE(errors.find(": ERROR.LOG is not used (" + std::string(row.why) + "): "), std::string::npos) << errors;
            EXPECT_NE(errors.find(" v1  frmMain Timer1_Timer - refused?\n"), std::string::npos) << errors;
        }
    }
}

} // namespace
