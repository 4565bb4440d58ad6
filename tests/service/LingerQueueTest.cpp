// Closed connections still delivering their replies: a FIN once delivered, a reset when full, stalled or gone.
#include "LingerQueue.h"

#include "Connection.h"
#include "SocketTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <poll.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using sockettest::Connected;
using sockettest::Pair;
using sockettest::Reader;
using sockettest::RunUntil;

// A lingering connection hears nothing of its input: the owner's side is done with it.
class Ignored final : public ConnectionEvents {
public:
    // Nothing is read, so whatever the client sent stays unread in the socket.
    void OnReadable(Connection&) override {}
    void OnPeerClosed(Connection&) override {}
};


// Large enough to wait in the outbox whatever small buffers the system grants.
const std::string kLongReply = sockettest::Numbered(256 * 1024);

class LingerQueueTest : public ::testing::Test {
protected:
    // A connection that has accepted reply, handed to queue as the service closes a slot.
    void CloseWithReply(LingerQueue& queue, Pair& pair, const std::string& reply, std::int32_t tag = 1)
    {
        // The server end of the pair moves into the Connection. Send queues the reply, and Close
        // hands the connection, with whatever is still unsent, to the queue.
        auto connection = std::make_unique<Connection>(loop_, std::move(pair.server), "127.0.0.1", tag, events_);
        connection->Send(reply);
        queue.Close(std::move(connection));
    }

    EventLoop loop_;
    Ignored events_;
};

// Text for failure messages: how the client's stream ended, or the system's reason for the error.
std::string Ending(const Reader& reader)
{
    switch (reader.end) {
    case Reader::End::Open:
        return "still open";
    case Reader::End::Eof:
        return "end of stream";
    case Reader::End::Error:
        return std::strerror(reader.error);
    }
    return {};
}

struct DeliveryCase {
    const char* name;
    // Lets gtest print a case by its name.
    friend void PrintTo(const DeliveryCase& row, std::ostream* out) { *out << row.name; }
    std::size_t replySize;
    std::size_t unreadInput;  // bytes the client sent that the program never read
    bool lingers;
};

class Delivery : public LingerQueueTest, public ::testing::WithParamInterface<DeliveryCase> {};

TEST_P(Delivery, WholeReplyThenEndOfStreamNotAReset)
{
    const DeliveryCase& c = GetParam();
    LingerQueue queue;
    Pair pair = Connected(true);
    if (c.unreadInput > 0) {
        // The client's bytes have reached the server side before the close, since poll reports
        // them readable within 10 seconds. They are never read.
        sockettest::SendAll(pair.client.Get(), std::string(c.unreadInput, 'u'));
        pollfd probe {pair.server.Get(), POLLIN, 0};
        ASSERT_EQ(::poll(&probe, 1, 10000), 1);
    }
    const std::string reply = sockettest::Numbered(c.replySize);
    CloseWithReply(queue, pair, reply);
    // The 100-byte reply is expected to go out at once, leaving nothing to linger; the long one
    // waits in the outbox, so the queue keeps it.
    EXPECT_EQ(queue.Count(), c.lingers ? 1u : 0u);

    Reader reader;
    ASSERT_TRUE(RunUntil(loop_, [&] { return reader.Drain(pair.client.Get()); }))
        << "received " << reader.bytes.size() << " of " << reply.size() << ", " << Ending(reader);
    // The client must see end of stream after the whole reply, even with unread input left at the
    // server.
    EXPECT_EQ(reader.end, Reader::End::Eof) << Ending(reader);
    EXPECT_TRUE(reader.bytes == reply) << "received " << reader.bytes.size() << " of " << reply.size();
    EXPECT_EQ(queue.Count(), 0u);
}

const DeliveryCase kDeliveryCases[] = {
    {"ShortReply", 100, 0, false},
    {"ShortReplyWithUnreadInput", 100, 64, false},
    {"LongReply", kLongReply.size(), 0, true},
    {"LongReplyWithUnreadInput", kLongReply.size(), 64, true},
};

INSTANTIATE_TEST_SUITE_P(Replies, Delivery, ::testing::ValuesIn(kDeliveryCases),
                         sockettest::ByName());

