// The policy document's copy of policy.xml: failed reads, the file behind the name, shared copies, edits it must see.
#include "PolicyDocument.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace std::string_literals;

namespace {

std::int64_t RealNow()
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Long after any change the test makes: every copy read is trusted.
std::int64_t MuchLater() { return RealNow() + 3600'000'000'000; }

constexpr std::int64_t kMs = 1'000'000;

// The file's last change (the later of its change and modification times), as the document
// compares it with its clock.
std::int64_t LastChange(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return 0;
    const auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return std::max(ns(info.st_ctim), ns(info.st_mtim));
}

int OpenPlain(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

// Puts other bytes into the very same file (same inode).
void RewriteInPlace(const std::string& path, const std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// Moves the file's modification time an hour back, so that a rewrite in the same clock tick
// still leaves other times.
void AgeFile(const std::string& path)
{
    timespec times[2] {};
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = std::time(nullptr) - 3600;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class PolicyDocumentTest : public ::testing::Test {
protected:
    std::string Path() const { return dir_.File("policy.xml"); }
    PolicyDocument Document(PolicyDocument::Clock clock = MuchLater)
    {
        return PolicyDocument([this](const std::string& path) { return opener_(path); }, std::move(clock),
                              [this](const std::string& description) { reports_.push_back(description); });
    }

    // Opens are counted in opens_; the clock reads now_, which the test sets.
    PolicyDocument CountingDocument()
    {
        opener_ = [this](const std::string& path) {
            ++opens_;
            return OpenPlain(path);
        };
        return Document([this] { return now_; });
    }

    TempDir dir_;
    std::function<int(const std::string&)> opener_ = OpenPlain;
    std::vector<std::string> reports_;
    int opens_ = 0;
    std::int64_t now_ = 0;
};

struct FailedOpenCase {
    const char* name;
    int error;
    bool heldACopyBefore;
};

void PrintTo(const FailedOpenCase& row, std::ostream* out) { *out << row.name; }

const FailedOpenCase kFailedOpens[] = {
    {"TooManyOpenFiles", EMFILE, false},
    {"TooManyInTheSystem", ENFILE, false},
    {"OutOfMemory", ENOMEM, false},
    {"Interrupted", EINTR, false},
    {"TooManyOpenFilesAfterAnEdit", EMFILE, true},
};

class FailedOpen : public PolicyDocumentTest, public ::testing::WithParamInterface<FailedOpenCase> {};

TEST_P(FailedOpen, GivesTheNulAloneOnceAndIsReportedThenTheFileIsReadAgain)
{
    const FailedOpenCase& row = GetParam();
    PolicyDocument document = Document();
    WriteBytes(Path(), "<old/>");
    if (row.heldACopyBefore) {
        ASSERT_EQ(*document.Reply(Path(), "<setting/>"), "<old/>\0"s);
        AgeFile(Path());
    }
    WriteBytes(Path(), "<policy/>");
    bool fail = true;
    opener_ = [&](const std::string& path) {
        if (!std::exchange(fail, false))
            return OpenPlain(path);
        errno = row.error;
        return -1;
    };
    EXPECT_EQ(*document.Reply(Path(), "<setting/>"), "\0"s);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0], Path() + " could not be read: " + std::strerror(row.error));
    // The clock says the file is long settled: a kept failure would be served from now on.
    for (int k = 0; k < 2; ++k)
        EXPECT_EQ(*document.Reply(Path(), "<setting/>"), "<policy/>\0"s);
    EXPECT_EQ(reports_.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(PolicyDocument, FailedOpen, testing::ValuesIn(kFailedOpens),
                         [](const testing::TestParamInfo<FailedOpenCase>& row) { return row.param.name; });

// The name was given another file between the look-up and the open: what is served is the
// whole of the file opened, never the opened file cut to the size the name had.
struct SwapCase {
    const char* name;
    std::size_t atTheName;
    std::size_t opened;
};

void PrintTo(const SwapCase& row, std::ostream* out) { *out << row.name; }

const SwapCase kSwaps[] = {
    {"LargerFileOpened", 100'000, 300'000},
    {"SmallerFileOpened", 300'000, 100'000},
};

class SwappedFile : public PolicyDocumentTest, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(SwappedFile, ServedWholeThenTheFileAtTheName)
{
    const SwapCase& row = GetParam();
    const std::string named(row.atTheName, 'n');
    std::string other(row.opened, 'o');
    other.back() = '>';
    WriteBytes(Path(), named);
    WriteBytes(dir_.File("other.xml"), other);
    const std::string otherPath = dir_.File("other.xml");
    bool swapped = true;
    opener_ = [&](const std::string& path) { return OpenPlain(std::exchange(swapped, false) ? otherPath : path); };
    PolicyDocument document = Document();
    EXPECT_TRUE(*document.Reply(Path(), "") == other + "\0"s);
    // The copy kept is the opened file's: the file at the name is another one and is read.
    EXPECT_TRUE(*document.Reply(Path(), "") == named + "\0"s);
    EXPECT_TRUE(reports_.empty());
}

INSTANTIATE_TEST_SUITE_P(PolicyDocument, SwappedFile, testing::ValuesIn(kSwaps),
                         [](const testing::TestParamInfo<SwapCase>& row) { return row.param.name; });

TEST_F(PolicyDocumentTest, RereadsShareTheCopyOfTheSameContent)
{
    // The clock stands just after each change: a copy that young is read again a second later.
    PolicyDocument document = CountingDocument();
    WriteBytes(Path(), "<first/>");
    now_ = LastChange(Path()) + 100 * kMs;
    const auto first = document.Reply(Path(), "");
    now_ += 1100 * kMs;
    EXPECT_EQ(document.Reply(Path(), "").get(), first.get());
    EXPECT_EQ(opens_, 2);
    RewriteInPlace(Path(), "<second/>");
    now_ = LastChange(Path()) + 100 * kMs;
    const auto second = document.Reply(Path(), "");
    EXPECT_EQ(*second, "<second/>\0"s);
    EXPECT_EQ(document.Reply(Path(), "").get(), second.get());
    // Back to the first content while a connection still sends its copy: that copy again.
    RewriteInPlace(Path(), "<first/>");
    now_ = LastChange(Path()) + 100 * kMs;
    EXPECT_EQ(document.Reply(Path(), "").get(), first.get());
    EXPECT_EQ(*first, "<first/>\0"s);
    EXPECT_EQ(opens_, 4);
}

// A file changed a moment ago is read once, then again at most once a second until a read
// comes two seconds after the change; never once per request. Each row: requests at these
// milliseconds after the file's last change, and the opens counted after each.
struct ReadCountCase {
    const char* name;
    std::vector<std::pair<std::int64_t, int>> requests;
};

void PrintTo(const ReadCountCase& row, std::ostream* out) { *out << row.name; }

const ReadCountCase kReadCounts[] = {
    {"ManyRequestsJustAfterAChange", {{100, 1}, {100, 1}, {150, 1}, {300, 1}, {600, 1}, {900, 1}, {1099, 1}}},
    {"ReadAgainOnceASecondUntilSettled", {{100, 1}, {500, 1}, {1100, 2}, {1500, 2}, {2099, 2}, {2100, 3}, {2500, 3}, {60'000, 3}}},
    {"ReadLongAfterTheChangeIsKept", {{5000, 1}, {6000, 1}, {100'000, 1}}},
    {"ClockSetBackReadsAgainOnce", {{500, 1}, {-10'000, 2}, {-10'000, 2}, {-9500, 2}, {500, 3}}},
};

class ReadCount : public PolicyDocumentTest, public ::testing::WithParamInterface<ReadCountCase> {};

TEST_P(ReadCount, ChangedFileIsReadOnceNotPerRequest)
{
    PolicyDocument document = CountingDocument();
    WriteBytes(Path(), "<policy/>");
    const std::int64_t changed = LastChange(Path());
    for (const auto& [afterMs, expectedOpens] : GetParam().requests) {
        now_ = changed + afterMs * kMs;
        EXPECT_EQ(*document.Reply(Path(), ""), "<policy/>\0"s) << afterMs << " ms";
        EXPECT_EQ(opens_, expectedOpens) << afterMs << " ms";
    }
    EXPECT_TRUE(reports_.empty());
}

INSTANTIATE_TEST_SUITE_P(PolicyDocument, ReadCount, testing::ValuesIn(kReadCounts),
                         [](const testing::TestParamInfo<ReadCountCase>& row) { return row.param.name; });

// A same-size rewrite may keep every time stamp (it lands within their tick): the copy read
// just before it is served no longer than a second.
TEST_F(PolicyDocumentTest, SameSizeRewriteJustAfterAReadIsServedWithinASecond)
{
    PolicyDocument document = CountingDocument();
    WriteBytes(Path(), "<policy a/>");
    now_ = LastChange(Path()) + 10 * kMs;
    ASSERT_EQ(*document.Reply(Path(), ""), "<policy a/>\0"s);
    RewriteInPlace(Path(), "<policy b/>");
    now_ += 1000 * kMs;
    EXPECT_EQ(*document.Reply(Path(), ""), "<policy b/>\0"s);
}

// Opens the file at path with its position moved on: the read then brings fewer bytes than the
// file's size, as one does when a writer cuts the file short under it.
int OpenCutShort(const std::string& path)
{
    const int fd = OpenPlain(path);
    if (fd >= 0)
        ::lseek(fd, 3, SEEK_SET);
    return fd;
}

// A read that the file changed under is not served. With a copy held, that copy is, and the
// file is read again no sooner than a second later (a slow writer is not read after for every
// request); without one, the request gets the NUL alone and the failure is reported.
TEST_F(PolicyDocumentTest, ReadOvertakenByAChangeServesTheCopyHeldAndWaitsASecond)
{
    PolicyDocument document = CountingDocument();
    WriteBytes(Path(), "<policy a/>");
    now_ = LastChange(Path()) + 5000 * kMs;
    ASSERT_EQ(*document.Reply(Path(), ""), "<policy a/>\0"s);
    RewriteInPlace(Path(), "<policy bbb/>");
    now_ = LastChange(Path()) + 5000 * kMs;
    opener_ = [this](const std::string& path) {
        ++opens_;
        return OpenCutShort(path);
    };
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(*document.Reply(Path(), ""), "<policy a/>\0"s) << k;
    EXPECT_EQ(opens_, 2);
    opener_ = [this](const std::string& path) {
        ++opens_;
        return OpenPlain(path);
    };
    now_ += 999 * kMs;
    EXPECT_EQ(*document.Reply(Path(), ""), "<policy a/>\0"s);
    now_ += 1 * kMs;
    EXPECT_EQ(*document.Reply(Path(), ""), "<policy bbb/>\0"s);
    EXPECT_EQ(opens_, 3);
    EXPECT_TRUE(reports_.empty());

    PolicyDocument fresh = Document();
    opener_ = OpenCutShort;
    EXPECT_EQ(*fresh.Reply(Path(), ""), "\0"s);
    EXPECT_EQ(reports_, std::vector<std::string> {Path() + " could not be read: it changed while it was read"});
}

// Edits the copy in memory must notice once it is trusted, whatever they leave alike.
struct EditCase {
    const char* name;
    std::function<void(const std::string& path)> edit;
    std::string after;
};

void PrintTo(const EditCase& row, std::ostream* out) { *out << row.name; }

const EditCase kEdits[] = {
    {"SameSizeRewrittenInPlace", [](const std::string& path) { RewriteInPlace(path, "<policy b/>"); }, "<policy b/>"},
    {"LongerInPlace", [](const std::string& path) { RewriteInPlace(path, "<policy bb/>"); }, "<policy bb/>"},
    {"SameSizeRenamedOver",
     [](const std::string& path) {
         WriteBytes(path + ".new", "<policy c/>");
         ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
     },
     "<policy c/>"},
};

class Edited : public PolicyDocumentTest, public ::testing::WithParamInterface<EditCase> {};

TEST_P(Edited, ServedFreshFromTheNextRequest)
{
    const EditCase& row = GetParam();
    PolicyDocument document = Document();
    WriteBytes(Path(), "<policy a/>");
    AgeFile(Path());
    ASSERT_EQ(*document.Reply(Path(), ""), "<policy a/>\0"s);
    ASSERT_EQ(*document.Reply(Path(), ""), "<policy a/>\0"s);
    row.edit(Path());
    EXPECT_EQ(*document.Reply(Path(), ""), row.after + "\0"s);
}

INSTANTIATE_TEST_SUITE_P(PolicyDocument, Edited, testing::ValuesIn(kEdits),
                         [](const testing::TestParamInfo<EditCase>& row) { return row.param.name; });

} // namespace
