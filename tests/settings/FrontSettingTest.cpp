// The front lines: what each form reads as, what the file's repeated keys give, and which fronts clash.
#include "FrontSetting.h"
#include "ServerSettings.h"
#include "SettingsFile.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// --- one value --------------------------------------------------------------------------

struct ParseCase {
    // The case's name in the test output, taken by the name generator passed to
    // INSTANTIATE_TEST_SUITE_P.
    const char* name;
    std::string value;
    // The front as Text() writes it; empty when the value is refused.
    std::string expected;
    // A piece of the reason a refused value gives.
    std::string why = {};
};

const ParseCase kParseCases[] = {
    {"PortAndIPv4Backend", "9339 127.0.0.1:19339", "9339 127.0.0.1:19339"},
    {"IPv6ListenAndBackend", "[::1]:9339 [::1]:19339", "[::1]:9339 [::1]:19339"},
    {"IPv4ListenAddress", "127.0.0.2:9339 127.0.0.1:19339", "127.0.0.2:9339 127.0.0.1:19339"},
    {"HostNameBackend", "9339 game-server_1.example:19339", "9339 game-server_1.example:19339"},
    {"SpacesAndTabsAround", " \t9339 \t  10.0.0.5:19339\t ", "9339 10.0.0.5:19339"},
    {"LeadingZerosInPorts", "09339 127.0.0.1:01933", "9339 127.0.0.1:1933"},
    {"SixDigitPort", "9339 127.0.0.1:019339", "", "is not a port"},
    {"Empty", "", "", "no listening port"},
    {"BlankOnly", "  \t ", "", "no listening port"},
    {"OneField", "9339", "", "is not"},
    {"ThreeFields", "9339 127.0.0.1:19339 extra", "", "is not"},
    {"BackendWithoutPort", "9339 127.0.0.1", "", "no \":\" before its port"},
    {"BackendPortZero", "9339 127.0.0.1:0", "", "is not a port"},
    {"BackendPortTooLarge", "9339 127.0.0.1:65536", "", "is not a port"},
    {"ListenPortNotANumber", "abc 127.0.0.1:19339", "", "is not a port"},
    {"ListenPortSigned", "+9339 127.0.0.1:19339", "", "is not a port"},
    {"ListenHostName", "gamehost:9339 127.0.0.1:19339", "", "not a numeric IPv4"},
    {"ListenIPv6WithoutBrackets", "::1:9339 127.0.0.1:19339", "", "in brackets"},
    {"BackendIPv6WithoutBrackets", "9339 ::1:19339", "", "in brackets"},
    {"BracketWithoutPort", "9339 [::1]", "", "in brackets"},
    {"BracketedIPv4", "9339 [127.0.0.1]:19339", "", "numeric IPv6"},
    {"BackendBadCharacter", "9339 game/server:19339", "", "not an address or a host name"},
    {"BackendEmptyHost", "9339 :19339", "", "not an address or a host name"},
    {"BackendDoubleDot", "9339 game..example:19339", "", "not an address or a host name"},
};

class FrontParseTable : public testing::TestWithParam<ParseCase> {};

TEST_P(FrontParseTable, ReadsTheValueOrSaysWhy)
{
    const ParseCase& row = GetParam();
    std::string why;
    const std::optional<FrontSetting> front = FrontLines::Parse(row.value, why);
    // An empty expected marks a value that must be refused. The reason only has to contain
    // row.why, so its wording may grow around that piece.
    if (row.expected.empty()) {
        ASSERT_FALSE(front.has_value()) << FrontLines::Text(*front);
        EXPECT_NE(why.find(row.why), std::string::npos) << why;
        return;
    }
    ASSERT_TRUE(front.has_value()) << why;
    EXPECT_EQ(FrontLines::Text(*front), row.expected);
    // What Text() writes reads back as the same front.
    const std::optional<FrontSetting> again = FrontLines::Parse(FrontLines::Text(*front), why);
    ASSERT_TRUE(again.has_value()) << why;
    EXPECT_TRUE(again->SameAs(*front));
}

// Each instance is named after its row, so a failing value shows up by name rather than by index.
INSTANTIATE_TEST_SUITE_P(Values, FrontParseTable, testing::ValuesIn(kParseCases),
                         [](const testing::TestParamInfo<ParseCase>& row) { return std::string(row.param.name); });

