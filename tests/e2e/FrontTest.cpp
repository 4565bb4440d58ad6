// Fronts against the real program: the policy on a game's port, everything else passed to a game server of the test's own.
#include "GameServer.h"
#include "GatewardenProcess.h"
#include "StatusAnswer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace std::string_literals;

namespace {

const std::string kRequest = "<policy-file-request/>\0"s;
const std::string kPolicyReply = "<p/>\0"s;

std::string FrontLine(int port, const GameServer& game) { return "front=" + std::to_string(port) + " " + game.Where(); }

std::string Listening(int port) { return " : Front " + std::to_string(port) + " Listening - Game Server "; }

// Bytes without a NUL that tell their own position: a piece lost, doubled or moved shows.
std::string Blob(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::size_t k = 0; k < size; ++k) {
        state = state * 1103515245u + 12345u;
        bytes[k] = static_cast<char>(1 + (state >> 16) % 255);
    }
    return bytes;
}

// The program with fronts on ports of their own, started and listening on each.
struct Fronted {
    GatewardenProcess server;
    std::vector<int> ports;

    // One front per game server, plus the extra setting lines.
    bool Start(const std::vector<const GameServer*>& games, std::vector<std::string> lines = {})
    {
        lines.push_back("policy=<p/>");
        for (const GameServer* game : games) {
            ports.push_back(FindFreePort());
            lines.push_back(FrontLine(ports.back(), *game));
        }
        server.WriteSettings(lines);
        if (!server.StartAndWait())
            return false;
        for (const int port : ports)
            if (!server.WaitForLog(Listening(port)))
                return false;
        return true;
    }
    int Port(std::size_t k = 0) const { return ports.at(k); }
    std::string Line(const std::string& what, std::size_t k = 0) const
    {
        return " : Front " + std::to_string(Port(k)) + " " + what;
    }
};

// Resident memory of a process, in KiB.
long ResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// The most a stalled connection can hold in the kernel's buffers on this machine: the largest
// send and receive buffers TCP may grow to, on both connections of a passed client.
std::size_t MostInSocketBuffers()
{
    const auto largest = [](const char* path) {
        std::ifstream file(path);
        std::size_t low = 0, initial = 0, high = 0;
        file >> low >> initial >> high;
        return high;
    };
    return 2 * (largest("/proc/sys/net/ipv4/tcp_rmem") + largest("/proc/sys/net/ipv4/tcp_wmem"));
}

// Sends from fd until the socket has taken nothing for `quiet` seconds (its reader stopped),
// or until `most` bytes have gone; the count sent.
std::size_t SendUntilStalled(int fd, std::size_t most, int quietMs = 2000)
{
    const std::string chunk(64 * 1024, 'z');
    std::size_t sent = 0;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    while (sent < most) {
        const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            break;
        // Taken again only when the reader makes room: with nobody reading, this is the end.
        pollfd wait {fd, POLLOUT, 0};
        if (::poll(&wait, 1, quietMs) == 0)
            break;
    }
    return sent;
}

// Reads what a descriptor of the test's game server receives, until `expect` bytes or its end.
std::string ReadFrom(int fd, std::size_t expect, double seconds = 20.0)
{
    std::string got;
    WaitUntil([&] {
        pollfd wait {fd, POLLIN, 0};
        while (got.size() < expect && ::poll(&wait, 1, 0) == 1) {
            char buffer[65536];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0)
                return true;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got.size() >= expect;
    }, seconds);
    return got;
}

// How the stream a descriptor of the test's game server reads has ended: 0 at its end, the
// error (ECONNRESET) at a reset; -1 while it stays open past the deadline.
int EndOf(int fd, double seconds = 20.0)
{
    int end = -1;
    WaitUntil([&] {
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0)
            end = 0;
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            end = errno;
        return end != -1;
    }, seconds);
    return end;
}

// --- the policy -------------------------------------------------------------------------------

