// File attributes and pattern listing on POSIX directories, as the helpers' listing masks expect.
#include "AppPaths.h"
#include "CommonInternals.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

namespace modCommonFunctions::detail {
namespace {

// ReadOnly comes from the owner's write bit alone, whoever runs the program. Anything neither a
// directory nor a regular file is System: a device, a FIFO, a socket or a dangling link.
unsigned AttributesOf(const struct stat& st, std::string_view name)
{
    unsigned attributes = 0;
    if (S_ISDIR(st.st_mode))
        attributes |= Folder;
    else if (S_ISREG(st.st_mode))
        attributes |= Archive;
    else
        attributes |= System;
    if (!name.empty() && name.front() == '.')
        attributes |= Hidden;
    if ((st.st_mode & S_IWUSR) == 0)
        attributes |= ReadOnly;
    return attributes;
}

std::string_view LastComponent(std::string_view path)
{
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

} // namespace

bool ReadAttributes(const std::string& path, unsigned& attributes)
{
    struct stat st {};
    const AppPaths::FileAt at = AppPaths::Locate(path);
    // The first call follows links; only when that fails is the link itself read. The Hidden test
    // uses the path as given, not the name Locate answers.
    if (::fstatat(at.dir, at.name.c_str(), &st, 0) != 0 && ::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    // A dangling symlink reports as a link: neither a file nor a folder.
    attributes = AttributesOf(st, LastComponent(path));
    return true;
}

// A match that fails goes back to the last "*" and lets it take one more byte. For "a*c" against
// "abc": "a" matches, "*" is noted with resumeAt 1, "c" fails on "b", "*" then takes "b", and "c"
// matches "c".
bool MatchesPattern(std::string_view pattern, std::string_view name)
{
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t starAt = std::string_view::npos;
    std::size_t resumeAt = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starAt = p++;
            resumeAt = n;
        } else if (starAt != std::string_view::npos) {
            // Let the last "*" swallow one more byte and try again from there.
            p = starAt + 1;
            n = ++resumeAt;
        } else {
            return false;
        }
    }
    // Trailing stars match the empty rest, so "ab*" matches "ab".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// "/x*" lists "/", "a*" lists ".". A searchPath ending in "/" has an empty pattern, which matches
// no name, so it lists nothing.
bool FindEntries(const std::string& searchPath, unsigned mask, bool firstOnly, std::vector<DirectoryEntry>& entries)
{
    entries.clear();
    const auto slash = searchPath.rfind('/');
    std::string folder;
    if (slash == std::string::npos)
        folder = ".";
    else if (slash == 0)
        folder = "/";
    else
        folder = searchPath.substr(0, slash);
    const std::string_view pattern = LastComponent(searchPath);

    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    // Only a missing folder or a non-folder on the way counts as an empty listing; a permission
    // failure answers false.
    if (!dir)
        return errno == ENOENT || errno == ENOTDIR;
    const int dirFd = ::dirfd(dir.get());
    for (;;) {
        // errno is cleared first because readdir answers null both at the end and on failure; only
        // errno tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr)
            return errno == 0;
        const std::string_view name(entry->d_name);
        if (!MatchesPattern(pattern, name))
            continue;
        struct stat st {};
        if (::fstatat(dirFd, entry->d_name, &st, 0) != 0
            && ::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone since readdir saw it
        const unsigned attributes = AttributesOf(st, name);
        // Only Hidden, System and Folder filter; ReadOnly and Archive never do. "." and ".." are
        // Hidden folders, so they appear only when mask names both.
        if ((attributes & (Hidden | System | Folder)) & ~mask)
            continue;
        entries.push_back(DirectoryEntry{std::string(name), attributes});
        if (firstOnly)
            return true;
    }
}

std::int64_t FileSize64(const std::string& path)
{
    struct stat st {};
    const AppPaths::FileAt at = AppPaths::Locate(path);
    // Links are followed. A folder answers -1, but a device or FIFO answers its st_size.
    if (::fstatat(at.dir, at.name.c_str(), &st, 0) != 0 || S_ISDIR(st.st_mode))
        return -1;
    return static_cast<std::int64_t>(st.st_size);
}

} // namespace modCommonFunctions::detail
