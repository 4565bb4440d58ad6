// Whole-file reads and writes, existence and size checks of modCommonFunctions.
#include "AppPaths.h"
#include "ByteIo.h"
#include "CommonInternals.h"
#include "UniqueFd.h"
#include "modCommonFunctions.h"

#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace modCommonFunctions {

int detail::OpenRegularFile(const std::string& path, int flags, struct ::stat* info, mode_t createMode)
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

int detail::OpenLogForAppending(const std::string& path, struct ::stat* info)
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

bool detail::MayReplace(const std::string& path, const struct ::stat& info)
{
    const AppPaths::FileAt at = AppPaths::Locate(path);
    return MayReplaceAt(at.dir, at.name.c_str(), info);
}

bool detail::MayReplaceAt(int dir, const char* name, const struct ::stat& info)
{
    if (::geteuid() == 0)
        return (info.st_mode & 0222) != 0;
    return ::faccessat(dir, name, W_OK, AT_EACCESS) == 0;
}

namespace {

using detail::Guarded;

// Opens (creating with the usual 0666 less umask), writes and closes; false when any step fails.
// Never waits: a pipe with no reader fails to open, one nobody drains fails to take the bytes.
bool WriteWhole(const std::string& path, const std::string& bytes, bool append)
{
    return ByteIo::WriteFile(path, bytes, O_CREAT | (append ? O_APPEND : O_TRUNC));
}

// Reads up to count bytes from byte offset; fewer when the file ends first.
std::string ReadBlock(const std::string& path, std::int64_t offset, std::size_t count)
{
    // Never waits on open: a FIFO passed by mistake must not hang the caller.
    const UniqueFd fd(ByteIo::Open(path, O_RDONLY));
    if (fd.Get() < 0)
        return {};
    return ByteIo::ReadRange(fd.Get(), static_cast<off_t>(offset), count).bytes;
}

// Line input: a line ends at CR LF or at a lone CR; a lone LF stays inside its line.
std::string LinesWithCrLf(const std::string& bytes)
{
    std::string joined;
    joined.reserve(bytes.size() + 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r') {
            joined += CRLF;
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n')
                ++i;
        } else {
            joined += bytes[i];
        }
    }
    // The last line's own CR LF is left out: the caller trims trailing line breaks anyway.
    return joined;
}

} // namespace

bool HasWildcards(const std::string& text)
{
    return text.find_first_of("?*") != std::string::npos;
}

bool FileExists(std::string path, bool useListing)
{
    return Guarded<bool>([&] {
        path = TrimSpaces(path);
        if (path.empty())
            return false;
        if (!HasWildcards(path) && !useListing) {
            unsigned attributes = 0;
            return detail::ReadAttributes(path, attributes) && (attributes & detail::Folder) == 0;
        }
        std::vector<detail::DirectoryEntry> entries;
        const unsigned mask = detail::ReadOnly | detail::Hidden | detail::System | detail::Archive;
        if (!detail::FindEntries(path, mask, true, entries) || entries.empty())
            return false;
        return entries.front().name.find_first_not_of(' ') != std::string::npos;
    });
}

std::int32_t GetFileSize(std::string path)
{
    return Guarded<std::int32_t>([&]() -> std::int32_t {
        path = TrimSpaces(path);
        if (!FileExists(path, false))
            return 0;
        const std::int64_t size = detail::FileSize64(path);
        // Sizes are 32-bit: a file of 2 GiB or more cannot be described, so it answers the
        // failure value 0 rather than a clamped size that would send reads to the wrong bytes.
        if (size < 0 || size > std::numeric_limits<std::int32_t>::max())
            return 0;
        return static_cast<std::int32_t>(size);
    });
}

std::string ReadTextFile(std::string path, bool binaryMode, std::int32_t start, std::int32_t length)
{
    return Guarded<std::string>([&]() -> std::string {
        path = TrimSpaces(path);
        if (!FileExists(path, false))
            return {};
        // A file beyond the 32-bit range has size 0 here and therefore reads as empty text.
        const std::int64_t size = GetFileSize(path);
        std::int64_t first = start < 1 ? 1 : start;
        std::int64_t count = length;
        if (first > size || count == 0)
            return {};
        if (count > size)
            count = -1;
        if (binaryMode) {
            // A positive length running past the end gives the bytes that are there.
            const std::int64_t block = count > 0 ? count : size - first + 1;
            return ReadBlock(path, first - 1, static_cast<std::size_t>(block));
        }
        const std::string text = TrimTrailingLineBreaks(LinesWithCrLf(ReadBlock(path, 0, static_cast<std::size_t>(size))), true);
        if (first == 1 && count < 0)
            return text;
        const auto textLength = static_cast<std::int64_t>(text.size());
        if (count < 0)
            count = textLength - first + 1;
        if (first > textLength || count <= 0)
            return {};
        return text.substr(static_cast<std::size_t>(first - 1), static_cast<std::size_t>(count));
    });
}

bool CreateTextFile(std::string path, const std::string& text)
{
    return Guarded<bool>([&] {
        path = TrimSpaces(path);
        if (path.empty())
            return false;
        return WriteWhole(path, text.empty() ? std::string() : text + CRLF, false);
    });
}

bool WriteTextFile(std::string path, const std::string& text, bool noNewline, bool append, bool binaryMode)
{
    return Guarded<bool>([&] {
        path = TrimSpaces(path);
        if (path.empty())
            return false;
        // Binary and text output write the same bytes here; both modes either empty the file
        // first or append at its end. The text and its line break go out in one write.
        (void)binaryMode;
        return WriteWhole(path, noNewline ? text : text + CRLF, append);
    });
}

} // namespace modCommonFunctions
