// The error-log line's format and where it goes, including a log that cannot be written.
#include "AppPaths.h"
#include "ScopedCurrentDir.h"
#include "TempDir.h"
#include "modCommonFunctions.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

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

// The error logs live in the current directory, which may be another user's: a link there
// must never take the line (or be made into a file), and a new log is never writable by
// others, nor readable by them when the folder is not the running user's.
TEST(LogError, NeverThroughALinkAndNewLogsKeptPrivate)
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
        const bool written = LogError("Timer1_Timer", "1", "frmMain", "x", "ERROR.LOG");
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

} // namespace
