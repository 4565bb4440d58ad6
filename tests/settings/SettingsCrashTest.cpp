// Kills a process in the middle of settings rewrites and checks that the file is never damaged.
#include "SettingsFile.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::string_literals;

namespace {

// Large enough that a rewrite takes a while, so kills land inside it.
const std::string kLongValue(512 * 1024, '7');
const std::string kShortValue = "2";

void RewriteForever(const std::string& path)
{
    for (unsigned n = 0;; ++n)
        settings::WriteConfigValue("maxconnections", n % 2 == 0 ? kLongValue : kShortValue, path);
}

TEST(SettingsCrash, KilledRewriteLeavesOldOrNewFileWhole)
{
    TempDir dir;
    const std::string path = dir.File("Gatewarden.ini");
    const std::string head = "listenport=843\r\npolicy=a\0b\r\n"s;
    const std::set<std::string> existing = {
        head + "maxconnections=50\r\n",
        head + "maxconnections=" + kLongValue + "\r\n",
        head + "maxconnections=" + kShortValue + "\r\n",
    };
    const std::set<std::string> firstCreation = {
        "maxconnections=" + kLongValue + "\r\n",
        "maxconnections=" + kShortValue + "\r\n",
    };

    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delayMicros(0, 30000);
    int observations = 0;
    for (int round = 0; round < 200; ++round) {
        // Every fourth round starts without a file, so kills also hit the first creation.
        const bool fresh = round % 4 == 3;
        if (fresh)
            ::unlink(path.c_str());
        else
            WriteBytes(path, *existing.begin());
        const std::set<std::string>& valid = fresh ? firstCreation : existing;

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            RewriteForever(path);
            ::_exit(0);
        }
        // Look at the file while the child rewrites it, then kill it at a random moment.
        const auto killAt = std::chrono::steady_clock::now() + std::chrono::microseconds(delayMicros(random));
        do {
            if (PathExists(path)) {
                const std::string seen = ReadBytes(path);
                ++observations;
                ASSERT_TRUE(valid.count(seen) == 1) << "round " << round << ": damaged file of " << seen.size()
                                                    << " bytes while running";
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        } while (std::chrono::steady_clock::now() < killAt);
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);

        if (PathExists(path)) {
            const std::string seen = ReadBytes(path);
            ++observations;
            ASSERT_TRUE(valid.count(seen) == 1) << "round " << round << ": damaged file of " << seen.size()
                                                << " bytes after the kill";
        }
    }
    EXPECT_GT(observations, 200);
}

} // namespace
