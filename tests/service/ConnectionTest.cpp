// A client connection and its outbox on real loopback sockets: the peer's end, queued replies, the cap on them.
#include "Connection.h"

#include "GatewardenError.h"
#include "LingerQueue.h"
#include "Outbox.h"
#include "SocketTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <poll.h>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

using sockettest::Connected;
using sockettest::Numbered;
using sockettest::Pair;
using sockettest::Reader;
using sockettest::RunUntil;

// The connection's owner: reads at most readSize per event and notes when the peer's end came.
class Owner final : public ConnectionEvents {
public:
    explicit Owner(std::size_t size = 65536) : readSize(size) {}
    // Each readable event reads at most readSize bytes, so a small size forces several events for
    // the same data.
    void OnReadable(Connection& connection) override
    {
        ++readable;
        connection.Read(received, readSize);
    }
    void OnPeerClosed(Connection& connection) override
    {
        ++peerClosed;
        // Taken when the end is reported, to show how much had already been read at that moment.
        receivedAtPeerClose = received.size();
        stateAtPeerClose = connection.CurrentState();
    }
    std::size_t readSize;
    std::string received;
    int readable = 0;
    int peerClosed = 0;
    std::size_t receivedAtPeerClose = 0;
    Connection::State stateAtPeerClose = Connection::State::Open;
};

