// Folder checks, listing, deleting, copying and moving files, including copies that fail.
#include "RunAsUser.h"
#include "ScopedCurrentDir.h"
#include "TempDir.h"
#include "modCommonFunctions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace modCommonFunctions;
namespace fs = std::filesystem;

namespace {

// Checks the folder and file helpers of modCommonFunctions (FolderExists, ListFolder, DeleteFile,
// CopyFiles and MoveFiles) against real files in fresh TempDir folders. Table rows run single-file
// copies and moves on a fixed src/dst layout. Each row then checks the target's bytes, whether the
// source remains, that dst/old.txt changes only when it is the target, and that no ".gwcopy-" file
// is left behind. Further tests cover a source whose read fails, targets the user may not write,
// permission bits, wildcard patterns and a bare pattern in the current folder.
TextList Sorted(TextList list)
{
    // Element 0 stays in place; the expected ListFolder results start with an empty entry, and
    // only the names after it arrive in directory order.
    std::sort(list.begin() + 1, list.end());
    return list;
}

// Names in a folder other than the copy's leftovers, sorted.
std::vector<std::string> NamesIn(const std::string& folder)
{
    std::vector<std::string> names;
    // Every entry is listed, including hidden names and any ".gwcopy-" leftovers, which lets the
    // copy tests spot a stray temporary file.
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FolderExists, FilesFoldersPatterns)
{
    TempDir dir;
    WriteBytes(dir.File("f"), "x");
    fs::create_directory(dir.File("d"));
    struct Case {
        const char* name;
        std::string path;
        bool expected;
    };
    // A wildcard path answers false even though folder d would match it, and spaces around a path
    // are trimmed before the check.
    const Case cases[] = {
        {"folder", dir.File("d"), true},
        {"folder with spaces around", "  " + dir.File("d") + " ", true},
        {"file", dir.File("f"), false},
        {"missing", dir.File("m"), false},
        {"pattern", dir.File("d*"), false},
        {"blank", "  ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both values of the second argument must give the same answer in every row.
        EXPECT_EQ(FolderExists(c.path, false), c.expected);
        EXPECT_EQ(FolderExists(c.path, true), c.expected);
    }
}

TEST(ListFolder, MasksAndPatterns)
{
    TempDir dir;
    WriteBytes(dir.File("a.txt"), "");
    WriteBytes(dir.File("b.txt"), "");
    WriteBytes(dir.File("c.log"), "");
    WriteBytes(dir.File(".h.txt"), "");
    fs::create_directory(dir.File("sub.txt"));
    fs::create_directory(dir.File(".hsub"));
    struct Case {
        const char* name;
        std::string folder, pattern;
        bool includeHidden, foldersOnly;
        TextList expected;
    };
    // Names starting with a dot count as hidden and appear only when asked for. The folder sub.txt
    // stays out of file listings. A missing folder or no match still succeeds, leaving only the
    // empty first entry.
    const Case cases[] = {
        {"files matching", dir.Path(), "*.txt", false, false, {"", "a.txt", "b.txt"}},
        {"hidden included", dir.Path(), "*.txt", true, false, {"", ".h.txt", "a.txt", "b.txt"}},
        {"folders only", dir.Path(), "*", false, true, {"", "sub.txt"}},
        {"hidden folders", dir.Path(), "*", true, true, {"", ".hsub", "sub.txt"}},
        {"question mark is one character", dir.Path(), "?.log", false, false, {"", "c.log"}},
        {"whole search in the folder argument", dir.File("*.log"), "", false, false, {"", "c.log"}},
        {"nothing matches", dir.Path(), "*.doc", false, false, {""}},
        {"missing folder", dir.File("none"), "*", false, false, {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from stale entries shows that ListFolder replaces the caller's list rather than
        // appending to it.
        TextList list = {"stale", "stale"};
        EXPECT_TRUE(ListFolder(c.folder, c.pattern, list, c.includeHidden, c.foldersOnly));
        EXPECT_EQ(Sorted(list), c.expected);
    }
}

TEST(DeleteFile, FilesAndMissingPaths)
{
    TempDir dir;
    WriteBytes(dir.File("gone"), "data");
    // Spaces around the path are trimmed before deleting.
    EXPECT_TRUE(DeleteFile(" " + dir.File("gone") + " "));
    EXPECT_FALSE(PathExists(dir.File("gone")));
    // A path that does not exist counts as success.
    EXPECT_TRUE(DeleteFile(dir.File("never-there")));
    fs::create_directory(dir.File("folder"));
    EXPECT_TRUE(DeleteFile(dir.File("folder"))); // not a file: nothing to delete
    EXPECT_TRUE(PathExists(dir.File("folder")));
}

// One single-file copy or move. Paths are relative to a TempDir laid out afresh; resultFile must
// then hold the source's bytes, and sourceKept says whether the source path must still exist.
struct CopyCase {
    const char* name;
    std::string source;  // relative to the temporary folder
    std::string target;  // relative to the temporary folder
    bool move;
    bool expected;
    std::string resultFile; // relative; empty when nothing is expected
    bool sourceKept;
};

TEST(CopyFiles, SingleFile)
{
    const CopyCase cases[] = {
        {"copy into a folder keeps the name", "src/a.txt", "dst", false, true, "dst/a.txt", true},
        {"copy to a new name", "src/a.txt", "dst/renamed", false, true, "dst/renamed", true},
        {"copy over an existing file", "src/a.txt", "dst/old.txt", false, true, "dst/old.txt", true},
        {"move into a folder", "src/a.txt", "dst", true, true, "dst/a.txt", false},
        {"move over an older copy in the folder", "src/b.txt", "dst", true, true, "dst/b.txt", false},
        {"move onto a path through a file", "src/a.txt", "dst/old.txt/x", true, false, "", true},
        {"move into a missing folder", "src/a.txt", "none/a.txt", true, false, "", true},
        {"move onto itself", "src/a.txt", "src/a.txt", true, false, "", true},
        {"move onto its own folder", "src/a.txt", "src", true, false, "", true},
        {"move a missing file", "src/none.txt", "dst", true, false, "", false},
        {"copy a folder", "src", "dst", false, false, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a new folder, so a move in one row cannot change what the next row starts
        // with.
        TempDir dir;
        fs::create_directory(dir.File("src"));
        fs::create_directory(dir.File("dst"));
        fs::create_directory(dir.File("dst/blocker"));
        // A NUL, a CR and an LF in the source catch copies that stop at a zero byte or rewrite
        // line breaks.
        WriteBytes(dir.File("src/a.txt"), std::string("a\0\r\n", 4));
        WriteBytes(dir.File("src/b.txt"), "new b");
        // The existing targets are longer than the sources, so an overwrite that did not truncate
        // would leave old bytes at the end.
        WriteBytes(dir.File("dst/old.txt"), "older and longer content");
        WriteBytes(dir.File("dst/b.txt"), "older b, longer than the new one");
        // A folder or missing source has no bytes to compare; for the missing file, sourceKept is
        // false because it never existed.
        const bool sourceIsFile = fs::is_regular_file(dir.File(c.source));
        const std::string sourceBytes = sourceIsFile ? ReadBytes(dir.File(c.source)) : std::string();

        // Spaces on the front of the source and the end of the target check that both are trimmed.
        const std::string source = "  " + dir.File(c.source);
        const std::string target = dir.File(c.target) + "  ";
        // In the row "move onto its own folder", target src already holds a.txt, so the move would
        // land on itself; it answers false and a.txt stays.
        EXPECT_EQ(c.move ? MoveFiles(source, target) : CopyFiles(source, target, false), c.expected);
        if (!c.resultFile.empty()) {
            EXPECT_EQ(ReadBytes(dir.File(c.resultFile)), sourceBytes);
        }
        EXPECT_EQ(PathExists(dir.File(c.source)), c.sourceKept);
        if (c.sourceKept && sourceIsFile) {
            EXPECT_EQ(ReadBytes(dir.File(c.source)), sourceBytes);
        }
        // A failed copy leaves the target untouched and no temporary file behind.
        EXPECT_EQ(ReadBytes(dir.File("dst/old.txt")),
                  c.resultFile == "dst/old.txt" ? sourceBytes : "older and longer content");
        const auto srcNames = NamesIn(dir.File("src"));
        const auto dstNames = NamesIn(dir.File("dst"));
        for (const auto& names : {srcNames, dstNames}) {
            for (const auto& name : names) {
                // rfind starting at 0 is a prefix test: no name may begin with ".gwcopy-".
                EXPECT_EQ(name.rfind(".gwcopy-", 0), std::string::npos) << name;
            }
        }
    }
}

TEST(CopyFiles, FailingReadLeavesTheTargetWhole)
{
    // /proc/self/mem opens as a regular file, but reading its first page fails (EIO): the copy
    // breaks off after the target would already have been opened by a copy in place.
    TempDir dir;
    WriteBytes(dir.File("target"), "previous content");
    EXPECT_FALSE(CopyFiles("/proc/self/mem", dir.File("target"), false));
    EXPECT_EQ(ReadBytes(dir.File("target")), "previous content");
    // Only the target is left in the folder, so no temporary copy survived the failed read.
    EXPECT_EQ(NamesIn(dir.Path()), std::vector<std::string>{"target"});
}

// A target the running user may not write is not replaced, and a move keeps its source. A file
// without write bits counts as read-only for root too; as nobody, a file of root's counts as well.
TEST(MoveFiles, UnwritableTargetKeepsBothFiles)
{
    TempDir dir;
    // The folder is opened to every user so the nobody user in the second half can still create
    // entries in it.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
    WriteBytes(dir.File("source"), "new");
    WriteBytes(dir.File("target"), "old");
    // 0444 takes every write bit from the target.
    fs::permissions(dir.File("target"), fs::perms(0444));
    EXPECT_FALSE(MoveFiles(dir.File("source"), dir.File("target")));
    EXPECT_EQ(ReadBytes(dir.File("source")), "new");
    EXPECT_EQ(ReadBytes(dir.File("target")), "old");
    // The second half must run as another user; without that ability the test ends here.
    if (!CanSwitchUsers())
        return;
    // The target is now writable by its owner only, and that owner is not nobody; the source is
    // given to nobody, so the target is the only thing refused.
    fs::permissions(dir.File("target"), fs::perms(0644));
    ASSERT_EQ(::chown(dir.File("source").c_str(), NobodyUid(), NobodyGid()), 0);
    // The lambda turns MoveFiles' answer into 1 or 0, and 0 is expected back from the run as
    // nobody.
    EXPECT_EQ(RunAsUser(NobodyUid(), NobodyGid(), [&] { return MoveFiles(dir.File("source"), dir.File("target")) ? 1 : 0; }), 0);
    EXPECT_EQ(ReadBytes(dir.File("source")), "new");
    EXPECT_EQ(ReadBytes(dir.File("target")), "old");
}

TEST(DeleteFile, RefusedDeletionAnswersFalse)
{
    // Entries of /proc cannot be unlinked, not even by root.
    ASSERT_TRUE(FileExists("/proc/self/status", false));
    EXPECT_FALSE(DeleteFile("/proc/self/status"));
}

TEST(CopyFiles, KeepsPermissionBits)
{
    TempDir dir;
    WriteBytes(dir.File("run.sh"), "#!/bin/sh\n");
    // 0750 includes execute bits, which a copy that moved only bytes would lose.
    fs::permissions(dir.File("run.sh"), fs::perms(0750));
    ASSERT_TRUE(CopyFiles(dir.File("run.sh"), dir.File("copy.sh"), false));
    EXPECT_EQ(fs::status(dir.File("copy.sh")).permissions(), fs::perms(0750));
}

TEST(CopyFiles, Patterns)
{
    TempDir dir;
    fs::create_directory(dir.File("src"));
    fs::create_directory(dir.File("dst"));
    WriteBytes(dir.File("src/one.txt"), "1");
    WriteBytes(dir.File("src/two.txt"), "22");
    WriteBytes(dir.File("src/stuck.txt"), "stuck");
    WriteBytes(dir.File("src/skip.log"), "log");
    WriteBytes(dir.File("src/.hidden.txt"), "hidden");
    fs::create_directory(dir.File("src/folder.txt"));
    // The copy of stuck.txt fails: a folder of that name stands in the target.
    fs::create_directory(dir.File("dst/stuck.txt"));
    // An older, shorter two.txt must be fully overwritten by the move.
    WriteBytes(dir.File("dst/two.txt"), "old");

    // Only regular, non-hidden files match, so folder.txt and .hidden.txt stay; the call still
    // answers true although stuck.txt could not be moved.
    EXPECT_TRUE(MoveFiles(dir.File("src/*.txt"), dir.File("dst")));
    EXPECT_EQ(NamesIn(dir.File("src")), (std::vector<std::string>{".hidden.txt", "folder.txt", "skip.log", "stuck.txt"}));
    EXPECT_EQ(NamesIn(dir.File("dst")), (std::vector<std::string>{"one.txt", "stuck.txt", "two.txt"}));
    EXPECT_EQ(ReadBytes(dir.File("dst/one.txt")), "1");
    EXPECT_EQ(ReadBytes(dir.File("dst/two.txt")), "22");
    EXPECT_EQ(ReadBytes(dir.File("src/stuck.txt")), "stuck");

    // Copying leaves the sources; a pattern needs a folder as target and at least one match.
    EXPECT_TRUE(CopyFiles(dir.File("src/s*"), dir.File("dst"), false));
    EXPECT_EQ(ReadBytes(dir.File("dst/skip.log")), "log");
    EXPECT_TRUE(PathExists(dir.File("src/skip.log")));
    // *.doc matches nothing, one.txt is a file and none does not exist, so each of these three
    // calls answers false.
    EXPECT_FALSE(CopyFiles(dir.File("src/*.doc"), dir.File("dst"), false));
    EXPECT_FALSE(CopyFiles(dir.File("src/*.log"), dir.File("dst/one.txt"), false));
    EXPECT_FALSE(CopyFiles(dir.File("src/*.log"), dir.File("none"), false));
}

TEST(CopyFiles, BarePatternUsesTheCurrentFolder)
{
    TempDir dir;
    fs::create_directory(dir.File("dst"));
    WriteBytes(dir.File("here.txt"), "here");
    ScopedCurrentDir cwd(dir.Path());
    // A pattern without a folder part is searched in the current folder, and the relative target
    // is resolved from there too.
    EXPECT_TRUE(MoveFiles("*.txt", "dst"));
    EXPECT_EQ(ReadBytes(dir.File("dst/here.txt")), "here");
    EXPECT_FALSE(PathExists(dir.File("here.txt")));
}

} // namespace
