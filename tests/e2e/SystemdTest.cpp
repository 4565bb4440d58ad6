// The service manager's side: notifications to NOTIFY_SOCKET, and serving through a socket it passed.
#include "GatewardenProcess.h"
#include "RunAsUser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

constexpr const char* kSocketActivate = "/usr/bin/systemd-socket-activate";

// A datagram socket of the test standing in for the service manager's notification socket.
class NotifySocket {
public:
    NotifySocket() : path_(folder_.File("notify"))
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ADD_FAILURE() << "cannot bind " << path_;
    }
    ~NotifySocket() { ::close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    std::string Variable() const { return "NOTIFY_SOCKET=" + path_; }

    // The next message other than a STATUS= line (those are kept in Statuses()), or nothing
    // when none comes within the deadline.
    std::optional<std::string> Next(double seconds = 20.0)
    {
        std::optional<std::string> message;
        WaitUntil([&] {
            pollfd wait {fd_, POLLIN, 0};
            while (::poll(&wait, 1, 0) == 1) {
                char buffer[4096];
                const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                const std::string text(buffer, static_cast<std::size_t>(n));
                if (text.rfind("STATUS=", 0) == 0) {
                    statuses_.push_back(text.substr(7));
                    continue;
                }
                message = text;
                return true;
            }
            return false;
        }, seconds);
        return message;
    }
    const std::vector<std::string>& Statuses() const { return statuses_; }
    // Waits for a STATUS= line that begins with prefix; other messages are dropped meanwhile.
    bool WaitForStatus(const std::string& prefix, double seconds = 30.0)
    {
        return WaitUntil([&] {
            pollfd wait {fd_, POLLIN, 0};
            while (::poll(&wait, 1, 0) == 1) {
                char buffer[4096];
                const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                const std::string text(buffer, static_cast<std::size_t>(n));
                if (text.rfind("STATUS=", 0) == 0)
                    statuses_.push_back(text.substr(7));
            }
            for (const std::string& status : statuses_)
                if (status.rfind(prefix, 0) == 0)
                    return true;
            return false;
        }, seconds);
    }

private:
    TempDir folder_;
    std::string path_;
    int fd_ = -1;
    std::vector<std::string> statuses_;
};

// Has systemd-socket-activate start server, handing it the listening sockets that sockets
// name ("-l ADDRESS", "--fdname=..."), and what the program needs from this environment (the
// activator starts it with an environment of its own).
void ActivatedWith(GatewardenProcess& server, const NotifySocket& notify, const std::vector<std::string>& sockets)
{
    std::vector<std::string> prefix = {kSocketActivate};
    prefix.insert(prefix.end(), sockets.begin(), sockets.end());
    prefix.insert(prefix.end(), {"-E", "XDG_RUNTIME_DIR=" + server.RuntimeDir(), "-E", notify.Variable()});
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
        if (std::getenv(name) != nullptr)
            prefix.insert(prefix.end(), {"-E", name});
    server.RunThrough(prefix);
}

// Starts server headless under the notification socket, serving "<p/>", and waits until it
// says it is ready, the first thing it tells the service manager.
::testing::AssertionResult StartManaged(GatewardenProcess& server, NotifySocket& notify)
{
    server.WriteSettings({"policy=<p/>"});
    server.Start({"--headless"}, {notify.Variable()});
    const std::optional<std::string> first = notify.Next();
    if (first != "READY=1")
        return ::testing::AssertionFailure() << "the first message was " << first.value_or("(none)");
    return ::testing::AssertionSuccess();
}

bool PolicyComesBack(int port)
{
    TestClient client(port);
    return client.Connected() && client.Send("<policy-file-request/>\0"s) && client.ReadReply() == "<p/>\0"s;
}

} // namespace

TEST(Systemd, TellsTheServiceManagerReadyReloadingAndStopping)
{
    NotifySocket notify;
    GatewardenProcess server;
    ASSERT_TRUE(StartManaged(server, notify));
    // Ready means serving.
    EXPECT_TRUE(PolicyComesBack(server.Port()));
    ASSERT_FALSE(notify.Statuses().empty()) << "READY=1 came without any STATUS= before it";
    EXPECT_EQ(notify.Statuses().back(), "Serving policy requests on port " + std::to_string(server.Port()));

    server.Signal(SIGHUP);
    const auto reloading = notify.Next();
    ASSERT_TRUE(reloading);
    EXPECT_EQ(reloading->rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << *reloading;
    EXPECT_EQ(notify.Next(), "READY=1");

    server.Signal(SIGTERM);
    EXPECT_EQ(notify.Next(), "STOPPING=1");
    EXPECT_EQ(server.WaitForExit(), 0);
    EXPECT_TRUE(server.WaitForLog(" : --- GWD Unloaded"));
}

TEST(Systemd, StatusTextCarriesTheCounters)
{
    NotifySocket notify;
    GatewardenProcess server;
    ASSERT_TRUE(StartManaged(server, notify));
    EXPECT_TRUE(PolicyComesBack(server.Port()));
    // Within a few seconds the port's line gives way to the counters' short line.
    EXPECT_TRUE(notify.WaitForStatus("0 of 50 connected \xC2\xB7 1 served \xC2\xB7 0 refused \xC2\xB7 up "))
        << (notify.Statuses().empty() ? std::string("(none)") : notify.Statuses().back());
}

TEST(Systemd, NotReadyWhileItCannotListen)
{
    NotifySocket notify;
    GatewardenProcess server;
    server.WriteAppFile("Gatewarden.ini", "listenport=70000\r\n");
    server.Start({"--headless"}, {notify.Variable()});
    ASSERT_TRUE(server.WaitForStderr("The listen port is being used by another application."));
    // A reload is the next thing the manager hears of: no READY=1 came before it.
    ASSERT_TRUE(server.WaitForLog(" : --- GWD v1.4.100101 Loaded"));
    server.WriteSettings({"policy=<p/>"});
    server.Signal(SIGHUP);
    const auto first = notify.Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->rfind("RELOADING=1", 0), 0u) << *first;
    ASSERT_FALSE(notify.Statuses().empty());
    EXPECT_EQ(notify.Statuses().front(), "Not listening: the listen port could not be opened (see ERROR.LOG)");
    // The reload opened the port: now it is ready.
    EXPECT_EQ(notify.Next(), "READY=1");
    EXPECT_TRUE(PolicyComesBack(server.Port()));
}