TEST(Front, AnswersThePolicyInOnePieceOrMany)
{
    GameServer game(GameServer::Kind::Echo);
    Fronted fronted;
    ASSERT_TRUE(fronted.Start({&game}));
    struct Row {
        const char* name;
        std::vector<std::size_t> pieces;  // sizes, in order
    };
    const Row rows[] = {
        {"in one piece", {23}},
        {"in two pieces", {10, 13}},
        {"byte by byte", std::vector<std::size_t>(23, 1)},
    };
    std::size_t answered = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GameClient client(fronted.Port());
        ASSERT_TRUE(client.Connected());
        std::size_t at = 0;
        for (const std::size_t piece : row.pieces) {
            ASSERT_EQ(client.SendNow(kRequest.substr(at, piece)), piece);
            at += piece;
        }
        EXPECT_EQ(client.Read(kPolicyReply.size(), 20.0), kPolicyReply);
        ++answered;
        EXPECT_TRUE(fronted.server.WaitForLog(fronted.Line("Policy Requested (127.0.0.1)"), answered));
        // Answered, the client closes, as a client of the policy port does; the front too.
        client.ShutdownWrite();
        EXPECT_TRUE(client.WaitForEnd());
        EXPECT_EQ(client.HowEnded(), GameClient::End::Eof);
        EXPECT_EQ(client.Received(), kPolicyReply);
    }
    // None of them reached the game server.
    EXPECT_EQ(game.Accepted(), 0);
    EXPECT_EQ(CountOf(fronted.server.ActivityLog(), "Passed To"), 0u);
}

// --- passing -----------------------------------------------------------------------------------

TEST(Front, PassesEveryOtherFirstMessageUnchangedBothWays)
{
    GameServer game(GameServer::Kind::Echo);
    Fronted fronted;
    ASSERT_TRUE(fronted.Start({&game}));
    struct Row {
        const char* name;
        std::string message;
    };
    const Row rows[] = {
        {"a binary blob of a few megabytes", Blob(3 << 20, 7)},
        {"the request with another last byte", "<policy-file-request/>X and what follows"},
        {"the request without its NUL", "<policy-file-request/>"s + "\r\n"},
        {"the request in capitals", "<POLICY-FILE-REQUEST/>\0"s},
        {"the request cut short, then other bytes", "<policy-file!" + Blob(100000, 3)},
        {"a NUL first", "\0hello"s},
        {"one byte", "x"},
    };
    std::size_t passed = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GameClient client(fronted.Port());
        ASSERT_TRUE(client.Connected());
        EXPECT_TRUE(client.Exchange(row.message, row.message.size(), 60.0) == row.message)
            << client.Received().size() << " of " << row.message.size() << " bytes came back";
        ++passed;
        EXPECT_TRUE(fronted.server.WaitForLog(fronted.Line("Passed To " + game.Where() + " (127.0.0.1)"), passed));
        client.ShutdownWrite();
        EXPECT_TRUE(client.WaitForEnd());
        EXPECT_EQ(client.HowEnded(), GameClient::End::Eof);
        const std::string count = std::to_string(row.message.size());
        EXPECT_TRUE(fronted.server.WaitForLog(
            fronted.Line("Ended - Client Sent " + count + ", Server Sent " + count + " (127.0.0.1)")));
    }
    EXPECT_EQ(game.Accepted(), static_cast<int>(passed));
    EXPECT_EQ(CountOf(fronted.server.ActivityLog(), "Policy Requested"), 0u);
}

TEST(Front, TheGameServersGreetingComesAfterTheClientsSilence)
{
    const std::string greeting = "WELCOME\0\x01\x02 to the game\r\n"s;
    struct Row {
        const char* name;
        std::string wait;
    };
    for (const Row& row : {Row {"a short wait", "frontwait=300"}, Row {"no wait at all", "frontwait=0"}}) {
        SCOPED_TRACE(row.name);
        GameServer game(GameServer::Kind::Greeting, greeting);
        Fronted fronted;
        ASSERT_TRUE(fronted.Start({&game}, {row.wait}));
        GameClient client(fronted.Port());
        ASSERT_TRUE(client.Connected());
        // The client says nothing: once the wait is over, the game server's greeting comes.
        EXPECT_EQ(client.Read(greeting.size()), greeting);
        EXPECT_EQ(client.Exchange("move", greeting.size() + 4), greeting + "move");
        EXPECT_EQ(game.Accepted(), 1);
    }
}

