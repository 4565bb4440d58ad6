// The settings store's load: first run, defaults, the stored policy, and loading stopped by an overflow.
#include "AppPaths.h"
#include "ScopedCurrentDir.h"
#include "ServerSettings.h"
#include "SettingsStore.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <tuple>
#include <unistd.h>


using namespace std::string_literals;
namespace gw = settings;

namespace {

// The default cross-domain policy, one element per entry. Joined below turns these into the stored
// form and the served form.
const std::string kPolicyLines[] = {
    R"(<?xml version="1.0" encoding="UTF-8" ?>)",
    R"(<cross-domain-policy xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" )"
    R"(xsi:noNamespaceSchemaLocation="http://www.adobe.com/xml/schemas/PolicyFileSocket.xsd">)",
    R"(<site-control permitted-cross-domain-policies="master-only" />)",
    R"(<allow-access-from domain="*" to-ports="23" secure="false" />)",
    R"(</cross-domain-policy>)",
};

// Concatenates the lines with the separator between them but not before the first. With "\0"s, the
// five lines give four NUL bytes.
std::string Joined(const std::string& separator)
{
    std::string text;
    for (const std::string& line : kPolicyLines)
        text += (text.empty() ? "" : separator) + line;
    return text;
}

// Every member, to compare two values at once.
auto Fields(const gw::ServerSettings& s)
{
    // std::tie gives a tuple of references, so comparing two Fields results compares member by
    // member and gtest prints both sides on a mismatch. Passing a temporary ServerSettings is fine
    // because it lives to the end of the full expression.
    return std::tie(s.listenPort, s.maxConnections, s.timeoutSeconds, s.invalidLimit, s.maxCommandLength,
                    s.maxPerAddress, s.policy);
}


// A fresh application folder that is also the current directory, where the error logs land.
class StoreLoadTest : public testing::Test {
protected:
    // Runs after the members are built, so dir_ exists. SettingsPath and the other paths then
    // resolve inside it.
    void SetUp() override { AppPaths::SetAppFolder(dir_.Path()); }
    std::string Ini() const { return dir_.File("Gatewarden.ini"); }
    // Makes bytes the settings that a following load starts from.
    void LoadFirst(const std::string& bytes)
    {
        // An ASSERT failure inside this helper ends only the helper; the calling test keeps
        // running after a failed first load.
        WriteBytes(Ini(), bytes);
        // An empty answer from Load means it succeeded.
        ASSERT_EQ(store_.Load(), "");
    }
    const gw::ServerSettings& Current() const { return store_.Current(); }

    // Order matters: cwd_ is built from dir_, and store_ holds errors_. Destruction runs in
    // reverse, so the working directory is restored before the folder is removed.
    TempDir dir_;
    ScopedCurrentDir cwd_ {dir_.Path()};
    logging::ErrorReporter errors_;
    gw::SettingsStore store_ {errors_};
};

TEST_F(StoreLoadTest, FirstRunCreatesFileWithDefaultPolicy)
{
    // No settings file exists yet, so this is the first run, which writes one.
    store_.Load();
    // The new file holds a single CRLF-ended line: the policy key with its lines joined by NUL
    // bytes.
    EXPECT_EQ(ReadBytes(Ini()), "policy=" + Joined("\0"s) + "\r\n");
    EXPECT_EQ(gw::DefaultPolicyStored(), Joined("\0"s));
    // The loaded policy has the NUL bytes removed, as in the TrailingNulsRemoved row, so the
    // served text joins the lines with nothing.
    const std::string served = Joined("");
    // The defaults in field order: port 843, 50 connections, timeout 10, invalid limit 1, command
    // length 32, no per-address cap.
    EXPECT_EQ(Fields(Current()), std::make_tuple(843, 50, 10, 1, 32, 0, served));
    // The defaults a start without a file runs on are the same.
    EXPECT_EQ(Fields(gw::Defaults()), Fields(Current()));
    // A first run logs nothing and leaves no temporary file behind.
    EXPECT_FALSE(PathExists(dir_.File("ERROR.LOG")));
    EXPECT_FALSE(PathExists(Ini() + ".TMP"));
}

