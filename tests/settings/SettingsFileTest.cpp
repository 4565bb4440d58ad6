// The settings file: key lookup, byte-exact rewrites, and writes that fail without harm.
#include "RunAsUser.h"
#include "SettingsFile.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <optional>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::string_literals;
using settings::ReadConfigValue;
using settings::ReadSettingsText;
using settings::SetStaleTemporarySeam;
using settings::SettingsText;
using settings::WriteConfigValue;
using settings::WriteConfigValues;

namespace {

// One lookup row: file bytes, the key as the caller passes it, and the value expected.
struct ReadCase {
    const char* name;
    std::string file;
    std::string key;
    std::string expected;
};

// Rows show the rules. The requested key is trimmed of spaces and matched regardless of case, and
// the file's key is compared with spaces, but not tabs, trimmed. The value is everything after the
// first '=', untrimmed. Lines split only at CRLF, so a lone CR or LF stays in the value. The first
// duplicate wins, and a blank key finds nothing even on a line "=5".
const ReadCase kReadCases[] = {
    {"LowerCaseKey", "ListenPort=843\r\n", "listenport", "843"},
    {"UpperCaseKey", "ListenPort=843\r\n", "LISTENPORT", "843"},
    {"MixedCaseKeyWithSpaces", "ListenPort=843\r\n", "  lIsTeNpOrT ", "843"},
    {"SpacesAroundEqualsKept", "ListenPort = 843\r\n", "listenport", " 843"},
    {"TabBelongsToKey", "\tlistenport=843\r\n", "listenport", ""},
    {"EverythingAfterFirstEquals", "policy=a=b\r\n", "policy", "a=b"},
    {"NulBytesKept", "policy=a\0b\0\r\n"s, "policy", "a\0b\0"s},
    {"FirstOfDuplicates", "k=1\r\nk=2\r\n", "k", "1"},
    {"MissingKey", "a=1\r\n", "b", ""},
    {"BlankValueFound", "a=   \r\nb=2\r\n", "a", "   "},
    {"LineWithoutEquals", "[section]\r\n", "[section]", ""},
    {"LoneCrStaysInValue", "a=1\r2\r\n", "a", "1\r2"},
    {"LfOnlyFileIsOneLine", "a=1\nb=2\n", "a", "1\nb=2\n"},
    {"LfOnlyFileHidesLaterKeys", "a=1\nb=2\n", "b", ""},
    {"NoFinalLineBreak", "x=y", "x", "y"},
    {"EmptyKey", "=5\r\n", "", ""},
    {"SpacesOnlyKey", "=5\r\n", "   ", ""},
};

class ReadConfigValueTable : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadConfigValueTable, FindsTheFirstMatchingLine)
{
    TempDir dir;
    const std::string path = dir.File("Gatewarden.ini");
    WriteBytes(path, GetParam().file);
    // The path is padded with spaces to show it is trimmed too.
    EXPECT_EQ(ReadConfigValue(GetParam().key, "  " + path + " "), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Lookup, ReadConfigValueTable, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ReadCase>& row) { return row.param.name; });

// A missing file, a blank path and a folder all give empty text, not an error.
TEST(ReadConfigValue, MissingFileOrEmptyPathGiveEmptyText)
{
    TempDir dir;
    EXPECT_EQ(ReadConfigValue("listenport", dir.File("absent.ini")), "");
    EXPECT_EQ(ReadConfigValue("listenport", "   "), "");
    EXPECT_EQ(ReadConfigValue("listenport", dir.Path()), "");
}

// The lines of the settings file at path as the settings are read, numbered from 1.
std::vector<std::string> LinesOf(const std::string& path, bool& exists)
{
    // An empty answer is expected even for a missing file or a FIFO; absence is reported only
    // through Exists.
    SettingsText text;
    EXPECT_EQ(ReadSettingsText(path, text), "");
    exists = text.Exists();
    std::vector<std::string> lines;
    // The callback returns true for every line, so all are collected. The check confirms that
    // numbers start at 1 and rise by one.
    text.ForEachLine([&lines](std::size_t number, std::string_view line) {
        EXPECT_EQ(number, lines.size() + 1);
        lines.emplace_back(line);
        return true;
    });
    return lines;
}

