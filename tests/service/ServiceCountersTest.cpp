// The service's counters and its per-address cap, with clients from several loopback addresses.
#include "ServiceFixture.h"

#include "Product.h"

using namespace std::string_literals;
using namespace std::chrono_literals;

namespace {

class CountersTest : public ServiceFixture {};

TEST_F(CountersTest, EachCounterMovesWithItsActivityLine)
{
    Start();
    auto a = Connect("127.0.0.7");
    auto b = Connect("127.0.0.8");
    auto c = Connect("127.0.0.9");
    auto d = Connect("127.0.0.10");
    // Every slot is in use: refused.
    auto e = Connect("127.0.0.11");
    // d stays silent for the whole timeout; the others speak at its end.
    Advance(10s);
    EXPECT_EQ(Ask(*a, "ping\0"s), "PONG\0"s);
    EXPECT_EQ(Ask(*a, "version\0"s), "VERSION "s + common::kVersion + "\0"s);
    EXPECT_EQ(Ask(*a, "<policy-file-request/>\0"s), "<p/>\0"s);
    EXPECT_EQ(Ask(*a, "<POLICY-FILE-REQUEST/>\0"s), "<p/>\0"s);
    ASSERT_TRUE(b->Send("nonsense\0"s));
    ASSERT_TRUE(c->Send(std::string(33, 'x')));
    ASSERT_TRUE(ClosedByService(*b));
    ASSERT_TRUE(ClosedByService(*c));
    service_->Sweep();

    const CounterSnapshot counters = service_->Counters();
    EXPECT_EQ(counters.admitted, 4u);
    EXPECT_EQ(counters.refused, 1u);
    EXPECT_EQ(counters.refusedPerAddress, 0u);
    EXPECT_EQ(counters.ping, 1u);
    EXPECT_EQ(counters.version, 1u);
    EXPECT_EQ(counters.policy, 2u);
    EXPECT_EQ(counters.Served(), 4u);
    EXPECT_EQ(counters.invalid, 1u);
    EXPECT_EQ(counters.tooManyInvalid, 1u);
    EXPECT_EQ(counters.commandTooLong, 1u);
    EXPECT_EQ(counters.timeouts, 1u);
    EXPECT_EQ(counters.connected, 1);  // a; b, c and d were dropped
    EXPECT_EQ(counters.peak, 4);
    EXPECT_EQ(counters.slotCount, 4);
    // The log tells the same story, address by address.
    const std::string log = Log();
    EXPECT_EQ(CountOf(log, "] PING Received (127.0.0.7)"), counters.ping);
    EXPECT_EQ(CountOf(log, "] Policy Requested (127.0.0.7)"), counters.policy);
    EXPECT_EQ(CountOf(log, "] Invalid Command (127.0.0.8)"), counters.invalid);
    EXPECT_EQ(CountOf(log, "] Command Too Long (127.0.0.9)"), counters.commandTooLong);
    EXPECT_EQ(CountOf(log, "] Timeout (127.0.0.10)"), counters.timeouts);
    EXPECT_EQ(CountOf(log, "Connection Refused - No Available Socket (127.0.0.11)"), counters.refused);

    // The peer of a closes: it is no longer connected, while the tallies stay.
    a->Close();
    EXPECT_TRUE(RunLoopUntil([&] { return service_->Counters().connected == 0; }));
    EXPECT_EQ(service_->Counters().admitted, 4u);
}

TEST_F(CountersTest, PerAddressCapRefusesWithItsOwnLineAndCountsLiveConnectionsOnly)
{
    settings_.maxPerAddress = 2;
    Start();
    auto first = Connect("127.0.0.7");
    auto second = Connect("127.0.0.7");
    auto third = Connect("127.0.0.7");
    EXPECT_TRUE(ClosedByService(*third));
    EXPECT_EQ(CountOf(Log(), " : Connection Refused - Too Many Connections From Address (127.0.0.7)\r\n"), 1u) << Log();
    // The refused connection holds no slot: another address takes slot 3.
    auto other = Connect("127.0.0.8");
    EXPECT_EQ(Ask(*other, "ping\0"s), "PONG\0"s);
    EXPECT_EQ(CountOf(Log(), " : [3] PING Received (127.0.0.8)"), 1u) << Log();

    // A client that has gone frees its place, even before its close is handled.
    first->Close();
    auto back = Connect("127.0.0.7");
    EXPECT_EQ(Ask(*back, "ping\0"s), "PONG\0"s);

    const CounterSnapshot counters = service_->Counters();
    EXPECT_EQ(counters.admitted, 4u);
    EXPECT_EQ(counters.refused, 1u);
    EXPECT_EQ(counters.refusedPerAddress, 1u);
    EXPECT_EQ(counters.connected, 3);
}

TEST_F(CountersTest, StoppingLeavesNoConnectionCountedAndNewSlotsStartEmpty)
{
    settings_.maxPerAddress = 1;
    Start();
    auto a = Connect("127.0.0.7");
    auto b = Connect("127.0.0.8");
    service_->StopService();
    EXPECT_EQ(service_->Counters().connected, 0);
    service_->CreateSlots(4);
    service_->StartServing();
    service_->OpenListenPort();
    auto again = Connect("127.0.0.7");
    EXPECT_EQ(Ask(*again, "ping\0"s), "PONG\0"s);
    EXPECT_EQ(service_->Counters().refusedPerAddress, 0u);
}

} // namespace
