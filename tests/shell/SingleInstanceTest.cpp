// The show channel of the running instance: it survives running out of descriptors and answers a later start.
#include "SingleInstance.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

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
        // The later start blocks on its answer: it runs beside this event loop.
        std::atomic<bool> done {false};
        SingleInstance::ShowAnswer answer = SingleInstance::ShowAnswer::NoAnswer;
        std::thread later([&] {
            SingleInstance second;
            if (second.Acquire() == SingleInstance::Outcome::AlreadyRunning)
                answer = second.RequestShow(row.token);
            done = true;
        });
        QElapsedTimer clock;
        clock.start();
        while (!done && clock.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        later.join();
        EXPECT_EQ(answer, row.answer) << row.name;
        EXPECT_EQ(tokens, row.received) << row.name;
    }
    ::unsetenv("XDG_RUNTIME_DIR");
}

} // namespace
