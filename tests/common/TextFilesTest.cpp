// Whole-file reads and writes, existence and size checks, byte for byte.
#include "TempDir.h"
#include "modCommonFunctions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sys/stat.h>

using namespace modCommonFunctions;
using namespace std::string_literals;

namespace {

// Each row gives the starting content (nullopt leaves the file absent), the text, the three flags
// in the order WriteTextFile takes them (noNewline, append, binaryMode), and the exact bytes
// expected afterwards.
struct WriteCase {
    const char* name;
    std::optional<std::string> before; // nullopt: no file yet
    std::string text;
    bool noNewline;
    bool append;
    bool binaryMode;
    std::string after;
};

TEST(WriteTextFile, WritesExactBytes)
{
    // A hundred bytes of old content, so a rewrite that ends at five bytes shows that the file was
    // cut short and not just overwritten at its start.
    const std::string hundred(100, 'x');
    const WriteCase cases[] = {
        {"binary append creates a missing file", std::nullopt, "abc", false, true, true, "abc\r\n"},
        {"binary append adds after existing bytes", "abc\r\n"s, "abc", false, true, true, "abc\r\nabc\r\n"},
        {"binary rewrite leaves only the new text", hundred, "abc", false, false, true, "abc\r\n"},
        {"binary append without line break", "12"s, "abc", true, true, true, "12abc"},
        {"NUL and CR LF pass unchanged", std::nullopt, "a\0b\r\nc\r"s, true, false, true, "a\0b\r\nc\r"s},
        {"empty text with line break", "zz"s, "", false, false, true, "\r\n"},
        {"text mode rewrite", hundred, "abc", false, false, false, "abc\r\n"},
        {"text mode append", "a\r\n"s, "b", false, true, false, "a\r\nb\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each row, so no row sees a file left by an earlier one.
        TempDir dir;
        const std::string path = dir.File("f.txt");
        if (c.before)
            WriteBytes(path, *c.before);
        // The path is padded with spaces but ReadBytes uses it bare, so the rows pass only if
        // WriteTextFile trims the name; every row expects CR LF as the added line break, in text
        // mode as well as binary.
        EXPECT_TRUE(WriteTextFile("  " + path + " ", c.text, c.noNewline, c.append, c.binaryMode));
        EXPECT_EQ(ReadBytes(path), c.after);
    }
}

TEST(WriteTextFile, RepeatedAppendsGrowByTextAndLineBreak)
{
    TempDir dir;
    const std::string path = dir.File("log.txt");
    // "abc" plus CR LF is 5 bytes on the first append, and the second append adds another 5,
    // giving 10.
    ASSERT_TRUE(WriteTextFile(path, "abc", false, true, true));
    EXPECT_EQ(GetFileSize(path), 5);
    ASSERT_TRUE(WriteTextFile(path, "abc", false, true, true));
    EXPECT_EQ(GetFileSize(path), 10);
}

TEST(WriteTextFile, RefusesBlankAndUnwritablePaths)
{
    TempDir dir;
    const std::string plain = dir.File("plain");
    WriteBytes(plain, "keep");
    // Blank and empty names are refused whether or not the call appends.
    EXPECT_FALSE(WriteTextFile("   ", "abc", false, true, true));
    EXPECT_FALSE(WriteTextFile("", "abc", false, false, false));
    // A path through a regular file cannot be created, whatever the user's rights.
    EXPECT_FALSE(WriteTextFile(plain + "/x", "abc", false, true, true));
    EXPECT_FALSE(WriteTextFile(dir.Path(), "abc", false, false, true)); // a folder
    // The failed write through plain/x must leave plain with its old "keep".
    EXPECT_EQ(ReadBytes(plain), "keep");
}

TEST(CreateTextFile, CreatesOrEmpties)
{
    TempDir dir;
    const std::string path = dir.File("c.txt");
    WriteBytes(path, "old content");
    // Empty text gives an empty file with no line break, unlike WriteTextFile, which writes a lone
    // CR LF for empty text; text "a" gives "a" plus CR LF.
    EXPECT_TRUE(CreateTextFile(path, ""));
    EXPECT_EQ(ReadBytes(path), "");
    EXPECT_TRUE(CreateTextFile(path, "a"));
    EXPECT_EQ(ReadBytes(path), "a\r\n");
    // This fails because c.txt is a regular file and cannot hold x.
    EXPECT_FALSE(CreateTextFile(dir.File("c.txt/x"), "a"));
}

// start counts bytes from 1, and a length of -1 reads to the end.
struct ReadCase {
    const char* name;
    std::int32_t start;
    std::int32_t length;
    std::string expected;
};

TEST(ReadTextFile, BinaryStartAndLengthRules)
{
    TempDir dir;
    const std::string path = dir.File("r.bin");
    // Bytes 1 to 10 are a, b, NUL, c, CR, LF, d, e, CR, LF; so start 3 with length 3 gives NUL c
    // CR, and start 8 with length 5 stops at byte 10 and gives "e" CR LF.
    const std::string content = "ab\0c\r\nde\r\n"s; // 10 bytes
    WriteBytes(path, content);
    const ReadCase cases[] = {
        {"whole file, trailing CR LF kept", 1, -1, content},
        {"start 0 reads from byte 1", 0, -1, content},
        {"negative start reads from byte 1", -5, -1, content},
        {"from the middle to the end", 4, -1, "c\r\nde\r\n"},
        {"a block in the middle", 3, 3, "\0c\r"s},
        {"last byte", 10, -1, "\n"},
        {"start beyond the size", 11, -1, ""},
        {"length 0", 1, 0, ""},
        {"length larger than the size counts as -1", 5, 11, "\r\nde\r\n"},
        {"length past the end gives what is there", 8, 5, "e\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadTextFile(" " + path + " ", true, c.start, c.length), c.expected);
    }
}

TEST(ReadTextFile, SingleNulAndTail)
{
    TempDir dir;
    WriteBytes(dir.File("nul"), "\0"s);
    // A lone NUL comes back as one byte, so the read does not stop at a zero byte.
    EXPECT_EQ(ReadTextFile(dir.File("nul"), true, 1, -1), "\0"s);

    std::string big;
    for (int i = 0; i < 3000; ++i)
        big += static_cast<char>('a' + i % 26);
    WriteBytes(dir.File("big"), big);
    // 1-based start 1976 takes bytes 1976 through 3000, which is 1025 bytes, hence the substr of
    // size minus 1025.
    const std::string tail = ReadTextFile(dir.File("big"), true, 3000 - 1024, -1);
    EXPECT_EQ(tail, big.substr(big.size() - 1025));
}

TEST(ReadTextFile, NothingToReadGivesEmptyText)
{
    TempDir dir;
    WriteBytes(dir.File("empty"), "");
    // An empty file, a missing one, a folder and a blank name all read as empty text.
    EXPECT_EQ(ReadTextFile(dir.File("empty"), true, 1, -1), "");
    EXPECT_EQ(ReadTextFile(dir.File("missing"), true, 1, -1), "");
    EXPECT_EQ(ReadTextFile(dir.Path(), true, 1, -1), "");
    EXPECT_EQ(ReadTextFile("   ", true, 1, -1), "");
}

struct LineCase {
    const char* name;
    std::string content;
    std::int32_t start;
    std::int32_t length;
    std::string expected;
};

// With binary false, these rows show the text broken at CR LF or a lone CR, with trailing blank
// lines and spaces dropped and the lines joined with CR LF; start and length then apply to that
// joined text, so "abc" CR LF "def" from 2 for 4 gives "bc" CR LF.
TEST(ReadTextFile, LineMode)
{
    const LineCase cases[] = {
        {"trailing empty line and breaks go", "a\r\nb\r\n\r\n", 1, -1, "a\r\nb"},
        {"lone LF stays inside one line", "a\nb\n", 1, -1, "a\nb\n"},
        {"lone CR ends a line", "a\rb", 1, -1, "a\r\nb"},
        {"trailing spaces go too", "a \r\n  \r\n", 1, -1, "a"},
        {"cut from a position", "abc\r\ndef", 3, -1, "c\r\ndef"},
        {"cut with a length", "abc\r\ndef", 2, 4, "bc\r\n"},
        {"start beyond the joined text", "ab\r\n\r\n\r\n", 4, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteBytes(dir.File("t.txt"), c.content);
        EXPECT_EQ(ReadTextFile(dir.File("t.txt"), false, c.start, c.length), c.expected);
    }
}

TEST(FileChecks, ExistsAndSize)
{
    TempDir dir;
    WriteBytes(dir.File("one.txt"), "12345");
    WriteBytes(dir.File("empty.txt"), "");
    WriteBytes(dir.File(".hidden"), "h");
    std::filesystem::create_directory(dir.File("sub"));
    std::filesystem::create_directory(dir.File("only-folders"));
    std::filesystem::create_directory(dir.File("only-folders/inner.txt"));
    // A named pipe gives an entry that exists but is neither a regular file nor a folder.
    ASSERT_EQ(::mkfifo(dir.File("pipe").c_str(), 0600), 0);

    struct Case {
        const char* name;
        std::string path;
        bool exists;
        std::int32_t size;
    };
    // The rows show that a wildcard pattern makes FileExists true when it matches a regular file,
    // but GetFileSize still gives 0 for it; folders never count, and matching is case-sensitive.
    const Case cases[] = {
        {"file", dir.File("one.txt"), true, 5},
        {"file with spaces around", "  " + dir.File("one.txt") + "  ", true, 5},
        {"empty file", dir.File("empty.txt"), true, 0},
        {"folder", dir.File("sub"), false, 0},
        {"missing", dir.File("nope"), false, 0},
        {"spaces only", "   ", false, 0},
        {"non-regular entry counts as a file and reads empty", dir.File("pipe"), true, 0},
        {"pattern with a match", dir.File("o*.t?t"), true, 0},
        {"pattern matching nothing", dir.File("*.doc"), false, 0},
        {"pattern matching only folders", dir.File("only-folders/*"), false, 0},
        {"hidden file matched by a pattern", dir.File(".h*"), true, 0},
        {"pattern is case-sensitive", dir.File("ONE.*"), false, 0},
        {"pattern in a missing folder", dir.File("nope/*"), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FileExists(c.path, false), c.exists);
        EXPECT_EQ(GetFileSize(c.path), c.size);
    }
    EXPECT_TRUE(FileExists(dir.File("one.txt"), true)); // listing finds the exact name
    // With the second argument true, a folder is still not a file.
    EXPECT_FALSE(FileExists(dir.File("sub"), true));
    EXPECT_EQ(ReadTextFile(dir.File("pipe"), true, 1, -1), ""); // must not block
}

TEST(FileChecks, FileBeyondThirtyTwoBitsReadsAsEmpty)
{
    // Sizes are 32-bit: a 3 GiB file (sparse, so it costs no disk) has no size to report.
    TempDir dir;
    const std::string path = dir.File("huge");
    WriteBytes(path, "");
    // 3 << 30 is 3221225472 bytes, above the 32-bit signed maximum of 2147483647.
    std::filesystem::resize_file(path, 3ull << 30);
    EXPECT_TRUE(FileExists(path, false));
    EXPECT_EQ(GetFileSize(path), 0);
    EXPECT_EQ(ReadTextFile(path, true, 1, -1), "");
    EXPECT_EQ(ReadTextFile(path, false, 1, 10), "");
    EXPECT_TRUE(WriteTextFile(path, "end", true, true, true)); // appending needs no size
    // noNewline is true, so only the three bytes of "end" are added.
    EXPECT_EQ(std::filesystem::file_size(path), (3ull << 30) + 3);
}

TEST(FileChecks, HasWildcards)
{
    EXPECT_TRUE(HasWildcards("a?b"));
    EXPECT_TRUE(HasWildcards("*"));
    // Only ? and * count as wildcards; slashes and brackets do not.
    EXPECT_FALSE(HasWildcards("a/b[c].txt"));
    EXPECT_FALSE(HasWildcards(""));
}

} // namespace
