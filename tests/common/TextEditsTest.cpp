// Replacement counts, line-break normalising, the edge trims (including their loop guards) and splitting.
#include "TextEdits.h"

#include <gtest/gtest.h>

using namespace common;

namespace {

// Checks the TextEdits helpers through tables. They cover ReplaceText with its count and repeat
// options, NormalizeLineBreaks, the leading and trailing trims for delimiters, spaces and CR LF
// breaks, TrimSpaces, and SplitText with its limit and minimum part count. A separate test checks
// that a repeating replacement that could grow forever still returns.
TEST(ReplaceText, Counts)
{
    struct Case {
        const char* name;
        std::string text, find, replacement;
        std::int32_t count;
        bool repeat;
        std::string expected;
    };
    // Matching is case-sensitive and left to right without overlap, and a count of 0 or less means
    // all. With repeat, passes continue while find occurs: "aabb" loses "ab" to leave "ab", then
    // loses it again to leave empty text. A replacement containing find gets one pass only.
    const Case cases[] = {
        {"first two", "aaa", "a", "b", 2, false, "bba"},
        {"count 0 is all", "aaa", "a", "b", 0, false, "bbb"},
        {"count -1 is all", "aaa", "a", "b", -1, false, "bbb"},
        {"count beyond the occurrences", "aXa", "a", "bb", 5, false, "bbXbb"},
        {"empty find", "aaa", "", "b", 0, false, "aaa"},
        {"other letter case does not match", "aaa", "A", "b", 0, false, "aaa"},
        {"find equal to replacement", "aaa", "a", "a", 0, false, "aaa"},
        {"occurrences never overlap", "aaaa", "aa", "b", 0, false, "bb"},
        {"replacement is not searched again", "ab", "a", "aa", 0, false, "aab"},
        {"removal", "a--b--c", "--", "", 1, false, "ab--c"},
        {"repeat until gone", "a    b", "  ", " ", 0, true, "a b"},
        {"repeat removes occurrences formed at the seams", "aabb", "ab", "", 0, true, ""},
        {"repeat with replacement holding find makes one pass", "xax", "a", "aa", 0, true, "xaax"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReplaceText(c.text, c.find, c.replacement, c.count, c.repeat), c.expected);
    }
}

TEST(ReplaceText, RepeatThatNeverSettlesStops)
{
    // "ab" -> "bbaa" keeps forming a new "ab" at a seam; the rewrite has to end on its own.
    const std::string result = ReplaceText("aab", "ab", "bbaa", 0, true);
    // The result still holds "ab", so the loop was stopped by a limit rather than by settling, and
    // it stays under 1 MiB (1048576 bytes).
    EXPECT_NE(result.find("ab"), std::string::npos);
    EXPECT_LT(result.size(), 1u << 20);
}

TEST(NormalizeLineBreaks, EveryBreakBecomesCrLf)
{
    struct Case {
        const char* name;
        std::string text, expected;
    };
    // Each lone CR or LF becomes CR LF, an existing CR LF stays one break, and "\n\r" counts as
    // two breaks.
    const Case cases[] = {
        {"mixed breaks", "a\nb\rc\r\nd", "a\r\nb\r\nc\r\nd"},
        {"CR LF pairs survive", "\r\n\r\n", "\r\n\r\n"},
        {"LF CR is two breaks", "a\n\rb", "a\r\n\r\nb"},
        {"no breaks", "abc", "abc"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NormalizeLineBreaks(c.text), c.expected);
    }
}

TEST(Trims, LineBreaksAndDelimiters)
{
    enum class Kind { Leading, Trailing, LeadingBreaks, TrailingBreaks, Both };
    struct Case {
        const char* name;
        Kind kind;
        std::string text, delimiter;
        bool trimSpaces;
        std::string expected;
    };
    // Only whole CR LF pairs count as breaks; with trimSpaces the spaces between them go too, and
    // without it a space stops the removal. Only character 32 counts as a space, so a leading tab
    // stops the trim. With an empty delimiter, only spaces are trimmed. Example: "x,, ," drops
    // ",", " ", "," and "," from the end to leave "x".
    const Case cases[] = {
        {"trailing breaks with spaces", Kind::TrailingBreaks, "ab \r\n \r\n ", "", true, "ab"},
        {"trailing space stops removal", Kind::TrailingBreaks, "ab \r\n \r\n ", "", false, "ab \r\n \r\n "},
        {"lone CR at the end stays", Kind::TrailingBreaks, "ab\r\n\r", "", true, "ab\r\n\r"},
        {"lone LF at the start stays", Kind::LeadingBreaks, "\n\r\nx", "", true, "\n\r\nx"},
        {"both ends", Kind::Both, "\r\n\r\nx\r\n", "", false, "x"},
        {"leading breaks and spaces", Kind::LeadingBreaks, "  \r\n \r\nx ", "", true, "x "},
        {"tabs are not spaces", Kind::Leading, "\tab", "a", true, "\tab"},
        {"repeated delimiter", Kind::Leading, "--x--", "-", false, "x--"},
        {"repeated delimiter at the end", Kind::Trailing, "x,, ,", ",", true, "x"},
        {"everything removed", Kind::Trailing, " , ,", ",", true, ""},
        {"empty delimiter leading only spaces go", Kind::Leading, "  ab  ", "", true, "ab  "},
        {"empty delimiter trailing only spaces go", Kind::Trailing, "  ab  ", "", true, "  ab"},
        {"empty delimiter without spaces", Kind::Trailing, "ab", "", false, "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got;
        switch (c.kind) {
        case Kind::Leading: got = TrimLeading(c.text, c.delimiter, c.trimSpaces); break;
        case Kind::Trailing: got = TrimTrailing(c.text, c.delimiter, c.trimSpaces); break;
        case Kind::LeadingBreaks: got = TrimLeadingLineBreaks(c.text, c.trimSpaces); break;
        case Kind::TrailingBreaks: got = TrimTrailingLineBreaks(c.text, c.trimSpaces); break;
        case Kind::Both: got = TrimLineBreaks(c.text, c.trimSpaces); break;
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(Trims, TrimSpacesOnlyTouchesCharacter32)
{
    EXPECT_EQ(TrimSpaces("  a b  "), "a b");
    // Tabs are kept, so a tab at either end shields the spaces beside it.
    EXPECT_EQ(TrimSpaces("\t a \t"), "\t a \t");
    EXPECT_EQ(TrimSpaces("    "), "");
}

TEST(SplitText, EdgeShapes)
{
    struct Case {
        const char* name;
        std::string delimiter, text;
        std::int32_t limit, minimumCount;
        std::vector<std::string> expected;
    };
    // Delimiters at the edges or side by side give empty parts. A limit caps the number of parts,
    // with the last part keeping the rest, and minimumCount pads with empty parts but never cuts.
    // Example: "k=v=w" with limit 2 gives "k" and "v=w".
    const Case cases[] = {
        {"empty text", "\r\n", "", 0, 0, {""}},
        {"text ending in CR LF", "\r\n", "a\r\nb\r\n", 0, 0, {"a", "b", ""}},
        {"neighbouring and edge delimiters", ",", ",a,,b", 0, 0, {"", "a", "", "b"}},
        {"key line without =", "=", "key", 2, 2, {"key", ""}},
        {"key line with two =", "=", "k=v=w", 2, 2, {"k", "v=w"}},
        {"limit 1 keeps everything", "=", "k=v", 1, 0, {"k=v"}},
        {"five parts, minimum 2", ",", "1,2,3,4,5", 0, 2, {"1", "2", "3", "4", "5"}},
        {"one part, minimum 3", ",", "x", 0, 3, {"x", "", ""}},
        {"empty delimiter is one part", "", "a,b", 0, 0, {"a,b"}},
        {"multi-byte delimiter", " /", " /a /b=1", 0, 0, {"", "a", "b=1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SplitText(c.text, c.delimiter, c.limit, c.minimumCount), c.expected);
    }
}

} // namespace
