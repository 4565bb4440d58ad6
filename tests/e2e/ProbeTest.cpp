// gatewarden --probe against the real server and against peers that answer badly or not at all.
#include "GatewardenProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::string_literals;

namespace {

// A peer on loopback that takes one connection, reads the request up to its NUL, sends
// reply, and then closes or holds the connection open until it is destroyed.
class FakePeer {
public:
    // Binds IPv4 loopback on a free port and starts Serve on its own thread. A failed bind or
    // listen only records a test failure; construction goes on.
    FakePeer(std::string reply, bool close) : port_(FindFreePort())
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0)
            ADD_FAILURE() << "the fake peer cannot listen";
        // The reply is moved into the lambda, so the thread owns its own copy; close is captured
        // by value.
        thread_ = std::thread([this, reply = std::move(reply), close] { Serve(reply, close); });
    }
    // done_ is set first so that WaitReadable and the hold loop in Serve end; the thread is joined
    // before the listener is closed, so Serve never works on a closed descriptor.
    ~FakePeer()
    {
        done_ = true;
        thread_.join();
        ::close(listener_);
    }
    // Not copyable: the thread holds this.
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;
    int Port() const { return port_; }
    std::string Request() const { return request_; }

private:
    // Polls in 20 ms slices, so done_ is seen within about 20 ms; returns false only once done_ is
    // set.
    bool WaitReadable(int fd)
    {
        while (!done_) {
            pollfd wait {fd, POLLIN, 0};
            if (::poll(&wait, 1, 20) == 1)
                return true;
        }
        return false;
    }
    void Serve(const std::string& reply, bool close)
    {
        // With nobody connecting before destruction, Serve returns without ever accepting.
        if (!WaitReadable(listener_))
            return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        std::string request;
        // Reading stops at the first chunk holding a NUL, at end of stream or error (n <= 0), or
        // at destruction; bytes after the NUL in that chunk are kept.
        while (request.find('\0') == std::string::npos && WaitReadable(fd)) {
            char buffer[256];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        request_ = request;
        // An empty reply sends nothing: with close set that is a connection closed without a
        // reply, without it a silent peer.
        if (!reply.empty())
            ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        // Holding the connection open until destruction leaves the probe to end on its own
        // deadline.
        if (!close) {
            while (!done_)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::close(fd);
    }

    int port_;
    int listener_ = -1;
    std::atomic<bool> done_ {false};
    std::string request_;
    std::thread thread_;
};

struct Outcome {
    // Exactly what WaitForExit returned; compared with plain ints through std::optional's
    // comparisons.
    std::optional<int> status;
    std::string out;
    std::string err;
    // Wall time from start to exit, used to check deadlines.
    double seconds = 0;
};

// Runs the program with arguments from a fresh folder of its own, beside whatever runs in
// runtimeDir (empty: a runtime folder of its own), and checks that it left no file behind.
Outcome RunProgram(const std::vector<std::string>& arguments, const std::string& runtimeDir = {})
{
    GatewardenProcess probe;
    if (!runtimeDir.empty())
        probe.UseRuntimeDir(runtimeDir);
    const auto started = std::chrono::steady_clock::now();
    probe.Start(arguments);
    Outcome outcome;
    outcome.status = probe.WaitForExit(30);
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    outcome.out = probe.Stdout();
    outcome.err = probe.Stderr();
    std::vector<std::string> left;
    // The folder must hold only the program itself: a probe writes no settings, log or other file
    // there.
    for (const auto& entry : std::filesystem::directory_iterator(probe.AppDir()))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>({GatewardenProcess::Name()})) << "the probe wrote into its folder";
    // Only a runtime folder of its own can be expected to stay empty; a shared one holds what the
    // server put there.
    if (runtimeDir.empty()) {
        EXPECT_TRUE(std::filesystem::is_empty(probe.RuntimeDir())) << "the probe took the lock";
    }
    return outcome;
}

const std::string kSound = "<cross-domain-policy><allow-access-from domain=\"*\" to-ports=\"843\"/></cross-domain-policy>";

} // namespace

