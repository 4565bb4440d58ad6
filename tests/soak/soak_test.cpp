// Soak: 1,000 concurrent clients of every kind, good and bad, against the real headless executable, twice.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ServerProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kClients = 1000;
constexpr int kTimeoutSeconds = 3;  // TimeoutDefault of the server under test
constexpr int kMaxCommandLength = 100;
constexpr int kCounterInvalid = 3;
constexpr auto kRoundLength = 20s;
// A connection that went silent must be gone this long after its last byte.
constexpr auto kSilentLimit = std::chrono::seconds(kTimeoutSeconds + 2);
// Past this a client gives up and the round fails: the server never answered or never closed.
constexpr auto kHung = std::chrono::seconds(kTimeoutSeconds + 10);

enum class Kind { Policy, PingVersion, Invalid, Garbage, Drip, Blast, ResetMidReply, Silent, HalfCommand, Split, HalfClose };
constexpr int kKinds = 11;

struct Tally {
    long connections = 0, policyRequests = 0, policyReplies = 0, wrongReplies = 0, refused = 0, silentEnds = 0,
         lateEnds = 0, hung = 0, connectFailed = 0;
    double slowestSilentEnd = 0;
    long refusedByKind[kKinds] = {};
};

struct Session {
    int fd = -1;
    Kind kind = Kind::Policy;
    bool connected = false;
    bool expectsReply = false;   // reading a reply
    bool waitingClose = false;   // silent now, waiting for the server to end the connection
    bool countsPolicy = false;
    std::string out;             // still to send
    std::size_t outAt = 0;
    std::size_t dripAt = 0;      // drip and split: bytes of `out` that may be sent so far
    std::string in;
    Clock::time_point nextAt, lastSend, started;
    std::mt19937 rng;
};

