// The key=value settings file: CR LF lines split at the first "=", rewritten whole through "<file>.TMP".
#include "SettingsFile.h"

#include "AppPaths.h"
#include "AsciiText.h"
#include "ByteIo.h"
#include "Files.h"
#include "TextEdits.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace settings {
namespace {

using common::CRLF;

// Reads the whole file as bytes, once; false when it cannot be opened or read to its end, or
// when it holds more than the limit (tooLarge then says so, with the size seen).
bool ReadWholeFile(const std::string& path, std::string& bytes, std::int64_t* tooLarge = nullptr)
{
    bytes.clear();
    // Non-blocking open and a regular-file check: a FIFO in the settings file's place would
    // otherwise hang the program on its first read.
    struct stat info {};
    const int fd = common::OpenRegularFile(path, O_RDONLY, &info);
    if (fd < 0)
        return false;
    bool ok = info.st_size <= kSettingsSizeLimit;
    std::int64_t seen = info.st_size;
    if (ok) {
        bytes.reserve(static_cast<std::size_t>(info.st_size));
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                // A file that grows while it is read is held to the same limit.
                if (static_cast<std::int64_t>(bytes.size()) + n > kSettingsSizeLimit) {
                    seen = static_cast<std::int64_t>(bytes.size()) + n;
                    ok = false;
                    break;
                }
                bytes.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                seen = -1;
                ok = false;
                break;
            }
        }
    }
    ::close(fd);
    if (!ok) {
        bytes.clear();
        bytes.shrink_to_fit();
        if (tooLarge != nullptr && seen > kSettingsSizeLimit)
            *tooLarge = seen;
    }
    return ok;
}

std::function<void(const std::string&)>& StaleTemporarySeam()
{
    static std::function<void(const std::string&)> seam;
    return seam;
}

// Where one file lies: a folder descriptor (owned or borrowed) and the name in it.
class FileIn {
public:
    FileIn(int dir, std::string name, bool owned) : dir_(dir), name_(std::move(name)), owned_(owned) {}
    ~FileIn()
    {
        if (owned_ && dir_ >= 0)
            ::close(dir_);
    }
    FileIn(const FileIn&) = delete;
    FileIn& operator=(const FileIn&) = delete;
    int Dir() const { return dir_; }
    const char* Name() const { return name_.c_str(); }
    const std::string& NameText() const { return name_; }
    bool Valid() const { return dir_ >= 0 || dir_ == AT_FDCWD; }

private:
    int dir_;
    std::string name_;
    bool owned_;
};