TEST(Probe, AgainstTheRealServer)
{
    GatewardenProcess server;
    server.WriteSettings({"policy=" + kSound});
    ASSERT_TRUE(server.StartAndWait());
    const std::string target = "127.0.0.1:" + std::to_string(server.Port());

    // Beside the running server, in its runtime folder: no lock stands in the way.
    Outcome sound = RunProgram({"--probe", target}, server.RuntimeDir());
    EXPECT_EQ(sound.status, 0) << sound.err;
    // The probe prints the reply on stdout followed by one newline, and its verdict on stderr.
    EXPECT_EQ(sound.out, kSound + "\n");
    EXPECT_NE(sound.err.find("sound: 0 error(s), 0 warning(s)"), std::string::npos) << sound.err;
    ASSERT_TRUE(server.WaitForLog("] Policy Requested (127.0.0.1)"));

    if (HasIPv6Loopback()) {
        // The bracketed form with "=" joins the option and its value; the brackets keep the IPv6
        // colons apart from the port's.
        Outcome overIPv6 = RunProgram({"--probe=[::1]:" + std::to_string(server.Port())});
        EXPECT_EQ(overIPv6.status, 0) << overIPv6.err;
        EXPECT_EQ(overIPv6.out, kSound + "\n");
    } else {
        std::cout << "skipped the probe over ::1: this machine has no IPv6\n";
    }

    // policy.xml is read afresh for every request.
    server.WriteAppFile("policy.xml", "<cross-domain-policy>\n<allow-access-from domain=\"*\" to-ports=\"99999\"/>\n");
    Outcome unsound = RunProgram({"--probe", target});
    EXPECT_EQ(unsound.status, 1);
    EXPECT_NE(unsound.err.find("reply from " + target + ":2:1: error: to-ports \"99999\""), std::string::npos)
        << unsound.err;
    EXPECT_NE(unsound.err.find("NOT sound"), std::string::npos) << unsound.err;
}

TEST(Probe, MissingLateOrCutShortRepliesFail)
{
    struct Case {
        const char* name;
        std::string reply;
        bool close;
        const char* timeout;
        const char* message;
    };
    // Cases that close use a 5 s deadline they never reach; held-open ones use 0.5 s, so ending on
    // time is measurable.
    const Case cases[] = {
        {"closed without a reply", "", true, "5", "closed the connection without a reply"},
        {"cut short", "<cross-domain-policy>", true, "5", "was cut short: 21 bytes, no NUL at its end"},
        {"silent", "", false, "0.5", "no complete reply from 127.0.0.1:"},
        {"half a reply, then silent", "<cross", false, "0.5", "within 0.5 s (6 bytes came)"},
        {"sound, with bytes after the NUL", kSound + "\0trailing"s, true, "5", "sound: 0 error(s)"},
    };
    // What a run costs without waiting (under valgrind, seconds): the first case's time.
    double baseline = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePeer peer(c.reply, c.close);
        // The target gives only ":port"; the messages show the probe then reaches 127.0.0.1.
        Outcome outcome = RunProgram({"--probe", ":" + std::to_string(peer.Port()), "--timeout", c.timeout});
        // A message beginning with "sound" marks the one case expected to pass, with status 0.
        const bool sound = std::string(c.message).rfind("sound", 0) == 0;
        EXPECT_EQ(outcome.status, sound ? 0 : 1) << outcome.err;
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
        // Every peer, answering well or badly, must have received exactly the request and its NUL.
        EXPECT_EQ(peer.Request(), "<policy-file-request/>\0"s);
        // A late reply fails at the deadline given (0.5 s), well before the default one (5 s).
        if (baseline == 0)
            baseline = outcome.seconds;
        // Held-open cases must end before the baseline plus 3 s: with a baseline of 0.2 s, before
        // 3.2 s, far short of a 5 s wait added to it.
        if (!c.close) {
            EXPECT_LT(outcome.seconds, baseline + 3.0);
        }
    }
    // Nothing listens.
    const int port = FindFreePort();
    // A free port with no listener, so the connection is refused outright.
    Outcome refused = RunProgram({"--probe", "127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("no connection to 127.0.0.1:" + std::to_string(port) + ": Connection refused"),
              std::string::npos)
        << refused.err;
}

TEST(Probe, UsageErrors)
{
    struct Case {
        std::vector<std::string> arguments;
        const char* message;
    };
    const Case cases[] = {
        {{"--probe", ":0"}, "--probe: port \"0\" is not a number from 1 to 65535"},
        {{"--probe", "localhost:99999"}, "--probe: port \"99999\" is not a number from 1 to 65535"},
        {{"--probe", "[::1"}, "--probe: \"[::1\" is not [IPv6-ADDRESS] or [IPv6-ADDRESS]:PORT"},
        {{"--probe", "127.0.0.1:"}, "--probe: \"127.0.0.1:\" names no port after its colon"},
        {{"--probe", "--timeout", "soon"}, "--timeout: \"soon\" is not a number of seconds above 0"},
        {{"--probe", "--timeout", "0"}, "--timeout: \"0\" is not a number of seconds above 0"},
        {{"--probe", "--timeout"}, "--timeout needs a value"},
        {{"--timeout", "3"}, "--timeout applies to --probe only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Outcome outcome = RunProgram(c.arguments);
        EXPECT_EQ(outcome.status, 2);
        const std::string name = GatewardenProcess::Name();
        // Usage errors print exactly one line, the program name and message, then the help hint,
        // all on stderr, with exit status 2.
        EXPECT_EQ(outcome.err, name + ": " + c.message + "\nTry '" + name + " --help' for more information.\n");
        EXPECT_EQ(outcome.out, "");
    }
}
