// The show channel of the running instance: it survives running out of descriptors and answers a later start.
#include "SingleInstance.h"
#include "TempDir.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

// A listening Unix socket at path with the given mode, as the service manager makes it.
int ListeningAt(const std::string& path, mode_t mode)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
        ::chmod(path.c_str(), mode) != 0)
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

// Sends request and reads the answer up to the instance's close, running this event loop
// while a thread waits for it.
std::string Exchange(const std::string& path, const std::string& request)
{
    std::atomic<bool> done {false};
    std::string answer;
    std::thread client([&] {
        QLocalSocket socket;
        socket.connectToServer(QString::fromStdString(path));
        if (socket.waitForConnected(5000)) {
            socket.write(request.data(), static_cast<qint64>(request.size()));
            socket.waitForBytesWritten(5000);
            while (socket.state() == QLocalSocket::ConnectedState && socket.waitForReadyRead(5000))
                answer += socket.readAll().toStdString();
            answer += socket.readAll().toStdString();
        }
        done = true;
    });
    QElapsedTimer clock;
    clock.start();
    while (!done && clock.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    client.join();
    return answer;
}

// Running out of descriptors leaves the channel as it is: the socket file stays (the same
// one, mode 0600), a waiting client is served once descriptors are free again, and a later
// start reaches the instance.
TEST(SingleInstance, ShowChannelOutlivesRunningOutOfDescriptors)
{
    TempDir runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
    SingleInstance instance;
    ASSERT_EQ(instance.Acquire(), SingleInstance::Outcome::Acquired);
    int shown = 0;
    QObject::connect(&instance, &SingleInstance::ShowRequested, [&shown](const QString&) { ++shown; });
    const std::string socketPath = runtime.File("gatewarden.sock");
    const std::string before = FileOf(socketPath);
    EXPECT_EQ(before.substr(before.size() - 4), "0600") << before;

    QLocalSocket client;
    client.connectToServer(QString::fromStdString(socketPath));
    ASSERT_TRUE(client.waitForConnected(2000));
    client.write("show\n");
    ASSERT_TRUE(client.waitForBytesWritten(2000));
    // No descriptor left for the accept; the instance looks at its socket meanwhile.
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        filler.push_back(fd);
    for (int pass = 0; pass < 20; ++pass)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    instance.CheckChannel();
    const std::string during = FileOf(socketPath);
    for (int fd : filler)
        ::close(fd);
    EXPECT_EQ(during, before);
    EXPECT_EQ(shown, 0) << "the client was served without a descriptor";

    // Accepting resumes at the watch's next round.
    QElapsedTimer clock;
    clock.start();
    while (shown == 0 && clock.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(FileOf(socketPath), before);
    EXPECT_EQ(Exchange(socketPath, "show\n"), "shown\n");
    ::unsetenv("XDG_RUNTIME_DIR");
}

// A socket file of its own that someone removed is made again by the watch.
TEST(SingleInstance, OwnSocketIsMadeAgainWhenItsFileIsGone)
{
    TempDir runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
    SingleInstance instance;
    ASSERT_EQ(instance.Acquire(), SingleInstance::Outcome::Acquired);
    const std::string socketPath = runtime.File("gatewarden.sock");
    ASSERT_EQ(::unlink(socketPath.c_str()), 0);
    instance.CheckChannel();
    const std::string remade = FileOf(socketPath);
    EXPECT_EQ(remade.rfind("socket ", 0), 0u) << remade;
    EXPECT_EQ(remade.substr(remade.size() - 4), "0600") << remade;
    EXPECT_EQ(Exchange(socketPath, "show\n"), "shown\n");
    ::unsetenv("XDG_RUNTIME_DIR");
}

// The status socket the service manager passed is the channel, with or without a folder for
// the lock: it is answered, never removed or made again, and keeps its mode; the instance
// makes no socket of its own beside it.
TEST(SingleInstance, PassedSocketIsServedAsItIs)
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
        SingleInstance instance;
        instance.SetStatusReport([] { return std::string("listening=1\nport=843\n"); });
        instance.AdoptListeningSocket(ListeningAt(passedPath, 0660));
        const std::string made = FileOf(passedPath);
        ASSERT_EQ(instance.Acquire(), SingleInstance::Outcome::Acquired);
        EXPECT_EQ(PathExists(runtime.File("gatewarden.lock")), row.privateFolder);
        EXPECT_FALSE(PathExists(runtime.File("gatewarden.sock")));
        EXPECT_EQ(Exchange(passedPath, "status\n"), "listening=1\nport=843\n");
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
