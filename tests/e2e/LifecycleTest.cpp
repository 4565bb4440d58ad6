// Start-up, command line, single instance, signals and the port that cannot be opened, on the real program.
#include "GatewardenProcess.h"
#include "StatusAnswer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <ostream>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::string_literals;

namespace {

const char* const kPortMessage = "The listen port is being used by another application.";

// Holds a port the way another program would.
class PortHolder {
public:
    explicit PortHolder(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 4) == 0;
    }
    ~PortHolder() { ::close(fd_); }
    bool Ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

} // namespace

// Each case seeds the log with one earlier line, starts the program, checks the start banner on
// standard output, then stops it with the case's signal and checks that the log ends with the stop
// banner and the client was closed.
TEST(Lifecycle, StartAndStopBanners)
{
    struct Case {
        const char* name;
        int signal;
        const char* slots;
    };
    // With 32767 slots the signal may come while the sweep looks at every slot.
    for (const Case c : {Case {"SIGTERM", SIGTERM, "50"}, Case {"SIGINT", SIGINT, "50"},
                         Case {"SIGTERM during the sweep", SIGTERM, "32767"}}) {
        // SCOPED_TRACE puts the case name on every failure inside this pass of the loop, since all
        // three cases share one test.
        SCOPED_TRACE(c.name);
        GatewardenProcess server;
        server.WriteAppFile("Gatewarden.log", "01-01-2020 00:00:00 : earlier line\r\n");
        server.WriteSettings({"maxconnections="s + c.slots});
        ASSERT_TRUE(server.StartAndWait());
        // The pane starts with the tail of the log, then the banner.
        ASSERT_TRUE(server.WaitForStdout(" : --- GWD v1.4.100101 Loaded\n"));
        // The log's earlier line ends in CRLF, yet on standard output it must appear with a bare
        // LF and be followed at once by the banner line.
        EXPECT_TRUE(std::regex_search(server.Stdout(), std::regex(R"(^01-01-2020 00:00:00 : earlier line\n)"
                                                                  R"(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d : --- GWD v1\.4\.100101 Loaded\n)")));
        TestClient client(server.Port());
        ASSERT_TRUE(client.Ping());

        server.Signal(c.signal);
        EXPECT_EQ(server.WaitForExit(), 0);
        EXPECT_TRUE(client.WaitForClose());
        const std::string log = server.ActivityLog();
        // The anchored pattern requires the stop banner to be the very last line of the log,
        // preceded by the CRLF that ends the line before it.
        EXPECT_TRUE(std::regex_search(log, std::regex(R"(\r\n\d\d-\d\d-\d{4} \d\d:\d\d:\d\d : --- GWD Unloaded\r\n$)")));
        // The stop banner goes to the log only.
        EXPECT_EQ(server.Stdout().find("Unloaded"), std::string::npos);
    }
}

// SIGUSR1 writes one counters line each time; the test checks that none of these signals counts as
// a stop request, so the later SIGTERM or SIGINT still gives the orderly stop.
TEST(Lifecycle, CountersRequestsNeverCountTowardsStopping)
{
    struct Case {
        const char* name;
        std::size_t countersRequests;
        int stop;
    };
    for (const Case c : {Case {"one SIGUSR1, then SIGTERM", 1, SIGTERM}, Case {"three SIGUSR1, then SIGTERM", 3, SIGTERM},
                         Case {"two SIGUSR1, then SIGINT", 2, SIGINT}}) {
        SCOPED_TRACE(c.name);
        GatewardenProcess server;
        server.WriteSettings({"maxconnections=5"});
        ASSERT_TRUE(server.StartAndWait());
        for (std::size_t k = 1; k <= c.countersRequests; ++k) {
            server.Signal(SIGUSR1);
            // The count argument waits for the k-th counters line, so each signal is seen to be
            // handled before the next one is sent.
            ASSERT_TRUE(server.WaitForLog(" : Counters - ", k)) << server.ActivityLog();
        }
        TestClient client(server.Port());
        EXPECT_TRUE(client.Ping());
        // The first stop request, so the orderly stop with its banner.
        server.Signal(c.stop);
        EXPECT_EQ(server.WaitForExit(), 0);
        const std::string log = server.ActivityLog();
        // Exactly as many counters lines as signals were sent: the stop adds none of its own.
        EXPECT_EQ(CountOf(log, " : Counters - "), c.countersRequests) << log;
        EXPECT_TRUE(std::regex_search(log, std::regex(R"(\r\n\d\d-\d\d-\d{4} \d\d:\d\d:\d\d : --- GWD Unloaded\r\n$)"))) << log;
    }
}