// Bytes this process has read through read() so far, from /proc/self/io.
long long BytesRead()
{
    // Reads "name: value" pairs until rchar appears. It returns -1 when the file is missing or has
    // no such field. Reading the file itself adds a few bytes to the count.
    std::ifstream io("/proc/self/io");
    std::string field;
    long long value = -1;
    while (io >> field >> value)
        if (field == "rchar:")
            return value;
    return -1;
}

// A large settings file is read once per load, not once per key: a reload must not keep
// the service waiting for six reads of it.
TEST_F(StoreLoadTest, LargeFileIsReadOnce)
{
    // Four MiB of filler, so that a second full read stands out clearly in the byte count.
    const std::string filler(4 * 1024 * 1024, 'x');
    WriteBytes(Ini(), "listenport=2000\r\nfiller=" + filler + "\r\npolicy=<p/>\r\n");
    const long long before = BytesRead();
    ASSERT_GE(before, 0) << "no /proc/self/io";
    store_.Load();
    const long long read = BytesRead() - before;
    EXPECT_EQ(Current().listenPort, 2000);
    EXPECT_EQ(Current().policy, "<p/>");
    // At least one whole read of the filler must have happened.
    EXPECT_GE(read, static_cast<long long>(filler.size()));
    // Any second read would push the total past twice the filler size.
    EXPECT_LT(read, 2 * static_cast<long long>(filler.size())) << "the file was read more than once";
}