// Sends from the client without blocking, so that one thread can be both ends.
struct Feeder {
    std::string bytes;
    std::size_t at = 0;
    bool Feed(int fd)
    {
        while (at < bytes.size()) {
            // MSG_DONTWAIT makes a full socket buffer fail at once instead of blocking the only
            // thread, and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
            const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            // A false answer means not everything has gone yet; at keeps the offset, so the next
            // call picks up where this one stopped.
            if (n <= 0)
                return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
};

// Waits until the server end reports one of events (the kernel has handled what the client did).
bool ServerSees(int fd, short events)
{
    pollfd probe {fd, events, 0};
    // Waits up to ten seconds and answers true only when the descriptor has one of the events
    // ready.
    return ::poll(&probe, 1, 10000) == 1;
}


class ConnectionTest : public ::testing::Test {
protected:
    EventLoop loop_;
};

// --- the peer's end ------------------------------------------------------------------------

struct PeerEndCase {
    const char* name;
    // Lets gtest print a row by its name in failure messages.
    friend void PrintTo(const PeerEndCase& row, std::ostream* out) { *out << row.name; }
    std::size_t sent;      // bytes the client sends before it ends
    std::size_t readSize;  // what the owner reads per event
    bool reset;            // ends with a reset instead of a FIN
};

class PeerEnd : public ConnectionTest, public ::testing::WithParamInterface<PeerEndCase> {};

TEST_P(PeerEnd, ComesOnceAndOnlyAfterEveryByteWasRead)
{
    const PeerEndCase& c = GetParam();
    Pair pair = Connected();
    Owner owner(c.readSize);
    Connection connection(loop_, std::move(pair.server), "127.0.0.1", 7, owner);
    connection.Watch();

    Feeder feeder {Numbered(c.sent), 0};
    bool ended = false;
    // Each pass feeds what the socket will take; once everything is sent, the client ends exactly
    // once, with a FIN or a reset, and the loop runs until OnPeerClosed is heard.
    ASSERT_TRUE(RunUntil(loop_, [&] {
        if (!ended && feeder.Feed(pair.client.Get())) {
            ended = true;
            if (c.reset)
                sockettest::Reset(pair.client);
            else
                ::shutdown(pair.client.Get(), SHUT_WR);
        }
        return owner.peerClosed > 0;
    })) << "the peer's end never came; read " << owner.received.size() << " of " << c.sent;

    // Comparing with == keeps the failure message to the sizes instead of printing hundreds of
    // kilobytes.
    EXPECT_TRUE(owner.received == feeder.bytes) << "read " << owner.received.size() << " of " << c.sent;
    // The end must be reported only after every byte sent was read, even when reads come two bytes
    // at a time.
    EXPECT_EQ(owner.receivedAtPeerClose, c.sent) << "the end came before the data was read";
    EXPECT_EQ(owner.stateAtPeerClose, Connection::State::PeerClosed);
    EXPECT_TRUE(connection.PeerGone());

    // Level-triggered: a hang-up still watched would come in every pass.
    for (int pass = 0; pass < 3; ++pass)
        loop_.RunOnce(0);
    EXPECT_EQ(owner.peerClosed, 1);

    // After a FIN only the client's sending side is shut, so the server can still send to it.
    if (!c.reset) {
        // Half-closed: the reply still goes out.
        connection.Send("PONG");
        Reader reader;
        ASSERT_TRUE(RunUntil(loop_, [&] { return reader.Drain(pair.client.Get()) || reader.bytes.size() >= 4; }));
        EXPECT_EQ(reader.bytes, "PONG");
    }
}

const PeerEndCase kPeerEndCases[] = {
    {"FinWithNothingSent", 0, 65536, false},
    {"FinAfterBytesReadTwoAtATime", 5, 2, false},
    {"FinAfterMuchData", 300000, 4096, false},
    {"ResetWithNothingSent", 0, 65536, true},
};

INSTANTIATE_TEST_SUITE_P(Ends, PeerEnd, ::testing::ValuesIn(kPeerEndCases),
                         sockettest::ByName());

struct PeerGoneCase {
    const char* name;
    friend void PrintTo(const PeerGoneCase& row, std::ostream* out) { *out << row.name; }
    // The act is done to the client before PeerGone is asked; nullptr leaves the client untouched.
    void (*act)(Pair&);
    bool gone;
};

class PeerGoneTest : public ConnectionTest, public ::testing::WithParamInterface<PeerGoneCase> {};

// Asked before any event was handled, as admission asks of a peer that may already have left.
TEST_P(PeerGoneTest, TellsAnEndedPeerFromALiveOne)
{
    Pair pair = Connected();
    // Kept before the move, because pair.server no longer holds the descriptor once the connection
    // owns it.
    const int server = pair.server.Get();
    Owner owner;
    Connection connection(loop_, std::move(pair.server), "127.0.0.1", 1, owner);
    if (GetParam().act != nullptr) {
        GetParam().act(pair);
        // Waits until the kernel shows the client's action on the server end, so PeerGone is not
        // asked too early.
        ASSERT_TRUE(ServerSees(server, POLLIN | POLLRDHUP));
    }
    EXPECT_EQ(connection.PeerGone(), GetParam().gone);
    // The loop never ran, so PeerGone answers from the socket itself and no event reaches the
    // owner.
    EXPECT_EQ(owner.peerClosed, 0);
}

// Data waiting alone does not count as gone, while a half-close, a close after data, and a reset
// do.
const PeerGoneCase kPeerGoneCases[] = {
    {"Silent", nullptr, false},
    {"DataWaiting", [](Pair& p) { sockettest::SendAll(p.client.Get(), std::string("ping\0", 5)); }, false},
    {"HalfClosed", [](Pair& p) { ::shutdown(p.client.Get(), SHUT_WR); }, true},
    {"ClosedAfterData",
     [](Pair& p) {
         sockettest::SendAll(p.client.Get(), "ping");
         p.client.Reset();
     },
     true},
    {"Reset", [](Pair& p) { sockettest::Reset(p.client); }, true},
};

INSTANTIATE_TEST_SUITE_P(Peers, PeerGoneTest, ::testing::ValuesIn(kPeerGoneCases),
                         sockettest::ByName());

// Two clients with data waiting; whichever connection is heard first closes the other, as a
// drop of one slot in the middle of a pass would. The closed one is destroyed at once (it has
// nothing to send), so hearing it again would reach a connection that no longer exists.
TEST_F(ConnectionTest, OneClosedByAnotherHandlerOfThePassHearsNothingMore)
{
    struct Closer final : ConnectionEvents {
        explicit Closer(LingerQueue& q) : queue(q) {}
        void OnReadable(Connection& connection) override
        {
            heard.push_back(connection.Tag());
            // The tags are 0 and 1, so 1 - tag picks the other connection and hands it to the
            // queue to close.
            queue.Close(std::move(connections[1 - connection.Tag()]));
        }
        void OnPeerClosed(Connection&) override {}
        LingerQueue& queue;
        std::unique_ptr<Connection> connections[2];
        std::vector<std::int32_t> heard;
    };
    LingerQueue queue;
    Closer closer(queue);
    Pair pairs[2] = {Connected(), Connected()};
    for (std::int32_t k = 0; k < 2; ++k) {
        const int server = pairs[k].server.Get();
        closer.connections[k] = std::make_unique<Connection>(loop_, std::move(pairs[k].server), "127.0.0.1", k, closer);
        closer.connections[k]->Watch();
        sockettest::SendAll(pairs[k].client.Get(), "ping");
        ASSERT_TRUE(ServerSees(server, POLLIN));
    }

    // Both connections are readable in this single pass; if the first one heard closes the other,
    // only one handler may run.
    loop_.RunOnce(0);
    ASSERT_EQ(closer.heard.size(), 1u);
    // The closed connection had nothing queued to send, so the queue does not keep it.
    EXPECT_EQ(queue.Count(), 0u);
}

// --- sending -------------------------------------------------------------------------------

TEST_F(ConnectionTest, RepliesTheKernelCannotTakeGoOutInOrderAsThePeerReads)
{
    Pair pair = Connected(true);
    Owner owner;
    Connection connection(loop_, std::move(pair.server), "127.0.0.1", 1, owner);
    connection.Watch();

    // A shared document larger than the cap: held by reference, it does not count against it.
    const auto document = std::make_shared<const std::string>(Numbered(100000, 'A'));
    std::string expected;
    auto send = [&](const std::string& text) {
        connection.Send(text);
        expected += text;
    };
    auto sendShared = [&] {
        connection.SendShared(document);
        expected += *document;
    };
    // The first large send must leave something queued; otherwise the rest would never pass
    // through the outbox.
    send(Numbered(20000, 'a'));
    ASSERT_GT(connection.Pending(), 0u) << "the kernel took everything: nothing was queued";
    sendShared();
    send("PONG");
    // An empty send adds nothing, and the bytes that follow it must still arrive in order.
    send(std::string());
    sendShared();
    send(Numbered(30000, 'b'));

    Reader reader;
    ASSERT_TRUE(RunUntil(loop_, [&] { return reader.Drain(pair.client.Get()) || reader.bytes.size() >= expected.size(); }))
        << "received " << reader.bytes.size() << " of " << expected.size();
    EXPECT_TRUE(reader.bytes == expected) << "received " << reader.bytes.size() << " of " << expected.size()
                                          << ", first difference at "
                                          << std::mismatch(reader.bytes.begin(), reader.bytes.end(), expected.begin(), expected.end()).first -
                                                 reader.bytes.begin();
    EXPECT_EQ(connection.Pending(), 0u);
    // The client never sends, so no readable event is expected.
    EXPECT_EQ(owner.readable, 0);
}

TEST_F(ConnectionTest, APeerThatDoesNotReadMakesSendsFailAtTheCap)
{
    Pair pair = Connected(true);
    Owner owner;
    Connection connection(loop_, std::move(pair.server), "127.0.0.1", 1, owner);

    constexpr std::size_t kPiece = 1000;
    std::string accepted;
    std::string refusal;
    // The client never reads, so pieces pile up until a send is refused; the k bound stops the
    // loop if it never is.
    for (int k = 0; refusal.empty(); ++k) {
        ASSERT_LT(k, 1000) << "sends never failed";
        const std::string piece = Numbered(kPiece, static_cast<char>('a' + k % 20));
        try {
            connection.Send(piece);
            accepted += piece;
        } catch (const GatewardenError& error) {
            refusal = error.what();
        }
    }
    EXPECT_EQ(refusal, "The peer is not reading its replies");
    EXPECT_LE(connection.Pending(), Outbox::kMaxPending);
    // The refusal comes only when the next piece would not fit: what is pending stays within the
    // cap, but one more piece would pass it.
    EXPECT_GT(connection.Pending() + kPiece, Outbox::kMaxPending) << "refused well below the cap";

    // Nothing of the refused piece was queued, and once the peer reads, sending works again.
    Reader reader;
    // Once the client drains what was accepted, the outbox empties and a later send is taken
    // again.
    ASSERT_TRUE(RunUntil(loop_, [&] { return reader.Drain(pair.client.Get()) || reader.bytes.size() >= accepted.size(); }));
    connection.Send("PONG");
    ASSERT_TRUE(RunUntil(loop_, [&] { return reader.Drain(pair.client.Get()) || reader.bytes.size() >= accepted.size() + 4; }));
    EXPECT_TRUE(reader.bytes == accepted + "PONG") << "received " << reader.bytes.size() << " of " << accepted.size() + 4;
}

// --- the outbox on its own -----------------------------------------------------------------

struct FitsCase {
    const char* name;
    friend void PrintTo(const FitsCase& row, std::ostream* out) { *out << row.name; }
    std::size_t held;  // owned bytes already queued
    std::size_t size;
    bool shared;
    bool fits;
};

class OutboxFits : public ::testing::TestWithParam<FitsCase> {};

TEST_P(OutboxFits, CountsOwnedBytesAndAFixedChargePerSharedDocument)
{
    const FitsCase& c = GetParam();
    Outbox outbox;
    // The held bytes are queued as one owned piece, which counts in full against the cap.
    if (c.held > 0)
        outbox.Add(std::make_shared<const std::string>(c.held, 'x'), 0, false);
    EXPECT_EQ(outbox.Fits(c.size, c.shared), c.fits);
}

constexpr std::size_t kCap = Outbox::kMaxPending;
// Owned bytes fit while held plus size stays within the cap; a shared document costs a fixed
// kSharedPieceCost whatever its length, so with cap minus that cost held it still fits, and one
// byte more does not.
const FitsCase kFitsCases[] = {
    {"EmptyTakesTheCap", 0, kCap, false, true},
    {"EmptyRefusesOneMore", 0, kCap + 1, false, false},
    {"UpToTheCap", kCap - 10, 10, false, true},
    {"OneByteBeyond", kCap - 10, 11, false, false},
    {"SharedOfAnySizeWhenEmpty", 0, 10 * kCap, true, true},
    {"SharedChargeJustFits", kCap - Outbox::kSharedPieceCost, 10 * kCap, true, true},
    {"SharedChargeBeyond", kCap - Outbox::kSharedPieceCost + 1, 1, true, false},
};

INSTANTIATE_TEST_SUITE_P(Sizes, OutboxFits, ::testing::ValuesIn(kFitsCases),
                         sockettest::ByName());

TEST(Outbox, FlushDeliversFromTheOffsetAndGivesEveryChargeBack)
{
    Pair pair = Connected();
    Outbox outbox;
    const auto document = std::make_shared<const std::string>("<policy/>");
    // Offset 8 skips "skipped|" and leaves "owned", 5 bytes; the document is 9 bytes, and from
    // offset 3 it gives "licy/>", 6 bytes, for 20 in all.
    outbox.Add(std::make_shared<const std::string>("skipped|owned"), 8, false);
    outbox.Add(document, 0, true);
    outbox.Add(document, 3, true);
    EXPECT_EQ(outbox.Bytes(), 5u + 9u + 6u);

    // An idle socket takes all 20 bytes at once, so Flush answers true and empties the outbox.
    EXPECT_TRUE(outbox.Flush(pair.server.Get()));
    EXPECT_TRUE(outbox.Empty());
    EXPECT_EQ(outbox.Bytes(), 0u);
    // Fits(kCap) holds only if every owned byte and every shared charge has been given back.
    EXPECT_TRUE(outbox.Fits(kCap, false)) << "a charge stayed after everything went out";

    Reader reader;
    // A separate loop with nothing watched serves only as the pacing for RunUntil while the client
    // drains.
    EventLoop idle;
    ASSERT_TRUE(RunUntil(idle, [&] { return reader.Drain(pair.client.Get()) || reader.bytes.size() >= 20; }));
    EXPECT_EQ(reader.bytes, "owned<policy/>licy/>");
}

TEST(Outbox, FlushToAPeerThatResetDropsEverything)
{
    Pair pair = Connected();
    const int server = pair.server.Get();
    sockettest::Reset(pair.client);
    // Waits until the server end shows the reset before flushing into it.
    ASSERT_TRUE(ServerSees(server, POLLERR | POLLHUP));

    Outbox outbox;
    outbox.Add(std::make_shared<const std::string>(1000, 'x'), 0, false);
    // The failed write makes Flush answer false and drop the whole queue, giving its charge back
    // too.
    EXPECT_FALSE(outbox.Flush(server));
    EXPECT_TRUE(outbox.Empty());
    EXPECT_TRUE(outbox.Fits(kCap, false));
}

} // namespace
