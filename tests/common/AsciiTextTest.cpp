// ASCII letter case, whatever the bytes around the letters.
#include "AsciiText.h"

#include <gtest/gtest.h>

using namespace std::string_literals;

namespace {

// Only the bytes 'A' to 'Z' and 'a' to 'z' may change, so "@AZ[`az{" upper-cases to "@AZ[`AZ{":
// '@', '[', '`' and '{' sit just outside the letter ranges, and every byte from 0x80 up passes
// through whatever encoding it belongs to.
TEST(AsciiText, UpperAndLower)
{
    struct Case {
        const char* name;
        std::string text, upper, lower;
    };
    // The s suffix makes the NUL cases full three-byte std::strings; built from a plain char
    // pointer they would stop at the NUL and lose the "B".
    const Case cases[] = {
        {"empty", "", "", ""},
        {"letters", "Version", "VERSION", "version"},
        {"letters' neighbours stay", "@AZ[`az{", "@AZ[`AZ{", "@az[`az{"},
        {"digits and punctuation stay", "/ver=843 x", "/VER=843 X", "/ver=843 x"},
        {"NUL inside", "a\0B"s, "A\0B"s, "a\0b"s},
        {"Latin-1 bytes untouched", "\xE9t\xC9", "\xE9T\xC9", "\xE9t\xC9"},
        {"UTF-8 bytes untouched", "\xC3\xA9t\xC3\x89", "\xC3\xA9T\xC3\x89", "\xC3\xA9t\xC3\x89"},
        {"every high byte untouched", "\x80\xB5\xDF\xFF", "\x80\xB5\xDF\xFF", "\x80\xB5\xDF\xFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AsciiText::Upper(c.text), c.upper);
        EXPECT_EQ(AsciiText::Lower(c.text), c.lower);
    }
}

// '[' (0x5B) and '{' (0x7B) differ by 0x20 just as 'A' and 'a' do, so a compare that merely
// ignored that bit would call them equal.
TEST(AsciiText, EqualIgnoringCase)
{
    struct Case {
        const char* name;
        std::string a, b;
        bool equal;
    };
    const Case cases[] = {
        {"both empty", "", "", true},
        {"empty and not", "", "a", false},
        {"same case", "ListenPort", "ListenPort", true},
        {"other case", "listenport", "LISTENPORT", true},
        {"prefix only", "Listen", "ListenPort", false},
        {"longer", "ListenPortX", "ListenPort", false},
        {"letter against its neighbour", "[", "{", false},
        {"high bytes compare exactly", "\xE9", "\xC9", false},
        {"same high bytes", "a\xE9", "A\xE9", true},
        {"NUL compares exactly", "a\0b"s, "A\0B"s, true},
    };
    // Each pair is checked in both orders, so the answer may not depend on which side is shorter
    // or which holds the upper case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AsciiText::EqualIgnoringCase(c.a, c.b), c.equal);
        EXPECT_EQ(AsciiText::EqualIgnoringCase(c.b, c.a), c.equal);
    }
}

} // namespace
