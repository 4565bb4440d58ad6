// Reading "/NAME[=value]" switches from the command line.
#include "CommandLine.h"

#include <gtest/gtest.h>

using namespace common;

namespace {

// Checks SwitchValue, which looks up one switch in command-line text or in a list of arguments. It
// answers the switch's value, "1" for a switch without one, or empty text when the switch is
// absent. A table covers letter case, the optional slash on the wanted name and on the first word,
// values after "=", quotes, trimming and the first-word-only flag. A second test passes the
// arguments as separate strings.
TEST(SwitchValue, Switches)
{
    // One row holds the command-line text, the switch asked for, whether only the first word of
    // the value is wanted, and the value expected, where empty means not found.
    struct Case {
        const char* name;
        std::string arguments, wanted;
        bool firstWordOnly;
        std::string expected;
    };
    // The wanted name may come with or without its slash, padded with spaces as in "  /A ", and
    // matches in any letter case; it must match the whole switch word, so "/VERX" does not answer
    // "/VER".
    const Case cases[] = {
        {"lower-case switch", "/ver", "/VER", false, "1"},
        {"mixed case", "/Version", "/VERSION", false, "1"},
        {"value after =", "/VER=x", "/VER", false, "x"},
        {"empty value", "/VERSION=", "/VERSION", false, "1"},
        {"longer word does not match", "/VERX", "/VER", false, ""},
        {"bare first word counts as a switch", "VER", "/VER", false, "1"},
        {"no space before the slash", "/VER/?", "/VER", false, ""},
        {"no space before the slash, other switch", "/VER/?", "/?", false, ""},
        {"value with a space", "/NAME=843 x", "NAME", false, "843 x"},
        {"first word only", "/NAME=843 x", "NAME", true, "843"},
        {"value after a space is ignored", "/NAME 843", "NAME", false, "1"},
        {"quoted value", "/NAME=\"a b\"", "NAME", false, "a b"},
        {"quoted value, text after the closing quote dropped", "/NAME=\"a b\"c", "NAME", false, "a b"},
        {"quoted value, first word", "/NAME=\"a b\"", "NAME", true, "a"},
        {"absent switch", "/other=1", "NAME", false, ""},
        {"no arguments", "", "NAME", false, ""},
        {"help next to version", "/? /VER", "/?", false, "1"},
        {"first of two matches wins", "/A=1 /a=2", "a", false, "1"},
        {"space before = ends the word", "   /a = 5  ", "  /A ", false, "1"},
        {"= after a space", "/A x=5", "A", false, "1"},
        {"value trimmed", "/A=  5  /B", "A", false, "5"},
    };
    for (const auto& c : cases) {
        // Every row runs inside this one test, so the row's name is attached to any failure
        // message.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SwitchValue(c.wanted, c.firstWordOnly, c.arguments), c.expected);
    }
}

TEST(SwitchValue, ArgumentsJoinWithSpaces)
{
    // The separate arguments behave as if joined by single spaces, so NAME's value runs on into
    // "b" and stops at the next switch.
    const std::vector<std::string> arguments {"/NAME=a", "b", "/VER"};
    EXPECT_EQ(SwitchValue("NAME", false, arguments), "a b");
    EXPECT_EQ(SwitchValue("/ver", false, arguments), "1");
    EXPECT_EQ(SwitchValue("/?", false, arguments), "");
    // An empty list behaves like empty text, so nothing is found.
    EXPECT_EQ(SwitchValue("/VER", false, std::vector<std::string> {}), "");
}

} // namespace