TEST(FrontParse, KeepsTheParts)
{
    std::string why;
    // The brackets around the IPv6 listen address are not kept in listenAddress. BackendText joins
    // the backend host and port back with a colon.
    const auto front = FrontLines::Parse("[::1]:9339 game.example:19339", why);
    ASSERT_TRUE(front.has_value()) << why;
    EXPECT_EQ(front->listenAddress, "::1");
    EXPECT_EQ(front->port, 9339);
    EXPECT_EQ(front->backendHost, "game.example");
    EXPECT_EQ(front->backendPort, 19339);
    EXPECT_EQ(FrontLines::BackendText(*front), "game.example:19339");
}

// --- the file ------------------------------------------------------------------------------

FrontSettings ReadText(const std::string& bytes) { return FrontLines::Read(settings::SettingsText(bytes)); }

TEST(FrontFile, EveryFrontLineInFileOrderWithItsLineNumber)
{
    // Keys match regardless of case and of spaces around them. Each front keeps the 1-based line
    // it came from, and lines with other keys, such as listenport and policy, still count toward
    // the numbering.
    const FrontSettings read = ReadText("listenport=843\r\n"
                                        "front=9339 127.0.0.1:19339\r\n"
                                        "  FRONT = [::1]:9340 [::1]:19340\r\n"
                                        "policy=<p/>\r\n"
                                        "Front=9341 game:19341\r\n");
    ASSERT_EQ(read.fronts.size(), 3u);
    EXPECT_EQ(FrontLines::Text(read.fronts[0]), "9339 127.0.0.1:19339");
    EXPECT_EQ(read.fronts[0].line, 2u);
    EXPECT_EQ(FrontLines::Text(read.fronts[1]), "[::1]:9340 [::1]:19340");
    EXPECT_EQ(read.fronts[1].line, 3u);
    EXPECT_EQ(read.fronts[2].line, 5u);
    EXPECT_TRUE(read.faults.empty());
    // With no frontwait, frontidle or frontmax line, each number takes its class default.
    EXPECT_EQ(read.waitMs, FrontSettings::kDefaultWaitMs);
    EXPECT_EQ(read.idleSeconds, FrontSettings::kDefaultIdleSeconds);
    EXPECT_EQ(read.mostConnections, FrontSettings::kDefaultMostConnections);
}

TEST(FrontFile, AMalformedLineIsLeftOutAndNamedByItsLine)
{
    const FrontSettings read = ReadText("front=9339 127.0.0.1:19339\r\nfront=9340\r\nfront=9341 127.0.0.1:19341\r\n");
    ASSERT_EQ(read.fronts.size(), 2u);
    EXPECT_EQ(read.fronts[1].port, 9341);
    ASSERT_EQ(read.faults.size(), 1u);
    EXPECT_EQ(read.faults[0].line, 2u);
    EXPECT_NE(read.faults[0].text.find("front \"9340\""), std::string::npos) << read.faults[0].text;
}

TEST(FrontFile, LfAloneIsNoLineBreak)
{
    // The file's lines end in CR LF: a lone LF leaves the second front inside the first value.
    const FrontSettings read = ReadText("front=9339 127.0.0.1:19339\nfront=9340 127.0.0.1:19340\r\n");
    EXPECT_TRUE(read.fronts.empty());
    ASSERT_EQ(read.faults.size(), 1u);
    EXPECT_EQ(read.faults[0].line, 1u);
}

// The expected wait in milliseconds, idle seconds and connection limit, and how many faults the
// lines give.
struct NumberCase {
    const char* name;
    std::string lines;
    std::int32_t wait;
    std::int32_t idle;
    std::int32_t most;
    std::size_t faults;
};

// A zero wait or idle is accepted, but a zero limit falls back to the default with a fault. A
// blank value counts as missing, with no fault. Each negative or overflowing value falls back with
// its own fault. "2 5 0" reads as 250 and 9.5 as 10, with no fault. When a key repeats, its first
// line wins.
const NumberCase kNumberCases[] = {
    {"Missing", "", 2000, 3600, 1000, 0},
    {"Given", "frontwait=500\r\nfrontidle=60\r\nfrontmax=7\r\n", 500, 60, 7, 0},
    {"ZeroWaitAndIdleAreValues", "frontwait=0\r\nfrontidle=0\r\n", 0, 0, 1000, 0},
    {"ZeroMostTakesTheDefault", "frontmax=0\r\n", 2000, 3600, 1000, 1},
    {"BlankIsMissing", "frontwait=  \r\n", 2000, 3600, 1000, 0},
    {"NegativeTakesTheDefault", "frontwait=-5\r\nfrontidle=-1\r\n", 2000, 3600, 1000, 2},
    {"RoundedAsEveryNumber", "frontwait= 2 5 0\r\nfrontidle=9.5\r\n", 250, 10, 1000, 0},
    {"FirstLineCounts", "frontwait=100\r\nfrontwait=200\r\n", 100, 3600, 1000, 0},
    {"OverflowTakesTheDefault", "frontwait=99999999999\r\n", 2000, 3600, 1000, 1},
};

