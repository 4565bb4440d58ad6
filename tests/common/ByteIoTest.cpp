// Whole reads and writes on descriptors: short transfers, interrupted calls, limits and failures.
#include "ByteIo.h"
#include "TempDir.h"
#include "UniqueFd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <limits>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::string_literals;

namespace {

// Answers a UniqueFd holding -1 when the open fails, which the tests catch with ASSERT_GE before
// using it.
UniqueFd OpenForReading(const std::string& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

// A record socket: every read answers one record at most, so a run of records is read short.
struct RecordPair {
    // SOCK_SEQPACKET keeps record boundaries, so each read returns one record at most even when
    // more are waiting.
    RecordPair()
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        reader.Reset(fds[0]);
        writer.Reset(fds[1]);
    }
    UniqueFd reader, writer;
};

// ReadAll stops at limit + 1 bytes, so a caller tells "too big" from "just fits" by the size: ten
// bytes with limit 9 come back whole (10 = 9 + 1), with limit 3 as "0123", with limit 0 as "0",
// and the 200000-byte file with limit 70000 as its first 70001 bytes.
TEST(ByteIoReadAll, Table)
{
    struct Case {
        const char* name;
        std::string content;
        std::size_t limit;
        std::string expected;
    };
    const std::string big(200000, 'b');
    const auto noLimit = std::numeric_limits<std::size_t>::max();
    const Case cases[] = {
        {"empty file", "", noLimit, ""},
        {"NUL and CR LF kept", "a\0b\r\nc\r"s, noLimit, "a\0b\r\nc\r"s},
        {"several chunks", big, noLimit, big},
        {"exactly the limit", "0123456789", 10, "0123456789"},
        {"one past the limit shows as limit + 1", "0123456789", 9, "0123456789"},
        {"far past the limit stops at limit + 1", "0123456789", 3, "0123"},
        {"limit zero", "0123456789", 0, "0"},
        {"limit zero, empty file", "", 0, ""},
        {"large file cut at the limit", big, 70000, big.substr(0, 70001)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteBytes(dir.File("f"), c.content);
        const UniqueFd fd = OpenForReading(dir.File("f"));
        ASSERT_GE(fd.Get(), 0);
        const ByteIo::ReadResult read = ByteIo::ReadAll(fd.Get(), c.limit, c.content.size());
        EXPECT_EQ(read.error, 0);
        EXPECT_EQ(read.bytes, c.expected);
    }
}

// ReadAll reads from wherever the descriptor stands, not from offset zero: after seeking to 4 it
// answers "456789".
TEST(ByteIoReadAll, ReadsOnFromTheCurrentPosition)
{
    TempDir dir;
    WriteBytes(dir.File("f"), "0123456789");
    const UniqueFd fd = OpenForReading(dir.File("f"));
    ASSERT_EQ(::lseek(fd.Get(), 4, SEEK_SET), 4);
    EXPECT_EQ(ByteIo::ReadAll(fd.Get()).bytes, "456789");
}

// The records of 2, 3, 2 and 5000 bytes arrive by separate reads; ReadAll must keep reading and
// join them until end of stream.
TEST(ByteIoReadAll, GathersShortReads)
{
    RecordPair pair;
    const std::string records[] = {"ab", "c\0d"s, "\r\n", std::string(5000, 'x')};
    std::string whole;
    for (const std::string& record : records) {
        ASSERT_EQ(::write(pair.writer.Get(), record.data(), record.size()), static_cast<ssize_t>(record.size()));
        whole += record;
    }
    ::shutdown(pair.writer.Get(), SHUT_WR);
    const ByteIo::ReadResult read = ByteIo::ReadAll(pair.reader.Get());
    EXPECT_EQ(read.error, 0);
    EXPECT_EQ(read.bytes, whole);
}

// A failing read keeps the bytes that came before it and reports errno; a bad descriptor gives
// EBADF with no bytes.
TEST(ByteIoReadAll, FailureKeepsWhatCameAndSaysWhy)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    const UniqueFd reader(fds[0]);
    const UniqueFd writer(fds[1]);
    ASSERT_EQ(::write(writer.Get(), "abc", 3), 3);
    // The writer stays open: once "abc" is read, a non-blocking read fails instead of waiting.
    const ByteIo::ReadResult read = ByteIo::ReadAll(reader.Get());
    EXPECT_EQ(read.bytes, "abc");
    EXPECT_EQ(read.error, EAGAIN);

    const ByteIo::ReadResult closed = ByteIo::ReadAll(-1);
    EXPECT_EQ(closed.bytes, "");
    EXPECT_EQ(closed.error, EBADF);
}

// ReadRange reads count bytes at offset without moving the descriptor's position; a range running
// past the end gives what is there, and an offset at or past the end gives no bytes and no error.
TEST(ByteIoReadRange, Table)
{
    struct Case {
        const char* name;
        off_t offset;
        std::size_t count;
        std::string expected;
    };
    const Case cases[] = {
        {"from the start", 0, 4, "0123"},
        {"inside", 3, 3, "345"},
        {"up to the end", 6, 4, "6789"},
        {"running past the end gives what is there", 8, 5, "89"},
        {"at the end", 10, 3, ""},
        {"beyond the end", 50, 3, ""},
        {"nothing asked", 3, 0, ""},
        {"the whole file", 0, 10, "0123456789"},
    };
    TempDir dir;
    WriteBytes(dir.File("f"), "0123456789");
    const UniqueFd fd = OpenForReading(dir.File("f"));
    ASSERT_GE(fd.Get(), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ByteIo::ReadResult read = ByteIo::ReadRange(fd.Get(), c.offset, c.count);
        EXPECT_EQ(read.error, 0);
        EXPECT_EQ(read.bytes, c.expected);
        EXPECT_EQ(::lseek(fd.Get(), 0, SEEK_CUR), 0) << "the position is not moved";
    }
    EXPECT_EQ(ByteIo::ReadRange(-1, 0, 3).error, EBADF);
}

// The caller's flags decide creation, truncation and appending; O_CREAT makes the file even with
// nothing to write, and without it a missing file answers false and stays missing.
TEST(ByteIoWriteFile, CreatesTruncatesAppends)
{
    struct Case {
        const char* name;
        std::optional<std::string> before;
        std::string bytes;
        int flags;
        bool ok;
        std::optional<std::string> after;
    };
    const Case cases[] = {
        {"creates", std::nullopt, "a\0b\r\n"s, O_CREAT | O_TRUNC, true, "a\0b\r\n"s},
        {"replaces the content", "0123456789"s, "ab", O_CREAT | O_TRUNC, true, "ab"},
        {"appends", "01"s, "ab", O_CREAT | O_APPEND, true, "01ab"},
        {"empty bytes still create", std::nullopt, "", O_CREAT | O_APPEND, true, ""s},
        {"without O_CREAT a missing file stays missing", std::nullopt, "ab", O_APPEND, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.File("f");
        if (c.before)
            WriteBytes(path, *c.before);
        EXPECT_EQ(ByteIo::WriteFile(path, c.bytes, c.flags), c.ok);
        EXPECT_EQ(PathExists(path), c.after.has_value());
        // The content is checked only when the file exists, so a missing file fails once, on the
        // line above.
        if (c.after && PathExists(path)) {
            EXPECT_EQ(ReadBytes(path), *c.after);
        }
    }
}

// If WriteFile waited for a reader, this test would hang rather than fail.
TEST(ByteIoWriteFile, NeverWaitsForAFifoReader)
{
    TempDir dir;
    const std::string path = dir.File("fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Without a reader a blocking open would wait for ever; this one fails at once.
    EXPECT_FALSE(ByteIo::WriteFile(path, "line\r\n", O_APPEND));
}

// One byte more than the pipe holds cannot all go in; on a non-blocking pipe WriteAll must then
// answer false instead of retrying.
TEST(ByteIoWriteAll, AFullPipeFailsInsteadOfWaiting)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    const UniqueFd reader(fds[0]);
    const UniqueFd writer(fds[1]);
    // F_GETPIPE_SZ answers the pipe's capacity in bytes.
    const int capacity = ::fcntl(writer.Get(), F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    const std::string bytes(static_cast<std::size_t>(capacity) + 1, 'x');
    EXPECT_FALSE(ByteIo::WriteAll(writer.Get(), bytes));
    // An empty write asks nothing of a pipe that has just refused bytes, so it still succeeds.
    EXPECT_TRUE(ByteIo::WriteAll(writer.Get(), "")) << "nothing to write is no failure";
    EXPECT_FALSE(ByteIo::WriteAll(-1, "x"));
    EXPECT_FALSE(ByteIo::WriteAndClose(-1, "x"));
}

// Runs in a child: the file-size limit and SIGXFSZ stay out of the test process.
TEST(ByteIoWriteAll, AShortWriteBeforeAFullDiskFails)
{
    // The child exits 0 only when WriteFile reported failure; with the limit at 10, sixteen bytes
    // go in as ten and the rest is refused.
    TempDir dir;
    const std::string path = dir.File("f");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // With SIGXFSZ ignored, a write past RLIMIT_FSIZE returns the error EFBIG instead of
        // killing the child.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit {10, 10};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The first write is cut at the limit, the next one fails: the disk is "full".
        const bool ok = ByteIo::WriteFile(path, "0123456789abcdef", O_CREAT | O_TRUNC);
        ::_exit(ok ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal, such as SIGXFSZ, has no exit status to check.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "WriteFile answered true although bytes were lost";
    EXPECT_EQ(ReadBytes(path), "0123456789");
}

// Interrupted calls: a handler installed without SA_RESTART makes a blocked read or write
// return early (EINTR, or a short count when some bytes had moved).
class Interrupted : public testing::Test {
protected:
    // sa_flags of 0 leaves out SA_RESTART, so a signal ends a blocked read or write early instead
    // of restarting it; the old action is kept in saved_ for TearDown.
    void SetUp() override
    {
        struct sigaction action {};
        // A lambda without captures converts to a plain function pointer, as sa_handler needs.
        action.sa_handler = [](int) { ++s_handled; };
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ASSERT_EQ(::sigaction(SIGUSR2, &action, &saved_), 0);
        s_handled = 0;
    }
    void TearDown() override { ::sigaction(SIGUSR2, &saved_, nullptr); }

    // The scheduler state of a thread of this process: 'S' while it waits in a call.
    static char StateOf(pid_t tid)
    {
        // The state letter follows the ")" closing the command name and one space; rfind is used
        // because the name itself may hold ")", e.g. "7 (a) b) S 1" gives 'S'.
        const std::string stat = ReadBytes("/proc/self/task/" + std::to_string(tid) + "/stat");
        const auto paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
    }

    // Signals the thread tid each time it waits in its call, a number of times, unless the call
    // gives up early (a fault: the thread should still be waiting for its peer).
    static void Pester(std::thread& thread, const std::atomic<pid_t>& tid, const std::atomic<bool>& finished)
    {
        // One 60-second deadline covers every wait, so a call that never blocks or a signal never
        // handled fails the assertions instead of hanging the test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        const auto until = [&](auto condition) {
            while (!condition() && std::chrono::steady_clock::now() < deadline)
                ::sched_yield();
            return condition();
        };
        ASSERT_TRUE(until([&] { return tid != 0; }));
        // Each round waits until the thread sleeps in its call, signals it, then waits for the
        // handler, since a second SIGUSR2 sent before the first is handled would merge with it.
        for (int round = 0; round < 20; ++round) {
            ASSERT_TRUE(until([&] { return finished || StateOf(tid) == 'S'; }));
            if (finished)
                break;
            const int before = s_handled;
            ::pthread_kill(thread.native_handle(), SIGUSR2);
            ASSERT_TRUE(until([&] { return s_handled > before; }));
        }
        // The peer acts only after Pester returns, so a call that finished during the rounds gave
        // up on an interruption.
        EXPECT_FALSE(finished) << "the call ended before its peer did";
    }

    // Static because the captureless handler cannot reach a test object; atomic because the
    // handler and the waiting thread both touch it.
    static inline std::atomic<int> s_handled {0};
    struct sigaction saved_ {};
};

TEST_F(Interrupted, ReadAllCarriesOn)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const UniqueFd reader(fds[0]);
    UniqueFd writer(fds[1]);
    ByteIo::ReadResult read;
    std::atomic<bool> finished {false};
    std::atomic<pid_t> tid {0};
    std::thread thread([&] {
        tid = ::gettid();
        read = ByteIo::ReadAll(reader.Get());
        finished = true;
    });
    Pester(thread, tid, finished);
    ASSERT_TRUE(ByteIo::WriteAll(writer.Get(), "after the signals"));
    // Closing the write end gives ReadAll its end of stream; without it join would wait for ever.
    writer.Reset();
    thread.join();
    EXPECT_EQ(read.error, 0);
    EXPECT_EQ(read.bytes, "after the signals");
}

TEST_F(Interrupted, WriteAllCarriesOn)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const UniqueFd reader(fds[0]);
    UniqueFd writer(fds[1]);
    // One mebibyte with a 251-byte period: a pipe page of 4096 bytes is no multiple of 251, so a
    // lost or repeated chunk shifts the pattern and fails the comparison.
    std::string bytes(1 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 % 251);
    bool written = false;
    std::atomic<bool> finished {false};
    // More than the pipe holds: the write blocks until the bytes are read below.
    std::atomic<pid_t> tid {0};
    std::thread thread([&] {
        tid = ::gettid();
        written = ByteIo::WriteAll(writer.Get(), bytes);
        finished = true;
        // Closing the writer in the thread lets the main thread's ReadAll see end of stream once
        // every byte has gone.
        writer.Reset();
    });
    Pester(thread, tid, finished);
    // Nothing is read until Pester returns, so the writer stays blocked on a full pipe through all
    // the rounds.
    const ByteIo::ReadResult read = ByteIo::ReadAll(reader.Get());
    thread.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(read.error, 0);
    // Comparing with == keeps a failure message to the two sizes instead of a megabyte of bytes.
    EXPECT_TRUE(read.bytes == bytes) << "read " << read.bytes.size() << " of " << bytes.size() << " bytes";
}

} // namespace
