// Start-up guards: the command line's usage errors, the display number, the folder ownership rule, signals, the show channel.
#include "DisplayProbe.h"
#include "FolderOwnership.h"
#include "LaunchOptions.h"
#include "RunAsUser.h"
#include "SignalWatcher.h"
#include "SingleInstance.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

LaunchOptions Parse(std::vector<std::string> words)
{
    words.insert(words.begin(), "gatewarden");
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    return ParseLaunchOptions(static_cast<int>(words.size()), argv.data());
}

TEST(LaunchOptions, UsageErrorsAndWordsThatPass)
{
    struct Row {
        std::vector<std::string> words;
        bool error;
        std::vector<std::string> passedOn;
    };
    const Row rows[] = {
        {{"--app-dir"}, true, {}},
        {{"--app-dir="}, true, {}},
        {{"--bogus"}, true, {}},
        {{"--headless", "--verbose"}, true, {}},
        {{"/VERX", "-VER", "word"}, false, {"/VERX", "-VER", "word"}},
        {{"--app-dir", "/VER"}, false, {}},
        {{"--", "--anything"}, false, {"--anything"}},
    };
    for (const Row& row : rows) {
        const LaunchOptions options = Parse(row.words);
        EXPECT_EQ(!options.error.empty(), row.error) << row.words.front() << ": " << options.error;
        if (!row.error) {
            EXPECT_EQ(options.arguments, row.passedOn) << row.words.front();
        }
    }
}

TEST(DisplayProbe, DisplayNumberIsRangeChecked)
{
    const std::pair<const char*, int> rows[] = {
        {"0", 0},   {"1.0", 1},  {"59535", 59535}, {"59536", -1}, {"2147483647", -1},
        {"", -1},   {"-1", -1},  {"x", -1},        {"1x", -1},    {"99999999999999999999", -1},
    };
    for (const auto& [text, number] : rows) {
        EXPECT_EQ(DisplayNumber(text), number) << '"' << text << '"';
    }
}

// Folders and files the running user (uid 4242 here, an account nobody has) may use, and
// those another user could turn against it.
TEST(FolderOwnership, OwnersAndWriteBits)
{
    if (!CanSwitchUsers())
        GTEST_SKIP() << "needs root to hand files to other users";
    const uid_t me = 4242;
    const uid_t stranger = 4343;
    struct Row {
        const char* name;
        std::function<void(const std::string& folder)> make;
        bool refused;
    };
    const Row rows[] = {
        {"own folder and files", [](const std::string& f) { WriteBytes(f + "/Gatewarden.ini", ""); }, false},
        {"root's file", [](const std::string& f) { WriteBytes(f + "/policy.xml", ""); ::chown((f + "/policy.xml").c_str(), 0, 0); }, false},
        {"folder of another user", [&](const std::string& f) { ::chown(f.c_str(), stranger, stranger); }, true},
        {"folder everyone may write", [](const std::string& f) { ::chmod(f.c_str(), 0777); }, true},
        {"folder a shared group may write", [](const std::string& f) { ::chmod(f.c_str(), 0770); }, true},
        {"settings file of another user",
         [&](const std::string& f) { WriteBytes(f + "/Gatewarden.ini", ""); ::chown((f + "/Gatewarden.ini").c_str(), stranger, stranger); }, true},
        {"log everyone may write", [](const std::string& f) { WriteBytes(f + "/Gatewarden.log", ""); ::chmod((f + "/Gatewarden.log").c_str(), 0666); }, true},
        {"stale temporary file of another user",
         [&](const std::string& f) { WriteBytes(f + "/Gatewarden.ini.TMP", ""); ::chown((f + "/Gatewarden.ini.TMP").c_str(), stranger, stranger); }, true},
        {"policy link to a file in a folder everyone may write",
         [](const std::string& f) { ::symlink("/tmp/policy-anyone.xml", (f + "/policy.xml").c_str()); }, true},
        {"policy link to a root file in a root folder", [](const std::string& f) { ::symlink("/etc/hostname", (f + "/policy.xml").c_str()); }, false},
        // The folders above: anyone who may rename an entry there could swap the whole folder.
        {"folder above everyone may write, without the sticky bit",
         [](const std::string& f) { ::chmod((f + "/..").c_str(), 0777); }, true},
        {"folder above everyone may write, with the sticky bit",
         [](const std::string& f) { ::chmod((f + "/..").c_str(), 01777); }, false},
        {"folder above of another user", [&](const std::string& f) { ::chown((f + "/..").c_str(), stranger, stranger); }, true},
    };
    for (const Row& row : rows) {
        TempDir top;
        ::chmod(top.Path().c_str(), 0755);
        const std::string folder = top.File("app");
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chown(folder.c_str(), me, me), 0);
        row.make(folder);
        const std::string fault = FolderOwnershipFault(folder, me);
        EXPECT_EQ(!fault.empty(), row.refused) << row.name << ": " << fault;
    }
}

