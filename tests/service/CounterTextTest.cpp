// The counters as text: grouping, uptime, the short line, the activity message and the key=value report.
#include "CounterText.h"

#include <gtest/gtest.h>

namespace {

struct UptimeCase {
    const char* name;
    std::int64_t seconds;
    const char* text;
};

// Each row pins the rounding: the smaller unit is dropped, not rounded, so 2 h 14 min 59 s reads
// "2 h 14 min" and 3 d 2 h 59 min reads "3 d 2 h". Negative seconds read as "0 s".
const UptimeCase kUptimes[] = {
    {"Zero", 0, "0 s"},
    {"UnderAMinute", 59, "59 s"},
    {"OneMinute", 60, "1 min"},
    {"UnderAnHour", 3599, "59 min"},
    {"OneHour", 3600, "1 h 0 min"},
    {"HoursAndMinutes", 2 * 3600 + 14 * 60 + 59, "2 h 14 min"},
    {"OneDay", 86400, "1 d 0 h"},
    {"DaysAndHours", 3 * 86400 + 2 * 3600 + 59 * 60, "3 d 2 h"},
    {"ClockBeforeStart", -5, "0 s"},
};

class UptimeText : public ::testing::TestWithParam<UptimeCase> {};

TEST_P(UptimeText, Reads)
{
    EXPECT_EQ(CounterText::Uptime(GetParam().seconds), GetParam().text);
}

// The lambda names each generated test after its row, so row names must stay unique and valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(Rows, UptimeText, ::testing::ValuesIn(kUptimes),
                         [](const ::testing::TestParamInfo<UptimeCase>& row) { return row.param.name; });

TEST(CounterText, GroupsThousandsWithCommas)
{
    EXPECT_EQ(CounterText::Grouped(0), "0");
    EXPECT_EQ(CounterText::Grouped(999), "999");
    EXPECT_EQ(CounterText::Grouped(1000), "1,000");
    EXPECT_EQ(CounterText::Grouped(1204), "1,204");
    EXPECT_EQ(CounterText::Grouped(123456789), "123,456,789");
    // The largest 64-bit unsigned value still splits into threes with no overflow.
    EXPECT_EQ(CounterText::Grouped(18446744073709551615ull), "18,446,744,073,709,551,615");
}

CounterSnapshot Sample()
{
    CounterSnapshot c;
    c.admitted = 1250;
    c.refused = 7;
    c.refusedPerAddress = 2;
    c.policy = 1100;
    c.ping = 100;
    c.version = 4;
    c.invalid = 12;
    c.tooManyInvalid = 3;
    c.commandTooLong = 1;
    c.timeouts = 40;
    c.connected = 3;
    c.peak = 9;
    c.slotCount = 50;
    // 7200 + 840 + 5 = 8045, which KeyValueLines reports as uptime_seconds.
    c.upSeconds = 2 * 3600 + 14 * 60 + 5;
    return c;
}

TEST(CounterText, ShortLine)
{
    // The separators are escaped multibyte sequences. ActivityMessage below has to do without
    // them.
    EXPECT_EQ(CounterText::ShortLine(Sample()),
              "3 of 50 connected \xC2\xB7 1,204 served \xC2\xB7 7 refused \xC2\xB7 up 2 h 14 min");
}

TEST(CounterText, ActivityMessageCarriesEveryCounterInAscii)
{
    const std::string message = CounterText::ActivityMessage(Sample());
    EXPECT_EQ(message, " : Counters - connected 3 of 50, peak 9, admitted 1250, refused 7 (2 per address), policy 1100, "
                       "ping 100, version 4, invalid 12, too many invalid 3, command too long 1, timeouts 40, "
                       "up 2 h 14 min");
    // Each byte must be printable ASCII, 32 to 126. The cast through unsigned char shows a failing
    // high byte as 128–255 rather than a negative number.
    for (const char c : message)
        EXPECT_TRUE(c >= 32 && c < 127) << "byte " << static_cast<int>(static_cast<unsigned char>(c));
}

TEST(CounterText, KeyValueLines)
{
    // served=1204 equals the sample's policy 1100 + ping 100 + version 4. The sample has no served
    // field.
    EXPECT_EQ(CounterText::KeyValueLines(Sample()),
              "connected=3\nslots=50\npeak=9\nadmitted=1250\nrefused=7\nrefused_per_address=2\nserved=1204\n"
              "policy=1100\nping=100\nversion=4\ninvalid=12\ntoo_many_invalid=3\ncommand_too_long=1\ntimeouts=40\n"
              "uptime_seconds=8045\n");
}

} // namespace