TEST(Systemd, ServesThroughThePassedSocketAndKeepsItOnReload)
{
    if (::access(kSocketActivate, X_OK) != 0)
        GTEST_SKIP() << kSocketActivate << " is missing (package systemd)";
    NotifySocket notify;
    GatewardenProcess server;
    // The settings name another port: it is reported, not bound.
    server.WriteSettings({"policy=<p/>"});
    const int passedPort = FindFreePort();
    ActivatedWith(server, notify, {"-l", "127.0.0.1:" + std::to_string(passedPort)});
    server.Start({"--headless"});
    // systemd-socket-activate starts the program at the first connection, which waits in
    // the passed socket's backlog meanwhile.
    ASSERT_TRUE(WaitUntil([&] { return PolicyComesBack(passedPort); }));
    ASSERT_EQ(notify.Next(), "READY=1");
    ASSERT_FALSE(notify.Statuses().empty()) << "READY=1 came without any STATUS= before it";
    EXPECT_EQ(notify.Statuses().back(),
              "Serving policy requests on port " + std::to_string(passedPort) + " (passed by the service manager)");
    EXPECT_FALSE(TestClient(server.Port()).Connected());
    const std::string notApplied = "frmMain OpenListenPort - listenport " + std::to_string(server.Port()) +
                                   " is not applied: the service manager passed the listening socket (port " +
                                   std::to_string(passedPort) + ")";
    EXPECT_EQ(CountOf(server.ErrorLog(), notApplied), 1u) << server.ErrorLog();

    for (int reload = 1; reload <= 2; ++reload) {
        SCOPED_TRACE("reload " + std::to_string(reload));
        server.Signal(SIGHUP);
        ASSERT_TRUE(notify.Next());
        ASSERT_EQ(notify.Next(), "READY=1");
        EXPECT_TRUE(PolicyComesBack(passedPort));
        EXPECT_FALSE(TestClient(server.Port()).Connected());
        // Once, not at every reload.
        EXPECT_EQ(CountOf(server.ErrorLog(), notApplied), 1u) << server.ErrorLog();
    }
    EXPECT_EQ(server.Stderr().find("The listen port is being used"), std::string::npos) << server.Stderr();
    EXPECT_TRUE(server.Running());

    // --check sees the passed socket too, and names the listenport that would not apply.
    GatewardenProcess check;
    check.WriteSettings();
    const int checkPort = FindFreePort();
    ActivatedWith(check, notify, {"-l", "127.0.0.1:" + std::to_string(checkPort)});
    check.Start({"--check"});
    ASSERT_TRUE(WaitUntil([&] { return TestClient(checkPort).Connected(); }));
    ASSERT_TRUE(check.WaitForExit());
    EXPECT_NE(check.Stdout().find("listening: the sockets the service manager passed (port " + std::to_string(checkPort) +
                                  ")\n"),
              std::string::npos)
        << check.Stdout();
    EXPECT_NE(check.Stdout().find("warning: listenport " + std::to_string(check.Port()) + " is not applied"),
              std::string::npos)
        << check.Stdout();
}

namespace {

// Owner, group, mode and inode of a socket file, or "gone".
std::string SocketFile(const std::string& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode))
        return "gone";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid) + " " + mode + " inode " +
           std::to_string(info.st_ino);
}

} // namespace

