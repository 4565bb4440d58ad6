// The activity trail: the pane's bound and line handling, the log tail refill, the log's lines.
#include "ActivityStamp.h"
#include "ActivityTrail.h"
#include "AppPaths.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <thread>

using namespace std::string_literals;
namespace gw = logging;

namespace {

// A pane that keeps its text, as the window's text box would.
class FakePane : public gw::ConsolePane {
public:
    std::size_t Length() const override { return text.size(); }
    void Clear() override
    {
        text.clear();
        ++clears;
    }
    bool Shows(std::string_view) const override { return shows; }
    void Append(const std::string& more) override { text += more; }
    void ShowEnd() override { ++shown; }

    bool shows = true;
    std::string text;
    int clears = 0;
    int shown = 0;
};

class TrailTest : public testing::Test {
protected:
    void SetUp() override
    {
        AppPaths::SetAppFolder(dir_.Path());
        trail_.SetPane(&pane_);
    }
    std::string Log() const { return dir_.File("Gatewarden.log"); }

    TempDir dir_;
    FakePane pane_;
    gw::ErrorReporter errors_;
    gw::ActivityTrail trail_ {errors_};
};

struct ShowLineCase {
    const char* name;
    std::string text;
    std::string pane;
};

const ShowLineCase kShowLineCases[] = {
    {"Empty", "", ""},
    {"SpacesOnly", "    ", ""},
    {"PlainLine", "01-02-2026 10:00:00 : x", "01-02-2026 10:00:00 : x\r\n"},
    {"OnlyLineBreaks", "\r\n\r\n", "\r\n"},
    {"LoneLfAndCr", "a\nb\rc", "a\r\nb\r\nc\r\n"},
    {"LfCrIsTwoBreaks", "a\n\rb", "a\r\n\r\nb\r\n"},
    {"TrailingSpacesAndBreaksDropped", "ab \r\n \r\n ", "ab\r\n"},
    {"TrailingLoneCrStays", "ab\r", "ab\r\n"},
    {"TrailingSpacesDropped", "ab  ", "ab\r\n"},
    {"LeadingSpacesKept", "  ab", "  ab\r\n"},
    {"TabIsNotBlank", "\t", "\t\r\n"},
    {"NulKept", "a\0b"s, "a\0b\r\n"s},
};

class ShowLineTable : public TrailTest, public testing::WithParamInterface<ShowLineCase> {};

TEST_P(ShowLineTable, AppendsOneNormalisedLine)
{
    trail_.ShowLine(GetParam().text);
    EXPECT_EQ(pane_.text, GetParam().pane);
    EXPECT_EQ(pane_.shown, GetParam().pane.empty() ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Lines, ShowLineTable, testing::ValuesIn(kShowLineCases),
                         [](const testing::TestParamInfo<ShowLineCase>& row) { return row.param.name; });

struct BoundCase {
    const char* name;
    std::size_t paneLength;
    std::string text;
    std::string line;
    bool emptiedFirst;
};

const BoundCase kBoundCases[] = {
    {"SumIs65534", 65534 - 3, "abc", "abc\r\n", false},
    {"SumIs65535", 65535 - 3, "abc", "abc\r\n", true},
    {"SumAbove", 65000, std::string(600, 'x'), std::string(600, 'x') + "\r\n", true},
    // The text is counted before its line breaks become CR LF: "a\nb" counts 3, not 4.
    {"CountedBeforeNormalising", 65534 - 3, "a\nb", "a\r\nb\r\n", false},
    {"TrailingBreaksCounted", 65535 - 5, "abc\r\n", "abc\r\n", true},
};

class ShowLineBound : public TrailTest, public testing::WithParamInterface<BoundCase> {};

TEST_P(ShowLineBound, EmptiesThePaneAt65535)
{
    const std::string before(GetParam().paneLength, 'p');
    pane_.text = before;
    trail_.ShowLine(GetParam().text);
    EXPECT_EQ(pane_.clears, GetParam().emptiedFirst ? 1 : 0);
    EXPECT_TRUE(pane_.text == (GetParam().emptiedFirst ? "" : before) + GetParam().line)
        << "pane holds " << pane_.text.size() << " characters";
}

INSTANTIATE_TEST_SUITE_P(Bound, ShowLineBound, testing::ValuesIn(kBoundCases),
                         [](const testing::TestParamInfo<BoundCase>& row) { return row.param.name; });

TEST_F(TrailTest, ClearEmptiesThePane)
{
    pane_.text = "old\r\n";
    trail_.ClearPane();
    EXPECT_EQ(pane_.text, "");
}

// A pane that would throw the line away is not handed it, nor scrolled, nor emptied at its bound.
TEST_F(TrailTest, PaneThatShowsNothingIsLeftAlone)
{
    pane_.shows = false;
    pane_.text = std::string(65535, 'p');
    trail_.ShowLine("01-02-2026 10:00:00 : [0] Policy Requested (127.0.0.1)");
    EXPECT_EQ(pane_.text.size(), 65535u);
    EXPECT_EQ(pane_.clears, 0);
    EXPECT_EQ(pane_.shown, 0);
}

TEST_F(TrailTest, NoPaneDropsPaneLines)
{
    trail_.SetPane(nullptr);
    trail_.ShowLine("x");
    trail_.ClearPane();
    trail_.ShowLogTail();
    EXPECT_EQ(pane_.text, "");
}

// A log of `size` bytes made of numbered CR LF lines, the last one possibly cut short.
std::string LogOfSize(std::size_t size)
{
    std::string log;
    for (int n = 0; log.size() < size; ++n)
        log += "01-02-2026 10:00:00 : line " + std::to_string(n) + "\r\n";
    // The cut last line ends in a letter, so no trailing space meets its CR LF.
    log.resize(size - 2);
    log.back() = 'x';
    return log + "\r\n";
}

// What the pane shows for a tail: the lines as they are, without the trailing breaks.
std::string Shown(const std::string& lines)
{
    std::string text = lines;
    while (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0)
        text.resize(text.size() - 2);
    return text.empty() ? "" : text + "\r\n";
}

struct TailCase {
    const char* name;
    std::size_t size;
    std::size_t readFrom; // 0-based offset of the first byte read
    bool dropFirstLine;
};

const TailCase kTailCases[] = {
    {"Bytes500", 500, 0, false},
    {"Bytes1024", 1024, 0, false},
    {"Bytes1025", 1025, 0, false},
    {"Bytes1026", 1026, 1, true},
    {"Bytes10000", 10000, 10000 - 1025, true},
};

class ShowLogTailTable : public TrailTest, public testing::WithParamInterface<TailCase> {};

TEST_P(ShowLogTailTable, ShowsTheTailOfTheLog)
{
    const std::string log = LogOfSize(GetParam().size);
    WriteBytes(Log(), log);
    pane_.text = "stale\r\n";
    trail_.ShowLogTail();
    std::string tail = log.substr(GetParam().readFrom);
    if (GetParam().dropFirstLine)
        tail.erase(0, tail.find("\r\n") + 2);
    EXPECT_EQ(pane_.text, Shown(tail));
    if (!GetParam().dropFirstLine) {
        EXPECT_EQ(pane_.text.substr(0, 25), log.substr(0, 25)) << "first line kept";
    }
}

INSTANTIATE_TEST_SUITE_P(Tail, ShowLogTailTable, testing::ValuesIn(kTailCases),
                         [](const testing::TestParamInfo<TailCase>& row) { return row.param.name; });

TEST_F(TrailTest, TailEdgeCases)
{
    pane_.text = "stale\r\n";
    trail_.ShowLogTail();
    EXPECT_EQ(pane_.text, "") << "no log";

    WriteBytes(Log(), "");
    trail_.ShowLogTail();
    EXPECT_EQ(pane_.text, "") << "empty log";

    // The last line fills the whole tail: its only CR LF ends the file, so nothing is left.
    WriteBytes(Log(), "first\r\n" + std::string(1500, 'x') + "\r\n");
    trail_.ShowLogTail();
    EXPECT_EQ(pane_.text, "") << "long last line";

    // A tail without any CR LF is shown whole.
    WriteBytes(Log(), std::string(2000, 'y'));
    trail_.ShowLogTail();
    EXPECT_EQ(pane_.text, std::string(1025, 'y') + "\r\n") << "no line break";
}

TEST_F(TrailTest, LogLineAppendsExactLines)
{
    trail_.LogLine("01-02-2026 10:00:00 : --- GWD Unloaded");
    trail_.LogLine("  raw\0text  "s);
    EXPECT_EQ(ReadBytes(Log()), "01-02-2026 10:00:00 : --- GWD Unloaded\r\n  raw\0text  \r\n"s);
    EXPECT_TRUE(pane_.text.empty()) << "a log line does not touch the pane";
}

TEST_F(TrailTest, GatheredLogLinesLeaveAtTheOutermostReleaseOrAFlush)
{
    trail_.Gather();
    trail_.Gather();
    trail_.LogLine("one");
    trail_.Release();
    trail_.LogLine("two");
    // Still inside the outer pair: nothing is in the file yet.
    EXPECT_FALSE(PathExists(Log()));
    trail_.Release();
    EXPECT_EQ(ReadBytes(Log()), "one\r\ntwo\r\n");
    // Ending at once writes what was gathered so far; nothing is written twice.
    trail_.Gather();
    trail_.LogLine("last");
    trail_.Flush();
    EXPECT_EQ(ReadBytes(Log()), "one\r\ntwo\r\nlast\r\n");
    trail_.Release();
    trail_.LogLine("after");
    EXPECT_EQ(ReadBytes(Log()), "one\r\ntwo\r\nlast\r\nafter\r\n");
}

TEST_F(TrailTest, LogLineToUnwritableFolderLosesTheLineQuietly)
{
    WriteBytes(dir_.File("plain"), "");
    AppPaths::SetAppFolder(dir_.File("plain"));
    trail_.LogLine("lost");
    EXPECT_EQ(ReadBytes(dir_.File("plain")), "");
}

TEST(ActivityStamp, MonthDayYearTime)
{
    EXPECT_TRUE(std::regex_match(gw::ActivityStamp(), std::regex(R"(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d)")))
        << gw::ActivityStamp();
    std::tm day {};
    day.tm_year = 2026 - 1900;
    day.tm_mon = 0;
    day.tm_mday = 2;
    day.tm_hour = 3;
    day.tm_min = 4;
    day.tm_sec = 5;
    day.tm_isdst = -1;
    EXPECT_EQ(gw::ActivityStampAt(std::mktime(&day)), "01-02-2026 03:04:05");
}

// The stamp is formatted once a second: it must still follow the clock from second to second.
TEST(ActivityStamp, FollowsTheClock)
{
    const std::time_t first = std::time(nullptr);
    std::string stamp;
    gw::AppendActivityStamp(stamp);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::time(nullptr) == first && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Read between two looks at the clock that agree, so the second cannot turn in between.
    for (int attempt = 0; attempt < 50; ++attempt) {
        const std::time_t before = std::time(nullptr);
        const std::string now = gw::ActivityStamp();
        if (std::time(nullptr) != before)
            continue;
        ASSERT_NE(before, first) << "the clock did not move in 10 s";
        EXPECT_EQ(now, gw::ActivityStampAt(before));
        EXPECT_NE(now, stamp);
        return;
    }
    FAIL() << "the second kept turning while the stamp was read";
}

} // namespace
