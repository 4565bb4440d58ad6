// The relay between two socket pairs: bytes unchanged both ways, half-closes, resets, and a slow reader that stops its source.
#include "FrontRelay.h"
#include "SocketTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <vector>

using namespace std::string_literals;
using sockettest::Reader;

namespace {

// One end of the test's own: what it still has to send, what it has received.
struct Peer {
    UniqueFd fd;
    std::string outgoing;
    std::size_t sent = 0;
    Reader in;
    bool shutWhenSent = false;
    bool shut = false;
    // A send found the socket full.
    bool blocked = false;

    // Sends what the socket takes now; shuts its sending side once all has gone, if asked.
    void Push()
    {
        while (sent < outgoing.size()) {
            const ssize_t n = ::send(fd.Get(), outgoing.data() + sent, outgoing.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) {
                blocked = true;
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
        if (shutWhenSent && !shut && sent == outgoing.size()) {
            ::shutdown(fd.Get(), SHUT_WR);
            shut = true;
        }
    }
};

// The relay's end of a connection passes bytes non-blocking, as the front makes it.
void MakeNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A loopback connection whose four buffers (both ends, both ways) are as small as the system
// allows, set before the connection is made: a stopped reader stops the writer after a few
// kilobytes.
sockettest::Pair SmallPair()
{
    const int size = 4096;
    sockettest::Pair pair;
    UniqueFd listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    for (const int option : {SO_SNDBUF, SO_RCVBUF})
        ::setsockopt(listening.Get(), SOL_SOCKET, option, &size, sizeof size);
    const sockaddr_in where = sockettest::Loopback(0);
    if (::bind(listening.Get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
        ::listen(listening.Get(), 4) != 0)
        return pair;
    pair.client = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    for (const int option : {SO_SNDBUF, SO_RCVBUF})
        ::setsockopt(pair.client.Get(), SOL_SOCKET, option, &size, sizeof size);
    const sockaddr_in to = sockettest::Loopback(sockettest::LocalPort(listening.Get()));
    if (::connect(pair.client.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        return sockettest::Pair();
    pair.server = UniqueFd(::accept4(listening.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    return pair;
}

struct Row {
    std::string name;
    FrontRelay::Path path;
    friend void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }
};

class FrontRelayTest : public testing::TestWithParam<Row>, public FrontRelay::Events {
protected:
    void SetUp() override
    {
        // A splice into a socket whose peer has gone raises SIGPIPE, as a send would; the
        // program ignores it, and so does this test.
        std::signal(SIGPIPE, SIG_IGN);
        Fresh(false);
    }

    // A new relay between new connections, and peers that have done nothing yet.
    void Fresh(bool small)
    {
        relay_.reset();
        client_ = Peer();
        server_ = Peer();
        ending_.reset();
        readClient_ = readServer_ = true;
        sockettest::Pair toClient = small ? SmallPair() : sockettest::Connected();
        sockettest::Pair toServer = small ? SmallPair() : sockettest::Connected();
        ASSERT_GE(toClient.server.Get(), 0);
        ASSERT_GE(toServer.server.Get(), 0);
        client_.fd = std::move(toClient.client);
        // The relay connects to the game server: its end there is the connecting one.
        server_.fd = std::move(toServer.server);
        MakeNonBlocking(toServer.client.Get());
        relay_ = std::make_unique<FrontRelay>(loop_, std::move(toClient.server), std::move(toServer.client), *this,
                                              GetParam().path);
    }

    void OnRelayEnded(FrontRelay& relay, FrontRelay::Ending ending) override
    {
        EXPECT_EQ(&relay, relay_.get());
        ending_ = ending;
        toServer_ = relay.ToServer();
        toClient_ = relay.ToClient();
        relay_.reset();
    }

    // Runs the loop and both peers until done() holds.
    template <typename Done>
    bool Run(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        return sockettest::RunUntil(loop_, [&] {
            client_.Push();
            server_.Push();
            if (readClient_)
                client_.in.Drain(client_.fd.Get());
            if (readServer_)
                server_.in.Drain(server_.fd.Get());
            return done();
        }, limit);
    }

    bool readClient_ = true;
    bool readServer_ = true;
    EventLoop loop_;
    Peer client_;
    Peer server_;
    std::unique_ptr<FrontRelay> relay_;
    std::optional<FrontRelay::Ending> ending_;
    std::uint64_t toServer_ = 0;
    std::uint64_t toClient_ = 0;
};

TEST_P(FrontRelayTest, PassesBothWaysUnchangedAndFinishesOnBothHalfCloses)
{
    client_.outgoing = "first" + std::string(1, '\0') + sockettest::Numbered(3 << 20, 'c');
    server_.outgoing = sockettest::Numbered(2 << 20, 's') + "\0last"s;
    client_.shutWhenSent = true;
    server_.shutWhenSent = true;
    relay_->Start("<policy-file-", false);
    ASSERT_TRUE(Run([&] { return ending_.has_value() && client_.in.end != Reader::End::Open &&
                                 server_.in.end != Reader::End::Open; }));
    EXPECT_EQ(*ending_, FrontRelay::Ending::Finished);
    EXPECT_EQ(server_.in.bytes, "<policy-file-" + client_.outgoing);
    EXPECT_EQ(client_.in.bytes, server_.outgoing);
    EXPECT_EQ(client_.in.end, Reader::End::Eof);
    EXPECT_EQ(server_.in.end, Reader::End::Eof);
    EXPECT_EQ(toServer_, server_.in.bytes.size());
    EXPECT_EQ(toClient_, client_.in.bytes.size());
}

TEST_P(FrontRelayTest, AClientHalfCloseLetsTheServerAnswerAfterIt)
{
    client_.outgoing = "request";
    client_.shutWhenSent = true;
    relay_->Start({}, false);
    // The server sees the request and then the end of the client's stream ...
    ASSERT_TRUE(Run([&] { return server_.in.end == Reader::End::Eof; }));
    EXPECT_EQ(server_.in.bytes, "request");
    EXPECT_FALSE(ending_.has_value());
    // ... and its answer still reaches the client, which then sees the end as well.
    server_.outgoing = "answer";
    server_.shutWhenSent = true;
    ASSERT_TRUE(Run([&] { return client_.in.end != Reader::End::Open && ending_.has_value(); }));
    EXPECT_EQ(client_.in.bytes, "answer");
    EXPECT_EQ(client_.in.end, Reader::End::Eof);
    EXPECT_EQ(*ending_, FrontRelay::Ending::Finished);
}

TEST_P(FrontRelayTest, AServerHalfCloseLetsTheClientGoOnSending)
{
    server_.outgoing = "greeting";
    server_.shutWhenSent = true;
    relay_->Start({}, false);
    ASSERT_TRUE(Run([&] { return client_.in.end == Reader::End::Eof; }));
    EXPECT_EQ(client_.in.bytes, "greeting");
    client_.outgoing = sockettest::Numbered(300000, 'k');
    client_.shutWhenSent = true;
    ASSERT_TRUE(Run([&] { return server_.in.end != Reader::End::Open && ending_.has_value(); }));
    EXPECT_EQ(server_.in.bytes, client_.outgoing);
    EXPECT_EQ(*ending_, FrontRelay::Ending::Finished);
}

TEST_P(FrontRelayTest, ClientBytesThatCameWithItsEndAreDeliveredThenTheEnd)
{
    client_.shut = true;
    ::shutdown(client_.fd.Get(), SHUT_WR);
    relay_->Start("<policy", true);
    ASSERT_TRUE(Run([&] { return server_.in.end != Reader::End::Open; }));
    EXPECT_EQ(server_.in.bytes, "<policy");
    EXPECT_EQ(server_.in.end, Reader::End::Eof);
}

struct ResetCase {
    const char* name;
    FrontRelay::Side resetting;
};

TEST_P(FrontRelayTest, AResetOnEitherSideResetsTheOther)
{
    for (const ResetCase& row : {ResetCase {"client resets", FrontRelay::Side::Client},
                                 ResetCase {"server resets", FrontRelay::Side::Server}}) {
        SCOPED_TRACE(row.name);
        Fresh(false);
        client_.outgoing = "hello";
        server_.outgoing = "welcome";
        relay_->Start({}, false);
        ASSERT_TRUE(Run([&] { return server_.in.bytes == "hello" && client_.in.bytes == "welcome"; }));
        const bool byClient = row.resetting == FrontRelay::Side::Client;
        Peer& resetting = byClient ? client_ : server_;
        Peer& other = byClient ? server_ : client_;
        sockettest::Reset(resetting.fd);
        if (byClient)
            readClient_ = false;
        else
            readServer_ = false;
        ASSERT_TRUE(Run([&] { return ending_.has_value() && other.in.end != Reader::End::Open; }));
        EXPECT_EQ(*ending_, byClient ? FrontRelay::Ending::ClientReset : FrontRelay::Ending::ServerReset);
        EXPECT_EQ(other.in.end, Reader::End::Error);
        EXPECT_EQ(other.in.error, ECONNRESET);
    }
}

TEST_P(FrontRelayTest, ASlowReaderStopsItsSourceAndMissesNothing)
{
    for (const FrontRelay::Side slow : {FrontRelay::Side::Client, FrontRelay::Side::Server}) {
        SCOPED_TRACE(slow == FrontRelay::Side::Client ? "the client reads slowly" : "the server reads slowly");
        Fresh(true);
        const bool clientSlow = slow == FrontRelay::Side::Client;
        Peer& reader = clientSlow ? client_ : server_;
        Peer& writer = clientSlow ? server_ : client_;
        readClient_ = !clientSlow;
        readServer_ = clientSlow;
        writer.outgoing = sockettest::Numbered(8 << 20, 'w');
        relay_->Start({}, false);
        // The writer is stopped once the reader's buffers and one pipe are full ...
        ASSERT_TRUE(Run([&] { return writer.blocked && relay_->Held() > 0; }));
        // ... and stays stopped, far short of its 8 MiB: the relay does not read a source
        // whose bytes wait for their destination, and holds one pipe (or buffer) at the most.
        for (int pass = 0; pass < 200; ++pass) {
            Run([] { return true; });
            ASSERT_LE(relay_->Held(), FrontRelay::kCopyBuffer);
        }
        EXPECT_LT(writer.sent, std::size_t {1} << 20);
        EXPECT_LT(writer.sent, writer.outgoing.size());
        // Read at last, everything arrives in order.
        if (clientSlow)
            readClient_ = true;
        else
            readServer_ = true;
        // Through buffers of a few kilobytes: a minute or more under valgrind.
        ASSERT_TRUE(Run([&] { return reader.in.bytes.size() == writer.outgoing.size(); }, std::chrono::minutes(3)));
        EXPECT_EQ(reader.in.bytes, writer.outgoing);
    }
}

TEST_P(FrontRelayTest, SplicesThroughPipesOrCopiesAsTold)
{
    client_.outgoing = "ping";
    server_.outgoing = "pong";
    relay_->Start({}, false);
    ASSERT_TRUE(Run([&] { return server_.in.bytes == "ping" && client_.in.bytes == "pong"; }));
    EXPECT_EQ(relay_->Pipes(), GetParam().path == FrontRelay::Path::Splice ? 2 : 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, FrontRelayTest,
                         testing::Values(Row {"Splice", FrontRelay::Path::Splice}, Row {"Copy", FrontRelay::Path::Copy}),
                         sockettest::ByName());

TEST(FrontRelayPipes, OutOfDescriptorsADirectionCopies)
{
    std::signal(SIGPIPE, SIG_IGN);
    struct Ended : FrontRelay::Events {
        void OnRelayEnded(FrontRelay&, FrontRelay::Ending) override { ended = true; }
        bool ended = false;
    } events, warmEvents;
    EventLoop loop;
    {
        // A sanitizer build checks a handler's type at its first call through a pipe, which it
        // could not open once the descriptors have run out: another relay passes a byte first.
        sockettest::Pair a = sockettest::Connected();
        sockettest::Pair b = sockettest::Connected();
        MakeNonBlocking(b.client.Get());
        FrontRelay warm(loop, std::move(a.server), std::move(b.client), warmEvents);
        warm.Start({}, false);
        sockettest::SendAll(a.client.Get(), "w");
        Reader warmed;
        ASSERT_TRUE(sockettest::RunUntil(loop, [&] {
            warmed.Drain(b.server.Get());
            return warmed.bytes == "w";
        }));
    }
    sockettest::Pair toClient = sockettest::Connected();
    sockettest::Pair toServer = sockettest::Connected();
    MakeNonBlocking(toServer.client.Get());
    FrontRelay relay(loop, std::move(toClient.server), std::move(toServer.client), events);
    // Every descriptor taken: no pipe can be made, yet the bytes go through.
    std::vector<UniqueFd> filler;
    for (;;) {
        UniqueFd fd(::dup(toClient.client.Get()));
        if (fd.Get() < 0)
            break;
        filler.push_back(std::move(fd));
    }
    relay.Start({}, false);
    sockettest::SendAll(toClient.client.Get(), "through a buffer");
    Reader got;
    ASSERT_TRUE(sockettest::RunUntil(loop, [&] {
        got.Drain(toServer.server.Get());
        return got.bytes == "through a buffer";
    }));
    EXPECT_EQ(relay.Pipes(), 0);
    filler.clear();
    EXPECT_FALSE(events.ended);
}

} // namespace
