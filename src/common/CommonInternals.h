// Pieces shared by the files of modCommonFunctions: the failure guard, file attributes and pattern listing.
#pragma once

#include "ByteIo.h"

#include <cstdint>
#include <sys/stat.h>
#include <string>
#include <string_view>
#include <vector>

namespace modCommonFunctions::detail {

// Runs body and answers failure instead of letting anything escape (std::bad_alloc included).
// The failure value is built only after a failure, so building it cannot throw past the guard
// for the trivially constructed values used here (false, 0, empty text).
template <typename Result, typename Body>
Result Guarded(Body&& body) noexcept
{
    try {
        return body();
    } catch (...) {
        return Result{};
    }
}

// File attributes as the listing masks name them.
enum Attribute : unsigned {
    ReadOnly = 1u,
    Hidden = 2u,
    System = 4u,
    Folder = 16u,
    Archive = 32u,
};

// Attributes of the entry at path (symlinks followed; a dangling link counts as a system entry).
// False when nothing is there.
bool ReadAttributes(const std::string& path, unsigned& attributes);

struct DirectoryEntry {
    std::string name;
    unsigned attributes = 0;
};

// Lists the entries of the folder part of searchPath ("." when it has no "/") whose names match its
// last component, in the directory's own order. Hidden, system and folder entries are kept only when
// mask names that attribute. Stops after the first entry when firstOnly. A folder that is missing
// gives no entries; any other failure to read it answers false.
bool FindEntries(const std::string& searchPath, unsigned mask, bool firstOnly, std::vector<DirectoryEntry>& entries);

// "?" is any one byte, "*" any run of bytes; everything else compares exactly.
bool MatchesPattern(std::string_view pattern, std::string_view name);

// Writes every byte, retrying short writes and interrupted calls (ByteIo::WriteAll).
inline bool WriteAll(int fd, const char* bytes, std::size_t size) { return ByteIo::WriteAll(fd, {bytes, size}); }

// File size in bytes (64-bit); -1 when the path holds no file.
std::int64_t FileSize64(const std::string& path);

// Opens path with flags (created createMode less umask when O_CREAT is among them), never
// waiting and never taking a controlling terminal; -1 when it cannot be opened or is not a
// regular file (a pipe, a device or a socket in a file's place is closed again at once). Fills
// info when given. A file of the held application folder is opened relative to its descriptor.
int OpenRegularFile(const std::string& path, int flags, struct ::stat* info = nullptr, mode_t createMode = 0666);

// Opens a log for appending, kept open for a while: only a regular file, without ever waiting
// (a pipe, a device or a socket in its place answers -1, and its lines are lost). A link at
// path is never followed (nor created through); a new file gets 0644, or 0600 when the folder
// that holds it is not the running user's (both less umask). Fills info when given.
int OpenLogForAppending(const std::string& path, struct ::stat* info);

// Whether the running user may replace the existing file that info describes. Root is held to
// the file's write bits as well: a file without any is read-only for every user.
bool MayReplace(const std::string& path, const struct ::stat& info);
// The same for the file name in the folder open as dir (AT_FDCWD: the current folder).
bool MayReplaceAt(int dir, const char* name, const struct ::stat& info);

} // namespace modCommonFunctions::detail