class FrontNumberTable : public testing::TestWithParam<NumberCase> {};

TEST_P(FrontNumberTable, ReadsAsTheOtherNumbersDo)
{
    const NumberCase& row = GetParam();
    const FrontSettings read = ReadText(row.lines);
    EXPECT_EQ(read.waitMs, row.wait);
    EXPECT_EQ(read.idleSeconds, row.idle);
    EXPECT_EQ(read.mostConnections, row.most);
    EXPECT_EQ(read.faults.size(), row.faults);
}

INSTANTIATE_TEST_SUITE_P(Keys, FrontNumberTable, testing::ValuesIn(kNumberCases),
                         [](const testing::TestParamInfo<NumberCase>& row) { return std::string(row.param.name); });

TEST(FrontFile, LoadSettingsCarriesTheFrontsPastAnOverflow)
{
    TempDir dir;
    const std::string path = dir.File("Gatewarden.ini");
    // The overflowing maxconnections stops the load as a whole. The front and frontwait lines
    // after it are still read: frontsLoaded is true, one front is kept and the wait is 10.
    WriteBytes(path, "maxconnections=99999999999\r\nfront=9339 127.0.0.1:19339\r\nfrontwait=10\r\n");
    const settings::SettingsLoad load = settings::LoadSettings(path);
    EXPECT_EQ(load.outcome, settings::LoadOutcome::Stopped);
    ASSERT_TRUE(load.frontsLoaded);
    ASSERT_EQ(load.settings.fronts.fronts.size(), 1u);
    EXPECT_EQ(load.settings.fronts.waitMs, 10);
}

// --- clashes -------------------------------------------------------------------------------

struct ClashCase {
    // The case's name in the test output.
    const char* name;
    std::vector<std::string> values;
    // The reason the last front gets, in part; empty when it can be served.
    std::string clash;
};

const ClashCase kClashCases[] = {
    {"Alone", {"9339 127.0.0.1:19339"}, ""},
    {"OnThePolicyPort", {"843 127.0.0.1:19339"}, "is the policy port"},
    {"TwoOnOnePort", {"9339 127.0.0.1:19339", "9339 127.0.0.1:19340"}, "already has a front (line 1)"},
    {"TwoOnOnePortOtherAddresses", {"127.0.0.1:9339 127.0.0.1:1", "[::1]:9339 [::1]:1"}, "already has a front"},
    {"OtherPortsTogether", {"9339 127.0.0.1:19339", "9340 127.0.0.1:19340"}, ""},
    {"ToItselfOnLoopback", {"9339 127.0.0.1:9339"}, "is the front itself"},
    {"ToItselfOnAnotherLoopback", {"9339 127.9.9.9:9339"}, "is the front itself"},
    {"ToItselfByName", {"9339 LocalHost:9339"}, "is the front itself"},
    {"ToItselfOnIPv6Loopback", {"9339 [::1]:9339"}, "is the front itself"},
    {"ToItselfUnspecified", {"9339 0.0.0.0:9339"}, "is the front itself"},
    {"ToItsOwnAddress", {"10.1.2.3:9339 10.1.2.3:9339"}, "is the front itself"},
    {"ToItsOwnMappedAddress", {"10.1.2.3:9339 [::ffff:10.1.2.3]:9339"}, "is the front itself"},
    {"SamePortOtherMachine", {"10.1.2.3:9339 10.1.2.4:9339"}, ""},
    {"SamePortNamedHost", {"9339 game:9339"}, ""},
};

class FrontClashTable : public testing::TestWithParam<ClashCase> {};

TEST_P(FrontClashTable, TellsWhyTheLastCannotBeServed)
{
    const ClashCase& row = GetParam();
    std::vector<FrontSetting> fronts;
    for (std::size_t i = 0; i < row.values.size(); ++i) {
        std::string why;
        auto front = FrontLines::Parse(row.values[i], why);
        ASSERT_TRUE(front.has_value()) << why;
        front->line = i + 1;
        fronts.push_back(*front);
    }
    // Only the last front is judged, against the fronts before it and the single policy port 843.
    const std::string clash = FrontLines::Clash(fronts, fronts.size() - 1, {843});
    if (row.clash.empty())
        EXPECT_EQ(clash, "");
    else
        EXPECT_NE(clash.find(row.clash), std::string::npos) << clash;
}

