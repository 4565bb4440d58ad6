// Faults against the real headless executable: unwritable folder, unreadable policy.xml, full disk,
// port taken, SIGKILL while the settings file is being created. It must keep serving and lose no settings.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "ServerProcess.h"

namespace {

using namespace std::chrono_literals;

const std::string kPolicyRequest = std::string("<policy-file-request/>") + '\0';
const std::string kPing = std::string("ping") + '\0';
const std::string kNul(1, '\0');

// A temporary folder that nobody may read and traverse; removed with everything in it.
struct Folder {
    Folder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "gwfault-XXXXXX").string();
        path = mkdtemp(pattern.data());
        chmod(path.c_str(), 0755);
    }
    ~Folder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string File(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

void GiveTo(const std::string& path, const char* user)
{
    passwd* pw = getpwnam(user);
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(chown(path.c_str(), pw->pw_uid, pw->pw_gid), 0) << std::strerror(errno);
}

bool CanSwitchUser() { return geteuid() == 0 && getpwnam("nobody") != nullptr && access("/usr/bin/setpriv", X_OK) == 0; }

std::string Settings(int port, const std::string& policy)
{
    // A closed slot is free again only at the next tick: enough slots for every request that
    // one test makes within a second.
    return SettingsText({{"listenport", std::to_string(port)}, {"maxconnections", "500"}, {"timeoutdefault", "5"},
                         {"policy", policy}});
}

// Serves `count` policy requests and a ping, each answered exactly.
void ExpectServing(int port, const std::string& policyReply, int count = 20)
{
    for (int i = 0; i < count; ++i) {
        std::string reply;
        ASSERT_TRUE(Exchange(port, kPolicyRequest, reply)) << "request " << i;
        ASSERT_EQ(reply, policyReply) << "request " << i;
    }
    std::string pong;
    ASSERT_TRUE(Exchange(port, kPing, pong));
    EXPECT_EQ(pong, "PONG" + kNul);
}

} // namespace

// Neither the settings file nor the log can be written: the program serves from what it read.
TEST(Faults, UnwritableApplicationFolder)
{
    if (!CanSwitchUser())
        GTEST_SKIP() << "needs root, the user nobody and setpriv to make the folder unwritable";
    Folder app, work;
    const int port = FreePort();
    const std::string settings = Settings(port, "<p>unwritable</p>");
    PutFile(app.File("Gatewarden.ini"), settings);
    chmod(app.File("Gatewarden.ini").c_str(), 0644);
    ServerProcess server({app.path, work.path, "nobody"});
    ASSERT_TRUE(server.WaitListening(port)) << server.StdErr();
    ExpectServing(port, "<p>unwritable</p>" + kNul);
    server.Signal(SIGHUP);  // re-reads the settings, as after the configuration dialog
    std::this_thread::sleep_for(500ms);
    ExpectServing(port, "<p>unwritable</p>" + kNul);
    EXPECT_TRUE(server.Running());
    EXPECT_EQ(FileBytes(app.File("Gatewarden.ini")), settings);
    EXPECT_FALSE(std::filesystem::exists(app.File("Gatewarden.log")));
    EXPECT_EQ(server.Stop(), 0) << server.StdErr();
}

// A policy.xml that exists but cannot be read: the reply is a NUL alone, and the file is read afresh.
TEST(Faults, UnreadablePolicyFile)
{
    if (!CanSwitchUser())
        GTEST_SKIP() << "needs root, the user nobody and setpriv to make policy.xml unreadable";
    Folder app;
    GiveTo(app.path, "nobody");
    const int port = FreePort();
    const std::string settings = Settings(port, "<p>stored</p>");
    PutFile(app.File("Gatewarden.ini"), settings);
    PutFile(app.File("policy.xml"), "<p>from the file</p>");
    chmod(app.File("policy.xml").c_str(), 0);
    ServerProcess server({app.path, "", "nobody"});
    ASSERT_TRUE(server.WaitListening(port)) << server.StdErr();
    ExpectServing(port, kNul, 3);
    chmod(app.File("policy.xml").c_str(), 0644);
    ExpectServing(port, "<p>from the file</p>" + kNul, 3);
    EXPECT_EQ(FileBytes(app.File("Gatewarden.ini")), settings);
    EXPECT_EQ(server.Stop(), 0) << server.StdErr();
}

