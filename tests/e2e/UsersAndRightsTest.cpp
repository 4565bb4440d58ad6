// Other users and borrowed rights: the folder ownership rule, the runtime folder, the show channel.
#include "AccessLists.h"
#include "GatewardenProcess.h"
#include "RunAsUser.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

const char* const kRefusal = "Gatewarden will not start: ";

std::size_t OpenDescriptors(pid_t pid)
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++count;
    return count;
}

} // namespace

// Another user who can write the folder or its files could steer what the program writes or
// serves: the program refuses to start, says why, and touches nothing.
TEST(UsersAndRights, FolderOwnershipRule)
{
    if (!CanSwitchUsers())
        GTEST_SKIP() << "needs root to run the program as nobody and hand files to other users";
    struct Row {
        const char* name;
        bool asNobody;
        std::function<void(GatewardenProcess&)> prepare;
        bool refused;
    };
    const Row rows[] = {
        {"root, folder of another user", false,
         [](GatewardenProcess& s) { ASSERT_EQ(::chown(s.AppDir().c_str(), NobodyUid(), NobodyGid()), 0); }, true},
        {"root, policy link in a folder another user may write", false,
         [](GatewardenProcess& s) {
             ASSERT_EQ(::chmod(s.AppDir().c_str(), 0777), 0);
             ASSERT_EQ(::symlink("/etc/shadow", (s.AppDir() + "/policy.xml").c_str()), 0);
         },
         true},
        {"nobody, settings file of another user", true,
         [](GatewardenProcess& s) { ASSERT_EQ(::chown((s.AppDir() + "/Gatewarden.ini").c_str(), 4242, 4242), 0); }, true},
        {"nobody, folder every user may write", true,
         [](GatewardenProcess& s) { ASSERT_EQ(::chmod(s.AppDir().c_str(), 0777), 0); }, true},
        // Only the first hop was judged: the second led into a folder every user may write.
        {"nobody, log through an own link into a folder every user may write", true,
         [](GatewardenProcess& s) {
             const std::string top = s.AppDir() + "/..";
             ASSERT_EQ(::mkdir((top + "/own").c_str(), 0700), 0);
             ASSERT_EQ(::chown((top + "/own").c_str(), NobodyUid(), NobodyGid()), 0);
             ASSERT_EQ(::mkdir((top + "/shared").c_str(), 0777), 0);
             ASSERT_EQ(::chmod((top + "/shared").c_str(), 0777), 0);
             ASSERT_EQ(::symlink((top + "/own/hop").c_str(), (s.AppDir() + "/Gatewarden.log").c_str()), 0);
             ASSERT_EQ(::symlink((top + "/shared/gw.log").c_str(), (top + "/own/hop").c_str()), 0);
             for (const std::string& link : {s.AppDir() + "/Gatewarden.log", top + "/own/hop"})
                 ASSERT_EQ(::lchown(link.c_str(), NobodyUid(), NobodyGid()), 0);
         },
         true},
        {"nobody, own folder and root's settings file", true, [](GatewardenProcess&) {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GatewardenProcess server;
        server.WriteSettings();
        if (row.asNobody)
            server.RunAs(NobodyUid(), NobodyGid());
        row.prepare(server);
        server.Start({"--headless"}, {"ASAN_OPTIONS=detect_leaks=0"});
        if (row.refused) {
            EXPECT_EQ(server.WaitForExit(), 1);
            EXPECT_NE(server.Stderr().find(kRefusal), std::string::npos) << server.Stderr();
            EXPECT_FALSE(std::filesystem::exists(server.AppDir() + "/Gatewarden.log")) << "the log was written";
            EXPECT_FALSE(TestClient(server.Port()).Connected());
        } else {
            EXPECT_TRUE(server.WaitForLog(" Loaded")) << server.Stderr();
            EXPECT_TRUE(TestClient(server.Port()).Ping());
        }
    }
}

// An access-control list that lets another user write the folder: the group bits then show
// the list's mask, which passes as the user's private group, and that user could swap
// Gatewarden.log for a link to any file of the victim's. The program runs as an account with a
// private group, given to it in a private mount namespace.
TEST(UsersAndRights, FolderSharedThroughAnAccessList)
{
    if (!CanSwitchUsers() || std::system("unshare --mount --propagation private true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs root and a private mount namespace to give the program an account database";
    TempDir accounts;
    ASSERT_EQ(::chmod(accounts.Path().c_str(), 0755), 0);
    WriteBytes(accounts.File("passwd"), "root:x:0:0::/root:/bin/sh\ngwowner:x:4242:4242::/:/bin/false\n");
    WriteBytes(accounts.File("group"), "root:x:0:\ngwowner:x:4242:\n");
    struct Row {
        const char* name;
        const char* list;  // empty: none
        bool refused;
    };
    const Row rows[] = {
        {"group bits of the private group alone", "", false},
        {"a list that lets user 4343 write", "u::rwx,u:4343:rwx,g::---,m::rwx,o::---", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GatewardenProcess server;
        server.WriteSettings();
        ASSERT_EQ(::chmod(server.AppDir().c_str(), 0770), 0);
        if (*row.list != '\0' && !SetAccessList(server.AppDir(), row.list))
            GTEST_SKIP() << "no access-control lists on this file system";
        server.RunAs(4242, 4242);
        server.RunThrough({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                           "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/group && shift 2 && exec \"$@\"",
                           "sh", accounts.File("passwd"), accounts.File("group")});
        server.Start({"--headless"}, {"ASAN_OPTIONS=detect_leaks=0"});
        if (row.refused) {
            EXPECT_EQ(server.WaitForExit(), 1);
            EXPECT_NE(server.Stderr().find(kRefusal + server.AppDir() + " can be written by user 4343 through its access-control list"),
                      std::string::npos)
                << server.Stderr();
            EXPECT_FALSE(PathExists(server.AppDir() + "/Gatewarden.log"));
        } else {
            EXPECT_TRUE(server.WaitForLog(" Loaded")) << server.Stderr();
        }
    }
}

// The application folder reached through a link: only a link of the running user or root is
// followed, and the folder found at the start stays the folder, whatever the link names later.
TEST(UsersAndRights, AppFolderThroughALink)
{
    if (!CanSwitchUsers())
        GTEST_SKIP() << "needs root to hand a link to another user";
    struct Row {
        const char* name;
        bool linkOfAnotherUser;
    };
    for (const Row& row : {Row {"a link of root", false}, Row {"a link of another user", true}}) {
        SCOPED_TRACE(row.name);
        GatewardenProcess server;
        server.WriteSettings();
        server.WriteAppFile("policy.xml", "<mine/>");
        TempDir links;
        TempDir decoy;
        WriteBytes(decoy.File("Gatewarden.ini"), "listenport=" + std::to_string(server.Port()) + "\r\n");
        WriteBytes(decoy.File("policy.xml"), "<decoy/>");
        const std::string link = links.File("app");
        ASSERT_EQ(::symlink(server.AppDir().c_str(), link.c_str()), 0);
        if (row.linkOfAnotherUser) {
            ASSERT_EQ(::lchown(link.c_str(), NobodyUid(), NobodyGid()), 0);
        }
        server.Start({"--headless", "--app-dir", link}, {"ASAN_OPTIONS=detect_leaks=0"});
        if (row.linkOfAnotherUser) {
            EXPECT_EQ(server.WaitForExit(), 1);
            EXPECT_NE(server.Stderr().find(kRefusal + link + " is a link of user " + std::to_string(NobodyUid())),
                      std::string::npos)
                << server.Stderr();
            EXPECT_FALSE(PathExists(server.AppDir() + "/Gatewarden.log"));
            continue;
        }
        ASSERT_TRUE(server.WaitForLog(" Loaded")) << server.Stderr();
        // The link now names another folder: the program keeps to the one it checked.
        ASSERT_EQ(::unlink(link.c_str()), 0);
        ASSERT_EQ(::symlink(decoy.Path().c_str(), link.c_str()), 0);
        for (int i = 0; i < 2; ++i) {
            TestClient client(server.Port());
            ASSERT_TRUE(client.Send("<policy-file-request/>\0"s));
            EXPECT_EQ(client.ReadReply(), "<mine/>\0"s);
        }
        server.Signal(SIGTERM);
        EXPECT_EQ(server.WaitForExit(), 0);
        EXPECT_NE(server.ActivityLog().find(" Unloaded"), std::string::npos) << server.ActivityLog();
        EXPECT_FALSE(PathExists(decoy.File("Gatewarden.log")));
    }
}

// The runtime folder: XDG_RUNTIME_DIR only when it is private, else a folder in the user's own
// home that nobody else can make first. One that is not private is refused, never used.
TEST(UsersAndRights, RuntimeFolderFallback)
{
    const bool root = CanSwitchUsers();
    struct Row {
        const char* name;
        bool needsRoot;
        // Prepares the folders; answers the environment changes.
        std::function<std::vector<std::string>(const std::string& home, const std::string& other)> prepare;
        // Where the lock must be, relative to home; empty: the program runs without one.
        std::string lock;
    };
    const std::string uid = std::to_string(::geteuid());
    const Row rows[] = {
        {"a runtime folder others share, with a lock someone holds", false,
         [](const std::string&, const std::string& other) -> std::vector<std::string> {
             EXPECT_EQ(::chmod(other.c_str(), 01777), 0);
             WriteBytes(other + "/gatewarden.lock", "");
             return {"XDG_RUNTIME_DIR=" + other};
         },
         "/.cache/gatewarden"},
        {"another user made the old temporary folder first", true,
         [uid](const std::string&, const std::string& other) -> std::vector<std::string> {
             const std::string planted = other + "/gatewarden-" + uid;
             EXPECT_EQ(::mkdir(planted.c_str(), 0700), 0);
             EXPECT_EQ(::chown(planted.c_str(), NobodyUid(), NobodyGid()), 0);
             return {"XDG_RUNTIME_DIR", "TMPDIR=" + other};
         },
         "/.cache/gatewarden"},
        {"XDG_CACHE_HOME names the folder", false,
         [](const std::string&, const std::string&) -> std::vector<std::string> { return {"XDG_RUNTIME_DIR"}; },
         "/cache/gatewarden"},
        {"the fallback folder is another user's", true,
         [](const std::string& home, const std::string&) -> std::vector<std::string> {
             std::filesystem::create_directories(home + "/.cache/gatewarden");
             EXPECT_EQ(::chmod((home + "/.cache/gatewarden").c_str(), 0700), 0);
             EXPECT_EQ(::chown((home + "/.cache/gatewarden").c_str(), NobodyUid(), NobodyGid()), 0);
             return {"XDG_RUNTIME_DIR"};
         },
         ""},
        {"the fallback folder is open to its group", false,
         [](const std::string& home, const std::string&) -> std::vector<std::string> {
             std::filesystem::create_directories(home + "/.cache/gatewarden");
             EXPECT_EQ(::chmod((home + "/.cache/gatewarden").c_str(), 0750), 0);
             return {"XDG_RUNTIME_DIR"};
         },
         ""},
        // Its list's mask shows in the group bits, which must be clear.
        {"the fallback folder's access list lets another user in", false,
         [](const std::string& home, const std::string&) -> std::vector<std::string> {
             std::filesystem::create_directories(home + "/.cache/gatewarden");
             EXPECT_EQ(::chmod((home + "/.cache/gatewarden").c_str(), 0700), 0);
             EXPECT_TRUE(SetAccessList(home + "/.cache/gatewarden", "u::rwx,u:4343:rwx,g::---,m::rwx,o::---"));
             return {"XDG_RUNTIME_DIR"};
         },
         ""},
        // su without "-" or sudo -E: root with another user's HOME makes nothing there.
        {"root with the home folder of another user", true,
         [](const std::string& home, const std::string&) -> std::vector<std::string> {
             EXPECT_EQ(::chown(home.c_str(), 4242, 4242), 0);
             return {"XDG_RUNTIME_DIR"};
         },
         ""},
        {"the fallback folder is a link to a private folder", false,
         [](const std::string& home, const std::string& other) -> std::vector<std::string> {
             EXPECT_EQ(::chmod(other.c_str(), 0700), 0);
             std::filesystem::create_directories(home + "/.cache");
             EXPECT_EQ(::symlink(other.c_str(), (home + "/.cache/gatewarden").c_str()), 0);
             return {"XDG_RUNTIME_DIR"};
         },
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsRoot && !root)
            continue;
        TempDir home;
        TempDir other;
        std::vector<std::string> environment = row.prepare(home.Path(), other.Path());
        environment.push_back("HOME=" + home.Path());
        if (row.lock == "/cache/gatewarden")
            environment.push_back("XDG_CACHE_HOME=" + home.Path() + "/cache");
        else
            environment.push_back("XDG_CACHE_HOME");
        GatewardenProcess server;
        server.WriteSettings();
        server.Start({"--headless"}, environment);
        EXPECT_TRUE(server.WaitForLog(" Loaded")) << server.Stderr();
        EXPECT_TRUE(TestClient(server.Port()).Ping());
        if (row.lock.empty()) {
            EXPECT_NE(server.Stderr().find("without the single-instance lock"), std::string::npos) << server.Stderr();
            struct stat homeInfo {};
            ASSERT_EQ(::stat(home.Path().c_str(), &homeInfo), 0);
            if (homeInfo.st_uid != ::geteuid()) {
                EXPECT_FALSE(PathExists(home.Path() + "/.cache")) << "a folder was made in another user's home";
                EXPECT_NE(server.Stderr().find(home.Path() + " belongs to user " + std::to_string(homeInfo.st_uid)),
                          std::string::npos)
                    << server.Stderr();
            }
            EXPECT_FALSE(PathExists(home.Path() + "/.cache/gatewarden/gatewarden.lock"));
            EXPECT_FALSE(PathExists(other.Path() + "/gatewarden.lock"));
        } else {
            EXPECT_EQ(server.Stderr().find("without the single-instance lock"), std::string::npos) << server.Stderr();
            EXPECT_TRUE(PathExists(home.Path() + row.lock + "/gatewarden.lock"));
            struct stat info {};
            ASSERT_EQ(::lstat((home.Path() + row.lock).c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0700u);
        }
    }
}

// Asking for the status makes nothing either: as root with another user's HOME (what su
// without "-" or sudo -E leave), it made a folder of root's in that home, and changed the mode
// of whatever a link swapped in there named.
TEST(UsersAndRights, StatusQueryOfRootMakesNothingInAnotherUsersHome)
{
    if (!CanSwitchUsers())
        GTEST_SKIP() << "needs root to hand a home folder to another user";
    TempDir home;
    ASSERT_EQ(::chmod(home.Path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(home.Path().c_str(), 4242, 4242), 0);
    GatewardenProcess query;
    query.Start({"--status"}, {"HOME=" + home.Path(), "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_DATA_HOME"});
    EXPECT_EQ(query.WaitForExit(), 1) << query.Stderr();
    EXPECT_NE(query.Stderr().find("no running instance answered"), std::string::npos) << query.Stderr();
    EXPECT_FALSE(PathExists(home.Path() + "/.cache")) << "a folder was made in another user's home";
}

// Silent local clients are dropped after a short deadline and never pin many descriptors.
TEST(UsersAndRights, SilentShowClientsAreCappedAndDropped)
{
    GatewardenProcess server;
    server.WriteSettings();
    ASSERT_TRUE(server.StartAndWait());
    const std::size_t before = OpenDescriptors(server.Pid());
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string path = server.RuntimeDir() + "/gatewarden.sock";
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    std::vector<int> clients;
    for (int i = 0; i < 60; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        clients.push_back(fd);
    }
    EXPECT_TRUE(TestClient(server.Port()).Ping());
    EXPECT_LE(OpenDescriptors(server.Pid()), before + 12);
    // Every one is closed by the program within its deadline: a read sees the end.
    EXPECT_TRUE(WaitUntil([&] {
        for (int fd : clients) {
            char byte;
            if (::recv(fd, &byte, 1, MSG_DONTWAIT) != 0)
                return false;
        }
        return true;
    }, 10.0));
    for (int fd : clients)
        ::close(fd);
    EXPECT_LE(OpenDescriptors(server.Pid()), before + 1);
}

// Error-log lines name the program as it was started, also after an upgrade replaced the file.
TEST(UsersAndRights, ReplacedExecutableKeepsItsName)
{
    GatewardenProcess server;
    server.WriteSettings({"maxconnections=99999"});
    ASSERT_TRUE(server.StartAndWait());
    const std::string program = server.Program();
    std::filesystem::copy_file(program, program + ".new");
    std::filesystem::rename(program + ".new", program);
    // Another number, so the second line is a line of its own and not a repeat of the first.
    server.WriteSettings({"maxconnections=99998"});
    server.Signal(SIGHUP);
    ASSERT_TRUE(WaitUntil([&] { return CountOf(server.ErrorLog(), "CreateSlotArrays") >= 2; })) << server.ErrorLog();
    EXPECT_EQ(CountOf(server.ErrorLog(), " " + GatewardenProcess::Name() + " v1.4.100101  "), 2u) << server.ErrorLog();
    EXPECT_EQ(server.ErrorLog().find("deleted"), std::string::npos) << server.ErrorLog();
}

// Wrong command lines are usage errors; words and switches the program reads still start it.
TEST(UsersAndRights, UsageErrorsExitWithStatus2)
{
    const std::vector<std::vector<std::string>> wrong = {
        {"--headless", "--app-dir"}, {"--headless", "--app-dir", "/nonexistent/folder"}, {"--headless", "--bogus"}};
    for (const auto& arguments : wrong) {
        SCOPED_TRACE(arguments.back());
        GatewardenProcess program;
        program.WriteSettings();
        program.Start(arguments);
        EXPECT_EQ(program.WaitForExit(), 2);
        EXPECT_EQ(program.Stderr().rfind(GatewardenProcess::Name() + ": ", 0), 0u) << program.Stderr();
        EXPECT_FALSE(PathExists(program.AppDir() + "/Gatewarden.log"));
    }
    GatewardenProcess server;
    server.WriteSettings();
    server.Start({"--headless", "/VERX", "-VER"});
    EXPECT_TRUE(server.WaitForLog(" Loaded")) << server.Stderr();
}
