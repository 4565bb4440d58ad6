// The key=value settings file: CR LF lines split at the first "=", rewritten whole through "<file>.TMP".
#include "SettingsFile.h"

#include "CommonInternals.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using modCommonFunctions::CRLF;

// Reads the whole file as bytes; false when it cannot be opened or read to its end.
bool ReadWholeFile(const std::string& path, std::string& bytes)
{
    bytes.clear();
    // Non-blocking open and a regular-file check: a FIFO in the settings file's place would
    // otherwise hang the program on its first read.
    const int fd = modCommonFunctions::detail::OpenRegularFile(path, O_RDONLY);
    if (fd < 0)
        return false;
    char buffer[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    if (!ok)
        bytes.clear();
    return ok;
}

// Makes tempPath afresh and fills it: whatever stands there (a stale read-only file, a pipe,
// a link) is removed first, and the new file is created exclusively, so no link is followed.
// With old (the file it will replace) it gets old's owner and mode before it holds anything
// the old file's owner would not want others to read. Checked and on disk when it answers true.
bool WriteFreshTemporary(const std::string& tempPath, const std::string& bytes, const struct stat* old)
{
    if (::unlink(tempPath.c_str()) != 0 && errno != ENOENT)
        return false;
    const int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          old != nullptr ? 0600 : 0666);
    if (fd < 0)
        return false;
    bool ok = true;
    if (old != nullptr) {
        // Root rewriting the file of the user it serves keeps that user's file; a chown that
        // is not allowed fails the rewrite rather than hand the file to someone else.
        struct stat made {};
        ok = ::fstat(fd, &made) == 0;
        if (ok && (made.st_uid != old->st_uid || made.st_gid != old->st_gid))
            ok = ::fchown(fd, old->st_uid, old->st_gid) == 0;
        ok = ok && ::fchmod(fd, old->st_mode & 07777) == 0;
    }
    ok = ok && modCommonFunctions::detail::WriteAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    // close can report a delayed write error (NFS, quota): it counts as a failed write.
    if (::close(fd) != 0)
        ok = false;
    return ok;
}

// Writes bytes over a file with more than one name, in place, so that every name keeps
// showing the same file. The complete new content is already in the temporary file, which
// stays there when this fails half way.
bool WriteInPlace(const std::string& path, const struct stat& old, const std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat now {};
    bool ok = ::fstat(fd, &now) == 0 && now.st_dev == old.st_dev && now.st_ino == old.st_ino;
    ok = ok && ::ftruncate(fd, 0) == 0 && modCommonFunctions::detail::WriteAll(fd, bytes.data(), bytes.size())
        && ::fsync(fd) == 0;
    if (::close(fd) != 0)
        ok = false;
    return ok;
}

// Writes bytes to tempPath and renames it over path. Every step is checked, and the data
// reaches the disk before the rename, so a crash or a full disk leaves either the old file or
// the new one whole; on failure path is not touched and the temporary file stays. A file the
// running user may not write is left alone. A settings file that is a link is written
// through: the file it names is replaced (its temporary file lies beside it), keeping its
// owner and mode, and a file with several hard links is rewritten in place.
bool ReplaceFileContents(const std::string& path, std::string tempPath, const std::string& bytes)
{
    std::string target = path;
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved == nullptr)
            return false;
        target = resolved;
        std::free(resolved);
        tempPath = target + ".TMP";
    }
    struct stat old {};
    const bool hadFile = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    if (hadFile && !modCommonFunctions::detail::MayReplace(target, old))
        return false;
    if (!WriteFreshTemporary(tempPath, bytes, hadFile ? &old : nullptr))
        return false;
    if (hadFile && old.st_nlink > 1) {
        if (!WriteInPlace(target, old, bytes))
            return false;
        ::unlink(tempPath.c_str());
        return true;
    }
    if (::rename(tempPath.c_str(), target.c_str()) != 0)
        return false;

    // Make the rename itself durable; some file systems refuse fsync on a folder, which is
    // no reason to call the write failed: the file is already in place.
    const std::string folder = modCommonFunctions::GetFolderPath(target);
    const int dirFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

