// The slot table and the idle test against a plain model: lowest free first, counts that agree.
#include "IdleSweep.h"
#include "SlotTable.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

using namespace std::chrono_literals;

namespace {

const SlotTable::TimePoint kStart {std::chrono::hours(1000)};

TEST(SlotTable, TakesTheLowestFreeSlotAndRefusesWhenFull)
{
    SlotTable table;
    table.Reset(3);
    EXPECT_EQ(table.Take(nullptr, kStart), 1);
    EXPECT_EQ(table.Take(nullptr, kStart), 2);
    EXPECT_EQ(table.Take(nullptr, kStart), 3);
    EXPECT_EQ(table.LowestFree(), 0);
    EXPECT_EQ(table.Take(nullptr, kStart), 0);
    table.At(2).buffer = "half a comm";
    table.At(2).invalidCount = 3;
    table.Release(2);
    table.Release(2);  // a second release of a free slot changes nothing
    EXPECT_EQ(table.ActiveCount(), 2);
    EXPECT_EQ(table.Take(nullptr, kStart + 1s), 2);
    // A slot taken again starts clean.
    EXPECT_EQ(table.At(2).buffer, "");
    EXPECT_EQ(table.At(2).invalidCount, 0);
    EXPECT_EQ(table.At(2).lastActivity, kStart + 1s);
    EXPECT_THROW(table.At(4), std::out_of_range);
    EXPECT_THROW(table.At(-1), std::out_of_range);
    EXPECT_FALSE(table.IsActive(0));
}

TEST(SlotTable, RandomTakesAndReleasesAgreeWithAModel)
{
    constexpr int kSlots = 64;
    SlotTable table;
    table.Reset(kSlots);
    std::set<int> free;
    for (int i = 1; i <= kSlots; ++i)
        free.insert(i);
    std::mt19937 random(20261213);
    for (int step = 0; step < 20000; ++step) {
        if (random() % 2 == 0) {
            const int expected = free.empty() ? 0 : *free.begin();
            ASSERT_EQ(table.Take(nullptr, kStart), expected) << "step " << step;
            free.erase(expected);
        } else {
            const int index = static_cast<int>(random() % kSlots) + 1;
            table.Release(index);
            free.insert(index);
        }
        ASSERT_EQ(table.ActiveCount(), kSlots - static_cast<int>(free.size()));
        ASSERT_EQ(table.LowestFree(), free.empty() ? 0 : *free.begin());
    }
}

TEST(IdleSweep, DueAtTheTimeoutExactlyAndNeverForAFreeSlot)
{
    SlotTable table;
    table.Reset(4);
    table.Take(nullptr, kStart);        // 1: idle since the start
    table.Take(nullptr, kStart + 2s);   // 2: spoke later
    table.Take(nullptr, kStart);        // 3: released below
    table.Release(3);
    EXPECT_EQ(IdleSweep::Due(table, kStart + 10s - 1ns, 10s), std::vector<std::int32_t> {});
    EXPECT_EQ(IdleSweep::Due(table, kStart + 10s, 10s), std::vector<std::int32_t> {1});
    EXPECT_EQ(IdleSweep::Due(table, kStart + 12s, 10s), (std::vector<std::int32_t> {1, 2}));
    // A clock that went backwards (a test's, never the steady one) finds nobody due.
    EXPECT_EQ(IdleSweep::Due(table, kStart - 1s, 10s), std::vector<std::int32_t> {});
}

} // namespace
