// The command protocol over TCP: the three commands, invalid and over-long input, packets, the policy file.
#include "GatewardenProcess.h"
#include "ServerSettings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace std::string_literals;

namespace {

std::string ServedDefaultPolicy()
{
    std::string policy = settings::DefaultPolicyStored();
    std::erase(policy, '\0');
    return policy;
}

// A client is admitted with an empty buffer and invalid count. Requests are admitted one
// at a time in arrival order, so a second client that gets its PONG proves that the first
// client's admission is over.
void AdmitFully(const GatewardenProcess& server, TestClient& client)
{
    ASSERT_TRUE(client.Connected());
    TestClient barrier(server.Port());
    ASSERT_TRUE(barrier.Connected());
    ASSERT_TRUE(barrier.Ping());
    ASSERT_TRUE(server.WaitForLog("] PING Received"));
}

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

// A document of size bytes cycling through letters letters from first: large enough to fill
// every socket buffer on the way, and no two neighbouring blocks alike.
std::string Cycling(std::size_t size, char first, int letters)
{
    std::string text(size, ' ');
    for (std::size_t k = 0; k < size; ++k)
        text[k] = static_cast<char>(first + static_cast<int>(k % static_cast<std::size_t>(letters)));
    return text;
}

// Starts server on settings, serving policy from "policy.xml".
::testing::AssertionResult StartServingFile(GatewardenProcess& server, const std::vector<std::string>& settings,
                                            const std::string& policy)
{
    server.WriteSettings(settings);
    server.WriteAppFile("policy.xml", policy);
    if (!server.StartAndWait())
        return ::testing::AssertionFailure() << "the server did not start";
    return ::testing::AssertionSuccess();
}

struct Exchange {
    const char* name;
    std::string request;
    std::string reply;   // what the client receives
    bool dropped;        // the server closes the connection
    const char* logged;  // the last activity text of the exchange, after "] "
};

} // namespace

TEST(Protocol, CommandsWithCaseAndPaddingAndInvalidOnes)
{
    const std::vector<Exchange> rows = {
        {"ping", "ping\0"s, "PONG\0"s, false, "PING Received (127.0.0.1)"},
        {"padded ping", "   ping  \0"s, "PONG\0"s, false, "PING Received (127.0.0.1)"},
        {"upper-case ping", "PING\0"s, "PONG\0"s, false, "PING Received (127.0.0.1)"},
        {"version", "VeRsIoN\0"s, "VERSION 1.4.100101\0"s, false, "VERSION Received (127.0.0.1)"},
        {"policy in capitals", "<POLICY-FILE-REQUEST/>\0"s, ServedDefaultPolicy() + "\0"s, false,
         "Policy Requested (127.0.0.1)"},
        {"line feed before the NUL", "ping\n\0"s, "", true, "Too Many Invalid Commands (127.0.0.1)"},
        {"carriage return before the NUL", "ping\r\0"s, "", true, "Too Many Invalid Commands (127.0.0.1)"},
        {"tab padding", "\tping\0"s, "", true, "Too Many Invalid Commands (127.0.0.1)"},
        {"NUL alone", "\0"s, "", true, "Too Many Invalid Commands (127.0.0.1)"},
        {"binary garbage", "\x01\xff\x80zz\0"s, "", true, "Too Many Invalid Commands (127.0.0.1)"},
    };
    GatewardenProcess server;
    server.WriteSettings({"maxconnections=40", "timeoutdefault=30", "policy=" + settings::DefaultPolicyStored()});
    ASSERT_TRUE(server.StartAndWait());
    std::map<std::string, std::size_t> seen;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TestClient client(server.Port());
        ASSERT_TRUE(client.Connected());
        ASSERT_TRUE(client.Send(row.request));
        if (row.dropped) {
            EXPECT_TRUE(client.WaitForClose());
            EXPECT_EQ(client.Received(), "");
        } else {
            EXPECT_EQ(client.ReadReply(), row.reply);
        }
        const std::string line = "] "s + row.logged;
        EXPECT_TRUE(server.WaitForLog(line, ++seen[line]));
    }
    const std::string log = server.ActivityLog();
    EXPECT_EQ(CountOf(log, "] Invalid Command (127.0.0.1)"), 5u);
    // With the default counterinvalid of 1 each invalid command gets both lines, in order.
    const std::regex pair(R"(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d : \[(\d+)\] Invalid Command \(127\.0\.0\.1\)\r\n)"
                          R"(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d : \[\1\] Too Many Invalid Commands \(127\.0\.0\.1\)\r\n)");
    EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), pair), std::sregex_iterator()), 5);
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d : \[1\] PING Received \(127\.0\.0\.1\)\r\n)")));
}