// The disk under the log and the settings file is full: serving goes on, the settings stay whole, and a
// settings file that has to be created on the full disk is either complete or absent, never cut short.
TEST(Faults, FullDisk)
{
    Folder app, work;
    if (mount("gwfull", app.path.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
        GTEST_SKIP() << "skipped: cannot mount a small tmpfs here (" << std::strerror(errno) << ")";
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{app.path};

    const int port = FreePort();
    const std::string settings = Settings(port, "<p>full</p>");
    PutFile(app.File("Gatewarden.ini"), settings);
    auto fill = [&] {
        std::ofstream filler(app.File("filler"), std::ios::binary | std::ios::app);
        std::string block(512, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
    };
    fill();
    ServerProcess server({app.path, work.path, ""});
    ASSERT_TRUE(server.WaitListening(port)) << server.StdErr();
    ExpectServing(port, "<p>full</p>" + kNul, 100);
    server.Signal(SIGHUP);
    std::this_thread::sleep_for(500ms);
    ExpectServing(port, "<p>full</p>" + kNul, 20);
    EXPECT_TRUE(server.Running());
    EXPECT_EQ(FileBytes(app.File("Gatewarden.ini")), settings);

    // Space again: the activity log takes lines again.
    std::filesystem::remove(app.File("filler"));
    ExpectServing(port, "<p>full</p>" + kNul, 1);
    EXPECT_TRUE(WaitFor([&] { return CountLines(app.File("Gatewarden.log"), "] Policy Requested (") >= 1; }, 10s));

    // The settings file goes missing and must be created again on a full disk (a SIGHUP re-reads it).
    std::filesystem::remove(app.File("Gatewarden.ini"));
    fill();
    server.Signal(SIGHUP);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(server.Running());
    if (std::filesystem::exists(app.File("Gatewarden.ini"))) {
        std::string created = FileBytes(app.File("Gatewarden.ini"));
        EXPECT_EQ(created.rfind("policy=", 0), 0u);
        EXPECT_GE(created.size(), 2u);
        EXPECT_EQ(created.substr(created.size() - 2), "\r\n") << "a settings file cut short";
    }
    server.Stop();
}

// The port is held by another program: the program says so, keeps running, and listens after a SIGHUP
// once the port is free.
TEST(Faults, PortTaken)
{
    Folder app;
    const int port = FreePort();
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ASSERT_EQ(listen(holder, 4), 0);

    const std::string settings = Settings(port, "<p>taken</p>");
    PutFile(app.File("Gatewarden.ini"), settings);
    ServerProcess server({app.path, "", ""});
    EXPECT_TRUE(WaitFor([&] { return server.StdErr().find("The listen port is being used by another application.") !=
                                     std::string::npos; },
                        20s))
        << server.StdErr();
    EXPECT_TRUE(WaitFor([&] { return CountLines(app.File("ERROR.LOG"), "OpenListenPort") == 1; }, 10s));
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(server.Running());

    close(holder);
    server.Signal(SIGHUP);
    ASSERT_TRUE(server.WaitListening(port)) << server.StdErr();
    ExpectServing(port, "<p>taken</p>" + kNul);
    EXPECT_EQ(FileBytes(app.File("Gatewarden.ini")), settings);
    EXPECT_EQ(server.Stop(), 0) << server.StdErr();
}

// SIGKILL at random moments of the first run, while the settings file is being created: the file is
// afterwards either absent or complete, never empty or cut short.
TEST(Faults, KillWhileCreatingSettings)
{
    Folder app, work;
    const std::string ini = app.File("Gatewarden.ini");
    // One undisturbed first run gives the complete file and the time it takes to appear.
    std::string complete;
    std::chrono::microseconds created{};
    {
        const auto t0 = std::chrono::steady_clock::now();
        ServerProcess first({app.path, work.path, ""});
        ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(ini) && std::filesystem::file_size(ini) > 0; }, 20s));
        created = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
        std::this_thread::sleep_for(300ms);
        complete = FileBytes(ini);
        first.Kill();
        std::printf("first run: settings file after %lld ms, %zu bytes\n",
                    static_cast<long long>(created.count() / 1000), complete.size());
    }
    ASSERT_EQ(complete.rfind("policy=", 0), 0u);
    ASSERT_EQ(complete.substr(complete.size() - 2), "\r\n");
    // Kill anywhere from before the file exists to a little after it first appeared.
    const auto window = created * 3 / 2;

    std::mt19937 rng(4242);
    int absent = 0, whole = 0;
    for (int i = 0; i < 60; ++i) {
        std::filesystem::remove(ini);
        std::filesystem::remove(ini + ".TMP");
        ServerProcess victim({app.path, work.path, ""});
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % static_cast<unsigned>(window.count() + 1)));
        victim.Kill();
        if (!std::filesystem::exists(ini)) {
            ++absent;
            continue;
        }
        ASSERT_EQ(FileBytes(ini), complete) << "a damaged settings file after SIGKILL " << i;
        ++whole;
    }
    std::printf("after SIGKILL: %d times no settings file yet, %d times complete\n", absent, whole);
}
