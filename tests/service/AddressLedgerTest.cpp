// Live connections per address: the cap, forgetting, and peers that have gone before their close was handled.
#include "AddressLedger.h"

#include <gtest/gtest.h>

#include <set>

namespace {

const auto kAllLive = [](std::int32_t) { return true; };

TEST(AddressLedger, CapRefusesTheThirdFromOneAddressOnly)
{
    AddressLedger ledger;
    ledger.Reset(6);
    EXPECT_TRUE(ledger.Admit(1, "192.0.2.7", 2, kAllLive));
    EXPECT_TRUE(ledger.Admit(2, "192.0.2.7", 2, kAllLive));
    EXPECT_FALSE(ledger.Admit(3, "192.0.2.7", 2, kAllLive));
    EXPECT_TRUE(ledger.Admit(3, "192.0.2.8", 2, kAllLive));
    EXPECT_EQ(ledger.LiveFrom("192.0.2.7"), 2);
    EXPECT_EQ(ledger.LiveFrom("192.0.2.8"), 1);
    EXPECT_EQ(ledger.Live(), 3);

    // A closed connection no longer counts; forgetting twice changes nothing more.
    ledger.Forget(1);
    ledger.Forget(1);
    EXPECT_EQ(ledger.LiveFrom("192.0.2.7"), 1);
    EXPECT_EQ(ledger.Live(), 2);
    EXPECT_TRUE(ledger.Admit(4, "192.0.2.7", 2, kAllLive));
    EXPECT_FALSE(ledger.Admit(5, "192.0.2.7", 2, kAllLive));
}

TEST(AddressLedger, NoCapAtZero)
{
    AddressLedger ledger;
    ledger.Reset(101);
    for (std::int32_t slot = 1; slot <= 100; ++slot)
        ASSERT_TRUE(ledger.Admit(slot, "192.0.2.7", 0, kAllLive));
    EXPECT_EQ(ledger.LiveFrom("192.0.2.7"), 100);
}

TEST(AddressLedger, PeersThatHaveGoneDoNotCountAtTheCap)
{
    AddressLedger ledger;
    ledger.Reset(4);
    ASSERT_TRUE(ledger.Admit(1, "192.0.2.7", 1, kAllLive));
    std::set<std::int32_t> asked;
    // Slot 1's peer has closed but its close event has not been handled yet.
    EXPECT_TRUE(ledger.Admit(2, "192.0.2.7", 1, [&](std::int32_t slot) {
        asked.insert(slot);
        return slot != 1;
    }));
    EXPECT_EQ(asked, std::set<std::int32_t>({1}));
    // Both stay recorded until their closes are handled; only the live one holds the cap.
    EXPECT_EQ(ledger.LiveFrom("192.0.2.7"), 2);
    EXPECT_FALSE(ledger.Admit(3, "192.0.2.7", 1, [](std::int32_t slot) { return slot != 1; }));
}

TEST(AddressLedger, ForgettingFromTheMiddleKeepsTheOthersLinked)
{
    AddressLedger ledger;
    ledger.Reset(5);
    for (std::int32_t slot = 1; slot <= 4; ++slot)
        ASSERT_TRUE(ledger.Admit(slot, "192.0.2.7", 0, kAllLive));
    ledger.Forget(3);
    ledger.Forget(1);
    // Walking the address's list at the cap must reach exactly the two left.
    std::set<std::int32_t> asked;
    EXPECT_FALSE(ledger.Admit(1, "192.0.2.7", 2, [&](std::int32_t slot) {
        asked.insert(slot);
        return true;
    }));
    EXPECT_EQ(asked, std::set<std::int32_t>({2, 4}));
    ledger.Forget(2);
    ledger.Forget(4);
    EXPECT_EQ(ledger.LiveFrom("192.0.2.7"), 0);
    EXPECT_EQ(ledger.Live(), 0);
}

TEST(AddressLedger, ResetForgetsEverySlotAndSlotsOutsideAreNotHeld)
{
    AddressLedger ledger;
    ledger.Reset(3);
    ASSERT_TRUE(ledger.Admit(1, "192.0.2.7", 1, kAllLive));
    ledger.Reset(3);
    EXPECT_EQ(ledger.Live(), 0);
    EXPECT_TRUE(ledger.Admit(2, "192.0.2.7", 1, kAllLive));
    // Beyond the arrays nothing is recorded and nothing refused.
    EXPECT_TRUE(ledger.Admit(7, "192.0.2.7", 1, kAllLive));
    ledger.Forget(7);
    EXPECT_EQ(ledger.Live(), 1);
}

} // namespace
