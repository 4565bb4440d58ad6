// Opening files without waiting, existence and size checks, whole reads and removal.
#include "Files.h"

#include "AppPaths.h"
#include "TextEdits.h"
#include "UniqueFd.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace common {
namespace {

// What stands at path, links followed; a dangling link as the link itself. False when nothing
// is there.
bool LookAt(const std::string& path, struct stat& info)
{
    const AppPaths::FileAt at = AppPaths::Locate(path);
    return ::fstatat(at.dir, at.name.c_str(), &info, 0) == 0 ||
           ::fstatat(at.dir, at.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace

int OpenRegularFile(const std::string& path, int flags, struct ::stat* info, mode_t createMode)
{
    const int fd = ByteIo::Open(path, flags, createMode);
    if (fd < 0)
        return -1;
    struct stat own {};
    struct stat& seen = info != nullptr ? *info : own;
    if (::fstat(fd, &seen) != 0 || !S_ISREG(seen.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int OpenLogForAppending(const std::string& path, struct ::stat* info)
{
    // Never through a link: whoever may write the folder (the current directory, often not
    // the running user's) could point one at any file, or at a file to be made. A new log is
    // readable by others only in a folder of the running user's own.
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct stat folderInfo {};
    const bool ownFolder = ::stat(folder.c_str(), &folderInfo) == 0 && folderInfo.st_uid == ::geteuid();
    return OpenRegularFile(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, info, ownFolder ? 0644 : 0600);
}

bool MayReplace(const std::string& path, const struct ::stat& info)
{
    const AppPaths::FileAt at = AppPaths::Locate(path);
    return MayReplaceAt(at.dir, at.name.c_str(), info);
}

bool MayReplaceAt(int dir, const char* name, const struct ::stat& info)
{
    if (::geteuid() == 0)
        return (info.st_mode & 0222) != 0;
    return ::faccessat(dir, name, W_OK, AT_EACCESS) == 0;
}

bool FileExists(std::string path)
{
    path = TrimSpaces(path);
    struct stat info {};
    return !path.empty() && LookAt(path, info) && !S_ISDIR(info.st_mode);
}

std::int32_t GetFileSize(std::string path)
{
    path = TrimSpaces(path);
    struct stat info {};
    if (path.empty() || !LookAt(path, info) || S_ISDIR(info.st_mode))
        return 0;
    // A dangling link has no size of its own to give.
    if (S_ISLNK(info.st_mode) || info.st_size > std::numeric_limits<std::int32_t>::max())
        return 0;
    return static_cast<std::int32_t>(info.st_size);
}

ByteIo::ReadResult ReadFileBytes(std::string path)
{
    path = TrimSpaces(path);
    // Never waits on open: a FIFO passed by mistake must not hang the caller.
    const UniqueFd fd(ByteIo::Open(path, O_RDONLY));
    if (fd.Get() < 0)
        return {{}, errno};
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0)
        return {{}, errno};
    if (S_ISDIR(info.st_mode))
        return {{}, EISDIR};
    if (info.st_size > std::numeric_limits<std::int32_t>::max())
        return {{}, EFBIG};
    // As many bytes as the size said: a pipe or a device in the file's place gives none.
    return ByteIo::ReadRange(fd.Get(), 0, static_cast<std::size_t>(info.st_size));
}

int RemoveFile(std::string path)
{
    path = TrimSpaces(path);
    if (!FileExists(path))
        return 0;
    const AppPaths::FileAt at = AppPaths::Locate(path);
    if (::unlinkat(at.dir, at.name.c_str(), 0) == 0 || errno == ENOENT)
        return 0;
    return errno;
}

std::string GetFileName(std::string path, bool noExtension)
{
    path = TrimSpaces(path);
    const auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (noExtension) {
        const auto dot = name.rfind('.');
        if (dot != std::string::npos)
            name.erase(dot);
    }
    return name;
}

} // namespace common
