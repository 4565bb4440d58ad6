// The folder ownership rule: which application folders, files and links on the way another user could turn against the program.
#include "AccessLists.h"
#include "FolderOwnership.h"
#include "RunAsUser.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// top/app, a folder of owner's (0700) in top (root's, 0755).
std::string OwnedFolder(const TempDir& top, uid_t owner)
{
    const std::string folder = top.File("app");
    if (::chmod(top.Path().c_str(), 0755) != 0 || ::mkdir(folder.c_str(), 0700) != 0 || ::chown(folder.c_str(), owner, owner) != 0)
        ADD_FAILURE() << "cannot make " << folder;
    return folder;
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
        {"root's file", [](const std::string& f) { WriteBytes(f + "/policy.xml", ""); ASSERT_EQ(::chown((f + "/policy.xml").c_str(), 0, 0), 0); }, false},
        {"folder of another user", [&](const std::string& f) { ASSERT_EQ(::chown(f.c_str(), stranger, stranger), 0); }, true},
        {"folder everyone may write", [](const std::string& f) { ::chmod(f.c_str(), 0777); }, true},
        {"folder a shared group may write", [](const std::string& f) { ::chmod(f.c_str(), 0770); }, true},
        {"settings file of another user",
         [&](const std::string& f) { WriteBytes(f + "/Gatewarden.ini", ""); ASSERT_EQ(::chown((f + "/Gatewarden.ini").c_str(), stranger, stranger), 0); }, true},
        {"log everyone may write", [](const std::string& f) { WriteBytes(f + "/Gatewarden.log", ""); ::chmod((f + "/Gatewarden.log").c_str(), 0666); }, true},
        {"stale temporary file of another user",
         [&](const std::string& f) { WriteBytes(f + "/Gatewarden.ini.TMP", ""); ASSERT_EQ(::chown((f + "/Gatewarden.ini.TMP").c_str(), stranger, stranger), 0); }, true},
        {"policy link to a file in a folder everyone may write",
         [](const std::string& f) { ASSERT_EQ(::symlink("/tmp/policy-anyone.xml", (f + "/policy.xml").c_str()), 0); }, true},
        {"policy link to a root file in a root folder", [](const std::string& f) { ASSERT_EQ(::symlink("/etc/hostname", (f + "/policy.xml").c_str()), 0); }, false},
        // The folders above: anyone who may rename an entry there could swap the whole folder.
        {"folder above everyone may write, without the sticky bit",
         [](const std::string& f) { ::chmod((f + "/..").c_str(), 0777); }, true},
        {"folder above everyone may write, with the sticky bit",
         [](const std::string& f) { ::chmod((f + "/..").c_str(), 01777); }, false},
        {"folder above of another user", [&](const std::string& f) { ASSERT_EQ(::chown((f + "/..").c_str(), stranger, stranger), 0); }, true},
    };
    for (const Row& row : rows) {
        TempDir top;
        const std::string folder = OwnedFolder(top, me);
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
        OwnedFolder(top, me);
        const std::string path = row.make(top.Path());
        const std::string fault = FolderOwnershipFault(path, me);
        EXPECT_EQ(!fault.empty(), row.refused) << fault;
        if (row.refused) {
            EXPECT_NE(fault.find("is a link of user 4343"), std::string::npos) << fault;
        }
    }
}

