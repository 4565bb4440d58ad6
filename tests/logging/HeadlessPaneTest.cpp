// The headless pane: LF-ended lines on a descriptor, counted like a window's pane, never blocking.
#include "HeadlessPane.h"
#include "TempDir.h"
#include "ActivityTrail.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using logging::HeadlessPane;

namespace {

std::string Drain(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

struct Channel {
    int read = -1;
    int write = -1;
    ~Channel()
    {
        ::close(read);
        ::close(write);
    }
};

void MakePipe(Channel& c)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    c.read = fds[0];
    c.write = fds[1];
}

void MakeSocketPair(Channel& c)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    c.read = fds[0];
    c.write = fds[1];
}

class HeadlessPaneOn : public testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        if (GetParam())
            MakeSocketPair(channel_);
        else
            MakePipe(channel_);
    }
    Channel channel_;
};

TEST_P(HeadlessPaneOn, WritesLfEndedLinesAndCountsCharacters)
{
    HeadlessPane pane(channel_.write);
    logging::ErrorReporter errors;
    logging::ActivityTrail trail(errors);
    trail.SetPane(&pane);
    trail.ShowLine("first");
    trail.ShowLine("a\nb");
    trail.ShowLine("\r\n");
    EXPECT_EQ(Drain(channel_.read), "first\na\nb\n\n");
    EXPECT_EQ(pane.Length(), 7u + 6u + 2u);
    pane.Clear();
    EXPECT_EQ(pane.Length(), 0u);
}

TEST_P(HeadlessPaneOn, UndrainedOutputNeverBlocksAndLinesStayWhole)
{
    // Run in a child with an alarm: a blocking write would hang it, and the alarm ends it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(20);
        HeadlessPane pane(channel_.write);
        for (int n = 0; n < 5000; ++n) {
            std::string line = "line " + std::to_string(n) + " ";
            line.resize(300, static_cast<char>('a' + n % 26));
            pane.Append(line + "\r\n");
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the pane blocked on a full pipe (killed by signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";

    // Whatever reached the reader is a run of lines, each one whole or cut short, never
    // two lines run together, in order.
    const std::string out = Drain(channel_.read);
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out.back(), '\n');
    int previous = -1;
    std::size_t from = 0;
    int lines = 0;
    while (from < out.size()) {
        const std::size_t end = out.find('\n', from);
        const std::string line = out.substr(from, end - from);
        from = end + 1;
        ++lines;
        ASSERT_EQ(line.compare(0, 5, "line "), 0) << line;
        const int n = std::stoi(line.substr(5));
        ASSERT_GT(n, previous);
        previous = n;
        std::string expected = "line " + std::to_string(n) + " ";
        expected.resize(300, static_cast<char>('a' + n % 26));
        ASSERT_EQ(expected.compare(0, line.size(), line), 0) << "line " << n << " damaged";
    }
    EXPECT_LT(lines, 5000) << "a full pipe must have dropped lines";
}

TEST_P(HeadlessPaneOn, LineCutOffByAFullReaderIsEndedBeforeTheNextOne)
{
    // Far more than a pipe or a socket buffer holds: the first write can only be partial.
    std::string huge(1 << 20, 'h');
    HeadlessPane pane(channel_.write);
    ::alarm(30); // a blocking write would hang here; the alarm ends the run instead
    pane.Append(huge + "\r\n");
    pane.Append("dropped while full\r\n");
    std::string out = Drain(channel_.read);
    pane.Append("next\r\n");
    out += Drain(channel_.read);
    ::alarm(0);

    ASSERT_GT(out.size(), std::string("\nnext\n").size());
    const std::size_t cut = out.size() - std::string("\nnext\n").size();
    EXPECT_LT(cut, huge.size());
    EXPECT_EQ(out.compare(0, cut, huge, 0, cut), 0);
    EXPECT_EQ(out.substr(cut), "\nnext\n");
}

INSTANTIATE_TEST_SUITE_P(Kinds, HeadlessPaneOn, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& row) {
                             return std::string(row.param ? "Socket" : "Pipe");
                         });