TEST(Lifecycle, PortThatCannotBeOpened)
{
    struct Case {
        const char* name;
        bool holdPort;
        const char* port;  // nullptr: the free port of the test
        const char* reason;
    };
    const Case cases[] = {
        {"taken by another program", true, nullptr, "OpenListenPort - Address already in use"},
        {"above 65535", false, "70000", "OpenListenPort - port 70000 is not a valid port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GatewardenProcess server;
        // The holder binds the test's own free port in both cases. In the first case this is what
        // makes the port busy; in the second the settings name port 70000, so the holder does not
        // stand in the way.
        PortHolder holder(server.Port());
        ASSERT_TRUE(holder.Ok());
        if (c.port != nullptr)
            server.WriteAppFile("Gatewarden.ini", "listenport="s + c.port + "\r\n");
        else
            server.WriteSettings();
        std::unique_ptr<PortHolder> busy;
        ASSERT_TRUE(server.StartAndWait());
        // The message must appear exactly once on standard error, and the program must keep
        // running after it, as the check at the end requires.
        EXPECT_TRUE(server.WaitForStderr(kPortMessage));
        EXPECT_EQ(CountOf(server.Stderr(), kPortMessage), 1u);
        ASSERT_TRUE(WaitUntil([&] { return server.ErrorLog().find(c.reason) != std::string::npos; }));
        // The error-log line starts with a word, a date and time, the program name and version,
        // then the form and method that failed.
        EXPECT_TRUE(std::regex_search(server.ErrorLog(), std::regex(R"(^\w+ \d{4}-\d\d-\d\d \d\d:\d\d:\d\d )" + GatewardenProcess::Name() +
                                                                  R"( v1\.4\.100101  frmMain OpenListenPort - )")));
        EXPECT_TRUE(server.Running());
    }
}

TEST(Lifecycle, SecondInstanceAsksTheFirstAndLeaves)
{
    GatewardenProcess first;
    first.WriteSettings();
    ASSERT_TRUE(first.StartAndWait());

    GatewardenProcess second;
    // Sharing the first instance's runtime folder makes the second one meet the first one's lock.
    second.UseRuntimeDir(first.RuntimeDir());
    second.WriteSettings();
    second.Start({"--headless", "/VER"});
    EXPECT_EQ(second.WaitForExit(), 0);
    // It touched nothing: no log, no port, and it did not even answer /VER; it only says
    // on standard error why it gave way, and that the headless first has no window to show.
    EXPECT_FALSE(PathExists(second.AppDir() + "/Gatewarden.log"));
    const std::string name = GatewardenProcess::Name();
    EXPECT_EQ(second.Stderr(), name + ": already running for this user (lock in " + first.RuntimeDir() +
                                   "); it runs without a window, so there is none to show (" + name +
                                   " --status tells how it serves; stop it and start it again to have the window)\n");
    EXPECT_EQ(second.Stdout(), "");
    // Port() of the second process: nothing must be listening there, because the second instance
    // never opened a port.
    TestClient probe(second.Port());
    EXPECT_FALSE(probe.Connected());
    EXPECT_TRUE(first.Running());
}

TEST(Lifecycle, HangUpReloadsSettingsAndReopensThePort)
{
    GatewardenProcess server;
    server.WriteSettings({"policy=<old/>"});
    ASSERT_TRUE(server.StartAndWait());
    {
        TestClient client(server.Port());
        // The "s" literal keeps the trailing NUL inside the string; a plain C string would end at
        // it, and the policy request would then go out without it.
        ASSERT_TRUE(client.Send("<policy-file-request/>\0"s));
        ASSERT_EQ(client.ReadReply(), "<old/>\0"s);
    }
    const int newPort = FindFreePort();
    server.WriteAppFile("Gatewarden.ini", "listenport=" + std::to_string(newPort) + "\r\npolicy=<new/>\r\n");
    // The port is reopened only once the slot of the client above is free (at a tick):
    // until then a hang-up reads the settings and leaves the port alone.
    ASSERT_TRUE(WaitUntil([&] {
        server.Signal(SIGHUP);
        // The inner wait gives each hang-up up to 1.5 to make the new port accept connections
        // before the next signal is sent.
        return WaitUntil([&] { return TestClient(newPort).Connected(); }, 1.5);
    }));
    TestClient client(newPort);
    ASSERT_TRUE(client.Send("<policy-file-request/>\0"s));
    EXPECT_EQ(client.ReadReply(), "<new/>\0"s);
    TestClient old(server.Port());
    EXPECT_FALSE(old.Connected());
    EXPECT_TRUE(server.Running());
}

// A settings file over the size limit is not read: a start refuses to run and says why (the
// file and the limit); a reload keeps every setting and serving as they were.
TEST(Lifecycle, SettingsFileOverTheSizeLimit)
{
    // 16 × 1024 × 1024 + 1 = 16777217, one byte over the limit quoted in the expected sentence;
    // truncate grows the file to that size without the test writing the bytes.
    const off_t tooLarge = 16 * 1024 * 1024 + 1;
    const std::string sentence = " holds 16777217 bytes, more than the 16777216 bytes (16 MiB) a settings file may hold";
    {
        GatewardenProcess program;
        program.WriteSettings({"policy=<p/>"});
        ASSERT_EQ(::truncate((program.AppDir() + "/Gatewarden.ini").c_str(), tooLarge), 0);
        program.Start();
        // A start with an oversized file exits with status 1 and never listens, as the check after
        // the message confirms.
        EXPECT_EQ(program.WaitForExit(), 1);
        EXPECT_NE(program.Stderr().find("Gatewarden will not start: " + program.AppDir() + "/Gatewarden.ini" + sentence),
                  std::string::npos)
            << program.Stderr();
        EXPECT_FALSE(TestClient(program.Port()).Connected());
    }
    GatewardenProcess server;
    server.WriteSettings({"policy=<old/>"});
    ASSERT_TRUE(server.StartAndWait());
    const std::string ini = server.AppDir() + "/Gatewarden.ini";
    server.WriteAppFile("Gatewarden.ini", "listenport=" + std::to_string(FindFreePort()) + "\r\npolicy=<new/>\r\n");
    ASSERT_EQ(::truncate(ini.c_str(), tooLarge), 0);
    server.Signal(SIGHUP);
    // On reload the same sentence goes to the error log, while the old policy and the old port
    // keep serving.
    ASSERT_TRUE(WaitUntil([&] { return server.ErrorLog().find(ini + sentence) != std::string::npos; })) << server.ErrorLog();
    TestClient client(server.Port());
    ASSERT_TRUE(client.Send("<policy-file-request/>\0"s));
    EXPECT_EQ(client.ReadReply(), "<old/>\0"s);
}

namespace {

// The inode of the socket listening on port (IPv4 or IPv6 table), empty when none listens.
std::string ListeningSocket(int port)
{
    char hexPort[8];
    // /proc/net lists the local port as four upper-case hex digits, so port 843 becomes "034B",
    // the form this search compares against.
    std::snprintf(hexPort, sizeof hexPort, "%04X", static_cast<unsigned>(port));
    for (const char* table : {"/proc/net/tcp6", "/proc/net/tcp"}) {
        std::ifstream in(table);
        std::string line;
        // The first line of each table is a header, so it is read and discarded.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            // State 0A is a listening TCP socket. The local field reads ADDRESS:PORT in hex, so
            // its last four characters are the port; the size check keeps substr from running off
            // a short field.
            if (state == "0A" && local.size() > 5 && local.substr(local.size() - 4) == hexPort)
                return inode;
        }
    }
    return {};
}

} // namespace