// A file of the folder that is a link is judged at every hop, as the program's open follows
// them all: before, only the first link's target folder was, and a second hop could lead into a
// folder every user may write, or through another user's link.
TEST(FolderOwnership, EveryHopOfALinkChain)
{
    if (!CanSwitchUsers())
        GTEST_SKIP() << "needs root to hand links and folders to other users";
    const uid_t me = 4242;
    const uid_t stranger = 4343;
    const auto link = [](const std::string& target, const std::string& at, uid_t owner) {
        EXPECT_EQ(::symlink(target.c_str(), at.c_str()), 0);
        EXPECT_EQ(::lchown(at.c_str(), owner, owner), 0);
    };
    struct Row {
        const char* name;
        // In top (root's, 0755) beside app: own/ (mine, 0700) and shared/ (0777); makes the links.
        std::function<void(const std::string& top)> make;
        const char* refusal;  // nullptr: accepted
    };
    const Row rows[] = {
        {"two own hops into an own folder",
         [&](const std::string& t) {
             link(t + "/own/hop", t + "/app/Gatewarden.log", me);
             link(t + "/own/kept.log", t + "/own/hop", me);
         },
         nullptr},
        {"the second hop into a folder every user may write",
         [&](const std::string& t) {
             link(t + "/own/hop", t + "/app/Gatewarden.log", me);
             link(t + "/shared/gw.log", t + "/own/hop", me);
         },
         "/shared can be written by every user (mode 0777)"},
        {"a relative second hop, read from the first hop's folder",
         [&](const std::string& t) {
             link("../own/hop", t + "/app/policy.xml", me);
             link("../shared/gw.log", t + "/own/hop", me);
         },
         "/shared can be written by every user (mode 0777)"},
        {"the second hop is another user's link",
         [&](const std::string& t) {
             link(t + "/hop", t + "/app/Gatewarden.log", me);
             link(t + "/own/kept.log", t + "/hop", stranger);
         },
         "/hop is a link of user 4343"},
        {"a third hop reaches another user's file",
         [&](const std::string& t) {
             link(t + "/own/hop1", t + "/app/Gatewarden.ini", me);
             link(t + "/own/hop2", t + "/own/hop1", me);
             link(t + "/theirs.ini", t + "/own/hop2", me);
             WriteBytes(t + "/theirs.ini", "");
             EXPECT_EQ(::chown((t + "/theirs.ini").c_str(), stranger, stranger), 0);
         },
         "/theirs.ini belongs to user 4343"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir top;
        const std::string folder = OwnedFolder(top, me);
        ASSERT_EQ(::mkdir(top.File("own").c_str(), 0700), 0);
        ASSERT_EQ(::chown(top.File("own").c_str(), me, me), 0);
        ASSERT_EQ(::mkdir(top.File("shared").c_str(), 0777), 0);
        ASSERT_EQ(::chmod(top.File("shared").c_str(), 0777), 0);
        row.make(top.Path());
        const std::string fault = FolderOwnershipFault(folder, me);
        if (row.refusal == nullptr) {
            EXPECT_EQ(fault, "");
        } else {
            EXPECT_NE(fault.find(row.refusal), std::string::npos) << fault;
        }
    }
}

// Runs body in a child process that sees passwd and group as the account database (a private
// mount namespace); answers its exit status, or 77 when no such namespace can be had here.
int WithAccounts(const TempDir& top, const std::string& passwd, const std::string& group, const std::function<int()>& body)
{
    WriteBytes(top.File("passwd"), passwd);
    WriteBytes(top.File("group"), group);
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        // The kernel ignores the type of a bind or propagation change; "none" rather than a
        // null pointer keeps memory checkers from taking it for a bad string.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount(top.File("passwd").c_str(), "/etc/passwd", "none", MS_BIND, nullptr) != 0
            || ::mount(top.File("group").c_str(), "/etc/group", "none", MS_BIND, nullptr) != 0)
            ::_exit(77);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// The account gwowner (4242) with its private group, and root.
const char* const kOwnerPasswd = "root:x:0:0::/root:/bin/sh\ngwowner:x:4242:4242::/:/bin/false\n";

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
        const std::string folder = OwnedFolder(top, 4242);
        ASSERT_EQ(::chmod(folder.c_str(), 0770), 0);
        const int status = WithAccounts(top, kOwnerPasswd + row.extraAccounts, "root:x:0:\ngwowner:x:4242:" + row.groupMembers + "\n",
                                        [&] { return FolderOwnershipFault(folder, 4242).empty() ? 0 : 1; });
        if (status == 77)
            GTEST_SKIP() << "no private mount namespace here";
        EXPECT_EQ(status, row.refused ? 1 : 0);
    }
}