// The settings file as written: where path lies, or, when it is a link, the file the link
// names (a link of a link followed in turn, as the kernel would, up to its own limit).
FileIn WrittenFile(const std::string& path)
{
    const AppPaths::FileAt at = AppPaths::Locate(path);
    int dir = at.dir;
    bool owned = false;
    std::string name;
    // Moves to where, read from the current folder (a relative link's own folder).
    const auto moveTo = [&](const std::string& where) {
        const auto slash = where.rfind('/');
        if (slash == std::string::npos) {
            name = where;
            return true;
        }
        const std::string folder = slash == 0 ? "/" : where.substr(0, slash);
        const int next = ::openat(dir, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (owned)
            ::close(dir);
        dir = next;
        owned = true;
        name = where.substr(slash + 1);
        return next >= 0;
    };
    bool ok = moveTo(at.name);
    for (int hops = 0; ok; ++hops) {
        struct stat entry {};
        if (::fstatat(dir, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(entry.st_mode))
            break;
        char target[PATH_MAX];
        const ssize_t n = hops < 40 ? ::readlinkat(dir, name.c_str(), target, sizeof target - 1) : -1;
        ok = n > 0 && moveTo(std::string(target, static_cast<std::size_t>(n)));
    }
    if (!ok) {
        if (owned && dir >= 0)
            ::close(dir);
        return FileIn(-1, {}, false);
    }
    return FileIn(dir, name, owned);
}

// The errno of a step that failed, for the description of a failed rewrite.
int Failure() { return errno != 0 ? errno : EIO; }

// Makes the temporary file afresh and fills it: whatever stands there (a stale read-only file,
// a pipe, a link) is removed first, and the new file is created exclusively, so no link is
// followed. With old (the file it will replace) it gets old's owner and mode before it holds
// anything the old file's owner would not want others to read. Checked and on disk when it
// answers 0, else the errno of the step that failed.
int WriteFreshTemporary(const FileIn& temp, const std::string& bytes, const struct stat* old)
{
    if (::unlinkat(temp.Dir(), temp.Name(), 0) != 0 && errno != ENOENT)
        return Failure();
    if (const auto& seam = StaleTemporarySeam())
        seam(temp.NameText());
    const int fd = ::openat(temp.Dir(), temp.Name(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                            old != nullptr ? 0600 : 0666);
    if (fd < 0)
        return Failure();
    int error = 0;
    const auto step = [&error](bool done) {
        if (!done && error == 0)
            error = Failure();
        return error == 0;
    };
    if (old != nullptr) {
        // Root rewriting the file of the user it serves keeps that user's file; a chown that
        // is not allowed fails the rewrite rather than hand the file to someone else.
        struct stat made {};
        if (step(::fstat(fd, &made) == 0) && (made.st_uid != old->st_uid || made.st_gid != old->st_gid))
            step(::fchown(fd, old->st_uid, old->st_gid) == 0);
        if (error == 0)
            step(::fchmod(fd, old->st_mode & 07777) == 0);
    }
    if (error == 0 && step(ByteIo::WriteAll(fd, bytes)))
        step(::fsync(fd) == 0);
    // close can report a delayed write error (NFS, quota): it counts as a failed write.
    step(::close(fd) == 0);
    return error;
}

// Writes bytes over a file with more than one name, in place, so that every name keeps
// showing the same file. The complete new content is already in the temporary file, which
// stays there when this fails half way.
int WriteInPlace(const FileIn& target, const struct stat& old, const std::string& bytes)
{
    const int fd = ::openat(target.Dir(), target.Name(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return Failure();
    int error = 0;
    struct stat now {};
    if (::fstat(fd, &now) != 0)
        error = Failure();
    else if (now.st_dev != old.st_dev || now.st_ino != old.st_ino)
        error = ESTALE;  // another file took the name meanwhile
    else if (::ftruncate(fd, 0) != 0 || !ByteIo::WriteAll(fd, bytes)
             || ::fsync(fd) != 0)
        error = Failure();
    if (::close(fd) != 0 && error == 0)
        error = Failure();
    return error;
}

// Writes bytes to "<file>.TMP" beside the file and renames it over the file. Every step is
// checked, and the data reaches the disk before the rename, so a crash or a full disk leaves
// either the old file or the new one whole; on failure the file is not touched and the
// temporary file stays. A file the running user may not write is left alone. A settings file
// that is a link is written through: the file it names is replaced (its temporary file lies
// beside it), keeping its owner and mode, and a file with several hard links is rewritten in
// place. Everything happens relative to the folder that holds the file. Answers 0, or the
// errno of the step that failed.
int ReplaceFileContents(const std::string& path, const std::string& bytes)
{
    errno = 0;
    const FileIn target = WrittenFile(path);
    if (!target.Valid())
        return Failure();
    const FileIn temp(target.Dir(), target.NameText() + ".TMP", false);
    struct stat old {};
    const bool hadFile = ::fstatat(target.Dir(), target.Name(), &old, 0) == 0 && S_ISREG(old.st_mode);
    // Root meets a file without write permission with a plain no, and no errno to tell.
    errno = EACCES;
    if (hadFile && !common::MayReplaceAt(target.Dir(), target.Name(), old))
        return Failure();
    errno = 0;
    if (const int error = WriteFreshTemporary(temp, bytes, hadFile ? &old : nullptr))
        return error;
    if (hadFile && old.st_nlink > 1) {
        if (const int error = WriteInPlace(target, old, bytes))
            return error;
        ::unlinkat(temp.Dir(), temp.Name(), 0);
        return 0;
    }
    if (::renameat(temp.Dir(), temp.Name(), target.Dir(), target.Name()) != 0)
        return Failure();

    // Make the rename itself durable; some file systems refuse fsync on a folder, which is
    // no reason to call the write failed: the file is already in place.
    const int dirFd = ::openat(target.Dir(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return 0;
}

} // namespace

bool KeyMatches(std::string_view keyPart, const std::string& upperKey)
{
    const std::size_t first = keyPart.find_first_not_of(' ');
    if (first == std::string_view::npos)
        return upperKey.empty();
    keyPart = keyPart.substr(first, keyPart.find_last_not_of(' ') - first + 1);
    if (keyPart.size() != upperKey.size())
        return false;
    for (std::size_t i = 0; i < keyPart.size(); ++i) {
        const char c = keyPart[i];
        if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) != upperKey[i])
            return false;
    }
    return true;
}

namespace {

bool HasNonSpace(std::string_view text) { return text.find_first_not_of(' ') != std::string_view::npos; }

std::string_view WithoutOuterSpaces(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(' ');
    return first == std::string_view::npos ? std::string_view() : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Where a rewrite puts the new lines of its key: in place of each line of the key (a single
// key given twice stays twice), or all of them in place of the first (a list).
enum class Occurrences { EachReplaced, FirstHoldsAll };

// The file's text after one rewrite of key: the lines of key replaced by newLines as
// `occurrences` says (removed when there are none), every other line with a blank value
// removed, the new lines added last when the key had no line, the whole trimmed of outer
// spaces and line breaks and ended by one CR LF. An empty key changes nothing. Built line by
// line from the text as it lies: no list of its lines is made.
std::string Rewritten(const std::string& text, const std::string& upperKey, const std::vector<std::string>& newLines,
                      Occurrences occurrences)
{
    if (upperKey.empty())
        return text;
    std::size_t added = 0;
    for (const std::string& line : newLines)
        added += line.size() + CRLF.size();
    // Never longer than the text with the new lines added: one buffer, never grown by copying.
    std::string kept;
    kept.reserve(text.size() + added + 2 * CRLF.size());
    bool any = false;
    const auto keep = [&kept, &any](std::string_view line) {
        if (any)
            kept += CRLF;
        kept.append(line);
        any = true;
    };
    const auto keepNew = [&] {
        for (const std::string& line : newLines)
            keep(line);
    };
    bool replaced = false;
    ForEachLineOf(text, [&](std::size_t, std::string_view line) {
        // The key part is the text before the first "=" of the line without its outer spaces.
        const std::string_view trimmed = WithoutOuterSpaces(line);
        const std::size_t equals = trimmed.find('=');
        const std::string_view valuePart = equals == std::string_view::npos ? std::string_view() : trimmed.substr(equals + 1);
        if (KeyMatches(trimmed.substr(0, equals), upperKey)) {
            if (occurrences == Occurrences::EachReplaced || !replaced)
                keepNew();
            replaced = !newLines.empty();
        } else if (HasNonSpace(valuePart)) {
            keep(line);
        }
        return true;
    });
    if (!replaced)
        keepNew();
    common::TrimLineBreaksInPlace(kept, true);
    kept += CRLF;
    return kept;
}

// The lines that store values for key (trimmed, in the caller's case): blank values give none.
std::vector<std::string> KeyLines(const std::string& key, const std::vector<std::string>& values)
{
    std::vector<std::string> lines;
    for (const std::string& value : values)
        if (HasNonSpace(value))
            lines.push_back(key + "=" + value);
    return lines;
}

std::string Rewritten(const std::string& text, const settings::ConfigChange& change)
{
    const std::string key = common::TrimSpaces(change.first);
    return Rewritten(text, AsciiText::Upper(key), KeyLines(key, {change.second}), Occurrences::EachReplaced);
}

std::string Rewritten(const std::string& text, const settings::ConfigListChange& change)
{
    const std::string key = common::TrimSpaces(change.key);
    return Rewritten(text, AsciiText::Upper(key), KeyLines(key, change.values), Occurrences::FirstHoldsAll);
}

} // namespace

std::string ReadSettingsText(std::string path, SettingsText& text)
{
    path = common::TrimSpaces(path);
    text = SettingsText();
    if (!common::FileExists(path))
        return {};
    std::string bytes;
    std::int64_t tooLarge = 0;
    // A file that exists but cannot be read counts as one empty line.
    ReadWholeFile(path, bytes, &tooLarge);
    if (tooLarge > 0)
        return SettingsSizeFault(path, tooLarge);
    text = SettingsText(std::move(bytes));
    return {};
}

std::string SettingsSizeFault(const std::string& path, std::int64_t size)
{
    return path + " holds " + std::to_string(size) + " bytes, more than the " + std::to_string(kSettingsSizeLimit)
        + " bytes (16 MiB) a settings file may hold; it is not read";
}

void SetStaleTemporarySeam(std::function<void(const std::string& name)> seam)
{
    StaleTemporarySeam() = std::move(seam);
}

ConfigEntry FindConfigEntry(std::string key, const SettingsText& text)
{
    key = common::TrimSpaces(key);
    ConfigEntry found;
    if (key.empty())
        return found;
    const std::string upperKey = AsciiText::Upper(key);
    // Looked at in place: only the value found is copied, so a long line costs one pass.
    text.ForEachLine([&](std::size_t number, std::string_view line) {
        const std::size_t equals = line.find('=');
        if (!KeyMatches(line.substr(0, equals), upperKey))
            return true;
        found.place = {number, equals == std::string_view::npos ? line.size() + 1 : equals + 2};
        if (equals != std::string_view::npos)
            found.value.assign(line.substr(equals + 1));
        return false;
    });
    return found;
}

std::string FindConfigValue(std::string key, const SettingsText& text)
{
    return FindConfigEntry(std::move(key), text).value;
}

std::vector<ConfigValue> FindConfigValues(std::string key, const SettingsText& text)
{
    std::vector<ConfigValue> found;
    key = common::TrimSpaces(key);
    if (key.empty())
        return found;
    const std::string upperKey = AsciiText::Upper(key);
    text.ForEachLine([&](std::size_t number, std::string_view line) {
        const std::size_t equals = line.find('=');
        if (KeyMatches(line.substr(0, equals), upperKey))
            found.push_back({number, equals == std::string_view::npos ? std::string() : std::string(line.substr(equals + 1))});
        return true;
    });
    return found;
}

std::string ReadConfigValue(std::string key, std::string path)
{
    SettingsText text;
    ReadSettingsText(std::move(path), text);
    return FindConfigValue(std::move(key), text);
}

std::string WriteConfigValue(std::string key, const std::string& value, std::string path)
{
    if (common::TrimSpaces(key).empty())
        return std::strerror(EINVAL);
    return WriteConfigValues({{std::move(key), value}}, std::move(path));
}

std::string WriteConfigValues(const std::vector<ConfigChange>& changes, std::string path,
                              const std::vector<ConfigListChange>& lists)
{
    path = common::TrimSpaces(path);
    if (path.empty())
        return std::strerror(ENOENT);
    std::string text;
    bool created = false;
    if (!common::FileExists(path)) {
        // The first key makes the file, even with a blank value; the rest rewrite it.
        const auto first = std::find_if(changes.begin(), changes.end(), [](const ConfigChange& change) {
            return !common::TrimSpaces(change.first).empty();
        });
        if (first != changes.end()) {
            text = common::TrimSpaces(first->first) + "=" + first->second + CRLF;
            for (auto change = first + 1; change != changes.end(); ++change)
                text = Rewritten(text, *change);
        }
        for (const ConfigListChange& list : lists)
            text = Rewritten(text, list);
        // Nothing to store (no key, or lists without a value): no file is made.
        if (text.empty() || text == CRLF)
            return {};
        created = true;
    } else {
        // Read checked: a file that exists but cannot be read must not be rewritten from
        // nothing, which would throw away every other key.
        std::int64_t tooLarge = 0;
        if (!ReadWholeFile(path, text, &tooLarge))
            return std::strerror(tooLarge > 0 ? EFBIG : errno != 0 ? errno : EIO);
        // Each change as one rewrite would make it, in order; the file is written once.
        for (const ConfigChange& change : changes)
            text = Rewritten(text, change);
        for (const ConfigListChange& list : lists)
            text = Rewritten(text, list);
    }
    // The first creation goes through the temporary file as well: a crash must never
    // leave a settings file that holds half a line.
    const int error = ReplaceFileContents(path, text);
    if (!created) {
        // Only an existing empty file can be left at 0 bytes here: one the rewrite could
        // not replace. A read-only one is not the program's to remove.
        struct stat info {};
        const AppPaths::FileAt at = AppPaths::Locate(path);
        if (common::GetFileSize(path) == 0 && ::fstatat(at.dir, at.name.c_str(), &info, 0) == 0 &&
            common::MayReplace(path, info))
            common::RemoveFile(path);
    }
    return error == 0 ? std::string() : std::strerror(error);
}

} // namespace settings