TEST(Front, WithoutAWaitEveryClientIsPassedEvenOneAskingForThePolicy)
{
    GameServer game(GameServer::Kind::Echo);
    Fronted fronted;
    ASSERT_TRUE(fronted.Start({&game}, {"frontwait=0"}));
    GameClient client(fronted.Port());
    EXPECT_EQ(client.Exchange(kRequest, kRequest.size()), kRequest);
    EXPECT_EQ(game.Accepted(), 1);
}

// --- ends ----------------------------------------------------------------------------------------

TEST(Front, AClientsHalfCloseReachesTheGameServerWhichStillAnswers)
{
    GameServer game(GameServer::Kind::Manual);
    Fronted fronted;
    ASSERT_TRUE(fronted.Start({&game}));
    GameClient client(fronted.Port());
    ASSERT_EQ(client.SendNow("request"), 7u);
    client.ShutdownWrite();
    UniqueFd side = game.Accept();
    ASSERT_GE(side.Get(), 0);
    // The request, then the end of the client's stream ...
    EXPECT_EQ(ReadFrom(side.Get(), 7), "request");
    EXPECT_EQ(EndOf(side.Get()), 0);
    // ... and the answer still reaches the client, with the end of the server's.
    ASSERT_EQ(::send(side.Get(), "answer", 6, MSG_NOSIGNAL), 6);
    ::shutdown(side.Get(), SHUT_WR);
    EXPECT_TRUE(client.WaitForEnd());
    EXPECT_EQ(client.Received(), "answer");
    EXPECT_EQ(client.HowEnded(), GameClient::End::Eof);
    EXPECT_TRUE(fronted.server.WaitForLog(fronted.Line("Ended - Client Sent 7, Server Sent 6 (127.0.0.1)")));
}

TEST(Front, AGameServersHalfCloseReachesTheClientWhichStillSends)
{
    GameServer game(GameServer::Kind::Manual);
    Fronted fronted;
    ASSERT_TRUE(fronted.Start({&game}));
    GameClient client(fronted.Port());
    ASSERT_EQ(client.SendNow("hello"), 5u);
    UniqueFd side = game.Accept();
    ASSERT_GE(side.Get(), 0);
    EXPECT_EQ(ReadFrom(side.Get(), 5), "hello");
    ASSERT_EQ(::send(side.Get(), "bye", 3, MSG_NOSIGNAL), 3);
    ::shutdown(side.Get(), SHUT_WR);
    EXPECT_TRUE(client.WaitForEnd());
    EXPECT_EQ(client.Received(), "bye");
    // The client's side is still open: what it sends now still arrives, then its end.
    const std::string late = Blob(200000, 11);
    client.Exchange(late, 0);
    client.ShutdownWrite();
    EXPECT_EQ(ReadFrom(side.Get(), late.size()), late);
    EXPECT_EQ(EndOf(side.Get()), 0);
    EXPECT_TRUE(fronted.server.WaitForLog(fronted.Line("Ended - Client Sent 200005, Server Sent 3 (127.0.0.1)")));
}