TEST(Lifecycle, HangUpWithTheSamePortKeepsTheListeningSocket)
{
    GatewardenProcess server;
    server.WriteSettings({"policy=<r0/>", "maxconnections=20"});
    ASSERT_TRUE(server.StartAndWait());
    const std::string listening = ListeningSocket(server.Port());
    ASSERT_NE(listening, "");
    // Each reload writes a new policy that keeps the same port and slot count, sends SIGHUP, and
    // counts as applied only once a fresh connection gets that policy back.
    auto reload = [&](int round) {
        const std::string policy = "<r" + std::to_string(round) + "/>";
        server.WriteSettings({"policy=" + policy, "maxconnections=20"});
        server.Signal(SIGHUP);
        // Applied once the new policy comes back.
        return WaitUntil([&] {
            TestClient client(server.Port());
            return client.Send("<policy-file-request/>\0"s) && client.ReadReply() == policy + "\0"s;
        });
    };
    // No client meanwhile: the reload could open the port anew, and must not.
    ASSERT_TRUE(reload(1));
    // The same inode means the reload kept the listening socket it already had rather than closing
    // it and opening a new one.
    EXPECT_EQ(ListeningSocket(server.Port()), listening);

    // Clients keep coming while reloads follow each other: every one is served.
    std::atomic<bool> stop {false};
    std::atomic<int> served {0};
    std::atomic<int> failed {0};
    // The background clients stop after 2000 connections or when the reload rounds set stop,
    // whichever comes first.
    std::thread traffic([&] {
        for (int k = 0; k < 2000 && !stop; ++k) {
            TestClient client(server.Port());
            // The conditional picks which atomic counter to increment: a failure is either a
            // refused connection or an unanswered ping.
            ++(client.Connected() && client.Ping() ? served : failed);
        }
    });
    for (int round = 2; round <= 30; ++round)
        EXPECT_TRUE(reload(round)) << "round " << round;
    stop = true;
    traffic.join();
    EXPECT_EQ(failed, 0);
    EXPECT_GT(served, 0);
    EXPECT_EQ(ListeningSocket(server.Port()), listening);
    EXPECT_EQ(server.ErrorLog(), "");
}

