// Walks the application folder, its parents and its files, checking owners and write bits as ssh's strict modes do.
#include "FolderOwnership.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const kFolderFiles[] = {"Gatewarden.ini", "Gatewarden.ini.TMP", "Gatewarden.log", "policy.xml"};

std::string Octal(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// A group named after the user with no other member (the usual private group) is the user's own.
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
    return true;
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

std::string ParentOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The folder itself is held to the strict rule (anyone who may add a file to it could add a
// link under a name the program uses); the folders above it may be sticky.
std::string CheckFolderChain(const std::string& folder, uid_t user)
{
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (resolved == nullptr)
        return folder + " cannot be resolved: " + std::strerror(errno);
    std::string current = resolved;
    std::free(resolved);
    bool first = true;
    for (;;) {
        struct stat info {};
        if (::stat(current.c_str(), &info) != 0)
            return current + " cannot be examined: " + std::strerror(errno);
        std::string fault = Check(current, info, user, !first);
        if (!fault.empty())
            return fault;
        if (current == "/")
            return {};
        current = ParentOf(current);
        first = false;
    }
}

std::string CheckFile(const std::string& path, uid_t user)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return {};
    if (!S_ISLNK(info.st_mode))
        return Check(path, info, user, false);
    // A link: the file it names and the folders that hold that file.
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return path + " is a link that cannot be read";
    std::string named(target, static_cast<std::size_t>(n));
    if (named.front() != '/')
        named = ParentOf(path) + "/" + named;
    std::string fault = CheckFolderChain(ParentOf(named), user);
    if (!fault.empty())
        return path + " names " + named + ", and " + fault;
    struct stat file {};
    if (::stat(named.c_str(), &file) != 0)
        return {};
    fault = Check(named, file, user, false);
    return fault.empty() ? std::string() : path + " names " + named + ", and " + fault;
}

} // namespace

std::string FolderOwnershipFault(const std::string& appFolder, uid_t user)
{
    std::string fault = CheckFolderChain(appFolder, user);
    for (const char* name : kFolderFiles) {
        if (!fault.empty())
            break;
        fault = CheckFile(appFolder + "/" + name, user);
    }
    return fault;
}

std::string FolderOwnershipFault(const std::string& appFolder) { return FolderOwnershipFault(appFolder, ::geteuid()); }
