// Text lists, path cutting, truth values from text and the numeric key filter.
#include "modCommonFunctions.h"

#include <gtest/gtest.h>

using namespace modCommonFunctions;

namespace {

// Entry 0 of each result is an empty slot, and the parts start at 1; limit 2 keeps any further
// delimiters in the last part, limit 1 gives the whole text as one part, and minimumCount pads
// with empty parts.
TEST(SplitToArray, EdgeShapes)
{
    struct Case {
        const char* name;
        std::string delimiter, text;
        std::int32_t limit, minimumCount;
        TextList expected;
    };
    const Case cases[] = {
        {"empty text", "\r\n", "", 0, 0, {"", ""}},
        {"text ending in CR LF", "\r\n", "a\r\nb\r\n", 0, 0, {"", "a", "b", ""}},
        {"neighbouring and edge delimiters", ",", ",a,,b", 0, 0, {"", "", "a", "", "b"}},
        {"key line without =", "=", "key", 2, 2, {"", "key", ""}},
        {"key line with two =", "=", "k=v=w", 2, 2, {"", "k", "v=w"}},
        {"limit 1 keeps everything", "=", "k=v", 1, 0, {"", "k=v"}},
        {"five parts, minimum 2", ",", "1,2,3,4,5", 0, 2, {"", "1", "2", "3", "4", "5"}},
        {"one part, minimum 3", ",", "x", 0, 3, {"", "x", "", ""}},
        {"empty delimiter is one part", "", "a,b", 0, 0, {"", "a,b"}},
        {"multi-byte delimiter", " /", " /a /b=1", 0, 0, {"", "", "a", "b=1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Seven stale entries, more than any row expects, so the rows show that the call replaces
        // the list instead of overwriting its front.
        TextList list = {"stale", "stale", "stale", "stale", "stale", "stale", "stale"};
        EXPECT_TRUE(SplitToArray(c.delimiter, c.text, list, c.limit, c.minimumCount));
        EXPECT_EQ(list, c.expected);
    }
}

// The rows show that joining starts at entry 1 when entry 0 is empty, that an entry 0 with text is
// included, and that an empty list gives empty text.
TEST(JoinArray, EdgeShapes)
{
    struct Case {
        const char* name;
        TextList list;
        std::string delimiter, expected;
    };
    const Case cases[] = {
        {"text list", {"", "a", "b"}, "\r\n", "a\r\nb"},
        {"empty item 1 keeps one leading delimiter", {"", "", "b"}, ",", ",b"},
        {"entry 0 alone", {""}, ",", ""},
        {"no entries", {}, ",", ""},
        {"entry 0 with text is kept", {"z", "a"}, ",", "z,a"},
        {"empty delimiter", {"", "a", "b"}, "", "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JoinArray(c.list, c.delimiter), c.expected);
    }
}

TEST(JoinArray, UndoesSplit)
{
    const std::string text = "a\r\n\r\nb=c\r\n";
    TextList lines;
    // Splitting gives "", "a", "", "b=c", "", and the empty last part makes the join end in CR LF
    // again, so the round trip is exact.
    ASSERT_TRUE(SplitToArray("\r\n", text, lines, 0, 0));
    EXPECT_EQ(JoinArray(lines, "\r\n"), text);
}

// The rows show that the base name drops everything from the last dot, so ".profile" has an empty
// base name, and that the folder is whatever stands before the last slash, which is empty for
// "/file".
TEST(PathCutting, FileNameAndFolder)
{
    struct Case {
        const char* name;
        std::string path;
        std::string fileName, baseName, folder;
    };
    const Case cases[] = {
        {"folder and two dots", " /srv/app/archive.tar.gz ", "archive.tar.gz", "archive.tar", "/srv/app"},
        {"bare name", "notes.txt", "notes.txt", "notes", ""},
        {"no extension", "/a/README", "README", "README", "/a"},
        {"only a leading dot", "/a/.profile", ".profile", "", "/a"},
        {"ends in a slash", "/a/b/", "", "", "/a/b"},
        {"directly under the root", "/file", "file", "file", ""},
        {"spaces only", "   ", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetFileName(c.path, false), c.fileName);
        EXPECT_EQ(GetFileName(c.path, true), c.baseName);
        EXPECT_EQ(GetFolderPath(c.path), c.folder);
    }
}

// The rows show that numeric text is true unless it equals zero; true, yes and on are true in any
// case, while other words, "1x", "." and "nan" are false.
TEST(ToBoolean, Words)
{
    struct Case {
        const char* text;
        bool expected;
    };
    const Case cases[] = {
        {"", false},    {"   ", false}, {"0", false},    {" 0 ", false},  {"0.00", false}, {"-0", false},
        {"N", false},   {"No", false},  {"OFF", false},  {"false", false}, {"False", false}, {"1", true},
        {"-1", true},   {" 2 ", true},  {"0.5", true},   {"1e3", true},   {"True", true},   {"TRUE", true},
        {"yes", true},  {"on", true},   {"maybe", false}, {"1x", false},  {".", false},     {"nan", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("text: '") + c.text + "'");
        EXPECT_EQ(ToBoolean(c.text), c.expected);
    }
}

// Backspace (8) and the digits pass, and the point passes only when allowed; '/' and ':' sit just
// below '0' and just above '9', so they test the ends of the digit range.
TEST(IsNumericKey, DigitsBackspaceAndPoint)
{
    struct Case {
        std::int32_t code;
        bool allowPoint, expected;
    };
    const Case cases[] = {
        {8, false, true},   {'0', false, true}, {'9', false, true}, {'.', true, true},  {'.', false, false},
        {'/', true, false}, {':', true, false}, {'-', true, false}, {'a', true, false}, {0, true, false},
        {13, true, false},  {7, true, false},   {9, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code));
        EXPECT_EQ(IsNumericKey(c.code, c.allowPoint), c.expected);
    }
}

} // namespace