struct LimitCase {
    const char* name;
    std::vector<std::string> settings;
    // Each packet is sent once the activity lines ("] ...") of the ones before it are in the log.
    std::vector<std::pair<std::string, std::size_t>> packets;
    std::vector<std::string> replies;  // everything received, in order
    bool dropped;
    std::vector<std::string> lines;    // activity texts expected once each, after "] "
};

void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

class Limits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(Limits, FromTheSettingsFile)
{
    const LimitCase& c = GetParam();
    GatewardenProcess server;
    server.WriteSettings(c.settings);
    ASSERT_TRUE(server.StartAndWait());
    TestClient client(server.Port());
    AdmitFully(server, client);
    const std::size_t before = CountOf(server.ActivityLog(), "] ");
    const std::size_t answered = client.Received().size();
    for (const auto& [packet, linesAfter] : c.packets) {
        // A dropped connection may refuse the rest of a large packet; the outcome is checked below.
        client.Send(packet);
        EXPECT_TRUE(WaitUntil([&, n = linesAfter] { return CountOf(server.ActivityLog(), "] ") >= before + n; }));
    }
    std::string received;
    if (c.dropped) {
        EXPECT_TRUE(client.WaitForClose());
        received = client.Received().substr(answered);
    } else {
        for (std::size_t k = 0; k < c.replies.size(); ++k)
            received += client.ReadReply();
    }
    std::string expected;
    for (const auto& r : c.replies)
        expected += r;
    EXPECT_EQ(received, expected);
    for (const auto& line : c.lines)
        EXPECT_TRUE(server.WaitForLog("] " + line + " (127.0.0.1)")) << line;
    if (!c.dropped) {
        // Still connected and served.
        EXPECT_TRUE(client.Ping());
    }
}

INSTANTIATE_TEST_SUITE_P(
    E2E, Limits,
    ::testing::Values(
        LimitCase {"PolicyNeedsLength23", {"maxcommandlength=22"}, {{"<policy-file-request/>\0"s, 1}}, {}, true, {"Command Too Long"}},
        LimitCase {"PolicyFitsLength23", {"maxcommandlength=23", "policy=<p/>"}, {{"<policy-file-request/>\0"s, 1}}, {"<p/>\0"s}, false,
                   {"Policy Requested"}},
        LimitCase {"NoNulDroppedPastLimit", {"maxcommandlength=10"}, {{"0123456789", 0}, {"x", 1}}, {}, true, {"Command Too Long"}},
        LimitCase {"MegabytesWithoutNul", {}, {{std::string(3u << 20, 'A'), 1}}, {}, true, {"Command Too Long"}},
        LimitCase {"CounterInvalid3KeepsConnection", {"counterinvalid=3"}, {{"a\0"s, 1}, {"b\0"s, 2}, {"ping\0"s, 3}, {"c\0"s, 4}},
                   {"PONG\0"s}, false, {"PING Received"}},
        LimitCase {"CounterInvalid3DropsOnThird", {"counterinvalid=3"}, {{"a\0"s, 1}, {"b\0"s, 2}, {"c\0"s, 4}}, {}, true,
                   {"Too Many Invalid Commands"}}),
    [](const ::testing::TestParamInfo<LimitCase>& row) { return std::string(row.param.name); });