INSTANTIATE_TEST_SUITE_P(Fronts, FrontClashTable, testing::ValuesIn(kClashCases),
                         [](const testing::TestParamInfo<ClashCase>& row) { return std::string(row.param.name); });

// --- the repeated key in the settings file ----------------------------------------------------

TEST(RepeatedKey, EveryValueWithItsLine)
{
    const settings::SettingsText text("a=1\r\n K =x\r\nk\r\nb=2\r\nk=y=z\r\n"s);
    const auto values = settings::FindConfigValues(" k ", text);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].line, 2u);
    EXPECT_EQ(values[0].value, "x");
    EXPECT_EQ(values[1].line, 3u);
    EXPECT_EQ(values[1].value, "");
    EXPECT_EQ(values[2].line, 5u);
    EXPECT_EQ(values[2].value, "y=z");
    // An empty key or an empty text finds nothing.
    EXPECT_TRUE(settings::FindConfigValues("", text).empty());
    EXPECT_TRUE(settings::FindConfigValues("k", settings::SettingsText()).empty());
}

struct ListWriteCase {
    const char* name;
    std::string before;  // empty: no file
    std::vector<std::string> values;
    std::string after;   // empty: no file
};

// The first existing key line is replaced in place by every value, and later lines with that key
// are removed. A missing key is appended at the end. An empty list removes every line with the
// key, whatever its case. Blank values are left out.
const ListWriteCase kListWriteCases[] = {
    {"ReplacesTheFirstInPlace", "a=1\r\nfront=x\r\nb=2\r\nfront=y\r\n", {"p", "q"}, "a=1\r\nfront=p\r\nfront=q\r\nb=2\r\n"},
    {"AddsLastWhenMissing", "a=1\r\n", {"p", "q"}, "a=1\r\nfront=p\r\nfront=q\r\n"},
    {"NoValuesRemovesEveryLine", "FRONT=x\r\na=1\r\n Front =y\r\n", {}, "a=1\r\n"},
    {"BlankValuesLeftOut", "a=1\r\n", {"p", "  ", ""}, "a=1\r\nfront=p\r\n"},
    {"MakesTheFile", "", {"p"}, "front=p\r\n"},
    {"NoFileForNoValues", "", {}, ""},
};

class ListWriteTable : public testing::TestWithParam<ListWriteCase> {};

TEST_P(ListWriteTable, StoresEveryValueInOneRewrite)
{
    const ListWriteCase& row = GetParam();
    TempDir dir;
    const std::string path = dir.File("Gatewarden.ini");
    if (!row.before.empty())
        WriteBytes(path, row.before);
    // The first argument carries single keys, none here, and the third carries each repeated key's
    // list. An empty string back means the write succeeded.
    EXPECT_EQ(settings::WriteConfigValues({}, path, {{"front", row.values}}), "");
    EXPECT_EQ(ReadBytes(path), row.after);
    // The file must exist exactly when content is expected, so writing no values where there is no
    // file must not create an empty one.
    EXPECT_EQ(PathExists(path), !row.after.empty());
}

INSTANTIATE_TEST_SUITE_P(Lists, ListWriteTable, testing::ValuesIn(kListWriteCases),
                         [](const testing::TestParamInfo<ListWriteCase>& row) { return std::string(row.param.name); });

TEST(RepeatedKey, SingleKeysAndListsInOneRewrite)
{
    TempDir dir;
    const std::string path = dir.File("Gatewarden.ini");
    WriteBytes(path, "front=old\r\nlistenport=843\r\n");
    // In one rewrite, the front list takes the place of the first front line, and listenport
    // changes where it stands. Frontwait, which is absent from the file, is appended last.
    EXPECT_EQ(settings::WriteConfigValues({{"listenport", "9000"}, {"frontwait", "10"}}, path,
                                                    {{"front", {"9339 127.0.0.1:1", "9340 127.0.0.1:2"}}}),
              "");
    EXPECT_EQ(ReadBytes(path), "front=9339 127.0.0.1:1\r\nfront=9340 127.0.0.1:2\r\nlistenport=9000\r\nfrontwait=10\r\n");
}

} // namespace