struct LinesCase {
    const char* name;
    std::string file;
    std::vector<std::string> expected;
};

// An empty file is one empty line, and a final CRLF adds a trailing empty line. Lone CR and LF
// never split a line, and NUL bytes are kept.
const LinesCase kLinesCases[] = {
    {"EmptyFile", "", {""}},
    {"EndsWithLineBreak", "a\r\nb\r\n", {"a", "b", ""}},
    {"NoFinalLineBreak", "a\r\nb", {"a", "b"}},
    {"LoneBreaksStay", "a\nb\rc", {"a\nb\rc"}},
    {"NulKept", "\0\r\n"s, {"\0"s, ""}},
};

class ReadLinesTable : public testing::TestWithParam<LinesCase> {};

TEST_P(ReadLinesTable, SplitsAtCrLf)
{
    TempDir dir;
    WriteBytes(dir.File("f"), GetParam().file);
    bool exists = false;
    EXPECT_EQ(LinesOf(dir.File("f"), exists), GetParam().expected);
    EXPECT_TRUE(exists);
}

INSTANTIATE_TEST_SUITE_P(Lines, ReadLinesTable, testing::ValuesIn(kLinesCases),
                         [](const testing::TestParamInfo<LinesCase>& row) { return row.param.name; });

TEST(ReadLines, MissingFileGivesNoLines)
{
    TempDir dir;
    bool exists = true;
    EXPECT_EQ(LinesOf(dir.File("absent"), exists), std::vector<std::string> {});
    EXPECT_FALSE(exists);
}

TEST(ReadLines, FileThatCannotBeReadIsOneEmptyLine)
{
    TempDir dir;
    // A FIFO exists but cannot be read as settings, so it counts as present with a single empty
    // line.
    ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
    bool exists = false;
    EXPECT_EQ(LinesOf(dir.File("fifo"), exists), std::vector<std::string> {""});
    EXPECT_TRUE(exists);
}

struct WriteCase {
    const char* name;
    bool fileExists;
    std::string before;
    std::string key;
    std::string value;
    std::string after;
};