TEST(HeadlessPane, PipeFlagsOfTheSharedDescriptorStayBlocking)
{
    Channel channel;
    MakePipe(channel);
    HeadlessPane pane(channel.write);
    pane.Append("x\r\n");
    EXPECT_EQ(::fcntl(channel.write, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(Drain(channel.read), "x\n");
}

TEST(HeadlessPane, StandardOutputByDefault)
{
    testing::internal::CaptureStdout();
    {
        HeadlessPane pane;
        pane.Append("a\r\nb\r\n");
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "a\nb\n");
}

TEST_P(HeadlessPaneOn, GatheredLinesLeaveTogetherInOrder)
{
    HeadlessPane pane(channel_.write);
    logging::ErrorReporter errors;
    logging::ActivityTrail trail(errors);
    trail.SetPane(&pane);
    trail.Gather();
    trail.Gather();
    trail.ShowLine("one");
    trail.ShowLine("two");
    trail.Release();
    // Still inside the outer pair: nothing has left yet.
    EXPECT_EQ(Drain(channel_.read), "");
    trail.ShowLine("three");
    trail.Release();
    EXPECT_EQ(Drain(channel_.read), "one\ntwo\nthree\n");
    // Ending at once shows what was gathered so far.
    trail.Gather();
    trail.ShowLine("last");
    trail.Flush();
    EXPECT_EQ(Drain(channel_.read), "last\n");
    trail.Release();
    EXPECT_EQ(Drain(channel_.read), "");
}

TEST(HeadlessPane, ClosedDescriptorDropsLines)
{
    HeadlessPane pane(-1);
    pane.Append("x\r\n");
    EXPECT_EQ(pane.Length(), 3u);
}

// Write system calls this process has made so far (the kernel's count in /proc/self/io).
long WriteCalls()
{
    FILE* io = std::fopen("/proc/self/io", "r");
    if (io == nullptr)
        return -1;
    char key[64];
    long value = 0;
    long calls = -1;
    while (std::fscanf(io, "%63[^:]: %ld\n", key, &value) == 2)
        if (std::string(key) == "syscw")
            calls = value;
    std::fclose(io);
    return calls;
}

// Lines for /dev/null are dropped without a write; lines for a file make one each. The count is
// the whole process's, and a tool running the test (valgrind) writes a few of its own: far fewer
// writes than lines is what tells the two apart.
TEST(HeadlessPane, NothingIsWrittenToDevNull)
{
    constexpr int kLines = 200;
    TempDir dir;
    struct Case {
        std::string path;
        bool writes;
    };
    for (const Case& row : {Case {"/dev/null", false}, Case {dir.File("out"), true}}) {
        const int fd = ::open(row.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << row.path;
        const long before = WriteCalls();
        ASSERT_GE(before, 0) << "no /proc/self/io";
        {
            HeadlessPane pane(fd);
            std::size_t appended = 0;
            for (int n = 0; n < kLines; ++n) {
                const std::string line = "line " + std::to_string(n) + "\r\n";
                pane.Append(line);
                appended += line.size();
            }
            // Counted as a window's pane would count them, written or not.
            EXPECT_EQ(pane.Length(), appended) << row.path;
        }
        const long made = WriteCalls() - before;
        ::close(fd);
        if (row.writes)
            EXPECT_GE(made, kLines) << row.path;
        else
            EXPECT_LT(made, kLines / 10) << row.path;
    }
}

} // namespace

// What a pane says it shows is what its Append would write.
TEST(HeadlessPane, ShowsWhatItWouldWrite)
{
    const std::string activity = "12/13/2026 09:00:01 : [0] Policy Requested (127.0.0.1)";
    const std::string banner = "12/13/2026 09:00:00 : --- GWD v1.4.100101 Loaded";
    const std::string block = "a : 1\r\nb : --- GWD Unloaded\r\n";
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    Channel channel;
    MakePipe(channel);
    struct Case {
        const char* name;
        int fd;
        HeadlessPane::Lines lines;
        bool activityShown;
        bool bannerShown;
    };
    const Case cases[] = {
        {"all lines", channel.write, HeadlessPane::Lines::All, true, true},
        {"beside a journal", channel.write, HeadlessPane::Lines::BannersOnly, false, true},
        {"/dev/null", devNull, HeadlessPane::Lines::All, false, false},
        {"closed", -1, HeadlessPane::Lines::All, false, false},
    };
    for (const Case& c : cases) {
        const HeadlessPane pane(c.fd, c.lines);
        EXPECT_EQ(pane.Shows(activity), c.activityShown) << c.name;
        EXPECT_EQ(pane.Shows(banner), c.bannerShown) << c.name;
        EXPECT_EQ(pane.Shows(block), c.bannerShown) << c.name;
    }
    ::close(devNull);
}

// Beside a journal only the start and stop banners leave; a start's tail of the log and the
// activity lines do not, and a banner inside a block of lines still does.
TEST(HeadlessPane, BannersOnlyPassesTheBannersAlone)
{
    struct Case {
        const char* appended;
        const char* written;
    };
    const Case cases[] = {
        {"12/13/2026 09:00:00 : --- GWD v1.4.100101 Loaded", "12/13/2026 09:00:00 : --- GWD v1.4.100101 Loaded\n"},
        {"12/13/2026 09:00:01 : 127.0.0.1 : Policy sent", ""},
        {"a : 1\r\nb : --- GWD Unloaded\r\nc : 2\r\n", "b : --- GWD Unloaded\n"},
        {"no banner here ---", ""},
    };
    for (const Case& c : cases) {
        Channel channel;
        MakePipe(channel);
        HeadlessPane pane(channel.write, HeadlessPane::Lines::BannersOnly);
        pane.Append(c.appended);
        pane.Flush();
        EXPECT_EQ(Drain(channel.read), c.written) << c.appended;
    }
}
