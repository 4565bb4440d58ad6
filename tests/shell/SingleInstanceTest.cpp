// The show channel of the running instance: it survives running out of descriptors and answers a later start.
#include "LocalSocket.h"
#include "ShellTestSupport.h"
#include "SingleInstance.h"
#include "StatusQuery.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs job (a later start, a query: it blocks on its answer) on a thread of its own while this
// thread's event loop serves the running instance.
void RunBesideTheLoop(const std::function<void()>& job)
{
    std::atomic<bool> done {false};
    std::thread other([&] {
        job();
        done = true;
    });
    QElapsedTimer clock;
    clock.start();
    while (!done && clock.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    other.join();
}

// When accepting a client fails for want of descriptors, Qt closes the channel and removes its
// socket file; the running instance opens it again, so later starts still reach it.
TEST(SingleInstance, ShowChannelComesBackAfterDescriptorsRanOut)
{
    TempDir runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
    SingleInstance instance;
    ASSERT_EQ(instance.Acquire(), SingleInstance::Outcome::Acquired);
    const std::string socketPath = runtime.File("gatewarden.sock");

    rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    QLocalSocket client;
    client.connectToServer(QString::fromStdString(socketPath));
    ASSERT_TRUE(client.waitForConnected(2000));
    // No descriptor left for the accept.
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        filler.push_back(fd);
    // The failed accept shows as the socket file gone.
    QElapsedTimer clock;
    clock.start();
    while (::access(socketPath.c_str(), F_OK) == 0 && clock.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const bool channelLost = ::access(socketPath.c_str(), F_OK) != 0;
    for (int fd : filler)
        ::close(fd);

    bool reachable = false;
    clock.restart();
    while (!reachable && clock.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QLocalSocket later;
        later.connectToServer(QString::fromStdString(socketPath));
        reachable = later.waitForConnected(100);
    }
    EXPECT_TRUE(channelLost) << "the accept never failed: the test did not reach its case";
    EXPECT_TRUE(reachable);
    ::unsetenv("XDG_RUNTIME_DIR");
}

// A later start passes its activation token with the request to show; a running instance
// without a window says so instead of showing nothing.
TEST(SingleInstance, ShowRequestCarriesTheTokenAndTheAnswer)
{
    TempDir runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
    SingleInstance instance;
    ASSERT_EQ(instance.Acquire(), SingleInstance::Outcome::Acquired);
    bool hasWindow = true;
    instance.SetHasWindow([&hasWindow] { return hasWindow; });
    std::vector<QString> tokens;
    QObject::connect(&instance, &SingleInstance::ShowRequested, [&tokens](const QString& token) { tokens.push_back(token); });

    struct Row {
        const char* name;
        bool window;
        std::string token;
        SingleInstance::ShowAnswer answer;
        std::vector<QString> received;
    } rows[] = {
        {"token", true, "weston-4-activation_A1", SingleInstance::ShowAnswer::Shown, {"weston-4-activation_A1"}},
        {"no_token", true, "", SingleInstance::ShowAnswer::Shown, {""}},
        {"token_with_space_not_passed", true, "a b", SingleInstance::ShowAnswer::Shown, {""}},
        {"no_window", false, "weston-4", SingleInstance::ShowAnswer::NoWindow, {}},
    };
    for (const Row& row : rows) {
        hasWindow = row.window;
        tokens.clear();
        SingleInstance::ShowAnswer answer = SingleInstance::ShowAnswer::NoAnswer;
        RunBesideTheLoop([&] {
            SingleInstance second;
            if (second.Acquire() == SingleInstance::Outcome::AlreadyRunning)
                answer = second.RequestShow(row.token);
        });
        EXPECT_EQ(answer, row.answer) << row.name;
        EXPECT_EQ(tokens, row.received) << row.name;
    }
    ::unsetenv("XDG_RUNTIME_DIR");
}

// Clients that connect and say nothing, more than the channel holds at once: a status request
// that comes after them still gets its answer, at once rather than after their deadline.
TEST(SingleInstance, StatusAnsweredWhileSilentClientsHoldEveryPlace)
{
    TempDir runtime;
    ScopedVariable variable("XDG_RUNTIME_DIR", runtime.Path());
    SingleInstance instance;
    ASSERT_EQ(instance.Acquire(), SingleInstance::Outcome::Acquired);
    instance.SetStatusReport([] { return std::string("listening=1\nport=843\n"); });
    std::vector<UniqueFd> silent;
    for (int k = 0; k < 16; ++k) {
        silent.push_back(ConnectLocal(runtime.File("gatewarden.sock")));
        ASSERT_GE(silent.back().Get(), 0) << k;
    }
    // Its deadline is far below the silent clients' own: an answer that waited behind them
    // would come too late.
    int status = -1;
    std::ostringstream out;
    std::ostringstream err;
    RunBesideTheLoop([&] { status = RunStatusQuery(out, err, "", std::chrono::milliseconds(500)); });
    EXPECT_EQ(status, 0) << err.str();
    EXPECT_EQ(out.str(), "listening=1\nport=843\n");
}

} // namespace