// Rows show the rewrite rules. The key is trimmed and the value is not. A replaced line keeps its
// place but takes the caller's casing, and every duplicate is replaced. A blank value removes all
// lines of the key. Blank lines, lines without '=' and keys with blank values are dropped. The
// whole text loses its outer spaces, and the result always ends in CRLF; with nothing left, it is
// a lone CRLF. A file with LF-only breaks is one line keyed "a".
const WriteCase kWriteCases[] = {
    {"CreatesMissingFile", false, "", " ListenPort ", "843", "ListenPort=843\r\n"},
    {"CreatesWithEmptyValue", false, "", "policy", "", "policy=\r\n"},
    {"CreatesWithBlankValueUntrimmed", false, "", "k", "  ", "k=  \r\n"},
    {"ReplacesInPlaceKeepingCallersCase", true, "a=1\r\nlistenport=80\r\nb=2\r\n", "LISTENPORT", "843",
     "a=1\r\nLISTENPORT=843\r\nb=2\r\n"},
    {"ValueNotTrimmed", true, "a=1\r\nk=1\r\nb=2\r\n", "k", " x ", "a=1\r\nk= x \r\nb=2\r\n"},
    {"ReplacesEveryDuplicate", true, "k=1\r\na=1\r\nK = 2\r\n", "k", "9", "k=9\r\na=1\r\nk=9\r\n"},
    {"AppendsMissingKey", true, "a=1\r\n", "b", "2", "a=1\r\nb=2\r\n"},
    {"EmptyValueRemovesAllLinesOfKey", true, "k=1\r\na=1\r\nk=2\r\n\r\nb=2\r\n", "k", "", "a=1\r\nb=2\r\n"},
    {"BlankValueRemovesKey", true, "a=1\r\nk=1\r\n", "k", "   ", "a=1\r\n"},
    {"DropsBlankAndSectionLines", true, "[main]\r\na=1\r\n\r\ntimeoutdefault=\r\nc=  \r\nb=2\r\n", "z", "3",
     "a=1\r\nb=2\r\nz=3\r\n"},
    {"OtherLinesKeepTheirSpaces", true, "a=1\r\n  b = 2  \r\nc=3\r\n", "c", "4", "a=1\r\n  b = 2  \r\nc=4\r\n"},
    {"WholeTextTrimmedOfSpaces", true, "  a=1\r\nb=2  \r\n", "x", "", "a=1\r\nb=2\r\n"},
    {"NulValueUntouched", true, "policy=a\0b\0\r\nk=1\r\n"s, "k", "2", "policy=a\0b\0\r\nk=2\r\n"s},
    {"NoLineKeptLeavesCrLf", true, "k=1\r\n", "k", "", "\r\n"},
    {"EmptyFileGetsKey", true, "", "k", "1", "k=1\r\n"},
    {"RewrittenWhenNothingChanges", true, "a=1\r\n\r\n\r\n", "a", "1", "a=1\r\n"},
    {"LfOnlyFileIsOneLine", true, "a=1\nb=2\n", "b", "3", "a=1\nb=2\n\r\nb=3\r\n"},
    {"LfOnlyFileFirstKeyTakesAll", true, "a=1\nb=2\n", "a", "5", "a=5\r\n"},
    {"HugeBinaryValue", true, "a=1\r\n", "blob", std::string(300000, '\xff') + "\0\x01"s,
     "a=1\r\nblob=" + std::string(300000, '\xff') + "\0\x01\r\n"s},
};

class WriteConfigValueTable : public testing::TestWithParam<WriteCase> {};

TEST_P(WriteConfigValueTable, RewritesByteForByte)
{
    TempDir dir;
    const std::string path = dir.File("Gatewarden.ini");
    if (GetParam().fileExists)
        WriteBytes(path, GetParam().before);
    // The path carries extra spaces, which are trimmed. An empty answer means success.
    EXPECT_EQ(WriteConfigValue(GetParam().key, GetParam().value, " " + path + "  "), "");
    EXPECT_EQ(ReadBytes(path), GetParam().after);
    // A successful rewrite leaves no temporary file.
    EXPECT_FALSE(PathExists(path + ".TMP"));
}

INSTANTIATE_TEST_SUITE_P(Rewrite, WriteConfigValueTable, testing::ValuesIn(kWriteCases),
                         [](const testing::TestParamInfo<WriteCase>& row) { return row.param.name; });

// Several keys saved together: one rewrite (the seam sees one temporary file made), leaving the
// file as the keys written one at a time would.
struct ManyCase {
    const char* name;
    // With no value, neither file is created before the save.
    std::optional<std::string> before;  // nullopt: no file
    std::vector<settings::ConfigChange> changes;
    std::string after;
};

// In the second row, the first change creates "a=\r\n" (creation keeps a blank value). The second
// change then drops that blank key, appends "b= 2 " and trims the text, giving "b= 2\r\n".
const ManyCase kManyCases[] = {
    {"ReplacesInPlaceAndAppendsInOrder", "[x]\r\nb=1\r\nk=\r\na=1\r\n",
     {{"a", "2"}, {"new1", "x"}, {"b", ""}, {"new2", "y"}}, "a=2\r\nnew1=x\r\nnew2=y\r\n"},
    // The second key rewrites the new file: the first, blank, goes, and the text loses its outer spaces.
    {"FirstKeyMakesTheFileEvenWhenBlank", std::nullopt, {{"a", ""}, {"b", " 2 "}}, "b= 2\r\n"},
    {"OneBlankKeyMakesTheFileAlone", std::nullopt, {{"a", ""}}, "a=\r\n"},
    {"LaterChangeOfAKeyWins", "k=0\r\n", {{"k", "1"}, {"j", "5"}, {"K", "2"}}, "K=2\r\nj=5\r\n"},
    {"EmptyKeysChangeNothing", "a=1\r\n", {{" ", "1"}, {"b", "2"}}, "a=1\r\nb=2\r\n"},
};

