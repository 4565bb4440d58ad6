// The running instance's local socket: show requests with their tokens, status under a crowd of
// silent clients, and the channel kept through running out of descriptors.
#include "SingleInstance.h"

#include "EventLoop.h"
#include "LocalChannel.h"
#include "TempDir.h"
#include "UniqueFd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A fresh runtime folder named by XDG_RUNTIME_DIR for one test, and an instance acquired in it.
class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("XDG_RUNTIME_DIR", runtime_.Path().c_str(), 1);
        ASSERT_EQ(instance_.Acquire(), SingleInstance::Outcome::Acquired);
    }
    void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }

    std::string SocketPath() const { return runtime_.File(SingleInstance::kSocketName); }

    // Runs the loop until work, done on another thread (a later start blocks on its answer),
    // has ended; its result.
    template <class Work>
    auto WhileServing(Work work)
    {
        auto result = std::async(std::launch::async, std::move(work));
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (result.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
            loop_.RunOnce(10);
        return result.get();
    }

    // A client that connects and never says anything.
    UniqueFd Silent() const
    {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, SocketPath().c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    }

    TempDir runtime_;
    EventLoop loop_;
    SingleInstance instance_ {loop_};
};

// A later start passes its activation token with the request to show; a running instance
// without a window says so instead of showing nothing.
TEST_F(SingleInstanceTest, ShowRequestCarriesTheTokenAndTheAnswer)
{
    struct Row {
        const char* name;
        bool window;
        std::string token;
        SingleInstance::ShowAnswer answer;
        std::vector<std::string> received;
    } rows[] = {
        {"token", true, "weston-4-activation_A1", SingleInstance::ShowAnswer::Shown, {"weston-4-activation_A1"}},
        {"no_token", true, "", SingleInstance::ShowAnswer::Shown, {""}},
        {"token_with_space_not_passed", true, "a b", SingleInstance::ShowAnswer::Shown, {""}},
        {"no_window", false, "weston-4", SingleInstance::ShowAnswer::NoWindow, {}},
    };
    for (const Row& row : rows) {
        std::vector<std::string> tokens;
        if (row.window)
            instance_.SetShowHandler([&tokens](const std::string& token) { tokens.push_back(token); });
        else
            instance_.SetShowHandler(nullptr);
        const SingleInstance::ShowAnswer answer = WhileServing([&] {
            EventLoop itsLoop;
            SingleInstance second(itsLoop);
            return second.Acquire() == SingleInstance::Outcome::AlreadyRunning ? second.RequestShow(row.token)
                                                                               : SingleInstance::ShowAnswer::NoAnswer;
        });
        EXPECT_EQ(answer, row.answer) << row.name;
        EXPECT_EQ(tokens, row.received) << row.name;
    }
}

// Silent clients beyond what the instance holds, opened before the request and still more while
// it is on its way: the request is answered within one client deadline, never refused.
TEST_F(SingleInstanceTest, StatusIsAnsweredPastACrowdOfSilentClients)
{
    instance_.SetStatusReport([] { return std::string("listening=1\n"); });
    std::vector<UniqueFd> crowd;
    for (std::size_t k = 0; k < 3 * SingleInstance::kMaxClients; ++k)
        crowd.push_back(Silent());
    std::atomic<bool> asking {true};
    std::thread more([&] {
        std::vector<UniqueFd> held;
        while (asking && held.size() < 2000) {
            held.push_back(Silent());
            std::this_thread::sleep_for(1ms);
        }
    });
    const LocalChannel::Reply reply = WhileServing([&] {
        const auto start = std::chrono::steady_clock::now();
        LocalChannel::Reply got = LocalChannel::Ask(SocketPath(), "status\n", 5s);
        // Longer than one deadline would mean it waited behind the silent ones.
        if (std::chrono::steady_clock::now() - start > SingleInstance::kClientDeadline + 2s)
            got.text += " (late)";
        return got;
    });
    asking = false;
    more.join();
    EXPECT_EQ(reply.outcome, LocalChannel::Outcome::Answered);
    EXPECT_EQ(reply.text, "listening=1\n");
}