TEST(Lifecycle, VersionAndHelpNeitherLockNorServe)
{
    struct Case {
        const char* argument;
        const char* output;
    };
    for (const Case c : {Case {"--version", "1.4.100101\n"}, Case {"--help", "Usage: gatewarden"}}) {
        SCOPED_TRACE(c.argument);
        GatewardenProcess program;
        program.WriteSettings();
        program.Start({c.argument});
        EXPECT_EQ(program.WaitForExit(), 0);
        // rfind with position 0 can only match at the start, so this checks that standard output
        // begins with the expected text.
        EXPECT_EQ(program.Stdout().rfind(c.output, 0), 0u) << program.Stdout();
        // Neither switch takes the single-instance lock or starts the log.
        EXPECT_FALSE(PathExists(program.RuntimeDir() + "/gatewarden.lock"));
        EXPECT_FALSE(PathExists(program.AppDir() + "/Gatewarden.log"));
    }
}

TEST(Lifecycle, SlashSwitchesAnswerOnStandardErrorHeadless)
{
    struct Case {
        const char* argument;
        const char* message;
    };
    for (const Case c : {Case {"/ver", "1.4.100101"}, Case {"/VERSION=x", "1.4.100101"}, Case {"/?", "/? - Help"}}) {
        SCOPED_TRACE(c.argument);
        GatewardenProcess program;
        program.WriteSettings();
        program.Start({"--headless", c.argument});
        EXPECT_EQ(program.WaitForExit(), 0);
        EXPECT_NE(program.Stderr().find(c.message), std::string::npos) << program.Stderr();
        EXPECT_FALSE(PathExists(program.AppDir() + "/Gatewarden.log"));
    }
}