TEST_F(LingerQueueTest, WhenFullTheOldestIsResetToMakeRoom)
{
    // Two beyond the limit: the second eviction must find the oldest wherever the first left it.
    constexpr std::size_t kClients = LingerQueue::kMostLingering + 2;
    LingerQueue queue;
    std::vector<Pair> pairs;
    // Each Close beyond kMostLingering resets the oldest, so Count stops at the limit. Client
    // kMostLingering evicts client 0, and the next one evicts client 1.
    for (std::size_t k = 0; k < kClients; ++k) {
        pairs.push_back(Connected(true));
        ASSERT_GE(pairs.back().client.Get(), 0);
        CloseWithReply(queue, pairs.back(), kLongReply, static_cast<std::int32_t>(k));
        EXPECT_EQ(queue.Count(), std::min(k + 1, LingerQueue::kMostLingering));
    }

    std::vector<Reader> readers(kClients);
    ASSERT_TRUE(RunUntil(loop_, [&] {
        bool all = true;
        for (std::size_t k = 0; k < kClients; ++k)
            all = readers[k].Drain(pairs[k].client.Get()) && all;
        return all;
    }));
    for (std::size_t k = 0; k < kClients; ++k) {
        // Clients 0 and 1 were reset before their reply was complete; all the others got it whole.
        if (k < 2) {
            EXPECT_EQ(readers[k].error, ECONNRESET) << "client " << k << ": " << Ending(readers[k]);
            EXPECT_LT(readers[k].bytes.size(), kLongReply.size()) << "client " << k;
        } else {
            EXPECT_EQ(readers[k].end, Reader::End::Eof) << "client " << k << ": " << Ending(readers[k]);
            EXPECT_TRUE(readers[k].bytes == kLongReply) << "client " << k << " received " << readers[k].bytes.size();
        }
    }
    EXPECT_EQ(queue.Count(), 0u);
}

TEST_F(LingerQueueTest, ExpireResetsWhatStalledAndSparesWhatProgressed)
{
    // The queue reads time from this clock, so the test moves time by hand.
    auto now = std::chrono::steady_clock::time_point {};
    LingerQueue queue([&] { return now; });
    queue.SetStallLimit(10s);
    Pair stalled = Connected(true);
    Pair reading = Connected(true);
    CloseWithReply(queue, stalled, kLongReply, 1);
    CloseWithReply(queue, reading, kLongReply, 2);

    now += 9s;
    queue.Expire();
    ASSERT_EQ(queue.Count(), 2u) << "reset before the stall limit";

    // The reading peer takes what waits; the bytes that follow prove a delivery at 9 s.
    Reader readingReader;
    // The first Drain takes what was already sent. Waiting for more makes the queue write again
    // while the clock reads 9 s.
    readingReader.Drain(reading.client.Get());
    const std::size_t first = readingReader.bytes.size();
    ASSERT_TRUE(RunUntil(loop_, [&] {
        readingReader.Drain(reading.client.Get());
        return readingReader.bytes.size() > first;
    }));
    // Still short of the whole reply, so it is still queued when Expire runs again.
    ASSERT_LT(readingReader.bytes.size(), kLongReply.size());

    // At 10 s the stalled one has made no progress for the whole limit and is reset. The reading
    // one last progressed at 9 s, only 1 s ago.
    now += 1s;
    queue.Expire();
    EXPECT_EQ(queue.Count(), 1u);

    Reader stalledReader;
    ASSERT_TRUE(RunUntil(loop_, [&] {
        // Taken into one first, so both readers are drained on every pass.
        const bool one = stalledReader.Drain(stalled.client.Get());
        return readingReader.Drain(reading.client.Get()) && one;
    }));
    EXPECT_EQ(stalledReader.error, ECONNRESET) << Ending(stalledReader);
    EXPECT_EQ(readingReader.end, Reader::End::Eof) << Ending(readingReader);
    EXPECT_TRUE(readingReader.bytes == kLongReply) << "received " << readingReader.bytes.size();
    EXPECT_EQ(queue.Count(), 0u);
}

struct GoneCase {
    const char* name;
    friend void PrintTo(const GoneCase& row, std::ostream* out) { *out << row.name; }
    bool reset;
};

class PeerGone : public LingerQueueTest, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(PeerGone, EndsTheLingeringConnection)
{
    // A frozen clock: only the peer's leaving can end it.
    const auto frozen = std::chrono::steady_clock::time_point {};
    LingerQueue queue([frozen] { return frozen; });
    Pair pair = Connected(true);
    CloseWithReply(queue, pair, kLongReply);
    ASSERT_EQ(queue.Count(), 1u);

    // Either way the client leaves unread bytes behind, which the system answers with a reset.
    if (GetParam().reset)
        sockettest::Reset(pair.client);
    else
        pair.client.Reset();
    // Count falls to 0 only once the queue notices that the peer has gone.
    EXPECT_TRUE(RunUntil(loop_, [&] { return queue.Count() == 0; }));
}

// A reset and a plain close must each end the lingering connection.
const GoneCase kGoneCases[] = {{"Reset", true}, {"ClosedWithoutReading", false}};

INSTANTIATE_TEST_SUITE_P(Peers, PeerGone, ::testing::ValuesIn(kGoneCases),
                         sockettest::ByName());

} // namespace