std::string RequestWithCaseAndSpaces(std::mt19937& rng, std::string command)
{
    for (char& c : command)
        if (rng() % 2 && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return std::string(rng() % 3, ' ') + command + std::string(rng() % 3, ' ') + std::string(1, '\0');
}

class Soak {
public:
    Soak(int port, std::string policy) : port_(port), policy_(std::move(policy))
    {
        epfd_ = epoll_create1(EPOLL_CLOEXEC);
    }
    ~Soak() { close(epfd_); }

    Tally RunRound(unsigned seed)
    {
        tally_ = Tally{};
        sessions_.assign(kClients, Session{});
        auto now = Clock::now();
        for (int i = 0; i < kClients; ++i) {
            sessions_[static_cast<std::size_t>(i)].rng.seed(seed * 7919u + static_cast<unsigned>(i));
            sessions_[static_cast<std::size_t>(i)].nextAt = now + std::chrono::milliseconds(i % 500);
        }
        const auto stopStarting = now + kRoundLength;
        for (;;) {
            now = Clock::now();
            bool starting = now < stopStarting;
            bool anyOpen = false;
            for (Session& s : sessions_) {
                if (s.fd < 0) {
                    if (starting && now >= s.nextAt)
                        Start(s);
                } else {
                    Tick(s, now);
                }
                anyOpen = anyOpen || s.fd >= 0;
            }
            if (!starting && !anyOpen)
                break;
            epoll_event events[256];
            int n = epoll_wait(epfd_, events, 256, 5);
            for (int k = 0; k < n; ++k) {
                Session& s = sessions_[events[k].data.u32];
                if (s.fd >= 0)
                    Handle(s, events[k].events);
            }
        }
        return tally_;
    }

private:
    void Start(Session& s)
    {
        static const Kind kMix[] = {Kind::Policy, Kind::Policy, Kind::Policy, Kind::Policy, Kind::Policy,
                                    Kind::PingVersion, Kind::PingVersion, Kind::Invalid, Kind::Invalid,
                                    Kind::Garbage, Kind::Garbage, Kind::Drip, Kind::Drip, Kind::Blast,
                                    Kind::ResetMidReply, Kind::ResetMidReply, Kind::Silent, Kind::HalfCommand,
                                    Kind::Split, Kind::Split, Kind::HalfClose, Kind::HalfClose};
        s.kind = kMix[s.rng() % (sizeof kMix / sizeof kMix[0])];
        s.connected = s.expectsReply = s.waitingClose = s.countsPolicy = false;
        s.out.clear();
        s.in.clear();
        s.outAt = s.dripAt = 0;
        s.started = s.lastSend = Clock::now();
        switch (s.kind) {
        case Kind::Policy:
        case Kind::ResetMidReply:
        case Kind::Drip:
            s.out = RequestWithCaseAndSpaces(s.rng, "<policy-file-request/>");
            s.countsPolicy = true;
            break;
        case Kind::PingVersion:
            s.out = RequestWithCaseAndSpaces(s.rng, s.rng() % 2 ? "ping" : "version");
            break;
        case Kind::Invalid:
            s.out = std::string("hello") + '\0' + "ping\r" + '\0';
            break;
        case Kind::Garbage:
            for (std::size_t n = 20 + s.rng() % 200; n > 0; --n)
                s.out += static_cast<char>(s.rng() % 256);
            break;
        case Kind::Blast:
            s.out.assign(1 << 20, 'x');
            break;
        case Kind::Silent:
            break;
        case Kind::HalfCommand:
            s.out = "<policy-file-req";
            break;
        case Kind::Split:
            // A command in two packets, the first sent at once: a slot that takes them out of
            // order, or loses the first, answers "Invalid Command" and drops the client.
            s.out = RequestWithCaseAndSpaces(s.rng, s.rng() % 2 ? "ping" : "version");
            s.dripAt = 1 + s.rng() % (s.out.size() - 1);
            break;
        case Kind::HalfClose:
            // Asks and ends its sending side at once; the whole reply must still come.
            s.out = RequestWithCaseAndSpaces(s.rng, "<policy-file-request/>");
            s.countsPolicy = true;
            break;
        }
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            ++tally_.connectFailed;
            s.nextAt = Clock::now() + 100ms;
            return;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        s.fd = fd;
        ++tally_.connections;
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
            ++tally_.connectFailed;
            End(s, false);
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
        ev.data.u32 = static_cast<std::uint32_t>(&s - sessions_.data());
        epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
    }

    void WantWrite(Session& s, bool write)
    {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | (write ? EPOLLOUT : 0u);
        ev.data.u32 = static_cast<std::uint32_t>(&s - sessions_.data());
        epoll_ctl(epfd_, EPOLL_CTL_MOD, s.fd, &ev);
    }

    // Sends what is due; false when the server has already ended the connection.
    bool Flush(Session& s)
    {
        std::size_t limit = s.kind == Kind::Drip || s.kind == Kind::Split ? s.dripAt : s.out.size();
        while (s.outAt < limit) {
            ssize_t n = send(s.fd, s.out.data() + s.outAt, limit - s.outAt, MSG_NOSIGNAL);
            if (n > 0) {
                s.outAt += static_cast<std::size_t>(n);
                s.lastSend = Clock::now();
                continue;
            }
            if (errno == EAGAIN) {
                WantWrite(s, true);
                return true;
            }
            return false;
        }
        WantWrite(s, false);
        if (s.outAt == s.out.size() && !s.expectsReply && !s.waitingClose) {
            if (s.countsPolicy)
                ++tally_.policyRequests;
            if (s.kind == Kind::HalfClose)
                shutdown(s.fd, SHUT_WR);
            bool replies = s.kind == Kind::Policy || s.kind == Kind::PingVersion || s.kind == Kind::Drip ||
                           s.kind == Kind::ResetMidReply || s.kind == Kind::Split || s.kind == Kind::HalfClose;
            (replies ? s.expectsReply : s.waitingClose) = true;
        }
        return true;
    }

    void Handle(Session& s, std::uint32_t events)
    {
        if (!s.connected) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                ++tally_.connectFailed;
                End(s, false);
                return;
            }
            s.connected = true;
            s.lastSend = Clock::now();
            if (!Flush(s)) {
                ServerEnded(s);
                return;
            }
        } else if ((events & EPOLLOUT) && !Flush(s)) {
            ServerEnded(s);
            return;
        }
        if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
            return;
        char buf[8192];
        for (;;) {
            ssize_t n = recv(s.fd, buf, sizeof buf, 0);
            if (n > 0) {
                s.in.append(buf, static_cast<std::size_t>(n));
                if (s.kind == Kind::ResetMidReply && s.expectsReply) {
                    // Part of the reply is in: reset the connection in the middle of it.
                    linger hard{1, 0};
                    setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                    End(s, true);
                    return;
                }
                if (s.expectsReply && s.in.find('\0') != std::string::npos) {
                    CheckReply(s);
                    End(s, true);
                    return;
                }
                continue;
            }
            if (n < 0 && errno == EAGAIN)
                return;
            ServerEnded(s);
            return;
        }
    }

    void CheckReply(Session& s)
    {
        std::string reply = s.in.substr(0, s.in.find('\0') + 1);
        if (s.kind == Kind::Policy || s.kind == Kind::Drip || s.kind == Kind::HalfClose) {
            if (reply == policy_ + std::string(1, '\0'))
                ++tally_.policyReplies;
            else
                ++tally_.wrongReplies;
        } else if (reply != std::string("PONG") + '\0' && reply.rfind("VERSION ", 0) != 0) {
            ++tally_.wrongReplies;
        }
    }

    // The server closed or reset the connection.
    void ServerEnded(Session& s)
    {
        if (s.waitingClose || s.kind == Kind::Blast) {
            double waited = std::chrono::duration<double>(Clock::now() - s.lastSend).count();
            ++tally_.silentEnds;
            tally_.slowestSilentEnd = std::max(tally_.slowestSilentEnd, waited);
            if (Clock::now() - s.lastSend > kSilentLimit)
                ++tally_.lateEnds;
        } else {
            // Closed before a reply: refused for want of a free slot, or a command the server never saw whole.
            ++tally_.refused;
            ++tally_.refusedByKind[static_cast<int>(s.kind)];
        }
        End(s, true);
    }

    void Tick(Session& s, Clock::time_point now)
    {
        if (s.kind == Kind::Drip && s.connected && !s.expectsReply && s.dripAt < s.out.size() &&
            now - s.lastSend > (s.dripAt == 0 ? 0ms : 250ms)) {
            ++s.dripAt;
            if (!Flush(s)) {
                ServerEnded(s);
                return;
            }
        }
        if (s.kind == Kind::Split && s.connected && !s.expectsReply && s.dripAt < s.out.size() && s.outAt == s.dripAt &&
            now - s.lastSend > 2ms) {
            s.dripAt = s.out.size();
            if (!Flush(s)) {
                ServerEnded(s);
                return;
            }
        }
        if (now - std::max(s.lastSend, s.started) > kHung) {
            ++tally_.hung;
            End(s, true);
        }
    }

    void End(Session& s, bool scheduleNext)
    {
        close(s.fd);
        s.fd = -1;
        if (scheduleNext)
            s.nextAt = Clock::now() + std::chrono::milliseconds(100 + s.rng() % 500);
    }

    int port_;
    std::string policy_;
    int epfd_;
    std::vector<Session> sessions_;
    Tally tally_;
};