TEST_F(SingleInstanceTest, ClientThatNeverFinishesItsLineIsDroppedAtItsDeadline)
{
    UniqueFd silent = Silent();
    ASSERT_EQ(::send(silent.Get(), "sta", 3, MSG_NOSIGNAL), 3);
    const bool closed = WhileServing([&] {
        char byte = 0;
        // Blocks until the instance closes it (or the deadline of this wait passes).
        timeval wait {10, 0};
        ::setsockopt(silent.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        return ::recv(silent.Get(), &byte, 1, 0) == 0;
    });
    EXPECT_TRUE(closed);
}

// Out of descriptors, a client waits in the backlog rather than making the loop spin or the
// channel close; once descriptors are free again it is answered.
TEST_F(SingleInstanceTest, ChannelOutlivesRunningOutOfDescriptors)
{
    instance_.SetStatusReport([] { return std::string("ok\n"); });
    // The asking thread is made first: making a thread may itself need a descriptor.
    std::atomic<bool> ask {false};
    auto answer = std::async(std::launch::async, [&] {
        while (!ask)
            std::this_thread::yield();
        return LocalChannel::Ask(SocketPath(), "status\n", 20s);
    });
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        filler.push_back(fd);
    // The client's own socket needs one descriptor, and the accept must find none.
    ::close(filler.back());
    filler.pop_back();
    ask = true;
    std::atomic<int> passes {0};
    // Until the client is surely waiting in the backlog and the accept has failed at least once.
    const auto until = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < until) {
        loop_.RunOnce(10);
        ++passes;
    }
    for (const int fd : filler)
        ::close(fd);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (answer.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
        loop_.RunOnce(10);
    const LocalChannel::Reply reply = answer.get();
    EXPECT_EQ(reply.outcome, LocalChannel::Outcome::Answered);
    EXPECT_EQ(reply.text, "ok\n");
    // A loop spinning on the refused accept would have run thousands of passes.
    EXPECT_LT(passes.load(), 100);
}

TEST_F(SingleInstanceTest, SocketFileRemovedIsMadeAgainForThisUserAlone)
{
    ASSERT_EQ(::unlink(SocketPath().c_str()), 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (::access(SocketPath().c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
        loop_.RunOnce(50);
    struct stat info {};
    ASSERT_EQ(::lstat(SocketPath().c_str(), &info), 0) << "the socket file never came back";
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A listening Unix socket at path with the given mode, as the service manager makes it.
UniqueFd ListeningAt(const std::string& path, mode_t mode)
{
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (fd.Get() < 0 || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.Get(), 16) != 0 || ::chmod(path.c_str(), mode) != 0)
        ADD_FAILURE() << "cannot listen at " << path;
    return fd;
}

// The socket file's inode and mode, or "gone".
std::string FileOf(const std::string& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return "gone";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return std::string(S_ISSOCK(info.st_mode) ? "socket " : "other ") + std::to_string(info.st_ino) + " " + mode;
}

// The status socket the service manager passed is the channel, with or without a folder for
// the lock: it is answered, never removed or made again, and keeps its mode; the instance
// makes no socket of its own beside it.
TEST(SingleInstancePassed, SocketIsServedAsItIs)
{
    struct Row {
        const char* name;
        bool privateFolder;  // a runtime folder for the lock
    };
    const Row rows[] = {{"with a folder for the lock", true}, {"without one", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir runtime;
        TempDir status;
        const std::string passedPath = status.File("gatewarden.sock");
        if (row.privateFolder) {
            ::setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
        } else {
            // Neither the runtime folder (others may write it) nor the fallback (below a file).
            ::chmod(runtime.Path().c_str(), 0777);
            ::setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
            WriteBytes(status.File("file"), "");
            ::setenv("XDG_CACHE_HOME", status.File("file").c_str(), 1);
        }
        EventLoop loop;
        SingleInstance instance(loop);
        instance.SetStatusReport([] { return std::string("listening=1\nport=843\n"); });
        instance.AdoptListeningSocket(ListeningAt(passedPath, 0660).Release());
        const std::string made = FileOf(passedPath);
        ASSERT_EQ(instance.Acquire(), SingleInstance::Outcome::Acquired);
        EXPECT_EQ(PathExists(runtime.File("gatewarden.lock")), row.privateFolder);
        EXPECT_FALSE(PathExists(runtime.File("gatewarden.sock")));
        auto asked = std::async(std::launch::async, [&] { return LocalChannel::Ask(passedPath, "status\n", 10s); });
        while (asked.wait_for(0s) != std::future_status::ready)
            loop.RunOnce(10);
        EXPECT_EQ(asked.get().text, "listening=1\nport=843\n");
        instance.CheckChannel();
        EXPECT_EQ(FileOf(passedPath), made);
        EXPECT_EQ(made.substr(made.size() - 4), "0660") << made;
        // Gone from its folder: it is the service manager's to make, not this program's.
        ASSERT_EQ(::unlink(passedPath.c_str()), 0);
        instance.CheckChannel();
        EXPECT_EQ(FileOf(passedPath), "gone");
        EXPECT_FALSE(PathExists(runtime.File("gatewarden.sock")));
        ::unsetenv("XDG_RUNTIME_DIR");
        ::unsetenv("XDG_CACHE_HOME");
    }
}

TEST(LocalChannel, TellsNoInstanceFromNoAnswer)
{
    TempDir folder;
    const std::string path = folder.File("gatewarden.sock");
    EXPECT_EQ(LocalChannel::Ask(path, "status\n", 1s).outcome, LocalChannel::Outcome::NoInstance) << "no socket file";

    // Listening but never answering.
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.Get(), 4), 0);
    EXPECT_EQ(LocalChannel::Ask(path, "status\n", 300ms).outcome, LocalChannel::Outcome::NoAnswer);

    // The socket file of an instance that has ended.
    listener.Reset();
    EXPECT_EQ(LocalChannel::Ask(path, "status\n", 1s).outcome, LocalChannel::Outcome::NoInstance) << "stale socket file";
}

} // namespace
