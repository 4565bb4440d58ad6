// The fronts in this process on loopback ports: the first bytes however they come, the sweep counted by hand, and what a reload refuses.
#include "FrontService.h"
#include "GatewardenProcess.h"
#include "ScopedCurrentDir.h"
#include "SocketTestSupport.h"
#include "TempDir.h"

#include "ActivityTrail.h"
#include "AppPaths.h"
#include "ErrorReporter.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <netdb.h>
#include <string>
#include <vector>

using namespace std::string_literals;
using sockettest::Reader;

namespace {

// The "s" suffix keeps the trailing NUL in the string, making 23 bytes: 22 of text and then the
// NUL, which is why the cases below split at substr(0, 22).
const std::string kRequest = "<policy-file-request/>\0"s;

class FrontServiceTest : public testing::Test {
protected:
    void SetUp() override
    {
        // With SIGPIPE ignored, a write to a socket whose peer has gone fails with EPIPE instead
        // of ending the whole test run.
        std::signal(SIGPIPE, SIG_IGN);
        // The log files that Log() and Errors() read are looked for in this temporary folder.
        AppPaths::SetAppFolder(dir_.Path());
        settings_.listenPort = FindFreePort();
        settings_.policy = "<p/>";
        // ListenOn gives a negative descriptor when it cannot listen, and nothing below works
        // without the game server's socket.
        ASSERT_GE(game_.Get(), 0);
        // Taking the game server's side of a client waits on the loop, never in accept.
        ASSERT_EQ(::fcntl(game_.Get(), F_SETFL, ::fcntl(game_.Get(), F_GETFL) | O_NONBLOCK), 0);
    }

    // The fronts of these setting lines (and the game server's port for GAME), served; the
    // sweep is left to the test.
    void Serve(const std::vector<std::string>& lines)
    {
        std::string text;
        for (std::string line : lines) {
            const auto at = line.find("GAME");
            if (at != std::string::npos)
                line.replace(at, 4, "127.0.0.1:" + std::to_string(sockettest::LocalPort(game_.Get())));
            text += line + "\r\n";
        }
        settings_.fronts = FrontLines::Read(settings::SettingsText(text));
        // The fronts are applied from settings_ first, and only then served.
        fronts_.Apply(settings_, {settings_.listenPort}, 4);
        fronts_.StartServing();
    }
    // at() throws when k is past the fronts that were read, so a refused front fails the test
    // instead of indexing out of range.
    int FrontPort(std::size_t k = 0) const { return settings_.fronts.fronts.at(k).port; }

