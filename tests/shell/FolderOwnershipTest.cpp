// The folder ownership rule: which application folders, files and links on the way another user could turn against the program.
#include "FolderOwnership.h"
#include "RunAsUser.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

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

} // namespace
