// Existence and size checks, whole reads and removal of files, byte for byte.
#include "Files.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>

using namespace common;
using namespace std::string_literals;

namespace {

// Checks the common file helpers on real files in a TempDir. ReadFileBytes answers the whole
// content together with an errno-style code, and FileExists and GetFileSize agree on which entries
// count as files and what size they report. RemoveFile answers 0 or an error code, and GetFileName
// cuts the file name, with or without its last extension, from a path. Surrounding spaces are
// trimmed from paths before use. Failures come back as empty results with a reason, including for
// a file larger than 32-bit sizes allow.
TEST(ReadFileBytes, WholeFileByteForByte)
{
    TempDir dir;
    // Embedded NUL and CR LF pairs, including the final one, must come back unchanged.
    const std::string content = "ab\0c\r\nde\r\n"s;
    WriteBytes(dir.File("r.bin"), content);
    const ByteIo::ReadResult read = ReadFileBytes(" " + dir.File("r.bin") + " ");
    EXPECT_EQ(read.bytes, content) << "trailing CR LF kept";
    EXPECT_EQ(read.error, 0);

    // A file holding a single NUL byte must not read as empty.
    WriteBytes(dir.File("nul"), "\0"s);
    EXPECT_EQ(ReadFileBytes(dir.File("nul")).bytes, "\0"s);
}

TEST(ReadFileBytes, NothingToReadGivesEmptyTextAndWhy)
{
    TempDir dir;
    WriteBytes(dir.File("empty"), "");
    ASSERT_EQ(::mkfifo(dir.File("pipe").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string path;
        int error;
    };
    const Case cases[] = {
        {"empty file", dir.File("empty"), 0},
        {"missing", dir.File("missing"), ENOENT},
        {"folder", dir.Path(), EISDIR},
        {"spaces only", "   ", ENOENT},
        // Must not block.
        {"pipe", dir.File("pipe"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row gives empty bytes; only the error code tells an empty file (0) apart from a
        // missing one (ENOENT) or a folder (EISDIR).
        const ByteIo::ReadResult read = ReadFileBytes(c.path);
        EXPECT_EQ(read.bytes, "");
        EXPECT_EQ(read.error, c.error);
    }
}

TEST(FileChecks, ExistsAndSize)
{
    TempDir dir;
    WriteBytes(dir.File("one.txt"), "12345");
    WriteBytes(dir.File("empty.txt"), "");
    std::filesystem::create_directory(dir.File("sub"));
    ASSERT_EQ(::mkfifo(dir.File("pipe").c_str(), 0600), 0);
    // The link points at a name that is never created, so it dangles.
    std::filesystem::create_symlink(dir.File("nowhere"), dir.File("dangling"));

    struct Case {
        const char* name;
        std::string path;
        bool exists;
        std::int32_t size;
    };
    // The size 5 matches the five bytes written to one.txt; a folder is not a file, while a FIFO
    // and a dangling link are, with size 0.
    const Case cases[] = {
        {"file", dir.File("one.txt"), true, 5},
        {"file with spaces around", "  " + dir.File("one.txt") + "  ", true, 5},
        {"empty file", dir.File("empty.txt"), true, 0},
        {"folder", dir.File("sub"), false, 0},
        {"missing", dir.File("nope"), false, 0},
        {"spaces only", "   ", false, 0},
        {"non-regular entry counts as a file and reads empty", dir.File("pipe"), true, 0},
        {"dangling link counts as a file without a size", dir.File("dangling"), true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FileExists(c.path), c.exists);
        EXPECT_EQ(GetFileSize(c.path), c.size);
    }
}

TEST(FileChecks, FileBeyondThirtyTwoBitsReadsAsEmpty)
{
    // Sizes are 32-bit: a 3 GiB file (sparse, so it costs no disk) has no size to report.
    TempDir dir;
    const std::string path = dir.File("huge");
    WriteBytes(path, "");
    // 3ull << 30 is 3 × 2^30 = 3221225472 bytes, past the int32_t limit of 2147483647.
    std::filesystem::resize_file(path, 3ull << 30);
    EXPECT_TRUE(FileExists(path));
    EXPECT_EQ(GetFileSize(path), 0);
    const ByteIo::ReadResult read = ReadFileBytes(path);
    EXPECT_EQ(read.bytes, "");
    // EFBIG tells a too-large file apart from an empty one.
    EXPECT_EQ(read.error, EFBIG);
}

TEST(RemoveFile, FilesAndMissingPaths)
{
    TempDir dir;
    WriteBytes(dir.File("gone"), "data");
    // 0 means removed, here after the padded path was trimmed.
    EXPECT_EQ(RemoveFile(" " + dir.File("gone") + " "), 0);
    EXPECT_FALSE(PathExists(dir.File("gone")));
    EXPECT_EQ(RemoveFile(dir.File("never-there")), 0);
    std::filesystem::create_directory(dir.File("folder"));
    EXPECT_EQ(RemoveFile(dir.File("folder")), 0); // not a file: nothing to remove
    EXPECT_TRUE(PathExists(dir.File("folder")));
}

TEST(RemoveFile, RefusedRemovalSaysWhy)
{
    // Entries of /proc cannot be unlinked, not even by root.
    ASSERT_TRUE(FileExists("/proc/self/status"));
    // Any nonzero answer is the refusal's code, and the file stays.
    EXPECT_NE(RemoveFile("/proc/self/status"), 0);
    EXPECT_TRUE(FileExists("/proc/self/status"));
}

TEST(PathCutting, FileName)
{
    struct Case {
        const char* name;
        std::string path;
        std::string fileName, baseName;
    };
    // Only the last extension is dropped, so "archive.tar.gz" gives "archive.tar", while
    // ".profile" is all extension and gives an empty base name.
    const Case cases[] = {
        {"folder and two dots", " /srv/app/archive.tar.gz ", "archive.tar.gz", "archive.tar"},
        {"bare name", "notes.txt", "notes.txt", "notes"},
        {"no extension", "/a/README", "README", "README"},
        {"only a leading dot", "/a/.profile", ".profile", ""},
        {"ends in a slash", "/a/b/", "", ""},
        {"directly under the root", "/file", "file", "file"},
        {"spaces only", "   ", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetFileName(c.path, false), c.fileName);
        // true asks for the name without its last extension.
        EXPECT_EQ(GetFileName(c.path, true), c.baseName);
    }
}

} // namespace
