// Walks the application folder, its parents and its files, checking owners and write bits as ssh's strict modes do.
#include "FolderOwnership.h"

#include "AppPaths.h"
#include "FolderWalk.h"
#include "UniqueFd.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

const char* const kFolderFiles[] = {"Gatewarden.ini", "Gatewarden.ini.TMP", "Gatewarden.log", "policy.xml"};

std::string Octal(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// A group named after the user with no other member (the usual private group) is the user's own.
// Members count both ways: listed in the group, or holding it as their primary group.
bool IsPrivateGroup(gid_t groupId, uid_t user)
{
    const passwd* account = ::getpwuid(user);
    if (account == nullptr)
        return false;
    const std::string userName = account->pw_name;
    const struct group* entry = ::getgrgid(groupId);
    if (entry == nullptr || userName != entry->gr_name)
        return false;
    for (char** member = entry->gr_mem; *member != nullptr; ++member) {
        if (userName != *member)
            return false;
    }
    bool shared = false;
    ::setpwent();
    while (const passwd* other = ::getpwent()) {
        if (other->pw_gid == groupId && other->pw_uid != user) {
            shared = true;
            break;
        }
    }
    ::endpwent();
    return !shared;
}

std::string Check(const std::string& path, const struct stat& info, uid_t user, bool stickyProtects)
{
    if (info.st_uid != user && info.st_uid != 0)
        return path + " belongs to user " + std::to_string(info.st_uid) + ", neither the running user nor root";
    if (stickyProtects && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0)
        return {};
    if ((info.st_mode & S_IWOTH) != 0)
        return path + " can be written by every user (mode " + Octal(info.st_mode) + ")";
    if ((info.st_mode & S_IWGRP) != 0 && !IsPrivateGroup(info.st_gid, user))
        return path + " can be written by the members of group " + std::to_string(info.st_gid) + " (mode "
            + Octal(info.st_mode) + ")";
    return {};
}

using FolderWalk::Joined;
using FolderWalk::ParentOf;

// Opens folder one name at a time, never letting the kernel follow a link: each link met on
// the way is followed only when the running user or root owns it (anyone else could point it
// elsewhere at any moment). Answers a descriptor of the folder reached (-1 with fault set) and
// fills resolved with its path, free of links.
int OpenFolder(const std::string& folder, uid_t user, std::string& resolved, std::string& fault)
{
    FolderWalk::Result walk = FolderWalk::Open(folder, {user, FolderWalk::Missing::Fail, false});
    resolved = std::move(walk.resolved);
    fault = std::move(walk.fault);
    return walk.fd;
}

// The folder itself is held to the strict rule (anyone who may add a file to it could add a
// link under a name the program uses); the folders above it may be sticky. The folders are
// examined through descriptors, from the one opened up to the root.
std::string CheckFolderChain(int folderFd, const std::string& resolved, uid_t user)
{
    std::string current = resolved;
    UniqueFd held(::dup(folderFd));
    bool first = true;
    for (;;) {
        struct stat info {};
        if (held.Get() < 0 || ::fstat(held.Get(), &info) != 0)
            return current + " cannot be examined: " + std::strerror(errno);
        std::string fault = Check(current, info, user, !first);
        if (!fault.empty())
            return fault;
        UniqueFd up(::openat(held.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat above {};
        if (up.Get() < 0 || ::fstat(up.Get(), &above) != 0)
            return ParentOf(current) + " cannot be examined: " + std::strerror(errno);
        if (above.st_dev == info.st_dev && above.st_ino == info.st_ino)
            return {};  // the root is its own parent
        held.Reset(up.Release());
        current = ParentOf(current);
        first = false;
    }
}

std::string CheckFolderPath(const std::string& folder, uid_t user)
{
    std::string resolved;
    std::string fault;
    const UniqueFd fd(OpenFolder(folder, user, resolved, fault));
    return fd.Get() < 0 ? fault : CheckFolderChain(fd.Get(), resolved, user);
}

std::string CheckFile(int folderFd, const std::string& folder, const char* name, uid_t user)
{
    const std::string path = Joined(folder, name);
    struct stat info {};
    if (::fstatat(folderFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return {};
    if (!S_ISLNK(info.st_mode))
        return Check(path, info, user, false);
    // A link: the file it names and the folders that hold that file.
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(folderFd, name, target, sizeof target - 1);
    if (n <= 0)
        return path + " is a link that cannot be read";
    std::string named(target, static_cast<std::size_t>(n));
    if (named.front() != '/')
        named = Joined(folder, named);
    std::string fault = CheckFolderPath(ParentOf(named), user);
    if (!fault.empty())
        return path + " names " + named + ", and " + fault;
    struct stat file {};
    if (::fstatat(folderFd, name, &file, 0) != 0)
        return {};
    fault = Check(named, file, user, false);
    return fault.empty() ? std::string() : path + " names " + named + ", and " + fault;
}

std::string Examine(const std::string& appFolder, uid_t user, int* keep)
{
    std::string resolved;
    std::string fault;
    UniqueFd folder(OpenFolder(appFolder, user, resolved, fault));
    if (folder.Get() < 0)
        return fault;
    fault = CheckFolderChain(folder.Get(), resolved, user);
    for (const char* name : kFolderFiles) {
        if (!fault.empty())
            break;
        fault = CheckFile(folder.Get(), resolved, name, user);
    }
    if (fault.empty() && keep != nullptr)
        *keep = folder.Release();
    return fault;
}

} // namespace

std::string FolderOwnershipFault(const std::string& appFolder, uid_t user) { return Examine(appFolder, user, nullptr); }

std::string FolderOwnershipFault(const std::string& appFolder) { return FolderOwnershipFault(appFolder, ::geteuid()); }

std::string CheckAndHoldAppFolder() { return CheckAndHoldAppFolder(::geteuid()); }

std::string CheckAndHoldAppFolder(uid_t user)
{
    int fd = -1;
    const std::string folder = AppPaths::AppFolder();
    // The user's data folder of an installed copy that could not be made: why, rather than
    // that it cannot be found.
    if (const std::string unmade = AppPaths::DefaultAppFolderFault(); !unmade.empty())
        return folder + " cannot be made (" + unmade + "); name the application folder with --app-dir";
    const std::string fault = Examine(folder, user, &fd);
    if (fault.empty())
        AppPaths::HoldAppFolder(fd);
    return fault;
}