// A settings file over the size limit is refused unread: every setting stays as it was (a
// reload changes nothing) and the answer, also in the error log, names the file and the limit.
TEST_F(StoreLoadTest, FileOverTheSizeLimitChangesNothing)
{
    // The same number appears in the expected message below. A file of exactly this size is still
    // read.
    constexpr off_t kLimit = 16 * 1024 * 1024;
    struct Row {
        const char* name;
        off_t size;
        bool refused;
    };
    // The limit is inclusive: a file at the limit loads, and one byte over is refused. The 2 GiB
    // row shows a large size is judged from the file's size, not by reading it.
    const Row rows[] = {
        {"at the limit", kLimit, false},
        {"one byte over", kLimit + 1, true},
        {"two gigabytes", off_t {2} * 1024 * 1024 * 1024, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ::unlink(dir_.File("ERROR.LOG").c_str());
        WriteBytes(Ini(), "listenport=2000\r\npolicy=<before/>\r\n");
        // This first load sets the state, 2000 and <before/>, that a refused load must leave in
        // place.
        ASSERT_EQ(store_.Load(), "");
        ASSERT_EQ(Current().listenPort, 2000);
        WriteBytes(Ini(), "listenport=3000\r\npolicy=<after/>\r\n");
        // truncate pads the file with zero bytes up to row.size. The real lines stay at the start,
        // so the at-the-limit row still loads 3000 and <after/>.
        ASSERT_EQ(::truncate(Ini().c_str(), row.size), 0);
        const long long before = BytesRead();
        const std::string fault = store_.Load();
        const long long read = BytesRead() - before;
        if (!row.refused) {
            EXPECT_EQ(fault, "");
            EXPECT_EQ(Current().listenPort, 3000);
            EXPECT_EQ(Current().policy, "<after/>");
            continue;
        }
        // The answer names the path, the actual size and the limit in both bytes and MiB.
        const std::string expected = Ini() + " holds " + std::to_string(row.size)
            + " bytes, more than the 16777216 bytes (16 MiB) a settings file may hold; it is not read";
        EXPECT_EQ(fault, expected);
        EXPECT_EQ(Current().listenPort, 2000);
        EXPECT_EQ(Current().policy, "<before/>");
        // Fewer than 64 KiB read shows the contents were never read; only the size was checked.
        EXPECT_LT(read, 65536) << "the file was read";
        // The same text appears in the error log, prefixed by "LoadCfg - ".
        EXPECT_NE(ReadBytes(dir_.File("ERROR.LOG")).find("LoadCfg - " + expected + "\r\n"), std::string::npos)
            << ReadBytes(dir_.File("ERROR.LOG"));
    }
}

TEST_F(StoreLoadTest, PathsLieInTheApplicationFolder)
{
    // Both file paths are built from the application folder set in SetUp.
    EXPECT_EQ(gw::SettingsPath(), dir_.File("Gatewarden.ini"));
    EXPECT_EQ(gw::PolicyFilePath(), dir_.File("policy.xml"));
}

struct PortCase {
    const char* name;
    std::string file;
    std::int32_t expected;
};

// A port below 1 or with no readable number takes the default 843, and there is no upper bound. In
// the LF-only file, the value is "81\nmaxconnections=7\n". The line feed is skipped and 'm' stops
// the read, giving 81, while maxconnections stays hidden and takes 50.
const PortCase kPortCases[] = {
    {"Zero", "listenport=0\r\n", 843},
    {"Negative", "listenport=-5\r\n", 843},
    {"Letters", "listenport=abc\r\n", 843},
    {"Empty", "listenport=\r\n", 843},
    {"Missing", "other=1\r\n", 843},
    {"SpacedDigits", "listenport= 8 4 3\r\n", 843},
    {"TrailingLetters", "listenport=843xyz\r\n", 843},
    {"HalfToEvenDown", "listenport=8.5\r\n", 8},
    {"HalfToEvenUp", "listenport=9.5\r\n", 10},
    {"NoUpperBound", "listenport=99999\r\n", 99999},
    {"LfOnlyFirstLine", "listenport=81\nmaxconnections=7\n", 81},
};

class StoreLoadPort : public StoreLoadTest, public testing::WithParamInterface<PortCase> {};

TEST_P(StoreLoadPort, ReadsListenPort)
{
    WriteBytes(Ini(), GetParam().file);
    store_.Load();
    EXPECT_EQ(Current().listenPort, GetParam().expected);
    EXPECT_EQ(Current().maxConnections, 50);
    // A load never rewrites an existing file: its bytes are unchanged.
    EXPECT_EQ(ReadBytes(Ini()), GetParam().file);
}

INSTANTIATE_TEST_SUITE_P(Values, StoreLoadPort, testing::ValuesIn(kPortCases),
                         [](const testing::TestParamInfo<PortCase>& row) { return row.param.name; });

struct PolicyCase {
    const char* name;
    std::string file;
    std::string expected;
};

// NUL bytes are removed wherever they sit, and spaces are kept. "  <a>\0<b>" becomes "  <a><b>".
const PolicyCase kPolicyCases[] = {
    {"NoPolicyLine", "listenport=1\r\n", ""},
    {"EmptyPolicy", "policy=\r\n", ""},
    {"SpacesOnly", "policy=   \r\n", "   "},
    {"LeadingSpacesKept", "policy=  <a>\0<b>\r\n"s, "  <a><b>"},
    {"TrailingNulsRemoved", "policy=<a>\0\0\r\n"s, "<a>"},
};

class StoreLoadPolicy : public StoreLoadTest, public testing::WithParamInterface<PolicyCase> {};

TEST_P(StoreLoadPolicy, ReadsStoredPolicyWithoutNuls)
{
    WriteBytes(Ini(), GetParam().file);
    store_.Load();
    EXPECT_EQ(Current().policy, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Stored, StoreLoadPolicy, testing::ValuesIn(kPolicyCases),
                         [](const testing::TestParamInfo<PolicyCase>& row) { return row.param.name; });

TEST_F(StoreLoadTest, ReadsEveryKey)
{
    // Keys match regardless of case. TimeoutDefault fills timeoutSeconds and CounterInvalid fills
    // invalidLimit.
    WriteBytes(Ini(), "ListenPort=1000\r\nMaxConnections=7\r\nTimeoutDefault=3\r\nCounterInvalid=4\r\n"
                      "MaxCommandLength=64\r\npolicy=x\r\n");
    store_.Load();
    // The aggregate follows Fields' order. Its last member is left as {} and is not compared.
    EXPECT_EQ(Fields(Current()), Fields(gw::ServerSettings {1000, 7, 3, 4, 64, 0, "x", {}}));
}

TEST_F(StoreLoadTest, OverflowStopsLoadingAtTheFailingKey)
{
    // Distinct values for every key, so the test can see which ones the failing load changed.
    LoadFirst("listenport=5\r\nmaxconnections=6\r\ntimeoutdefault=7\r\ncounterinvalid=8\r\nmaxcommandlength=9\r\n"
              "maxperaddress=4\r\npolicy=previous\r\n");
    // The key read before the overflow is loaded, but takes no default: -3 stays -3.
    WriteBytes(Ini(), "listenport=-3\r\nmaxconnections=99999999999\r\ntimeoutdefault=3\r\nmaxperaddress=2\r\n"
                      "policy=a\0b\r\n"s);
    store_.Load();
    // Trace: listenport -3 is stored and maxconnections overflows, so loading stops there.
    // timeoutdefault 3, maxperaddress 2 and policy a\0b are never applied, and 6, 7, 8, 9, 4 and
    // "previous" remain.
    EXPECT_EQ(Fields(Current()), Fields(gw::ServerSettings {-3, 6, 7, 8, 9, 4, "previous", {}}));

    const std::string log = ReadBytes(dir_.File("ERROR.LOG"));
    // The line ends with the version, the module and routine names, and the Overflow description.
    const std::string tail = " v" + std::string(common::kVersion) + "  modGatewarden LoadCfg - Overflow\r\n";
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
    // The first CRLF sits at the very end, so the log holds exactly one line.
    EXPECT_EQ(log.find("\r\n"), log.size() - 2) << "exactly one line";
}

struct PerAddressCase {
    const char* name;
    std::string file;
    std::int32_t expected;
};

// Zero, negative, missing or unreadable values all give 0, meaning no cap. " 4.5" rounds to the
// even 4.
const PerAddressCase kPerAddressCases[] = {
    {"MissingMeansNoCap", "listenport=1\r\n", 0},
    {"ZeroMeansNoCap", "maxperaddress=0\r\n", 0},
    {"NegativeMeansNoCap", "maxperaddress=-3\r\n", 0},
    {"LettersMeanNoCap", "maxperaddress=abc\r\n", 0},
    {"Positive", "maxperaddress=2\r\n", 2},
    {"Rounded", "MaxPerAddress= 4.5\r\n", 4},
    // The six keys load first, so its overflow keeps only itself as it was.
    {"OverflowKeepsThePrevious", "maxperaddress=99999999999\r\nmaxconnections=7\r\npolicy=x\r\n", 5},
};

class StoreLoadPerAddress : public StoreLoadTest, public testing::WithParamInterface<PerAddressCase> {};

TEST_P(StoreLoadPerAddress, ReadsMaxPerAddress)
{
    LoadFirst("maxperaddress=5\r\nmaxconnections=9\r\n");
    WriteBytes(Ini(), GetParam().file);
    store_.Load();
    EXPECT_EQ(Current().maxPerAddress, GetParam().expected);
    // A key missing from the reloaded file falls back to its default, 50, rather than keeping the
    // 9 from the first load. Only the row that sets it expects 7.
    EXPECT_EQ(Current().maxConnections, GetParam().file.find("maxconnections=7") != std::string::npos ? 7 : 50);
}

INSTANTIATE_TEST_SUITE_P(Values, StoreLoadPerAddress, testing::ValuesIn(kPerAddressCases),
                         [](const testing::TestParamInfo<PerAddressCase>& row) { return row.param.name; });

TEST_F(StoreLoadTest, UnwritableFolderGivesDefaultsAndEmptyPolicy)
{
    // Starts from non-default values, so the fallback below is visible.
    LoadFirst("listenport=5\r\nmaxcommandlength=40\r\npolicy=previous\r\n");
    WriteBytes(dir_.File("plain"), "");
    // The application folder becomes a regular file, so the settings path lies under something
    // that is not a folder.
    AppPaths::SetAppFolder(dir_.File("plain"));
    store_.Load();
    // The load falls back to the defaults and an empty policy, not the previous values, and writes
    // no error log.
    EXPECT_EQ(Current().listenPort, 843);
    EXPECT_EQ(Current().maxConnections, 50);
    EXPECT_EQ(Current().maxCommandLength, 32);
    EXPECT_EQ(Current().policy, "");
    EXPECT_FALSE(PathExists(dir_.File("ERROR.LOG")));
}

} // namespace