TEST(Front, AResetOnEitherSideResetsTheOther)
{
    struct Row {
        const char* name;
        bool byClient;
        const char* line;
    };
    for (const Row& row : {Row {"the client resets", true, "Reset By Client"},
                           Row {"the game server resets", false, "Reset By Game Server"}}) {
        SCOPED_TRACE(row.name);
        GameServer game(GameServer::Kind::Manual);
        Fronted fronted;
        ASSERT_TRUE(fronted.Start({&game}));
        GameClient client(fronted.Port());
        ASSERT_EQ(client.SendNow("hello"), 5u);
        UniqueFd side = game.Accept();
        ASSERT_GE(side.Get(), 0);
        ASSERT_EQ(ReadFrom(side.Get(), 5), "hello");
        ASSERT_EQ(::send(side.Get(), "hi", 2, MSG_NOSIGNAL), 2);
        ASSERT_EQ(client.Read(2), "hi");
        if (row.byClient) {
            client.Reset();
            EXPECT_EQ(EndOf(side.Get()), ECONNRESET);
        } else {
            const linger hard {1, 0};
            ::setsockopt(side.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            side.Reset();
            EXPECT_TRUE(client.WaitForEnd());
            EXPECT_EQ(client.HowEnded(), GameClient::End::Reset);
        }
        EXPECT_TRUE(fronted.server.WaitForLog(fronted.Line(std::string(row.line) + " - Client Sent 5, Server Sent 2")));
    }
}

// --- a slow side -------------------------------------------------------------------------------

TEST(Front, ASlowReaderHoldsNoMoreThanBuffersAndStallsNoOtherClient)
{
    struct Row {
        const char* name;
        bool clientSlow;
    };
    for (const Row& row : {Row {"the client reads nothing", true}, Row {"the game server reads nothing", false}}) {
        SCOPED_TRACE(row.name);
        GameServer game(GameServer::Kind::Manual);
        Fronted fronted;
        ASSERT_TRUE(fronted.Start({&game}));
        GameClient slow(fronted.Port());
        ASSERT_EQ(slow.SendNow("hello"), 5u);
        UniqueFd side = game.Accept();
        ASSERT_GE(side.Get(), 0);
        ASSERT_EQ(ReadFrom(side.Get(), 5), "hello");
        const long before = ResidentKiB(fronted.server.Pid());

        // Whoever writes to the side that reads nothing is stopped once the buffers on the
        // way are full: the front reads no more from it meanwhile.
        const std::size_t most = 4 * MostInSocketBuffers() + (64u << 20);
        const std::size_t sent = SendUntilStalled(row.clientSlow ? side.Get() : slow.Fd(), most);
        EXPECT_LT(sent, MostInSocketBuffers() + (1u << 20)) << "sent " << sent;
        const long after = ResidentKiB(fronted.server.Pid());
        EXPECT_LT(after - before, 16 * 1024) << "resident " << before << " KiB before, " << after << " KiB after";

        // Another client of the same front is served meanwhile.
        GameClient other(fronted.Port());
        ASSERT_EQ(other.SendNow("ping"), 4u);
        UniqueFd otherSide = game.Accept();
        ASSERT_GE(otherSide.Get(), 0);
        EXPECT_EQ(ReadFrom(otherSide.Get(), 4), "ping");
        ASSERT_EQ(::send(otherSide.Get(), "pong", 4, MSG_NOSIGNAL), 4);
        EXPECT_EQ(other.Read(4), "pong");

        // Read at last, everything arrives.
        if (row.clientSlow)
            EXPECT_EQ(slow.Read(sent, 60.0).size(), sent);
        else
            EXPECT_EQ(ReadFrom(side.Get(), sent, 60.0).size(), sent);
    }
}

// --- the game server missing ---------------------------------------------------------------------

TEST(Front, AGameServerThatRefusesClosesTheClientAndIsNamed)
{
    auto game = std::make_unique<GameServer>(GameServer::Kind::Manual);
    Fronted fronted;
    ASSERT_TRUE(fronted.Start({game.get()}));
    const std::string where = game->Where();
    game.reset();  // the port refuses from now on
    GameClient client(fronted.Port());
    ASSERT_EQ(client.SendNow("hello"), 5u);
    EXPECT_TRUE(client.WaitForEnd());
    EXPECT_EQ(client.Received(), "");
    const std::string error = "frmMain FrontConnect - front " + std::to_string(fronted.Port()) + ": game server " + where +
                              ": Connection refused";
    EXPECT_TRUE(WaitUntil([&] { return fronted.server.ErrorLog().find(error) != std::string::npos; }))
        << fronted.server.ErrorLog();
    EXPECT_TRUE(fronted.server.WaitForLog(fronted.Line("Game Server Unavailable - " + where + " (127.0.0.1)")));
    const StatusAnswer status = AskStatus(fronted.server.RuntimeDir());
    const std::string prefix = "front." + std::to_string(fronted.Port()) + ".";
    EXPECT_EQ(status.Value(prefix + "game_server_failed"), "1");
    EXPECT_EQ(status.Value(prefix + "passed"), "0");
}

TEST(Front, AGameServerThatDoesNotAnswerClosesTheClientAfterTheDeadline)
{
    // A listening socket whose backlog is full: the system drops further connection requests
    // unanswered, as a game server's machine that has gone away would.
    UniqueFd full(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(full.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(full.Get(), 0), 0);
    socklen_t length = sizeof address;
    ::getsockname(full.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    const int gamePort = ntohs(address.sin_port);
    std::vector<UniqueFd> fillers;
    for (int k = 0; k < 3; ++k) {
        fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ::connect(fillers.back().Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    GatewardenProcess server;
    const int frontPort = FindFreePort();
    server.WriteSettings({"policy=<p/>", "front=" + std::to_string(frontPort) + " 127.0.0.1:" + std::to_string(gamePort)});
    ASSERT_TRUE(server.StartAndWait());
    ASSERT_TRUE(server.WaitForLog(Listening(frontPort)));
    GameClient client(frontPort);
    ASSERT_EQ(client.SendNow("hello"), 5u);
    EXPECT_TRUE(client.WaitForEnd(60.0));
    EXPECT_TRUE(WaitUntil([&] {
        return server.ErrorLog().find("game server 127.0.0.1:" + std::to_string(gamePort) +
                                      ": no answer within 5 seconds") != std::string::npos;
    })) << server.ErrorLog();
}

// --- caps ----------------------------------------------------------------------------------------

TEST(Front, ThePerAddressCapHoldsOnAFront)
{
    GameServer game(GameServer::Kind::Echo);
    Fronted fronted;
    ASSERT_TRUE(fronted.Start({&game}, {"maxperaddress=2"}));
    std::vector<std::unique_ptr<GameClient>> held;
    for (int k = 0; k < 2; ++k) {
        held.push_back(std::make_unique<GameClient>(fronted.Port(), "127.0.0.1", "127.0.0.1"));
        ASSERT_EQ(held.back()->Exchange("hi", 2), "hi");
    }
    GameClient third(fronted.Port(), "127.0.0.1", "127.0.0.1");
    EXPECT_TRUE(third.WaitForEnd());
    EXPECT_EQ(third.Received(), "");
    EXPECT_TRUE(fronted.server.WaitForLog(fronted.Line("Refused - Too Many Connections From Address (127.0.0.1)")));
    // Another address is not held to it ...
    GameClient elsewhere(fronted.Port(), "127.0.0.1", "127.0.0.2");
    EXPECT_EQ(elsewhere.Exchange("hi", 2), "hi");
    // ... and one that leaves makes room at once.
    held.front()->Close();
    GameClient again(fronted.Port(), "127.0.0.1", "127.0.0.1");
    EXPECT_EQ(again.Exchange("hi", 2), "hi");
    EXPECT_EQ(AskStatus(fronted.server.RuntimeDir()).Value("front." + std::to_string(fronted.Port()) + ".refused"), "1");
}

TEST(Front, TheCapOnAFrontsClientsHolds)
{
    GameServer game(GameServer::Kind::Echo);
    Fronted fronted;
    ASSERT_TRUE(fronted.Start({&game}, {"frontmax=2"}));
    GameClient one(fronted.Port());
    GameClient two(fronted.Port());
    ASSERT_EQ(one.Exchange("1", 1), "1");
    ASSERT_EQ(two.Exchange("2", 1), "2");
    GameClient three(fronted.Port());
    EXPECT_TRUE(three.WaitForEnd());
    EXPECT_TRUE(fronted.server.WaitForLog(fronted.Line("Refused - Too Many Connections (127.0.0.1)")));
}

// --- reload --------------------------------------------------------------------------------------

// The inode of the socket listening on port (IPv4 or IPv6), from the kernel's tables; 0 when none.
unsigned long ListeningInode(int port)
{
    char hexPort[8];
    std::snprintf(hexPort, sizeof hexPort, ":%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(table);
        std::string line;
        std::getline(file, line);
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == hexPort)
                return inode;
        }
    }
    return 0;
}

TEST(Front, AReloadAddsChangesAndRemovesFrontsWhileClientsPass)
{
    GameServer one(GameServer::Kind::Greeting, "one\n");
    GameServer two(GameServer::Kind::Greeting, "two\n");
    GameServer three(GameServer::Kind::Greeting, "three\n");
    Fronted fronted;
    // Removed, changed, unchanged.
    ASSERT_TRUE(fronted.Start({&one, &two, &one}, {"frontwait=100"}));
    const int removed = fronted.Port(0), changed = fronted.Port(1), kept = fronted.Port(2);
    const int added = FindFreePort();
    GameClient onRemoved(removed), onChanged(changed), onKept(kept);
    ASSERT_EQ(onRemoved.Read(4), "one\n");
    ASSERT_EQ(onChanged.Read(4), "two\n");
    ASSERT_EQ(onKept.Read(4), "one\n");
    const unsigned long keptSocket = ListeningInode(kept);
    ASSERT_NE(keptSocket, 0u);

    fronted.server.WriteSettings({"policy=<p/>", "frontwait=100", FrontLine(changed, three), FrontLine(kept, one),
                                  FrontLine(added, one)});
    fronted.server.Signal(SIGHUP);
    const auto line = [](int port, const std::string& what) { return " : Front " + std::to_string(port) + " " + what; };
    ASSERT_TRUE(fronted.server.WaitForLog(line(removed, "Removed - 1 Client Left")));
    ASSERT_TRUE(fronted.server.WaitForLog(line(changed, "Game Server Now " + three.Where())));
    ASSERT_TRUE(fronted.server.WaitForLog(Listening(added) + one.Where()));

    // Removed: no new client, and the one it holds goes on to its end.
    EXPECT_FALSE(GameClient(removed).Connected());
    EXPECT_EQ(onRemoved.Exchange("still here", 14), "one\nstill here");
    onRemoved.ShutdownWrite();
    EXPECT_TRUE(onRemoved.WaitForEnd());
    EXPECT_TRUE(fronted.server.WaitForLog(line(removed, "Ended - Client Sent 10, Server Sent 14 (127.0.0.1)")));
    // Its counters go with its last client.
    EXPECT_TRUE(WaitUntil([&] {
        return AskStatus(fronted.server.RuntimeDir()).Value("front." + std::to_string(removed) + ".passed") == "(missing)";
    }));
    // Changed: the client it holds stays with its game server, new ones go to the new one.
    EXPECT_EQ(onChanged.Exchange("more", 8), "two\nmore");
    EXPECT_EQ(GameClient(changed).Read(6), "three\n");
    // Unchanged: the same socket, the same client.
    EXPECT_EQ(ListeningInode(kept), keptSocket);
    EXPECT_EQ(onKept.Exchange("k", 5), "one\nk");
    // Added.
    EXPECT_EQ(GameClient(added).Read(4), "one\n");
    EXPECT_EQ(fronted.server.ErrorLog(), "");
}

// --- where it shows ------------------------------------------------------------------------------

TEST(Front, CountersInStatusAndTheCountersLine)
{
    GameServer game(GameServer::Kind::Echo);
    Fronted fronted;
    ASSERT_TRUE(fronted.Start({&game}));
    {
        GameClient asks(fronted.Port());
        ASSERT_EQ(asks.Exchange(kRequest, kPolicyReply.size()), kPolicyReply);
        GameClient plays(fronted.Port());
        ASSERT_EQ(plays.Exchange("twelve bytes", 12), "twelve bytes");
        plays.ShutdownWrite();
        ASSERT_TRUE(plays.WaitForEnd());
    }
    const std::string prefix = "front." + std::to_string(fronted.Port()) + ".";
    ASSERT_TRUE(fronted.server.WaitForLog(fronted.Line("Ended - ")));
    const StatusAnswer status = AskStatus(fronted.server.RuntimeDir());
    EXPECT_EQ(status.exitCode, 0);
    EXPECT_EQ(status.Value(prefix + "listening"), "1");
    EXPECT_EQ(status.Value(prefix + "policy"), "1");
    EXPECT_EQ(status.Value(prefix + "passed"), "1");
    EXPECT_EQ(status.Value(prefix + "refused"), "0");
    EXPECT_EQ(status.Value(prefix + "game_server_failed"), "0");
    EXPECT_EQ(status.Value(prefix + "bytes_to_server"), "12");
    EXPECT_EQ(status.Value(prefix + "bytes_to_client"), "12");
    // The policy port's own counters are not the front's.
    EXPECT_EQ(status.Value("policy"), "0");

    fronted.server.Signal(SIGUSR1);
    EXPECT_TRUE(fronted.server.WaitForLog(", front " + std::to_string(fronted.Port()) +
                                          ": connected 0, policy 1, passed 1, refused 0, game server failed 0, "
                                          "bytes to server 12, to client 12"));
}

// --- the service manager ------------------------------------------------------------------------

TEST(Front, TakesItsSocketFromTheServiceManagerByName)
{
    constexpr const char* kSocketActivate = "/usr/bin/systemd-socket-activate";
    if (::access(kSocketActivate, X_OK) != 0)
        GTEST_SKIP() << kSocketActivate << " is missing (package systemd)";
    GameServer game(GameServer::Kind::Echo);
    GatewardenProcess server;
    const int frontPort = FindFreePort();
    server.WriteSettings({"policy=<p/>", FrontLine(frontPort, game)});
    std::vector<std::string> prefix = {kSocketActivate, "-l", "127.0.0.1:" + std::to_string(frontPort),
                                       "--fdname=front-" + std::to_string(frontPort), "-E",
                                       "XDG_RUNTIME_DIR=" + server.RuntimeDir()};
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
        if (std::getenv(name) != nullptr)
            prefix.insert(prefix.end(), {"-E", name});
    server.RunThrough(prefix);
    server.Start({"--headless"});
    // The first client starts the program and waits in the passed socket's backlog meanwhile.
    ASSERT_TRUE(WaitUntil([&] {
        GameClient client(frontPort);
        return client.Connected() && client.Exchange("first", 5) == "first";
    }));
    ASSERT_TRUE(server.WaitForLog(Listening(frontPort)));
    GameClient asks(frontPort);
    EXPECT_EQ(asks.Exchange(kRequest, kPolicyReply.size()), kPolicyReply);
    // The policy port is bound by the program itself, as without the service manager.
    TestClient policy(server.Port());
    EXPECT_TRUE(policy.Ping());
    // A reload keeps the passed socket (the front added with it tells that it has been applied).
    GameServer another(GameServer::Kind::Echo);
    const int anotherPort = FindFreePort();
    server.WriteSettings({"policy=<p/>", FrontLine(frontPort, game), FrontLine(anotherPort, another)});
    server.Signal(SIGHUP);
    ASSERT_TRUE(server.WaitForLog(Listening(anotherPort)));
    GameClient after(frontPort);
    EXPECT_EQ(after.Exchange("after", 5), "after");
    EXPECT_EQ(server.ErrorLog(), "");
}

} // namespace