void Print(const char* label, const Tally& t, long rssKb, long fds)
{
    std::printf("%s: connections %ld, policy requests %ld, policy replies %ld, wrong replies %ld, closed before a reply %ld, "
                "silent ends %ld (slowest %.2f s, late %ld), hung %ld, connect failures %ld; RSS %ld KB, fds %ld\n",
                label, t.connections, t.policyRequests, t.policyReplies, t.wrongReplies, t.refused, t.silentEnds,
                t.slowestSilentEnd, t.lateEnds, t.hung, t.connectFailed, rssKb, fds);
    std::printf("  closed before a reply, by kind (policy, ping/version, invalid, garbage, drip, blast, reset, silent, "
                "half, split, half-close):");
    for (long n : t.refusedByKind)
        std::printf(" %ld", n);
    std::printf("\n");
}

struct AppFolder {
    AppFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "gwsoak-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~AppFolder()
    {
        // A failed run keeps the folder (settings, activity log, error log) for a look.
        if (::testing::Test::HasFailure()) {
            std::printf("kept for inspection: %s\n", path.c_str());
            return;
        }
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

// The RSS a second identical round may add over the first. Rounds differ in timing (which slots a
// connection gets, how reads split a megabyte blast, how many lines the pane queues at once), and
// malloc keeps freed chunks in its per-size free lists and the top of the heap without returning them;
// 512 KB is 128 pages, well under what one leaked byte per connection (over 8,000 a round) would show
// once buffers and strings are counted.
constexpr long kRssToleranceKb = 512;

} // namespace

TEST(Soak, ThousandMixedClientsTwice)
{
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);

