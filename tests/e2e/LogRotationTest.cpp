// The packaged logrotate configuration, run by the real logrotate while the program serves.
#include "GatewardenProcess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

constexpr const char* kLogrotate = "/usr/sbin/logrotate";
const std::string kLine = "] PING Received (127.0.0.1)\r\n";

// Standard output of a command, and whether it exited 0.
bool RunCommand(const std::string& command, std::string& output)
{
    output.clear();
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return false;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    const int status = ::pclose(pipe);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Every activity line of the folder's logs, the rotated ones decompressed.
std::string AllActivity(const std::string& folder)
{
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("Gatewarden.log", 0) != 0)
            continue;
        std::string text;
        if (name.size() > 3 && name.substr(name.size() - 3) == ".gz")
            EXPECT_TRUE(RunCommand("gzip -dc '" + entry.path().string() + "'", text)) << text;
        else
            text = ReadBytes(entry.path().string());
        // Whole lines only: a rotation never tears one.
        EXPECT_TRUE(text.empty() || text.substr(text.size() - 2) == "\r\n") << name;
        all += text;
    }
    return all;
}

} // namespace

TEST(LogRotation, RealLogrotateWhileServingLosesNothing)
{
    if (::access(kLogrotate, X_OK) != 0)
        GTEST_SKIP() << kLogrotate << " is missing (package logrotate)";
    GatewardenProcess server;
    server.WriteSettings();
    server.WriteAppFile("ERROR.LOG", "an earlier error line\r\n");
    ASSERT_TRUE(server.StartAndWait());

    // The packaged configuration, pointed at this application folder.
    TempDir staging;
    std::string config = ReadBytes(std::string(GW_TEST_SOURCE_DIR) + "/packaging/gatewarden.logrotate");
    ASSERT_NE(config.find("/var/lib/gatewarden/"), std::string::npos);
    for (std::size_t at; (at = config.find("/var/lib/gatewarden")) != std::string::npos;)
        config.replace(at, std::strlen("/var/lib/gatewarden"), server.AppDir());
    WriteBytes(staging.File("gatewarden"), config);
    const std::string rotate = std::string(kLogrotate) + " --force --state '" + staging.File("state") + "' '" +
                               staging.File("gatewarden") + "'";

    TestClient client(server.Port());
    std::size_t sent = 0;
    auto ping = [&] {
        ++sent;
        return client.Ping();
    };
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("rotation " + std::to_string(round));
        for (int k = 0; k < 5; ++k)
            ASSERT_TRUE(ping());
        ASSERT_TRUE(WaitUntil([&] { return CountOf(AllActivity(server.AppDir()), kLine) == sent; }));
        std::string output;
        ASSERT_TRUE(RunCommand(rotate, output)) << output;
        EXPECT_TRUE(PathExists(server.AppDir() + "/Gatewarden.log.1"));
        // The program goes on in a new file: the next requests' lines appear there soon.
        ASSERT_TRUE(WaitUntil([&] {
            if (CountOf(ReadBytes(server.AppDir() + "/Gatewarden.log"), kLine) > 0)
                return true;
            EXPECT_TRUE(ping());
            return false;
        }, 5.0));
    }
    // Older rotations are compressed, the newest not yet (a line may still land there).
    EXPECT_TRUE(PathExists(server.AppDir() + "/Gatewarden.log.2.gz"));
    EXPECT_TRUE(PathExists(server.AppDir() + "/Gatewarden.log.3.gz"));
    EXPECT_FALSE(PathExists(server.AppDir() + "/Gatewarden.log.1.gz"));
    EXPECT_EQ(ReadBytes(server.AppDir() + "/ERROR.LOG.1"), "an earlier error line\r\n");
    // Nothing lost, nothing doubled: every request's line is in exactly one file.
    ASSERT_TRUE(WaitUntil([&] { return CountOf(AllActivity(server.AppDir()), kLine) >= sent; }));
    EXPECT_EQ(CountOf(AllActivity(server.AppDir()), kLine), sent);
    EXPECT_EQ(CountOf(AllActivity(server.AppDir()), " : --- GWD v1.4.100101 Loaded\r\n"), 1u);
    EXPECT_TRUE(server.Running());
}