// With an access-control list the mode's group bits show the list's mask, not what the owning
// group may do: a list that lets another user, or a group with other members, write the folder
// or a file makes it shared, as the mode bits would. The user's private group passes the mode
// bits, so only the list can tell (before, a list entry for another user passed as the group).
TEST(FolderOwnership, AccessControlLists)
{
    if (!CanSwitchUsers())
        GTEST_SKIP() << "needs root to replace the account database and hand files to other users";
    struct Row {
        const char* name;
        // Sets the lists on folder (4242's, 0700, in top, root's 0755); false when it cannot. The
        // files listed belong to 4242 and its private group, so that their mode bits pass.
        std::function<bool(const std::string& folder)> make;
        const char* refusal;  // nullptr: accepted
    };
    const auto list = [](const std::string& path, const std::string& text) { return SetAccessList(path, text); };
    const Row rows[] = {
        {"the folder lets another user write", [&](const std::string& f) { return list(f, "u::rwx,u:4343:rwx,g::---,m::rwx,o::---"); },
         "app can be written by user 4343 through its access-control list"},
        {"the folder lets a group of other users write",
         [&](const std::string& f) { return list(f, "u::rwx,g::---,g:4343:rwx,m::rwx,o::---"); },
         "app can be written by the members of group 4343 through its access-control list"},
        {"the folder's default list hands another user write on every new file",
         [](const std::string& f) { return SetAccessList(f, "u::rwx,u:4343:rwx,g::---,m::rwx,o::---", true); },
         "app can be written by user 4343 through its default access-control list"},
        {"the log lets another user write",
         [&](const std::string& f) {
             WriteBytes(f + "/Gatewarden.log", "");
             EXPECT_EQ(::chown((f + "/Gatewarden.log").c_str(), 4242, 4242), 0);
             return list(f + "/Gatewarden.log", "u::rw-,u:4343:rw-,g::---,m::rw-,o::---");
         },
         "Gatewarden.log can be written by user 4343 through its access-control list"},
        {"the folder above lets another user write, without the sticky bit",
         [&](const std::string& f) {
             EXPECT_EQ(::chown((f + "/..").c_str(), 4242, 4242), 0);
             return list(f + "/..", "u::rwx,u:4343:rwx,g::r-x,m::rwx,o::r-x");
         },
         "can be written by user 4343 through its access-control list"},
        {"another user may only read and enter", [&](const std::string& f) { return list(f, "u::rwx,u:4343:r-x,g::---,m::r-x,o::---"); },
         nullptr},
        {"the mask takes write from the entry", [&](const std::string& f) { return list(f, "u::rwx,u:4343:rwx,g::---,m::r-x,o::---"); },
         nullptr},
        {"the user itself and its private group are named",
         [&](const std::string& f) { return list(f, "u::rwx,u:4242:rwx,g::rwx,g:4242:rwx,m::rwx,o::---"); }, nullptr},
        {"root is named", [&](const std::string& f) { return list(f, "u::rwx,u:0:rwx,g::---,m::rwx,o::---"); }, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir top;
        const std::string folder = OwnedFolder(top, 4242);
        if (!row.make(folder))
            GTEST_SKIP() << "no access-control lists on this file system: " << std::strerror(errno);
        const int status = WithAccounts(top, kOwnerPasswd, "root:x:0:\ngwowner:x:4242:\n", [&] {
            const std::string fault = FolderOwnershipFault(folder, 4242);
            if (row.refusal == nullptr)
                return fault.empty() ? 0 : 1;
            if (fault.find(row.refusal) == std::string::npos) {
                std::fprintf(stderr, "fault: \"%s\"\n", fault.c_str());
                return 2;
            }
            return 0;
        });
        if (status == 77)
            GTEST_SKIP() << "no private mount namespace here";
        EXPECT_EQ(status, 0);
    }
}

} // namespace
