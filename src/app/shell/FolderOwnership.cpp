// Walks the application folder, its parents and its files, checking owners and write bits as ssh's strict modes do.
#include "FolderOwnership.h"

#include "AppPaths.h"
#include "FolderWalk.h"
#include "OtherWriters.h"
#include "UniqueFd.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

const char* const kFolderFiles[] = {"Gatewarden.ini", "Gatewarden.ini.TMP", "Gatewarden.log", "policy.xml"};
using FolderWalk::kMostLinks;

// How strictly one path is judged.
enum class Rule {
    File,             // a file the program writes or serves
    HoldingFolder,    // the folder of such files: who may add a file there could plant a link
    FolderAbove,      // a folder above it: the sticky bit keeps others from renaming what is not theirs
};

// fd: a descriptor of path (O_PATH will do) that info describes.
std::string Check(int fd, const std::string& path, const struct stat& info, uid_t user, Rule rule)
{
    if (info.st_uid != user && info.st_uid != 0)
        return path + " belongs to user " + std::to_string(info.st_uid) + ", neither the running user nor root";
    if (rule == Rule::FolderAbove && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0)
        return {};
    // The files the program makes in its folder take that folder's default list.
    const OtherWriters::Writer writer = OtherWriters::First(fd, info, user, rule == Rule::HoldingFolder);
    if (writer.kind == OtherWriters::Kind::None)
        return {};
    return path + " " + OtherWriters::Describe(writer, info);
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
        std::string fault = Check(held.Get(), current, info, user, first ? Rule::HoldingFolder : Rule::FolderAbove);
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

// The file a name of the folder stands for. A link is followed hop by hop, as the program's own
// open would follow it: each link must belong to the user or root, the folder that holds what
// each one names is held to the application folder's rule (with the folders above it), and the
// file finally reached to a file's. Anyone who could change one hop could send the program's
// writes, or what it serves, anywhere.
std::string CheckFile(int folderFd, const std::string& folder, const char* name, uid_t user)
{
    const std::string path = Joined(folder, name);
    UniqueFd dir(::dup(folderFd));
    std::string dirPath = folder;
    std::string entryName = name;
    const auto through = [&path](const std::string& named, const std::string& fault) {
        return path + " names " + named + ", and " + fault;
    };
    for (int hops = 0;; ++hops) {
        const std::string here = Joined(dirPath, entryName);
        const UniqueFd entry(::openat(dir.Get(), entryName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        // Nothing there: the program would make the file in a folder already judged.
        if (entry.Get() < 0 || ::fstat(entry.Get(), &info) != 0)
            return {};
        if (!S_ISLNK(info.st_mode)) {
            const std::string fault = Check(entry.Get(), here, info, user, Rule::File);
            return fault.empty() || hops == 0 ? fault : through(here, fault);
        }
        if (info.st_uid != user && info.st_uid != 0)
            return through(here, here + " is a link of user " + std::to_string(info.st_uid) +
                                     ", neither the running user nor root, who could point it elsewhere at any time");
        char target[PATH_MAX];
        const ssize_t n = ::readlinkat(entry.Get(), "", target, sizeof target - 1);
        if (n <= 0)
            return path + " is a link that cannot be read";
        if (hops >= kMostLinks)
            return path + " leads through more than " + std::to_string(kMostLinks) + " links";
        std::string named(target, static_cast<std::size_t>(n));
        if (named.front() != '/')
            named = Joined(dirPath, named);
        std::string resolved;
        std::string fault;
        dir.Reset(OpenFolder(ParentOf(named), user, resolved, fault));
        if (dir.Get() < 0)
            return through(named, fault);
        fault = CheckFolderChain(dir.Get(), resolved, user);
        if (!fault.empty())
            return through(named, fault);
        dirPath = resolved;
        entryName = named.substr(named.rfind('/') + 1);
    }
}

// The folder half: opens appFolder as user would reach it and judges it and the folders
// above it. Answers the fault, or an empty text with folder open and resolved filled in.
std::string ExamineFolder(const std::string& appFolder, uid_t user, UniqueFd& folder, std::string& resolved)
{
    std::string fault;
    folder.Reset(OpenFolder(appFolder, user, resolved, fault));
    return folder.Get() < 0 ? fault : CheckFolderChain(folder.Get(), resolved, user);
}

std::string Examine(const std::string& appFolder, uid_t user, int* keep)
{
    std::string resolved;
    UniqueFd folder;
    std::string fault = ExamineFolder(appFolder, user, folder, resolved);
    if (fault.empty())
        fault = FolderFilesFault(folder.Get(), resolved, user);
    if (fault.empty() && keep != nullptr)
        *keep = folder.Release();
    return fault;
}

// AppPaths::AppFolder(), or why the user's data folder of an installed copy could not be made
// (rather than that it cannot be found).
std::string AppFolderOrWhyNot(std::string& folder)
{
    folder = AppPaths::AppFolder();
    if (const std::string unmade = AppPaths::DefaultAppFolderFault(); !unmade.empty())
        return folder + " cannot be made (" + unmade + "); name the application folder with --app-dir";
    return {};
}

} // namespace

std::string FolderFilesFault(int folderFd, const std::string& resolved, uid_t user)
{
    for (const char* name : kFolderFiles) {
        std::string fault = CheckFile(folderFd, resolved, name, user);
        if (!fault.empty())
            return fault;
    }
    return {};
}

std::string FolderOwnershipFault(const std::string& appFolder, uid_t user) { return Examine(appFolder, user, nullptr); }

std::string FolderOwnershipFault(const std::string& appFolder) { return FolderOwnershipFault(appFolder, ::geteuid()); }

std::string CheckAndHoldAppFolder() { return CheckAndHoldAppFolder(::geteuid()); }

std::string CheckAndHoldAppFolder(uid_t user)
{
    std::string folder;
    if (std::string unmade = AppFolderOrWhyNot(folder); !unmade.empty())
        return unmade;
    int fd = -1;
    const std::string fault = Examine(folder, user, &fd);
    if (fault.empty())
        AppPaths::HoldAppFolder(fd);
    return fault;
}

std::string CheckAndHoldFolderOnly(uid_t user, std::string& resolved)
{
    std::string folder;
    if (std::string unmade = AppFolderOrWhyNot(folder); !unmade.empty())
        return unmade;
    UniqueFd fd;
    const std::string fault = ExamineFolder(folder, user, fd, resolved);
    if (fault.empty())
        AppPaths::HoldAppFolder(fd.Release());
    return fault;
}