    // Runs the loop a few passes: whatever has arrived on a socket has been read by then.
    void Settle()
    {
        // A fixed count of passes, not a condition: a piece that brings no verdict yet leaves
        // nothing to wait for.
        for (int pass = 0; pass < 5; ++pass)
            loop_.RunOnce(5);
    }
    template <typename Done>
    bool Run(Done done)
    {
        // The tests assert on the result, which is false when done never returned true.
        return sockettest::RunUntil(loop_, done);
    }
    // The game server's side of the next client passed to it.
    UniqueFd TakeGameSide()
    {
        UniqueFd side;
        Run([&] {
            // The game socket is non-blocking, so accept4 returns -1 until the front has
            // connected, and the loop keeps running meanwhile. SOCK_NONBLOCK keeps later reads on
            // the side from blocking.
            side = UniqueFd(::accept4(game_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            return side.Get() >= 0;
        });
        // The descriptor is negative if no client came before Run gave up.
        return side;
    }
    std::string Log() const { return ReadBytes(dir_.File("Gatewarden.log")); }
    std::string Errors() const { return ReadBytes(dir_.File("ERROR.LOG")); }

    // Members are built in this order and torn down in reverse. The folder exists before here_
    // makes it current, and fronts_ is built after the loop, reporter and trail it is given and
    // destroyed before them.
    TempDir dir_;
    ScopedCurrentDir here_ {dir_.Path()};
    settings::ServerSettings settings_ = settings::Defaults();
    // The parts the shell hands the fronts: the trail has no pane.
    logging::ErrorReporter errors_;
    logging::ActivityTrail trail_ {errors_};
    EventLoop loop_;
    FrontService fronts_ {loop_, errors_, trail_};
    // Declared last, so the game server's socket is the first thing closed at teardown.
    UniqueFd game_ {sockettest::ListenOn()};
};

struct PiecesCase {
    const char* name;
    std::vector<std::string> pieces;
    bool answered;  // the policy; else passed to the game server with every byte
};

class FrontFirstBytes : public FrontServiceTest, public testing::WithParamInterface<PiecesCase> {};

TEST_P(FrontFirstBytes, AreJudgedWhateverPiecesTheyComeIn)
{
    const PiecesCase& row = GetParam();
    Serve({"front=" + std::to_string(FindFreePort()) + " GAME", "frontwait=60000"});
    UniqueFd client = sockettest::ConnectTo(static_cast<std::uint16_t>(FrontPort()));
    ASSERT_GE(client.Get(), 0);
    // The whole stream the game server must receive when the bytes are not the request.
    std::string all;
    for (const std::string& piece : row.pieces) {
        sockettest::SendAll(client.Get(), piece);
        all += piece;
        // Each piece is read before the next comes.
        Settle();
    }
    Reader got;
    if (row.answered) {
        // The answer "<p/>" plus its NUL is 5 bytes. The wait also ends if the client's stream
        // ends first.
        ASSERT_TRUE(Run([&] { return got.Drain(client.Get()) || got.bytes.size() >= 5; }));
        EXPECT_EQ(got.bytes, "<p/>\0"s);
        // Counters() holds one entry per served front; front() is the only one here.
        EXPECT_EQ(fronts_.Counters().front().policy, 1u);
        return;
    }
    UniqueFd side = TakeGameSide();
    ASSERT_GE(side.Get(), 0);
    // Everything sent, before and after the verdict, must arrive at the game side in order.
    ASSERT_TRUE(Run([&] { return got.Drain(side.Get()) || got.bytes.size() >= all.size(); }));
    EXPECT_EQ(got.bytes, all);
    EXPECT_EQ(fronts_.Counters().front().passed, 1u);
}

// The refused cases differ as follows: at the 23rd byte ("!" for the NUL); at the first; inside
// the second piece ("FILE" for "file"); and at the 21st byte, where "XYZ" follows the first 20
// bytes in place of "/".
const PiecesCase kPiecesCases[] = {
    {"Whole", {kRequest}, true},
    {"FirstByteThenTheRest", {"<", kRequest.substr(1)}, true},
    {"ByteByByte", [] {
         std::vector<std::string> bytes;
         for (const char c : kRequest)
             bytes.emplace_back(1, c);
         return bytes;
     }(), true},
    {"AllButTheNulThenTheNul", {kRequest.substr(0, 22), "\0"s}, true},
    {"DiffersAtTheLastByte", {kRequest.substr(0, 22), "!"}, false},
    {"DiffersAtTheFirstByte", {"G", "ET / HTTP/1.0\r\n\r\n"}, false},
    {"DiffersInTheMiddleOfAPiece", {"<poli", "cy-FILE-request/>\0"s}, false},
    {"TheRequestAndMore", {kRequest.substr(0, 20) + "XYZ and more bytes after"}, false},
};

// Each row's name becomes the test's name, so it must keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Pieces, FrontFirstBytes, testing::ValuesIn(kPiecesCases),
                         [](const testing::TestParamInfo<PiecesCase>& row) { return std::string(row.param.name); });

TEST_F(FrontServiceTest, APassedClientIdleForTheLimitIsEndedAndActivityCountsAgain)
{
    // With frontwait=0 the client is passed before it sends a byte, as the wait for passed == 1
    // shows. With frontidle=3 a passed client ends after three quiet sweeps in a row.
    Serve({"front=" + std::to_string(FindFreePort()) + " GAME", "frontwait=0", "frontidle=3"});
    UniqueFd client = sockettest::ConnectTo(static_cast<std::uint16_t>(FrontPort()));
    UniqueFd side = TakeGameSide();
    ASSERT_GE(side.Get(), 0);
    ASSERT_TRUE(Run([&] { return fronts_.Counters().front().passed == 1; }));
    // Two quiet sweeps, a byte, two more quiet sweeps: never three in a row.
    for (int round = 0; round < 2; ++round) {
        fronts_.Sweep();
        fronts_.Sweep();
        sockettest::SendAll(client.Get(), "x");
        Reader got;
        // The byte has reached the game side, which proves the front read it before the next
        // Sweep.
        ASSERT_TRUE(Run([&] { return got.Drain(side.Get()) || !got.bytes.empty(); }));
        fronts_.Sweep();  // sees the byte
    }
    EXPECT_EQ(fronts_.Clients(), 1);
    // Both rounds left the quiet count at zero, so the first two quiet sweeps here keep the client
    // and the third ends it.
    fronts_.Sweep();
    fronts_.Sweep();
    EXPECT_EQ(fronts_.Clients(), 1);
    fronts_.Sweep();
    EXPECT_EQ(fronts_.Clients(), 0);
    Reader clientEnd;
    Reader sideEnd;
    // Ending a client closes both of its sockets, so the client and the game server each read end
    // of stream.
    ASSERT_TRUE(Run([&] { return clientEnd.Drain(client.Get()) && sideEnd.Drain(side.Get()); }));
    EXPECT_EQ(clientEnd.end, Reader::End::Eof);
    EXPECT_EQ(sideEnd.end, Reader::End::Eof);
    // "Client Sent 2" counts the two "x" bytes; the game server sent none.
    EXPECT_NE(Log().find(" : Front " + std::to_string(FrontPort()) + " Timeout - Client Sent 2, Server Sent 0 (127.0.0.1)"),
              std::string::npos)
        << Log();
}

TEST_F(FrontServiceTest, NoIdleLimitKeepsAQuietClient)
{
    // frontidle=0 sets no limit, so a hundred quiet sweeps leave the client in place.
    Serve({"front=" + std::to_string(FindFreePort()) + " GAME", "frontwait=0", "frontidle=0"});
    UniqueFd client = sockettest::ConnectTo(static_cast<std::uint16_t>(FrontPort()));
    UniqueFd side = TakeGameSide();
    ASSERT_TRUE(Run([&] { return fronts_.Counters().front().passed == 1; }));
    for (int sweep = 0; sweep < 100; ++sweep)
        fronts_.Sweep();
    EXPECT_EQ(fronts_.Clients(), 1);
}

TEST_F(FrontServiceTest, AnAnsweredClientThatStaysIsTimedOutAsAPolicyClient)
{
    // An answered client that stays is ended by timeoutSeconds. With 2, it survives one Sweep and
    // is gone after the second.
    settings_.timeoutSeconds = 2;
    Serve({"front=" + std::to_string(FindFreePort()) + " GAME"});
    UniqueFd client = sockettest::ConnectTo(static_cast<std::uint16_t>(FrontPort()));
    sockettest::SendAll(client.Get(), kRequest);
    Reader got;
    ASSERT_TRUE(Run([&] { return got.Drain(client.Get()) || got.bytes.size() >= 5; }));
    fronts_.Sweep();
    EXPECT_EQ(fronts_.Clients(), 1);
    fronts_.Sweep();
    EXPECT_EQ(fronts_.Clients(), 0);
    ASSERT_TRUE(Run([&] { return got.Drain(client.Get()); }));
    EXPECT_EQ(got.end, Reader::End::Eof);
    // Unlike the line for a passed client, the line for an answered one gives no byte counts.
    EXPECT_NE(Log().find(" : Front " + std::to_string(FrontPort()) + " Timeout (127.0.0.1)"), std::string::npos) << Log();
}

TEST_F(FrontServiceTest, FrontsThatCannotBeServedAreNamedInTheErrorLog)
{
    const int free = FindFreePort();
    Serve({"front=" + std::to_string(settings_.listenPort) + " GAME", "front=" + std::to_string(free) + " GAME",
           "front=" + std::to_string(free) + " 127.0.0.1:1", "front=nonsense",
           "front=" + std::to_string(free + 1) + " 127.0.0.1:" + std::to_string(free + 1), "frontwait=-3"});
    const std::string errors = Errors();
    for (const std::string& expected : std::vector<std::string> {
             "frmMain ApplyFronts - Gatewarden.ini line 1: front \"" + std::to_string(settings_.listenPort) +
                 " " + "127.0.0.1:",
             "is not served: port " + std::to_string(settings_.listenPort) + " is the policy port (listenport)",
             "Gatewarden.ini line 3: front \"" + std::to_string(free) + " 127.0.0.1:1\" is not served: port " +
                 std::to_string(free) + " already has a front (line 2)",
             "Gatewarden.ini line 4: front \"nonsense\": "s,
             "Gatewarden.ini line 5: front \"" + std::to_string(free + 1) + " 127.0.0.1:" + std::to_string(free + 1) +
                 "\" is not served: its game server 127.0.0.1:" + std::to_string(free + 1) + " is the front itself",
             "Gatewarden.ini line 6: frontwait -3 is below 0: the default 2000 is used"s})
        EXPECT_NE(errors.find(expected), std::string::npos) << expected << "\nin\n" << errors;
    // The one front that can be served is.
    ASSERT_EQ(fronts_.Counters().size(), 1u);
    EXPECT_EQ(fronts_.Counters().front().port, free);
    EXPECT_TRUE(fronts_.Counters().front().listening);
}

TEST_F(FrontServiceTest, AGameServerNamedByHostNameIsLookedUpWhenApplied)
{
    // Only a machine that resolves localhost can run this test; freeaddrinfo releases the list
    // that was found.
    addrinfo* found = nullptr;
    if (::getaddrinfo("localhost", nullptr, nullptr, &found) != 0)
        GTEST_SKIP() << "this machine does not know localhost";
    ::freeaddrinfo(found);
    // The game server is named as localhost, not as 127.0.0.1.
    Serve({"front=" + std::to_string(FindFreePort()) + " localhost:" + std::to_string(sockettest::LocalPort(game_.Get())),
           "frontwait=0"});
    UniqueFd client = sockettest::ConnectTo(static_cast<std::uint16_t>(FrontPort()));
    // localhost may name ::1 first, where the game server does not listen: the next address is tried.
    UniqueFd side = TakeGameSide();
    ASSERT_GE(side.Get(), 0);
    sockettest::SendAll(client.Get(), "named");
    Reader got;
    ASSERT_TRUE(Run([&] { return got.Drain(side.Get()) || got.bytes.size() >= 5; }));
    EXPECT_EQ(got.bytes, "named");
}

TEST_F(FrontServiceTest, StoppingEndsEveryClientAndListensNoMore)
{
    Serve({"front=" + std::to_string(FindFreePort()) + " GAME", "frontwait=0"});
    UniqueFd client = sockettest::ConnectTo(static_cast<std::uint16_t>(FrontPort()));
    UniqueFd side = TakeGameSide();
    // The client must be counted and passed, so Stop has a live pair to end.
    ASSERT_TRUE(Run([&] { return fronts_.Clients() == 1 && fronts_.Counters().front().passed == 1; }));
    fronts_.Stop();
    Reader clientEnd;
    // The wait ends once the client's stream ends, after the front has closed it.
    ASSERT_TRUE(Run([&] { return clientEnd.Drain(client.Get()); }));
    EXPECT_EQ(fronts_.Clients(), 0);
    EXPECT_FALSE(fronts_.Counters().front().listening);
    // A negative descriptor: with nothing listening, the connection is refused.
    EXPECT_LT(sockettest::ConnectTo(static_cast<std::uint16_t>(FrontPort())).Get(), 0);
}

} // namespace
