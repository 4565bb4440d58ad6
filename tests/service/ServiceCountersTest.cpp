// The service's counters and its per-address cap, driven through the fake socket layer.
#include "AppPaths.h"
#include "FakeSocketLayer.h"
#include "GatewardenProcess.h"
#include "PolicyService.h"
#include "ScopedCurrentDir.h"
#include "ServerSettings.h"
#include "TempDir.h"
#include "modGatewarden.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using namespace std::string_literals;

namespace {

class CountersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AppPaths::SetAppFolder(dir_.Path());
        modGatewarden::SetConsolePane(nullptr);
        modGatewarden::MaxConnections = 4;
        modGatewarden::TimeoutDefault = 10;
        modGatewarden::CounterInvalid = 1;
        modGatewarden::MaxCommandLength = 32;
        modGatewarden::MaxPerAddress = 0;
        modGatewarden::Policy = "<p/>";
        auto fake = std::make_unique<FakeSocketLayer>();
        fake_ = fake.get();
        service_ = std::make_unique<PolicyService>(std::move(fake));
        service_->SetClock([this] { return now_; });
        service_->CreateSlotArrays(4);
        // The slot count follows the open-file limit: a test that left it low would make
        // every slot index below out of range.
        ASSERT_EQ(service_->SocketTimes.size(), 5u) << "the open-file limit leaves too few slots";
        service_->ServerState = 1;
        service_->Busy = 0;
    }
    void TearDown() override { modGatewarden::MaxPerAddress = 0; }

    std::string Log() const { return ReadBytes(dir_.File("Gatewarden.log")); }
    // Admits the next request from address; answers the slot it took (0: refused).
    std::int16_t Connect(const std::string& address)
    {
        fake_->remote = address;
        const auto before = fake_->elements.size();
        fake_->RaiseRequest(++lastRequest_);
        EXPECT_EQ(service_->Busy, 0);
        if (fake_->elements.size() == before)
            return 0;
        for (std::int16_t slot = 1; slot <= 4; ++slot)
            if (fake_->Exists(slot) && fake_->elements[slot].request == lastRequest_)
                return slot;
        return 0;
    }

    TempDir dir_;
    ScopedCurrentDir here_ {dir_.Path()};
    FakeSocketLayer* fake_ = nullptr;
    std::unique_ptr<PolicyService> service_;
    std::int32_t lastRequest_ = 0;
    std::chrono::steady_clock::time_point now_ {std::chrono::hours(1000)};
};

TEST_F(CountersTest, EachCounterMovesWithItsActivityLine)
{
    const std::int16_t a = Connect("192.0.2.7");
    const std::int16_t b = Connect("192.0.2.8");
    const std::int16_t c = Connect("192.0.2.9");
    const std::int16_t d = Connect("192.0.2.10");
    ASSERT_EQ(d, 4);
    // Every slot is in use: refused.
    EXPECT_EQ(Connect("192.0.2.11"), 0);
    // d stays silent for the whole timeout; the others speak at its end.
    now_ += std::chrono::seconds(10);
    fake_->Deliver(a, "ping\0"s);
    fake_->Deliver(a, "version\0"s);
    fake_->Deliver(a, "<policy-file-request/>\0"s);
    fake_->Deliver(a, "<POLICY-FILE-REQUEST/>\0"s);
    fake_->Deliver(b, "nonsense\0"s);
    fake_->Deliver(c, std::string(33, 'x'));
    service_->Timer1_Timer();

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
    // The log tells the same story.
    const std::string log = Log();
    EXPECT_EQ(CountOf(log, "] PING Received"), counters.ping);
    EXPECT_EQ(CountOf(log, "] Policy Requested"), counters.policy);
    EXPECT_EQ(CountOf(log, "] Invalid Command"), counters.invalid);
    EXPECT_EQ(CountOf(log, "] Timeout"), counters.timeouts);
    EXPECT_EQ(CountOf(log, "Connection Refused"), counters.refused);

    // The peer of a closes: it is no longer connected, while the tallies stay.
    fake_->PeerCloses(a);
    EXPECT_EQ(service_->Counters().connected, 0);
    EXPECT_EQ(service_->Counters().admitted, 4u);
}

TEST_F(CountersTest, PerAddressCapRefusesWithItsOwnLineAndCountsLiveConnectionsOnly)
{
    modGatewarden::MaxPerAddress = 2;
    const std::int16_t first = Connect("192.0.2.7");
    const std::int16_t second = Connect("192.0.2.7");
    ASSERT_EQ(first, 1);
    ASSERT_EQ(second, 2);
    EXPECT_EQ(Connect("192.0.2.7"), 0);
    EXPECT_NE(Log().find(" : Connection Refused - Too Many Connections From Address (192.0.2.7)\r\n"), std::string::npos)
        << Log();
    // The refused connection took no slot: it was closed and its element destroyed.
    EXPECT_FALSE(fake_->Exists(3));
    EXPECT_EQ(service_->SocketTimes[3], "");
    EXPECT_EQ(Connect("192.0.2.8"), 3);

    // A closed connection frees its place at once.
    fake_->PeerCloses(first);
    EXPECT_EQ(Connect("192.0.2.7"), 1);

    const CounterSnapshot counters = service_->Counters();
    EXPECT_EQ(counters.admitted, 4u);
    EXPECT_EQ(counters.refused, 1u);
    EXPECT_EQ(counters.refusedPerAddress, 1u);
    EXPECT_EQ(counters.connected, 3);
    EXPECT_EQ(CountOf(Log(), "\r\n"), 1u);
}

TEST_F(CountersTest, ReleasingEverySlotLeavesNoConnectionCounted)
{
    modGatewarden::MaxPerAddress = 1;
    ASSERT_EQ(Connect("192.0.2.7"), 1);
    ASSERT_EQ(Connect("192.0.2.8"), 2);
    service_->StopService();
    EXPECT_EQ(service_->Counters().connected, 0);
    service_->ServerState = 1;
    service_->CreateSlotArrays(4);
    EXPECT_EQ(Connect("192.0.2.7"), 1);
}

} // namespace
