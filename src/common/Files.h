// Files as the program opens, checks, reads and removes them: regular files only, never waiting, paths trimmed of spaces.
#pragma once

#include "ByteIo.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>

namespace common {

// A file is there at path (spaces around it trimmed): anything but a folder, a dangling link
// included. False when nothing is there or the path cannot be looked at.
bool FileExists(std::string path);
// Size in bytes of the file at path; 0 when there is none, or when it holds 2 GiB or more:
// sizes are 32-bit, and a clamped size would send reads to the wrong bytes.
std::int32_t GetFileSize(std::string path);
// The whole file at path, read without waiting (a pipe in its place gives nothing); error holds
// the errno of the step that failed (ENOENT: no file; EFBIG: 2 GiB or more).
ByteIo::ReadResult ReadFileBytes(std::string path);
// Removes the file at path as it is (never emptied first: a removal the folder forbids must
// not destroy the content on its way). 0 when no file is there afterwards, else the errno.
int RemoveFile(std::string path);
// The last component of path; without its extension (from the last ".") when noExtension.
std::string GetFileName(std::string path, bool noExtension = false);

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

} // namespace common