TEST(Protocol, OneCommandPerDataArrival)
{
    GatewardenProcess server;
    server.WriteSettings();
    ASSERT_TRUE(server.StartAndWait());
    TestClient client(server.Port());
    AdmitFully(server, client);
    ASSERT_TRUE(client.Send("ping\0version\0"s));
    EXPECT_EQ(client.ReadReply(), "PONG\0"s);
    ASSERT_TRUE(server.WaitForLog("] PING Received", 2));
    // The waiting "version" is taken out only by the next arrival, which then leaves "ping" waiting.
    ASSERT_TRUE(client.Send("ping\0"s));
    EXPECT_EQ(client.ReadReply(), "VERSION 1.4.100101\0"s);
    ASSERT_TRUE(client.Send("version\0"s));
    EXPECT_EQ(client.ReadReply(), "PONG\0"s);
}

TEST(Protocol, CommandSplitOverPackets)
{
    GatewardenProcess server;
    server.WriteSettings({"policy=<a/>\0<b/>"s});
    ASSERT_TRUE(server.StartAndWait());
    TestClient client(server.Port());
    AdmitFully(server, client);
    for (const std::string& part : {"<polic"s, "y-file-req"s, "uest/>"s, "\0"s}) {
        ASSERT_TRUE(client.Send(part));
        Pause();
    }
    EXPECT_EQ(client.ReadReply(), "<a/><b/>\0"s);
}

TEST(Protocol, PolicyFileServedByteForByteAndReadPerRequest)
{
    const std::string first = "<?xml version=\"1.0\"?>\r\n<cross-domain-policy>\xe9\x01\r\n</cross-domain-policy>\r\n";
    const std::string second = "second\n";
    struct Step {
        const char* name;
        const char* file;  // nullptr: no policy.xml
        std::string content;
        std::string served;
    };
    const std::vector<Step> steps = {
        {"stored policy without a file", nullptr, "", "<stored/>"},
        {"file served as it is", "policy.xml", first, first},
        {"edited file", "policy.xml", second, second},
        {"empty file falls back to the stored policy", "policy.xml", "", "<stored/>"},
    };
    GatewardenProcess server;
    server.WriteSettings({"policy=<stored/>", "maxconnections=10"});
    ASSERT_TRUE(server.StartAndWait());
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.file != nullptr)
            server.WriteAppFile(step.file, step.content);
        TestClient client(server.Port());
        ASSERT_TRUE(client.Send("<policy-file-request/>\0"s));
        EXPECT_EQ(client.ReadReply(), step.served + "\0"s);
    }
}

TEST(Protocol, LargePolicyLeavesWholeAndAResetPeerHarmsNoOne)
{
    const std::string large = Cycling(6u << 20, 'A', 23);
    GatewardenProcess server;
    ASSERT_TRUE(StartServingFile(server, {"maxconnections=5"}, large));
    {
        // Asks, reads nothing, and resets the connection while the reply is still going out.
        TestClient rude(server.Port());
        ASSERT_TRUE(rude.Send("<policy-file-request/>\0"s));
        ASSERT_TRUE(server.WaitForLog("] Policy Requested"));
        rude.Reset();
    }
    TestClient polite(server.Port());
    ASSERT_TRUE(polite.Send("<policy-file-request/>\0"s));
    const std::string reply = polite.ReadReply(30.0);
    EXPECT_EQ(reply.size(), large.size() + 1);
    EXPECT_TRUE(reply == large + "\0"s);
    EXPECT_TRUE(server.Running());
}