// The status socket the service manager makes (a socket unit's ListenStream= path with
// SocketGroup= and SocketMode=, FileDescriptorName=status) is the one "gatewarden --status"
// reaches: it answers the members of its group and no one else, keeps its owner, group, mode
// and inode through the run and a reload, and the program makes no socket of its own beside
// it. The policy port's socket, named too, is told apart from it.
TEST(Systemd, AnswersOnThePassedStatusSocketAndLeavesItAsMade)
{
    if (::access(kSocketActivate, X_OK) != 0)
        GTEST_SKIP() << kSocketActivate << " is missing (package systemd)";
    if (!CanSwitchUsers())
        GTEST_SKIP() << "needs root to give the status socket a group and ask as a member";
    constexpr gid_t kStatusGroup = 54323;
    NotifySocket notify;
    GatewardenProcess server;
    const int passedPort = FindFreePort();
    server.WriteAppFile("Gatewarden.ini", "listenport=" + std::to_string(passedPort) + "\r\npolicy=<p/>\r\n");
    TempDir statusFolder;
    ::chmod(statusFolder.Path().c_str(), 0755);
    const std::string statusPath = statusFolder.File("gatewarden.sock");
    ActivatedWith(server, notify,
                  {"-l", "127.0.0.1:" + std::to_string(passedPort), "-l", statusPath, "--fdname=policy:status"});
    // As the service, another user than root; it must reach the notification socket.
    server.RunAs(NobodyUid(), NobodyGid());
    const std::string notifyPath = notify.Variable().substr(notify.Variable().find('=') + 1);
    ::chmod(std::filesystem::path(notifyPath).parent_path().c_str(), 0755);
    ::chmod(notifyPath.c_str(), 0666);
    server.Start({"--headless"});
    // systemd-socket-activate makes both sockets and waits for the first connection before it
    // starts the program: the status socket gets its group and mode meanwhile, as systemd
    // gives them before it starts a service.
    ASSERT_TRUE(WaitUntil([&] { return SocketFile(statusPath) != "gone"; }));
    ASSERT_EQ(::chown(statusPath.c_str(), 0, kStatusGroup), 0);
    ASSERT_EQ(::chmod(statusPath.c_str(), 0660), 0);
    const std::string made = SocketFile(statusPath);
    ASSERT_TRUE(WaitUntil([&] { return PolicyComesBack(passedPort); }));
    ASSERT_EQ(notify.Next(), "READY=1");

    const std::string answer = "listening=1\nport=" + std::to_string(passedPort) + "\n";
    auto askAs = [&](const std::vector<gid_t>& groups) {
        return RunAsUser(NobodyUid(), NobodyGid(), groups, [&] { return StatusReplyAt(statusPath).rfind(answer, 0) == 0 ? 0 : 1; });
    };
    EXPECT_EQ(askAs({kStatusGroup}), 0) << StatusReplyAt(statusPath);
    EXPECT_EQ(askAs({}), 1);
    EXPECT_EQ(SocketFile(statusPath), made);
    EXPECT_FALSE(PathExists(server.RuntimeDir() + "/gatewarden.sock"));

    server.Signal(SIGHUP);
    ASSERT_TRUE(notify.Next());
    ASSERT_EQ(notify.Next(), "READY=1");
    EXPECT_EQ(askAs({kStatusGroup}), 0);
    EXPECT_EQ(SocketFile(statusPath), made);
    EXPECT_TRUE(PolicyComesBack(passedPort));
    EXPECT_EQ(server.ErrorLog(), "");
}

// With standard output on the journal (JOURNAL_STREAM names it), only the banners go there:
// the log's tail shown at start-up and every activity line stay in the activity log alone.
TEST(Systemd, ActivityLinesStayOutOfTheJournal)
{
    struct Row {
        const char* name;
        bool journal;
    };
    for (const Row row : {Row{"standard output on the journal", true}, Row{"a plain standard output", false}}) {
        GatewardenProcess server;
        server.WriteSettings();
        server.WriteAppFile("Gatewarden.log", "12/12/2026 10:00:00 : an earlier line\r\n");
        std::vector<std::string> environment{"JOURNAL_STREAM"};
        if (row.journal) {
            // The output file the process gets as standard output, made first to learn its inode.
            const std::string out = server.AppDir() + "/../stdout.txt";
            WriteBytes(out, "");
            struct stat info {};
            ASSERT_EQ(::stat(out.c_str(), &info), 0);
            environment = {"JOURNAL_STREAM=" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino)};
        }
        server.Start({"--headless"}, environment);
        ASSERT_TRUE(server.WaitForLog(" Loaded")) << row.name;
        TestClient client(server.Port());
        ASSERT_TRUE(client.Ping()) << row.name;
        ASSERT_TRUE(server.WaitForLog("] PING Received (127.0.0.1)\r\n")) << row.name;
        ASSERT_TRUE(server.WaitForStdout(" : --- GWD v")) << row.name;
        if (!row.journal) {
            EXPECT_TRUE(server.WaitForStdout("] PING Received (127.0.0.1)\n")) << row.name;
        }
        // Stopped, so every line it would write has been written.
        server.Signal(SIGTERM);
        ASSERT_TRUE(server.WaitForExit().has_value()) << row.name;
        const std::string stdoutText = server.Stdout();
        EXPECT_EQ(stdoutText.find("PING Received") != std::string::npos, !row.journal) << row.name << "\n" << stdoutText;
        EXPECT_EQ(stdoutText.find("an earlier line") != std::string::npos, !row.journal) << row.name << "\n" << stdoutText;
    }
}