class WriteConfigValuesTable : public testing::TestWithParam<ManyCase> {};

TEST_P(WriteConfigValuesTable, OneRewriteAsTheKeysOneByOne)
{
    const ManyCase& row = GetParam();
    TempDir dir;
    const std::string together = dir.File("together.ini");
    const std::string oneByOne = dir.File("one-by-one.ini");
    if (row.before) {
        WriteBytes(together, *row.before);
        WriteBytes(oneByOne, *row.before);
    }
    int rewrites = 0;
    // The seam is called once per temporary file made, so counting calls counts rewrites.
    SetStaleTemporarySeam([&rewrites](const std::string&) { ++rewrites; });
    const std::string failure = WriteConfigValues(row.changes, together);
    // Reset right away, so no later test sees this counter.
    SetStaleTemporarySeam({});
    EXPECT_EQ(failure, "");
    EXPECT_EQ(rewrites, 1);
    EXPECT_EQ(ReadBytes(together), row.after);
    // The same changes applied one at a time to the twin file must give identical bytes.
    for (const auto& [key, value] : row.changes)
        WriteConfigValue(key, value, oneByOne);
    EXPECT_EQ(ReadBytes(oneByOne), row.after);
    EXPECT_FALSE(PathExists(together + ".TMP"));
}

INSTANTIATE_TEST_SUITE_P(Rewrite, WriteConfigValuesTable, testing::ValuesIn(kManyCases),
                         [](const testing::TestParamInfo<ManyCase>& row) { return row.param.name; });

TEST(WriteConfigValue, EmptyKeyOrPathDoesNothing)
{
    TempDir dir;
    const std::string path = dir.File("Gatewarden.ini");
    WriteBytes(path, "a=1\r\n\r\n");
    // Failure is a non-empty answer, for a blank key and below for a blank path.
    EXPECT_NE(WriteConfigValue("  ", "5", path), "");
    EXPECT_NE(WriteConfigValue("k", "5", "   "), "");
    // A rewrite would drop the trailing blank line, so the unchanged bytes prove no rewrite
    // happened.
    EXPECT_EQ(ReadBytes(path), "a=1\r\n\r\n");
}

