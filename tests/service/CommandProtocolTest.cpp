// The command protocol without sockets: what is read, what is taken, what is recognised.
#include "CommandProtocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace std::string_literals;
using CommandProtocol::Command;

namespace {

// One recognition case: the name is used for the test name, text is the command as received, and
// expected is what Recognise should answer.
struct RecogniseCase {
    const char* name;
    std::string text;
    Command expected;
};

class Recognise : public testing::TestWithParam<RecogniseCase> {};

TEST_P(Recognise, SpacesAndAsciiCaseDoNotCount)
{
    // Only leading and trailing spaces are dropped, and only ASCII letters are compared without
    // case; anything else must match a command exactly.
    EXPECT_EQ(CommandProtocol::Recognise(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, Recognise,
    testing::Values(RecogniseCase {"Ping", "ping", Command::Ping}, RecogniseCase {"PaddedUpper", "   PING  ", Command::Ping},
                    RecogniseCase {"MixedVersion", "VeRsIoN", Command::Version},
                    RecogniseCase {"Policy", "<policy-file-request/>", Command::PolicyRequest},
                    RecogniseCase {"PolicyCapitals", " <POLICY-FILE-REQUEST/>", Command::PolicyRequest},
                    // Only spaces are trimmed: a tab, CR or LF is part of the command.
                    RecogniseCase {"TabBeforePing", "\tping", Command::Invalid},
                    RecogniseCase {"PingLineBreak", "ping\r\n", Command::Invalid},
                    RecogniseCase {"Empty", "", Command::Invalid}, RecogniseCase {"OnlySpaces", "   ", Command::Invalid},
                    RecogniseCase {"InnerSpace", "pi ng", Command::Invalid},
                    // Non-ASCII bytes are never folded into letters (0xC9 is 'É' in Latin-1).
                    RecogniseCase {"Latin1Capital", "P\xC9NG", Command::Invalid},
                    RecogniseCase {"Prefix", "pin", Command::Invalid}, RecogniseCase {"Longer", "pingg", Command::Invalid}),
    [](const testing::TestParamInfo<RecogniseCase>& row) { return std::string(row.param.name); });

// TakeCommand removes everything up to and including the first NUL and recognises what came before
// it, while FirstCommand only peeks at that text.
TEST(CommandProtocol, TakeLeavesWhatFollowsTheFirstNul)
{
    using CommandProtocol::Command;
    // The first take gives Ping and leaves " VERSION\0bogus\0ver"; the second gives Version once
    // the space is trimmed; "bogus" gives Invalid; "ver" has no NUL after it, so it is not yet a
    // command.
    std::string buffer = "ping\0 VERSION\0bogus\0ver"s;
    EXPECT_EQ(CommandProtocol::FirstCommand(buffer), std::optional<std::string_view>("ping"));
    EXPECT_EQ(CommandProtocol::TakeCommand(buffer), Command::Ping);
    EXPECT_EQ(buffer, " VERSION\0bogus\0ver"s);
    EXPECT_EQ(CommandProtocol::TakeCommand(buffer), Command::Version);
    EXPECT_EQ(CommandProtocol::TakeCommand(buffer), Command::Invalid);
    EXPECT_EQ(buffer, "ver");
    EXPECT_EQ(CommandProtocol::FirstCommand(buffer), std::nullopt);
    // Without a terminating NUL, both calls answer nullopt and the buffer is left as it was,
    // waiting for more bytes.
    EXPECT_EQ(CommandProtocol::TakeCommand(buffer), std::nullopt);
    EXPECT_EQ(buffer, "ver");
    // A lone NUL is a complete empty command: it is taken, answered Invalid, and the buffer is
    // left empty.
    buffer = "\0"s;
    EXPECT_EQ(CommandProtocol::FirstCommand(buffer), std::optional<std::string_view>(""));
    EXPECT_EQ(CommandProtocol::TakeCommand(buffer), Command::Invalid);
    EXPECT_EQ(buffer, "");
}

TEST(CommandProtocol, ReadRoomNeverLetsTheBufferPassTheLimitByMoreThanOneByte)
{
    struct Row {
        std::size_t held;
        std::int32_t limit;
        std::size_t room;
    };
    // The room is limit minus held, plus one, and never less than one, with a negative limit
    // treated as zero: 31 held of 32 gives 2, and 40 held of 32 gives 1.
    const std::vector<Row> rows = {
        {0, 32, 33}, {31, 32, 2}, {32, 32, 1}, {40, 32, 1}, {0, 0, 1}, {0, -5, 1}, {0, 1, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.held) + " held of " + std::to_string(row.limit));
        const std::size_t room = CommandProtocol::ReadRoom(row.held, row.limit);
        EXPECT_EQ(room, row.room);
        // Whatever is read within the room tells a command too long, and no byte beyond it.
        const std::string full(row.held + room, 'x');
        EXPECT_TRUE(CommandProtocol::TooLong(full, row.limit));
        if (room > 1) {
            // One byte less leaves exactly limit bytes, which are not too long, so the extra byte
            // of room is what tells an overlong command apart.
            EXPECT_FALSE(CommandProtocol::TooLong(std::string(row.held + room - 1, 'x'), row.limit));
        }
    }
}

} // namespace