// A link on the way to the folder counts only when the running user or root owns it: anyone
// else could point it at another folder once the check is done.
TEST(FolderOwnership, LinksOnTheWay)
{
    if (!CanSwitchUsers())
        GTEST_SKIP() << "needs root to hand links to other users";
    const uid_t me = 4242;
    const uid_t stranger = 4343;
    struct Row {
        const char* name;
        // Makes links in top (root's, 0755) around top/app (mine); answers the path to check.
        std::function<std::string(const std::string& top)> make;
        bool refused;
    };
    const auto link = [](const std::string& target, const std::string& at, uid_t owner) {
        EXPECT_EQ(::symlink(target.c_str(), at.c_str()), 0);
        EXPECT_EQ(::lchown(at.c_str(), owner, owner), 0);
    };
    const Row rows[] = {
        {"the folder itself", [](const std::string& t) { return t + "/app"; }, false},
        {"a link of the running user", [&](const std::string& t) { link("app", t + "/mine", me); return t + "/mine"; }, false},
        {"a link of root", [&](const std::string& t) { link(t + "/app", t + "/roots", 0); return t + "/roots"; }, false},
        {"a link of another user", [&](const std::string& t) { link("app", t + "/theirs", stranger); return t + "/theirs"; }, true},
        {"a link of another user halfway",
         [&](const std::string& t) { link(".", t + "/here", stranger); return t + "/here/app"; }, true},
        {"an own link that leads through one of another user",
         [&](const std::string& t) {
             link("theirs", t + "/mine", me);
             link("app", t + "/theirs", stranger);
             return t + "/mine";
         },
         true},
        {"a relative path through an own link and back up",
         [&](const std::string& t) { link("app", t + "/mine", me); return t + "/mine/../app"; }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir top;
        ::chmod(top.Path().c_str(), 0755);
        ASSERT_EQ(::mkdir(top.File("app").c_str(), 0700), 0);
        ASSERT_EQ(::chown(top.File("app").c_str(), me, me), 0);
        const std::string path = row.make(top.Path());
        const std::string fault = FolderOwnershipFault(path, me);
        EXPECT_EQ(!fault.empty(), row.refused) << fault;
        if (row.refused) {
            EXPECT_NE(fault.find("is a link of user 4343"), std::string::npos) << fault;
        }
    }
}

// A group counts as the user's own only when nobody else is in it: neither listed as a member
// nor holding it as primary group. The account database is replaced for one child process.
TEST(FolderOwnership, MembersThroughThePrimaryGroup)
{
    if (!CanSwitchUsers())
        GTEST_SKIP() << "needs root to replace the account database in a private mount namespace";
    struct Row {
        const char* name;
        std::string extraAccounts;
        std::string groupMembers;
        bool refused;
    };
    const Row rows[] = {
        {"the user's private group", "", "", false},
        {"another account's primary group", "gwother:x:4343:4242::/:/bin/false\n", "", true},
        {"another account listed as member", "gwother:x:4343:4343::/:/bin/false\n", "gwother", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir top;
        ::chmod(top.Path().c_str(), 0755);
        const std::string folder = top.File("app");
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0770), 0);
        WriteBytes(top.File("passwd"), "root:x:0:0::/root:/bin/sh\ngwowner:x:4242:4242::/:/bin/false\n" + row.extraAccounts);
        WriteBytes(top.File("group"), "root:x:0:\ngwowner:x:4242:" + row.groupMembers + "\n");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The kernel ignores the type of a bind or propagation change; "none" rather than a
            // null pointer keeps memory checkers from taking it for a bad string.
            if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0
                || ::mount(top.File("passwd").c_str(), "/etc/passwd", "none", MS_BIND, nullptr) != 0
                || ::mount(top.File("group").c_str(), "/etc/group", "none", MS_BIND, nullptr) != 0)
                ::_exit(77);
            ::_exit(FolderOwnershipFault(folder, 4242).empty() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77)
            GTEST_SKIP() << "no private mount namespace here";
        EXPECT_EQ(WEXITSTATUS(status), row.refused ? 1 : 0);
    }
}

// The first SIGTERM is a request the event loop reads; a second one ends the process at once.
TEST(SignalWatcherDeathTest, SecondStopSignalEndsAtOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SignalWatcher watcher;
            std::raise(SIGTERM);
            std::raise(SIGTERM);
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
    EXPECT_EXIT(
        {
            SignalWatcher watcher;
            std::raise(SIGINT);
            std::_Exit(3);
        },
        testing::ExitedWithCode(3), "");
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
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 300)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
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
