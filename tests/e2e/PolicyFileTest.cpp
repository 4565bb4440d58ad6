// policy.xml as the real program serves it: edits that keep the size, and a read that fails for want of descriptors.
#include "GatewardenProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

const std::string kRequest = "<policy-file-request/>\0"s;

double SecondsSinceChange(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return -1;
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto seconds = [](const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; };
    return seconds(now) - std::max(seconds(info.st_mtim), seconds(info.st_ctim));
}

// The program trusts its copy of a file changed longer ago than its time stamps can tell
// apart (2 s); waits until the file is that old, with a margin.
bool WaitUntilSettled(const std::string& path)
{
    return WaitUntil([&] { return SecondsSinceChange(path) > 2.5; }, 20.0);
}

// Other bytes of the same length into the very same file: its size and inode stay.
void RewriteInPlace(const std::string& path, const std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// The lowest descriptor number the process has free: with its limit there, no open succeeds.
int LowestFreeDescriptor(pid_t pid)
{
    std::set<int> used;
    DIR* folder = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (folder == nullptr)
        return -1;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] != '.')
            used.insert(std::stoi(entry->d_name));
    }
    ::closedir(folder);
    int lowest = 0;
    while (used.count(lowest) != 0)
        ++lowest;
    return lowest;
}

} // namespace

TEST(PolicyFile, SameSizeRewriteInPlaceIsServedFresh)
{
    GatewardenProcess server;
    server.WriteSettings({"maxconnections=5"});
    const std::string path = server.AppDir() + "/policy.xml";
    server.WriteAppFile("policy.xml", "<policy a/>");
    ASSERT_TRUE(server.StartAndWait());
    ASSERT_TRUE(WaitUntilSettled(path));
    TestClient client(server.Port());
    for (int k = 0; k < 2; ++k) {
        ASSERT_TRUE(client.Send(kRequest));
        ASSERT_EQ(client.ReadReply(), "<policy a/>\0"s);
    }
    // Same file, same size: only its times tell the edit.
    RewriteInPlace(path, "<policy b/>");
    ASSERT_TRUE(client.Send(kRequest));
    EXPECT_EQ(client.ReadReply(), "<policy b/>\0"s);
}

TEST(PolicyFile, ReadFailedForWantOfDescriptorsIsNotKept)
{
    GatewardenProcess server;
    server.WriteSettings({"maxconnections=5", "policy=<stored/>"});
    const std::string path = server.AppDir() + "/policy.xml";
    ASSERT_TRUE(server.StartAndWait());
    TestClient client(server.Port());
    // A policy served before descriptors run out: a sanitizer build checks a type at its
    // first use through a pipe, which it could not open later on.
    ASSERT_TRUE(client.Send(kRequest));
    ASSERT_EQ(client.ReadReply(), "<stored/>\0"s);
    server.WriteAppFile("policy.xml", "<policy/>");
    // A copy read now would be trusted at once: the file is long settled.
    ASSERT_TRUE(WaitUntilSettled(path));

    rlimit before {};
    ASSERT_EQ(::prlimit(server.Pid(), RLIMIT_NOFILE, nullptr, &before), 0) << std::strerror(errno);
    const int lowest = LowestFreeDescriptor(server.Pid());
    ASSERT_GT(lowest, 2);
    rlimit exhausted = before;
    exhausted.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::prlimit(server.Pid(), RLIMIT_NOFILE, &exhausted, nullptr), 0) << std::strerror(errno);
    ASSERT_TRUE(client.Send(kRequest));
    // The file cannot be opened: this one reply has nothing but its NUL.
    EXPECT_EQ(client.ReadReply(), "\0"s) << server.Stderr();
    ASSERT_EQ(::prlimit(server.Pid(), RLIMIT_NOFILE, &before, nullptr), 0) << std::strerror(errno);

    ASSERT_TRUE(client.Send(kRequest));
    EXPECT_EQ(client.ReadReply(), "<policy/>\0"s);
    TestClient another(server.Port());
    ASSERT_TRUE(another.Send(kRequest));
    EXPECT_EQ(another.ReadReply(), "<policy/>\0"s);
}