    AppFolder app;
    const int port = FreePort();
    // A policy long enough that a reset can land in the middle of its reply.
    std::string policy = "<?xml version=\"1.0\"?><cross-domain-policy>";
    for (int i = 0; i < 40; ++i)
        policy += "<allow-access-from domain=\"host" + std::to_string(i) + ".example.org\" to-ports=\"843\" />";
    policy += "</cross-domain-policy>";
    PutFile(app.path + "/Gatewarden.ini",
            SettingsText({{"listenport", std::to_string(port)},
                          {"maxconnections", "3000"},
                          {"timeoutdefault", std::to_string(kTimeoutSeconds)},
                          {"counterinvalid", std::to_string(kCounterInvalid)},
                          {"maxcommandlength", std::to_string(kMaxCommandLength)},
                          {"policy", policy}}));
    const std::string settingsBefore = FileBytes(app.path + "/Gatewarden.ini");
    ServerProcess server({app.path, "", ""});
    ASSERT_TRUE(server.WaitListening(port)) << server.StdErr();
    std::string reply;
    ASSERT_TRUE(Exchange(port, std::string("<policy-file-request/>") + '\0', reply));
    ASSERT_EQ(reply, policy + std::string(1, '\0'));
    // Let the warm-up connections' slots go, then take the baseline. The probe of WaitListening closes
    // while it is still being admitted, and such a slot waits for its idle timeout.
    std::this_thread::sleep_for(std::chrono::seconds(kTimeoutSeconds) + 2500ms);
    const long fdBaseline = server.OpenDescriptors();
    const std::string fdsAtBaseline = server.DescriptorList();
    std::printf("baseline: fds %ld, RSS %ld KB\n", fdBaseline, server.RssKb());

    Soak soak(port, policy);
    long rss[2] = {0, 0};
    long requests = 1, replies = 1;  // the warm-up request above
    for (int round = 0; round < 2; ++round) {
        Tally t = soak.RunRound(12345);
        requests += t.policyRequests;
        replies += t.policyReplies;
        ASSERT_TRUE(server.Running()) << "the server ended during round " << round + 1 << "\n" << server.StdErr();
        // The clients are gone: two ticks later every descriptor of theirs must be closed.
        std::this_thread::sleep_for(2200ms);
        long fds = -1;
        bool back = WaitFor([&] { return (fds = server.OpenDescriptors()) == fdBaseline; }, 10s);
        rss[round] = server.RssKb();
        Print(round == 0 ? "round 1" : "round 2", t, rss[round], fds);
        EXPECT_TRUE(back) << "open descriptors " << fds << ", baseline " << fdBaseline << "\nnow:\n"
                          << server.DescriptorList() << "at the baseline:\n" << fdsAtBaseline;
        EXPECT_EQ(t.hung, 0) << "connections the server neither answered nor ended";
        EXPECT_EQ(t.lateEnds, 0) << "silent connections that outlived TimeoutDefault + 2 s";
        EXPECT_EQ(t.wrongReplies, 0);
        // With slots enough for every client, each one that asked gets its reply: split
        // commands are joined in order, a half-close still receives the whole reply.
        EXPECT_EQ(t.refused, 0) << "clients closed before their reply";
        EXPECT_GT(t.policyReplies, 1000) << "the round served too little to mean anything";
        EXPECT_GT(t.silentEnds, 500);
    }
    EXPECT_LE(rss[1], rss[0] + kRssToleranceKb) << "RSS grew over an identical second round";

    // The server still answers, and its books add up: replies <= lines <= requests.
    ASSERT_TRUE(Exchange(port, std::string("ping") + '\0', reply));
    EXPECT_EQ(reply, std::string("PONG") + '\0');
    const long lines = CountLines(app.path + "/Gatewarden.log", "] Policy Requested (");
    std::printf("policy: %ld requests sent, %ld lines logged, %ld replies received; %ld refusal lines\n", requests,
                lines, replies, CountLines(app.path + "/Gatewarden.log", " : Connection Refused - No Available Socket ("));
    EXPECT_LE(replies, lines);
    EXPECT_LE(lines, requests);
    EXPECT_EQ(FileBytes(app.path + "/Gatewarden.ini"), settingsBefore);
    EXPECT_EQ(server.Stop(), 0);
}