TEST(WriteConfigValue, KeepsTheFilesPermissions)
{
    TempDir dir;
    const std::string path = dir.File("Gatewarden.ini");
    WriteBytes(path, "a=1\r\n");
    // Mode 0640 must survive even though the new text goes through a separate temporary file.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    EXPECT_EQ(WriteConfigValue("b", "2", path), "");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The 07777 mask drops the file-type bits, leaving only permission and special bits.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST(WriteConfigValue, StaleTemporaryFileIsReplaced)
{
    TempDir dir;
    const std::string path = dir.File("Gatewarden.ini");
    WriteBytes(path, "a=1\r\n");
    // A partial temporary file left by an earlier run must not end up in the result.
    WriteBytes(path + ".TMP", "half a li");
    EXPECT_EQ(WriteConfigValue("b", "2", path), "");
    EXPECT_EQ(ReadBytes(path), "a=1\r\nb=2\r\n");
    EXPECT_FALSE(PathExists(path + ".TMP"));
}

// Between removing a stale temporary file and making the new one, another user who may write
// the folder can plant a link (or a file) at that name: the rewrite must not follow it, nor
// write into what it finds there. The seam plants it in exactly that gap.
TEST(WriteConfigValue, SomethingPlantedWhereTheTemporaryFileGoes)
{
    struct Row {
        const char* name;
        std::function<void(const std::string& at, const std::string& victim)> plant;
    };
    const Row rows[] = {
        {"a link to a file", [](const std::string& at, const std::string& victim) { ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0); }},
        {"a link to a file to be made",
         [](const std::string& at, const std::string& victim) {
             ASSERT_EQ(::symlink((victim + ".new").c_str(), at.c_str()), 0);
         }},
        {"a hard link to a file",
         [](const std::string& at, const std::string& victim) { ASSERT_EQ(::link(victim.c_str(), at.c_str()), 0); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string path = dir.File("Gatewarden.ini");
        const std::string victim = dir.File("victim");
        WriteBytes(path, "a=1\r\n");
        WriteBytes(path + ".TMP", "stale");
        WriteBytes(victim, "precious\n");
        std::string seen;
        // The seam gets the temporary name relative to the folder, so dir.File makes it a full
        // path before planting.
        SetStaleTemporarySeam([&](const std::string& name) {
            seen = name;
            row.plant(dir.File(name), victim);
        });
        const bool written = WriteConfigValue("b", "2", path).empty();
        SetStaleTemporarySeam({});
        EXPECT_EQ(seen, "Gatewarden.ini.TMP");
        // The rewrite must fail rather than write through the planted entry. The victim, any
        // target of the link and the settings file all stay as they were.
        EXPECT_FALSE(written);
        EXPECT_EQ(ReadBytes(victim), "precious\n");
        EXPECT_FALSE(PathExists(victim + ".new"));
        EXPECT_EQ(ReadBytes(path), "a=1\r\n");
    }
}

// Every file write beyond `bytes` fails with EFBIG while it lives: a full disk that root meets
// too. SIGXFSZ is ignored meanwhile, so the write answers an error instead of ending the test.
class FileSizeLimit {
public:
    // Saves the old limit and handler, then lowers only the soft limit. The hard limit stays, so
    // the destructor may raise it back. Return values are not checked.
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Restores the limit before the handler, so SIGXFSZ is ignored until writes may no longer
    // exceed the limit.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit old_ {};
    void (*oldHandler_)(int) = nullptr;
};

// Faults are made real even for root: a full disk, a folder in the way.
struct FaultCase {
    const char* name;
    bool fileBefore;
    bool fullDisk;
    // Puts something in the temporary file's place.
    std::function<void(const std::string& tempPath)> block;
    // What a save of several keys answers.
    const char* reason;
};

// A 4-byte limit makes writing any settings text fail with EFBIG, whose message is "File too
// large". A folder at the temporary path gives "Is a directory". Either way, the multi-key save
// returns that text.
const FaultCase kFaultCases[] = {
    {"FullDisk", true, true, [](const std::string&) {}, "File too large"},
    {"FullDiskOnFirstCreation", false, true, [](const std::string&) {}, "File too large"},
    {"FolderInTheWay", true, false, [](const std::string& temp) { ASSERT_EQ(::mkdir(temp.c_str(), 0700), 0); },
     "Is a directory"},
};

class WriteConfigValueFault : public testing::TestWithParam<FaultCase> {};

TEST_P(WriteConfigValueFault, FailedWriteLeavesOldFileAndTemporaryFile)
{
    TempDir dir;
    const std::string path = dir.File("Gatewarden.ini");
    const std::string before = "a=1\r\nb=2\r\n";
    if (GetParam().fileBefore)
        WriteBytes(path, before);
    GetParam().block(path + ".TMP");
    {
        // The limit lasts only to the closing brace, so the checks after it run without it.
        std::optional<FileSizeLimit> full;
        if (GetParam().fullDisk)
            full.emplace(4);
        // The single-key save must fail too, and must not remove the blocker before the multi-key
        // save runs.
        EXPECT_NE(WriteConfigValue("a", "5", path), "");
        EXPECT_EQ(WriteConfigValues({{"a", "5"}, {"c", "3"}}, path), GetParam().reason);
    }
    // The old file is intact, or still absent on a first creation.
    if (GetParam().fileBefore)
        EXPECT_EQ(ReadBytes(path), before);
    else
        EXPECT_FALSE(PathExists(path));
    // Something, either the blocker or the partial temporary file, is left at the temporary path.
    EXPECT_TRUE(PathExists(path + ".TMP"));
}

INSTANTIATE_TEST_SUITE_P(Faults, WriteConfigValueFault, testing::ValuesIn(kFaultCases),
                         [](const testing::TestParamInfo<FaultCase>& row) { return row.param.name; });

// Whatever a failed or hostile earlier run left as the temporary file, the rewrite makes its own
// and never writes through what stood there.
struct StaleCase {
    const char* name;
    std::function<void(const std::string& tempPath, const std::string& victim)> leave;
};

// A read-only file, a pipe that would block a writer, and a link to another file: the rewrite must
// replace each instead of opening it.
const StaleCase kStaleCases[] = {
    {"ReadOnlyFile", [](const std::string& temp, const std::string&) {
         WriteBytes(temp, "half a li");
         ASSERT_EQ(::chmod(temp.c_str(), 0444), 0);
     }},
    {"Pipe", [](const std::string& temp, const std::string&) { ASSERT_EQ(::mkfifo(temp.c_str(), 0666), 0); }},
    {"LinkToAnotherFile",
     [](const std::string& temp, const std::string& victim) { ASSERT_EQ(::symlink(victim.c_str(), temp.c_str()), 0); }},
};

class StaleTemporaryFile : public testing::TestWithParam<StaleCase> {};

TEST_P(StaleTemporaryFile, IsReplacedByAFreshOne)
{
    // Runs the rewrite as nobody, because root would write through a read-only file anyway and the
    // row would prove nothing.
    if (!CanSwitchUsers())
        GTEST_SKIP() << "needs root to run the rewrite as nobody, whom a read-only file stops";
    TempDir dir;
    // The outer folder must be searchable by nobody, and nobody owns the inner folder, so nobody
    // may create and remove names in it.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    const std::string folder = dir.File("app");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), NobodyUid(), NobodyGid()), 0);
    const std::string path = folder + "/Gatewarden.ini";
    const std::string victim = folder + "/victim";
    WriteBytes(path, "a=1\r\n");
    WriteBytes(victim, "untouched");
    ASSERT_EQ(::chown(path.c_str(), NobodyUid(), NobodyGid()), 0);
    ASSERT_EQ(::chown(victim.c_str(), NobodyUid(), NobodyGid()), 0);
    GetParam().leave(path + ".TMP", victim);
    // lchown changes the link itself, not the victim it points to.
    ASSERT_EQ(::lchown((path + ".TMP").c_str(), NobodyUid(), NobodyGid()), 0);

    // The lambda returns 0 for an empty answer, that is, a successful write.
    EXPECT_EQ(RunAsUser(NobodyUid(), NobodyGid(), [&] { return WriteConfigValue("b", "2", path).empty() ? 0 : 1; }), 0);
    EXPECT_EQ(ReadBytes(path), "a=1\r\nb=2\r\n");
    EXPECT_FALSE(PathExists(path + ".TMP"));
    EXPECT_EQ(ReadBytes(victim), "untouched");
}

INSTANTIATE_TEST_SUITE_P(Stale, StaleTemporaryFile, testing::ValuesIn(kStaleCases),
                         [](const testing::TestParamInfo<StaleCase>& row) { return row.param.name; });

TEST(WriteConfigValue, ReadOnlySettingsFileIsNotReplaced)
{
    TempDir dir;
    const std::string path = dir.File("Gatewarden.ini");
    WriteBytes(path, "a=1\r\n");
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    // The folder is writable, so a rename could replace the file, yet a read-only settings file is
    // refused.
    EXPECT_NE(WriteConfigValue("a", "2", path), "");
    EXPECT_EQ(ReadBytes(path), "a=1\r\n");
    // Read-only and empty: still not the program's to delete.
    WriteBytes(dir.File("empty.ini"), "");
    ASSERT_EQ(::chmod(dir.File("empty.ini").c_str(), 0444), 0);
    EXPECT_NE(WriteConfigValue("a", "2", dir.File("empty.ini")), "");
    EXPECT_TRUE(PathExists(dir.File("empty.ini")));
}

// A settings file that is a link its owner keeps elsewhere stays a link, and the file it names
// keeps its owner and mode, also when root rewrites a file that belongs to another user.
TEST(WriteConfigValue, LinkedSettingsFileIsWrittenThrough)
{
    TempDir dir;
    const std::string real = dir.File("real.ini");
    const std::string path = dir.File("Gatewarden.ini");
    WriteBytes(real, "a=1\r\n");
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    const bool root = CanSwitchUsers();
    if (root) {
        ASSERT_EQ(::chown(real.c_str(), NobodyUid(), NobodyGid()), 0);
    }
    // A relative link, resolved in the same folder as the link.
    ASSERT_EQ(::symlink("real.ini", path.c_str()), 0);
    EXPECT_EQ(WriteConfigValue("b", "2", path), "");
    struct stat link {};
    ASSERT_EQ(::lstat(path.c_str(), &link), 0);
    // The link stays a link, and the text lands in the file it names, which keeps its mode and,
    // under root, its owner and group.
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_EQ(ReadBytes(real), "a=1\r\nb=2\r\n");
    struct stat info {};
    ASSERT_EQ(::stat(real.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(info.st_uid, NobodyUid());
        EXPECT_EQ(info.st_gid, NobodyGid());
    }
}

TEST(WriteConfigValue, HardLinkedSettingsFileStaysOneFile)
{
    TempDir dir;
    const std::string path = dir.File("Gatewarden.ini");
    WriteBytes(path, "a=1\r\n");
    ASSERT_EQ(::link(path.c_str(), dir.File("other-name").c_str()), 0);
    EXPECT_EQ(WriteConfigValue("b", "2", path), "");
    // The other name shows the new text, so both names still refer to one file.
    EXPECT_EQ(ReadBytes(dir.File("other-name")), "a=1\r\nb=2\r\n");
    EXPECT_FALSE(PathExists(path + ".TMP"));
}

TEST(WriteConfigValueFaults, FailedRenameLeavesTemporaryFile)
{
    TempDir dir;
    // A non-empty folder where the settings file belongs: the rename over it fails.
    const std::string path = dir.File("Gatewarden.ini");
    // A rename of a file over a non-empty folder fails.
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    WriteBytes(path + "/inside", "x");
    EXPECT_NE(WriteConfigValue("k", "1", path), "");
    // The temporary file keeps the complete new text, and the folder's contents are untouched.
    EXPECT_EQ(ReadBytes(path + ".TMP"), "k=1\r\n");
    EXPECT_EQ(ReadBytes(path + "/inside"), "x");
}

TEST(WriteConfigValueFaults, UnwritableFolderFailsQuietly)
{
    TempDir dir;
    WriteBytes(dir.File("plain"), "");
    // A path under a regular file cannot be created, so the write fails, a read finds nothing and
    // the file stays empty.
    const std::string path = dir.File("plain") + "/Gatewarden.ini";
    EXPECT_NE(WriteConfigValue("k", "1", path), "");
    EXPECT_EQ(ReadConfigValue("k", path), "");
    EXPECT_EQ(ReadBytes(dir.File("plain")), "");
}

TEST(WriteConfigValueFaults, UnreadableFileIsNotRewritten)
{
    TempDir dir;
    const std::string path = dir.File("Gatewarden.ini");
    // A FIFO standing as the settings file cannot be read, so it is neither rewritten nor
    // replaced, and stays a FIFO.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_NE(WriteConfigValue("k", "1", path), "");
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

} // namespace