TEST(Lifecycle, NoDisplayMeansHeadless)
{
    GatewardenProcess server;
    server.WriteSettings();
    // Starts without arguments and without any of the three display variables, so the program must
    // serve headless on its own.
    server.Start({}, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
    ASSERT_TRUE(server.WaitForLog(" : --- GWD v1.4.100101 Loaded"));
    TestClient client(server.Port());
    EXPECT_TRUE(client.Ping());
}

TEST(Lifecycle, AppDirOptionNamesTheFolder)
{
    GatewardenProcess server;
    TempDir other;
    WriteBytes(other.File("Gatewarden.ini"), "listenport=" + std::to_string(server.Port()) + "\r\npolicy=<elsewhere/>\r\n");
    server.Start({"--headless", "--app-dir", other.Path()});
    // The log appearing in the named folder, together with the policy read from the ini file
    // there, shows that --app-dir replaces the default application folder.
    ASSERT_TRUE(WaitUntil([&] { return ReadBytes(other.File("Gatewarden.log")).find(" Loaded") != std::string::npos; }));
    TestClient client(server.Port());
    ASSERT_TRUE(client.Send("<policy-file-request/>\0"s));
    EXPECT_EQ(client.ReadReply(), "<elsewhere/>\0"s);
    EXPECT_FALSE(PathExists(server.AppDir() + "/Gatewarden.log"));
}

TEST(Lifecycle, WithoutRuntimeFolderTheLockLivesInAPrivateFolderOfTheHome)
{
    TempDir temp;
    // Without the runtime and cache variables the lock must end up under HOME, here a temporary
    // folder.
    const std::vector<std::string> environment = {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME=" + temp.Path()};
    const std::string folder = temp.File(".cache/gatewarden");

    GatewardenProcess first;
    first.WriteSettings();
    first.Start({"--headless"}, environment);
    ASSERT_TRUE(first.WaitForLog(" Loaded"));
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    // Only the owner may use the folder: mode 0700.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(PathExists(folder + "/gatewarden.lock"));

    GatewardenProcess second;
    second.WriteSettings();
    second.Start({"--headless"}, environment);
    // The second start finds the first instance's lock, leaves with status 0 and writes no log.
    EXPECT_EQ(second.WaitForExit(), 0);
    EXPECT_FALSE(PathExists(second.AppDir() + "/Gatewarden.log"));

    // A folder that others may write is not trusted: the program runs, without the guard.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    GatewardenProcess third;
    third.WriteSettings();
    third.Start({"--headless"}, environment);
    EXPECT_TRUE(third.WaitForLog(" Loaded"));
    EXPECT_TRUE(third.WaitForStderr("without the single-instance lock"));
}

TEST(Lifecycle, LowPortWithoutTheRightGivesTheRealReason)
{
    std::ifstream start("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    int unprivileged = 0;
    start >> unprivileged;
    // The test needs root in order to run the program as nobody, and low ports that stay
    // privileged; a start value of 0 or 1 makes every port open to any user.
    if (::geteuid() != 0 || unprivileged <= 1)
        GTEST_SKIP() << "needs root to start the program as nobody, and privileged low ports";
    // A low port that nothing holds; as nobody the program may not bind it.
    int port = 0;
    // The search starts at the highest privileged port up to 1000 (1000 itself when the start is
    // 1024) and goes down to 601. Each PortHolder is a temporary that closes its socket at once,
    // so the chosen port is free again afterwards.
    for (int candidate = std::min(unprivileged - 1, 1000); candidate > 600 && port == 0; --candidate)
        if (PortHolder(candidate).Ok())
            port = candidate;
    ASSERT_NE(port, 0);
    GatewardenProcess server;
    server.WriteAppFile("Gatewarden.ini", "listenport=" + std::to_string(port) + "\r\n");
    // 65534 for both user and group is the nobody account the skip message names.
    server.RunAs(65534, 65534);
    server.Start({"--headless"});
    ASSERT_TRUE(server.WaitForLog(" Loaded"));
    EXPECT_TRUE(server.WaitForStderr(kPortMessage));
    EXPECT_TRUE(WaitUntil([&] {
        return server.ErrorLog().find("OpenListenPort - Permission denied (port " + std::to_string(port) + ")") != std::string::npos;
    })) << server.ErrorLog();
    EXPECT_TRUE(server.Running());
}

TEST(Lifecycle, HangUpWhileASlotIsInUseKeepsThePort)
{
    GatewardenProcess server;
    // timeoutdefault=60 lets the pinged client keep its slot for the whole test.
    server.WriteSettings({"policy=<old/>", "timeoutdefault=60"});
    ASSERT_TRUE(server.StartAndWait());
    TestClient client(server.Port());
    ASSERT_TRUE(client.Ping());
    const int newPort = FindFreePort();
    server.WriteAppFile("Gatewarden.ini",
                        "listenport=" + std::to_string(newPort) + "\r\npolicy=<new/>\r\ntimeoutdefault=60\r\n");
    server.Signal(SIGHUP);
    // The settings are read again at once; the port and the slots wait until no slot is in use.
    EXPECT_TRUE(WaitUntil([&] {
        return client.Send("<policy-file-request/>\0"s) && client.ReadReply() == "<new/>\0"s;
    }));
    // The old port still accepts new connections, and nothing listens on the new port yet, because
    // one slot is still in use.
    TestClient another(server.Port());
    EXPECT_TRUE(another.Connected());
    TestClient moved(newPort);
    EXPECT_FALSE(moved.Connected());
}

// A new port or slot count read while clients are connected waits for the last of them to
// leave, says so in the activity log, and is applied then without a second reload; meanwhile
// --status names the port that is really listened on.
struct WaitingReloadCase {
    const char* name;
    bool newPort;
    int clients;
    int slotsAfter;
};

// Google Test calls this overload when it prints a parameter, so failure messages show the row's
// name instead of raw bytes.
void PrintTo(const WaitingReloadCase& row, std::ostream* out) { *out << row.name; }

const WaitingReloadCase kWaitingReloads[] = {
    {"PortAndSlotCount", true, 1, 7},
    {"SlotCountAlone", false, 1, 7},
    {"PortAloneWithTwoClients", true, 2, 5},
};

class WaitingReload : public ::testing::TestWithParam<WaitingReloadCase> {};

TEST_P(WaitingReload, AppliedWhenTheLastConnectionEnds)
{
    const WaitingReloadCase& row = GetParam();
    GatewardenProcess server;
    server.WriteSettings({"maxconnections=5", "timeoutdefault=60"});
    ASSERT_TRUE(server.StartAndWait());
    const int oldPort = server.Port();
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int k = 0; k < row.clients; ++k) {
        clients.push_back(std::make_unique<TestClient>(oldPort));
        ASSERT_TRUE(clients.back()->Ping());
    }
    const int newPort = row.newPort ? FindFreePort() : oldPort;
    server.WriteAppFile("Gatewarden.ini", "listenport=" + std::to_string(newPort) + "\r\nmaxconnections=" +
                                              std::to_string(row.slotsAfter) + "\r\ntimeoutdefault=60\r\n");
    std::string changes;
    if (row.newPort)
        changes = "listenport " + std::to_string(newPort);
    // The program starts with maxconnections=5, so only a different count is listed. For example,
    // "SlotCountAlone" gives "maxconnections 7", and "PortAloneWithTwoClients" gives only
    // "listenport N".
    if (row.slotsAfter != 5)
        changes += (changes.empty() ? "" : ", ") + "maxconnections "s + std::to_string(row.slotsAfter);
    server.Signal(SIGHUP);
    // With two clients the line reads "... Wait For 2 Connections To End - listenport N", followed
    // by CRLF.
    const std::string waiting = " : New Settings Wait For " + std::to_string(row.clients) +
                                (row.clients == 1 ? " Connection" : " Connections") + " To End - " + changes + "\r\n";
    ASSERT_TRUE(server.WaitForLog(waiting)) << server.ActivityLog();

    StatusAnswer status = AskStatus(server.RuntimeDir());
    EXPECT_EQ(status.Value("listening"), "1") << status.stdoutText;
    EXPECT_EQ(status.Value("port"), std::to_string(oldPort));
    EXPECT_EQ(status.Value("slots"), "5");
    if (row.newPort) {
        EXPECT_FALSE(TestClient(newPort).Connected());
    }

    // Every client but the last leaves: still waiting.
    clients.resize(1);
    ASSERT_TRUE(WaitUntil([&] { return AskStatus(server.RuntimeDir()).Value("connected") == "1"; }));
    // While even one connection is still open, nothing is applied yet.
    EXPECT_EQ(CountOf(server.ActivityLog(), "New Settings Applied"), 0u);
    clients.clear();
    EXPECT_TRUE(server.WaitForLog(" : New Settings Applied - " + changes + "\r\n")) << server.ActivityLog();
    EXPECT_TRUE(WaitUntil([&] { return TestClient(newPort).Ping(); }));
    status = AskStatus(server.RuntimeDir());
    EXPECT_EQ(status.Value("listening"), "1") << status.stdoutText;
    EXPECT_EQ(status.Value("port"), std::to_string(newPort));
    EXPECT_EQ(status.Value("slots"), std::to_string(row.slotsAfter));
    if (row.newPort) {
        EXPECT_FALSE(TestClient(oldPort).Connected());
    }
    // Two lines in total: the wait notice and the applied notice. The change was applied without a
    // second reload or a repeated message.
    EXPECT_EQ(CountOf(server.ActivityLog(), "New Settings"), 2u) << server.ActivityLog();
    EXPECT_EQ(server.ErrorLog(), "");
}

// The name generator turns each row's name into the test name's suffix, such as
// WaitingReload.AppliedWhenTheLastConnectionEnds/PortAndSlotCount.
INSTANTIATE_TEST_SUITE_P(Lifecycle, WaitingReload, testing::ValuesIn(kWaitingReloads),
                         [](const testing::TestParamInfo<WaitingReloadCase>& row) { return row.param.name; });

TEST(Lifecycle, RotatedOrDeletedActivityLogIsOpenedAgain)
{
    GatewardenProcess server;
    server.WriteSettings({"maxconnections=5"});
    ASSERT_TRUE(server.StartAndWait());
    const std::string log = server.AppDir() + "/Gatewarden.log";
    const std::string rotated = log + ".1";
    // Renamed away, as logrotate does: SIGHUP lets go of it at once.
    ASSERT_EQ(std::rename(log.c_str(), rotated.c_str()), 0);
    server.Signal(SIGHUP);
    EXPECT_TRUE(WaitUntil([&] {
        TestClient client(server.Port());
        // ActivityLog reads the original path, so a PING line there shows the program opened a new
        // file after the rename.
        return client.Ping() && server.ActivityLog().find("] PING Received") != std::string::npos;
    }));
    // Deleted without a signal: noticed within a second, no line lands in the deleted file for long.
    ASSERT_EQ(::unlink(log.c_str()), 0);
    // After the unlink no file exists at the path until the program creates one, so a PING line
    // showing up within the limit of 5.0 shows it noticed the deletion on its own.
    EXPECT_TRUE(WaitUntil([&] {
        TestClient client(server.Port());
        return client.Ping() && server.ActivityLog().find("] PING Received") != std::string::npos;
    }, 5.0));
    EXPECT_TRUE(server.Running());
}