TEST(Protocol, HalfClosedClientReceivesTheWholeLargeReply)
{
    // Far more than the socket buffers hold: most of the reply still waits in the program
    // when the close event comes.
    const std::string large = Cycling(16u << 20, 'a', 26);
    GatewardenProcess server;
    ASSERT_TRUE(StartServingFile(server, {"maxconnections=5"}, large));
    TestClient client(server.Port());
    ASSERT_TRUE(client.Send("<policy-file-request/>\0"s));
    client.ShutdownWrite();
    ASSERT_TRUE(server.WaitForLog("] Policy Requested"));
    // Reads only once the program has surely seen the half-close.
    Pause();
    const std::string reply = client.ReadReply(30.0);
    EXPECT_EQ(reply.size(), large.size() + 1);
    EXPECT_TRUE(reply == large + "\0"s);
    // And then the orderly end, not a reset.
    EXPECT_TRUE(client.WaitForClose());
    EXPECT_EQ(client.Received().size(), large.size() + 1);
    EXPECT_EQ(server.ErrorLog(), "");
}

TEST(Protocol, BytesSentRightAfterConnectingAreKept)
{
    GatewardenProcess server;
    server.WriteSettings({"maxconnections=20"});
    ASSERT_TRUE(server.StartAndWait());
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        TestClient twice(server.Port());
        ASSERT_TRUE(twice.Send("ping\0ping\0"s));
        EXPECT_EQ(twice.ReadReply(), "PONG\0"s);
        // One more byte takes out the "ping" that waited in the buffer.
        ASSERT_TRUE(twice.Send("x"));
        EXPECT_EQ(twice.ReadReply(), "PONG\0"s);

        TestClient pieces(server.Port());
        for (const std::string& part : {"<policy-"s, "file-"s, "request/"s, ">\0"s})
            ASSERT_TRUE(pieces.Send(part));
        EXPECT_EQ(pieces.ReadReply().back(), '\0');
    }
    EXPECT_EQ(CountOf(server.ActivityLog(), "Invalid Command"), 0u);
}

TEST(Protocol, HalfCloseRightAfterTheRequestStillGetsTheReply)
{
    GatewardenProcess server;
    server.WriteSettings({"maxconnections=20"});
    ASSERT_TRUE(server.StartAndWait());
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        TestClient client(server.Port());
        ASSERT_TRUE(client.Send("pi"));
        ASSERT_TRUE(client.Send("ng\0"s));
        client.ShutdownWrite();
        EXPECT_EQ(client.ReadReply(), "PONG\0"s);
    }
    // Each line is written just after its reply has left.
    EXPECT_TRUE(server.WaitForLog("] PING Received", 50));
    EXPECT_EQ(server.ErrorLog(), "");
}

TEST(Protocol, CommandBehindALargePolicyIsAnsweredAfterIt)
{
    // The document still going out is no sign of a peer that does not read: a ping sent
    // while it drains gets its PONG right after it.
    std::string policy(5u << 20, 'x');
    for (std::size_t k = 0; k < policy.size(); k += 4096)
        policy[k] = static_cast<char>('a' + (k / 4096) % 26);
    GatewardenProcess server;
    ASSERT_TRUE(StartServingFile(server, {"timeoutdefault=30"}, policy));
    TestClient client(server.Port(), "127.0.0.1", "", 64 * 1024);
    ASSERT_TRUE(client.Send("<policy-file-request/>\0"s));
    const std::string expected = policy + "\0"s + "PONG\0"s;
    const auto asked = std::chrono::steady_clock::now();
    const auto deadline = asked + std::chrono::seconds(20);
    bool pinged = false;
    std::string received;
    while (received.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
        if (!pinged && std::chrono::steady_clock::now() - asked >= std::chrono::milliseconds(200)) {
            ASSERT_LT(received.size(), policy.size()) << "the document was already through: nothing queued behind it";
            ASSERT_TRUE(client.Send("ping\0"s));
            pinged = true;
        }
        const std::string piece = client.ReadSome(32 * 1024, 1.0);
        if (piece.empty() && received.size() >= policy.size() + 1 && pinged)
            continue;  // waiting for the PONG
        received += piece;
        // A steady reader at about 3 MB/s: the document takes well over a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the reply differs from the document and its PONG";
    EXPECT_EQ(server.ErrorLog(), "");
}
