// The activity log kept open: every line lands once, in the file the path names within a second of a rotation.
#include "ActivityLog.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using logging::ActivityLog;

namespace {

std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

struct Rotation {
    const char* name;
    bool keepOld;  // renamed away (true) or deleted (false)
};

class ActivityLogRotation : public testing::TestWithParam<Rotation> {};

} // namespace

TEST_P(ActivityLogRotation, LinesMoveToTheNewFileWithinASecond)
{
    TempDir dir;
    const std::string path = dir.File("Gatewarden.log");
    const std::string old = dir.File("Gatewarden.log.1");
    ActivityLog log;
    ASSERT_TRUE(log.Append(path, "first\r\n"));
    if (GetParam().keepOld)
        ASSERT_EQ(std::rename(path.c_str(), old.c_str()), 0);
    else
        ASSERT_EQ(::unlink(path.c_str()), 0);
    // Lines keep coming; within a little over a second the path holds a file of its own again.
    int written = 0;
    const auto start = std::chrono::steady_clock::now();
    struct stat info {};
    while (::stat(path.c_str(), &info) != 0) {
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        ASSERT_TRUE(log.Append(path, "line " + std::to_string(++written) + "\r\n"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LE(std::chrono::steady_clock::now() - start, ActivityLog::kCheckInterval + std::chrono::milliseconds(500));
    ASSERT_TRUE(log.Append(path, "after\r\n"));
    const std::string now = Read(path);
    EXPECT_EQ(now.substr(0, 5), "line ");
    EXPECT_EQ(now.substr(now.size() - 7), "after\r\n");
    if (GetParam().keepOld) {
        // Every line is in exactly one of the two files, in order.
        std::string both = Read(old) + now;
        std::string expected = "first\r\n";
        for (int k = 1; k <= written; ++k)
            expected += "line " + std::to_string(k) + "\r\n";
        EXPECT_EQ(both, expected + "after\r\n");
        EXPECT_EQ(Read(old).substr(0, 7), "first\r\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Rotations, ActivityLogRotation,
                         testing::Values(Rotation {"RenamedAway", true}, Rotation {"Deleted", false}),
                         [](const testing::TestParamInfo<Rotation>& row) { return std::string(row.param.name); });

TEST(ActivityLog, ReopenTakesTheNewFileAtOnce)
{
    TempDir dir;
    const std::string path = dir.File("Gatewarden.log");
    ActivityLog log;
    ASSERT_TRUE(log.Append(path, "one\r\n"));
    ASSERT_EQ(std::rename(path.c_str(), dir.File("old.log").c_str()), 0);
    log.Reopen();
    ASSERT_TRUE(log.Append(path, "two\r\n"));
    EXPECT_EQ(Read(path), "two\r\n");
    EXPECT_EQ(Read(dir.File("old.log")), "one\r\n");
}

TEST(ActivityLog, AFifoInItsPlaceLosesTheLineWithoutWaiting)
{
    TempDir dir;
    const std::string path = dir.File("Gatewarden.log");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    ActivityLog log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(log.Append(path, "lost\r\n"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // Once the path is a regular file again, lines land there (noticed at the next open).
    ASSERT_EQ(::unlink(path.c_str()), 0);
    EXPECT_TRUE(log.Append(path, "kept\r\n"));
    EXPECT_EQ(Read(path), "kept\r\n");
}