std::string UpperAscii(std::string text)
{
    for (char& c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// The requested key, already trimmed and upper-cased, against a line's key part.
bool KeyMatches(const std::string& keyPart, const std::string& upperKey)
{
    return UpperAscii(modCommonFunctions::TrimSpaces(keyPart)) == upperKey;
}

bool HasNonSpace(const std::string& text) { return text.find_first_not_of(' ') != std::string::npos; }

// Splits a line at its first "=": entry 1 the key part, entry 2 everything after it.
void SplitKeyValue(const std::string& line, std::string& keyPart, std::string& valuePart)
{
    TextList parts;
    modCommonFunctions::SplitToArray("=", line, parts, 2, 2);
    keyPart = parts.size() > 1 ? parts[1] : std::string();
    valuePart = parts.size() > 2 ? parts[2] : std::string();
}

} // namespace

namespace modCommonFunctions {

bool ReadLines(std::string path, TextList& lines)
{
    try {
        path = TrimSpaces(path);
        lines.assign(1, std::string());
        if (!FileExists(path, false))
            return false;
        std::string text;
        // A file that exists but cannot be read counts as one empty line.
        ReadWholeFile(path, text);
        SplitToArray(CRLF, text, lines, 0, 0);
        return true;
    } catch (...) {
        lines.assign(1, std::string());
        return false;
    }
}

std::string FindConfigValue(std::string key, const TextList& lines)
{
    try {
        key = TrimSpaces(key);
        if (key.empty())
            return {};
        const std::string upperKey = UpperAscii(key);
        std::string keyPart;
        std::string valuePart;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            SplitKeyValue(lines[i], keyPart, valuePart);
            if (KeyMatches(keyPart, upperKey))
                return valuePart;
        }
        return {};
    } catch (...) {
        return {};
    }
}

std::string ReadConfigValue(std::string key, std::string path)
{
    try {
        key = TrimSpaces(key);
        path = TrimSpaces(path);
        if (key.empty() || path.empty())
            return {};
        TextList lines;
        if (!ReadLines(path, lines))
            return {};
        return FindConfigValue(key, lines);
    } catch (...) {
        return {};
    }
}

bool WriteConfigValue(std::string key, const std::string& value, std::string path)
{
    try {
        key = TrimSpaces(key);
        path = TrimSpaces(path);
        if (key.empty() || path.empty())
            return false;
        const std::string tempPath = path + ".TMP";

        // The first creation goes through the temporary file as well: a crash must never
        // leave a settings file that holds half a line.
        if (!FileExists(path, false))
            return ReplaceFileContents(path, tempPath, key + "=" + value + CRLF);

        // Read checked rather than through ReadLines: a file that exists but cannot be read
        // must not be rewritten from nothing, which would throw away every other key.
        std::string text;
        if (!ReadWholeFile(path, text))
            return false;
        TextList lines;
        SplitToArray(CRLF, text, lines, 0, 0);

        const std::string upperKey = UpperAscii(key);
        const bool keepValue = HasNonSpace(value);
        const std::string newLine = key + "=" + value;
        TextList kept(1);
        bool replaced = false;
        std::string keyPart;
        std::string valuePart;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            SplitKeyValue(TrimSpaces(lines[i]), keyPart, valuePart);
            if (KeyMatches(keyPart, upperKey)) {
                if (keepValue) {
                    kept.push_back(newLine);
                    replaced = true;
                }
            } else if (HasNonSpace(valuePart)) {
                kept.push_back(lines[i]);
            }
        }
        if (keepValue && !replaced)
            kept.push_back(newLine);

        const std::string body = TrimLineBreaks(JoinArray(kept, CRLF), true);
        const bool written = ReplaceFileContents(path, tempPath, body + CRLF);
        // Only an existing empty file can be left at 0 bytes here: one the rewrite could not
        // replace. A read-only one is not the program's to remove.
        struct stat info {};
        if (GetFileSize(path) == 0 && ::stat(path.c_str(), &info) == 0 && detail::MayReplace(path, info))
            DeleteFile(path);
        return written;
    } catch (...) {
        return false;
    }
}

} // namespace modCommonFunctions
