// Path cutting, folder checks, listing, deleting, and copying or moving files with an atomic replace.
#include "AppPaths.h"
#include "ByteIo.h"
#include "CommonInternals.h"
#include "modCommonFunctions.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace modCommonFunctions {
namespace {

using detail::Guarded;

// Closes the descriptor when it goes out of scope, unless Close() already did (and checked) it.
class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int Get() const { return fd_; }
    bool Close()
    {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

bool CopyBytes(int from, int to)
{
    char buffer[65536];
    for (;;) {
        const ssize_t got = ByteIo::ReadSome(from, buffer, sizeof buffer);
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        if (!ByteIo::WriteAll(to, {buffer, static_cast<std::size_t>(got)}))
            return false;
    }
}

// Copies one regular file over target, which is replaced only once the new content is complete
// and on disk: the bytes go to a temporary file in the target's folder (write, fsync, close, all
// checked) that is then renamed over the target. A crash or a full disk leaves the old target
// (or none) and at worst a stray ".gwcopy-" file, never a truncated target.
bool CopyOneFile(const std::string& source, const std::string& target)
{
    FileHandle in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (in.Get() < 0)
        return false;
    struct stat sourceStat {};
    if (::fstat(in.Get(), &sourceStat) != 0 || !S_ISREG(sourceStat.st_mode))
        return false;
    struct stat targetStat {};
    if (::stat(target.c_str(), &targetStat) == 0) {
        // Copying a file onto itself would, under a move, delete the only copy afterwards.
        if (targetStat.st_dev == sourceStat.st_dev && targetStat.st_ino == sourceStat.st_ino)
            return false;
        // The rename would replace a file its user may not write: a read-only target stays.
        if (S_ISREG(targetStat.st_mode) && !detail::MayReplace(target, targetStat))
            return false;
    }

    const auto slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    std::string temporary = folder + "/.gwcopy-XXXXXX";
    FileHandle out(::mkostemp(temporary.data(), O_CLOEXEC));
    if (out.Get() < 0)
        return false;

    const struct timespec times[2] = {sourceStat.st_atim, sourceStat.st_mtim};
    bool ok = ::fchmod(out.Get(), sourceStat.st_mode & 0777) == 0 && CopyBytes(in.Get(), out.Get())
        && ::fsync(out.Get()) == 0;
    if (ok)
        ::futimens(out.Get(), times); // the copy keeps the source's modification time when it can
    ok = out.Close() && ok;
    ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    // Makes the rename itself durable; the copy has succeeded whatever this answers.
    FileHandle dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() >= 0)
        ::fsync(dir.Get());
    return true;
}

std::string JoinPath(const std::string& folder, const std::string& name)
{
    return folder + "/" + name;
}

} // namespace

bool FolderExists(std::string path, bool useListing)
{
    return Guarded<bool>([&] {
        path = TrimSpaces(path);
        // A pattern names no single entry, so it is never a folder.
        if (path.empty() || HasWildcards(path))
            return false;
        unsigned attributes = 0;
        const bool isFolder = detail::ReadAttributes(path, attributes) && (attributes & detail::Folder) != 0;
        if (!useListing)
            return isFolder;
        std::vector<detail::DirectoryEntry> entries;
        const unsigned mask = detail::ReadOnly | detail::Hidden | detail::System | detail::Folder | detail::Archive;
        return detail::FindEntries(path, mask, true, entries) && !entries.empty()
            && entries.front().name.find_first_not_of(' ') != std::string::npos && isFolder;
    });
}

std::string GetFileName(std::string path, bool noExtension)
{
    return Guarded<std::string>([&]() -> std::string {
        path = TrimSpaces(path);
        const auto slash = path.rfind('/');
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (noExtension) {
            const auto dot = name.rfind('.');
            if (dot != std::string::npos)
                name.erase(dot);
        }
        return name;
    });
}

std::string GetFolderPath(std::string path)
{
    return Guarded<std::string>([&]() -> std::string {
        path = TrimSpaces(path);
        const auto slash = path.rfind('/');
        if (slash == std::string::npos)
            return {};
        return path.substr(0, slash);
    });
}

bool ListFolder(std::string folder, std::string pattern, TextList& list, bool includeHidden, bool foldersOnly)
{
    const bool ok = Guarded<bool>([&] {
        folder = TrimSpaces(folder);
        pattern = TrimSpaces(pattern);
        TextList names(1);
        unsigned mask = detail::ReadOnly | detail::System | detail::Archive;
        if (includeHidden)
            mask |= detail::Hidden;
        if (foldersOnly)
            mask |= detail::Folder;
        const std::string search = pattern.empty() ? folder : JoinPath(folder, pattern);
        std::vector<detail::DirectoryEntry> entries;
        if (!detail::FindEntries(search, mask, false, entries))
            return false;
        for (const auto& entry : entries) {
            if (entry.name == "." || entry.name == "..")
                continue;
            if (foldersOnly && (entry.attributes & detail::Folder) == 0)
                continue;
            names.push_back(entry.name);
        }
        list.swap(names);
        return true;
    });
    if (!ok) {
        list.clear();
        try {
            list.emplace_back();
        } catch (...) {
            // Out of memory even for one empty entry: the list stays empty.
        }
    }
    return ok;
}

bool DeleteFile(std::string path)
{
    return Guarded<bool>([&] {
        path = TrimSpaces(path);
        if (!FileExists(path, false))
            return true;
        // The file is unlinked as it is, not emptied first: a deletion that fails (the folder
        // forbids it) must not have destroyed the content on its way.
        const AppPaths::FileAt at = AppPaths::Locate(path);
        return ::unlinkat(at.dir, at.name.c_str(), 0) == 0 || errno == ENOENT;
    });
}

bool CopyFiles(std::string source, std::string target, bool deleteSource)
{
    return Guarded<bool>([&] {
        source = TrimSpaces(source);
        target = TrimSpaces(target);
        if (!HasWildcards(source)) {
            if (FolderExists(target, false))
                target = JoinPath(target, GetFileName(source, false));
            const bool copied = CopyOneFile(source, target);
            if (copied && deleteSource)
                DeleteFile(source);
            return copied;
        }
        if (!FolderExists(target, false) || !FileExists(source, false))
            return false;
        // A bare pattern ("*.txt") lists the current folder; its names are used as they are.
        const bool sourceHasFolder = source.find('/') != std::string::npos;
        const std::string sourceFolder = GetFolderPath(source);
        TextList names;
        if (!ListFolder(source, std::string(), names, false, false))
            return false;
        for (std::size_t i = 1; i < names.size(); ++i) {
            const std::string from = sourceHasFolder ? JoinPath(sourceFolder, names[i]) : names[i];
            // One file that cannot be copied does not stop the others.
            if (CopyOneFile(from, JoinPath(target, names[i])) && deleteSource)
                DeleteFile(from);
        }
        return true;
    });
}

bool MoveFiles(const std::string& source, const std::string& target)
{
    return CopyFiles(source, target, true);
}

} // namespace modCommonFunctions
