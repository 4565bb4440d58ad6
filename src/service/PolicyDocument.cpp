// The policy document held once: "policy.xml" while it has content, else the Policy setting.
#include "PolicyDocument.h"

#include "AppPaths.h"
#include "ByteIo.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// A copy read less than this long after the file's last change is not trusted for good: file
// time stamps move in clock ticks (two seconds on FAT), and a second edit in the same tick
// with the same size would otherwise go unseen.
constexpr std::int64_t kUncertainNs = 2'000'000'000;
// How often such a copy is read again: reading on every request would make each request cost
// a whole read of the file for two seconds after every change.
constexpr std::int64_t kRecheckNs = 1'000'000'000;
constexpr unsigned kIdentityFields = STATX_TYPE | STATX_INO | STATX_SIZE | STATX_CTIME | STATX_MTIME;

std::int64_t Nanoseconds(const statx_timestamp& stamp)
{
    return static_cast<std::int64_t>(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec;
}

std::int64_t RealTimeNanoseconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Non-blocking: a FIFO put in its place must not hang the server. A file of the application
// folder is opened relative to the folder held for the run.
int OpenForReading(const std::string& path)
{
    const AppPaths::FileAt at = AppPaths::Locate(path);
    return ::openat(at.dir, at.name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

bool LookUp(const std::string& path, struct statx& info)
{
    const AppPaths::FileAt at = AppPaths::Locate(path);
    return ::statx(at.dir, at.name.c_str(), 0, kIdentityFields, &info) == 0;
}

bool LookUp(int fd, struct statx& info) { return ::statx(fd, "", AT_EMPTY_PATH, kIdentityFields, &info) == 0; }

// Served from the file: not a folder, and sizes are 32-bit, so a file of 2 GiB or more
// counts as empty.
bool HasServedSize(std::uint64_t size) { return size >= 1 && size <= INT32_MAX; }

} // namespace

PolicyDocument::PolicyDocument(Opener opener, Clock clock, Reporter reporter)
    : opener_(opener ? std::move(opener) : Opener(OpenForReading)),
      clock_(clock ? std::move(clock) : Clock(RealTimeNanoseconds)),
      reporter_(std::move(reporter))
{
}

PolicyDocument::Identity PolicyDocument::IdentityOf(const struct statx& info)
{
    return {makedev(info.stx_dev_major, info.stx_dev_minor), info.stx_ino, info.stx_size, Nanoseconds(info.stx_ctime),
            Nanoseconds(info.stx_mtime)};
}

std::shared_ptr<const std::string> PolicyDocument::FromSetting(const std::string& setting)
{
    fromFile_.reset();
    if (!fromSetting_ || settingText_ != setting) {
        settingText_ = setting;
        fromSetting_ = std::make_shared<const std::string>(setting + '\0');
    }
    return fromSetting_;
}

PolicyDocument::FileRead PolicyDocument::ReadFile(const std::string& path) const
{
    const auto failed = [&path](const std::string& why) {
        return FileRead {ReadOutcome::Failed, path + " could not be read: " + why, {}};
    };
    // One read at the most: a file that changes under it is not chased within this request.
    const int fd = opener_(path);
    if (fd < 0)
        return failed(std::strerror(errno));
    // The size is the opened file's, never the one looked up by name: the name may have
    // been given another file in between.
    struct statx before {};
    if (!LookUp(fd, before)) {
        const int error = errno;
        ::close(fd);
        return failed(std::strerror(error));
    }
    if (!S_ISREG(before.stx_mode)) {
        ::close(fd);
        return failed("not a regular file");
    }
    if (!HasServedSize(before.stx_size)) {
        ::close(fd);
        return {ReadOutcome::NoContent, {}, {}};
    }
    // Read to the end, whatever the size said: a file that grew is seen below.
    ByteIo::ReadResult read = ByteIo::ReadAll(fd, static_cast<std::size_t>(INT32_MAX), static_cast<std::size_t>(before.stx_size) + 1);
    std::string bytes = std::move(read.bytes);
    int error = read.error;
    const std::size_t done = bytes.size();
    struct statx after {};
    const bool lookedUp = LookUp(fd, after);
    if (!lookedUp && error == 0)
        error = errno;
    ::close(fd);
    if (error != 0)
        return failed(std::strerror(error));
    // Bytes from one unchanged file and all of them, or none of them: a read that a
    // rewrite overtook would serve a cut or mixed document.
    if (IdentityOf(before) != IdentityOf(after) || done != before.stx_size)
        return {ReadOutcome::Changed, path + " could not be read: it changed while it was read", {}};
    bytes.push_back('\0');
    return {ReadOutcome::Read, std::move(bytes), IdentityOf(after)};
}

std::shared_ptr<const std::string> PolicyDocument::Shared(std::string bytes)
{
    std::erase_if(copies_, [](const std::weak_ptr<const std::string>& copy) { return copy.expired(); });
    for (const auto& held : copies_) {
        auto copy = held.lock();
        if (copy && *copy == bytes)
            return copy;
    }
    auto copy = std::make_shared<const std::string>(std::move(bytes));
    copies_.push_back(copy);
    return copy;
}

std::shared_ptr<const std::string> PolicyDocument::Reply(const std::string& path, const std::string& setting)
{
    struct statx info {};
    if (!LookUp(path, info) || S_ISDIR(info.stx_mode) || !HasServedSize(info.stx_size))
        return FromSetting(setting);
    fromSetting_.reset();
    settingText_.clear();
    const Identity seen = IdentityOf(info);
    if (fromFile_ && (seen == fileIdentity_ || lastReadOvertaken_)) {
        if (seen == fileIdentity_ && !fileCopyUncertain_)
            return fromFile_;
        // A clock set back counts as time passed: the copy is never kept longer than planned.
        const std::int64_t now = clock_();
        if (now >= readAt_ && now - readAt_ < kRecheckNs)
            return fromFile_;
    }
    FileRead read = ReadFile(path);
    if (read.outcome == ReadOutcome::NoContent)
        return FromSetting(setting);
    // The copy held stays, with the identity it came from.
    if (read.outcome == ReadOutcome::Changed && fromFile_) {
        lastReadOvertaken_ = true;
        readAt_ = clock_();
        return fromFile_;
    }
    if (read.outcome != ReadOutcome::Read) {
        // Neither kept nor trusted: the copy and identity held so far stay as they were, so
        // the next request reads again.
        if (reporter_)
            reporter_(read.bytes);
        return std::make_shared<const std::string>(1, '\0');
    }
    fromFile_ = Shared(std::move(read.bytes));
    fileIdentity_ = read.identity;
    lastReadOvertaken_ = false;
    readAt_ = clock_();
    fileCopyUncertain_ = readAt_ - std::max(fileIdentity_.changed, fileIdentity_.modified) < kUncertainNs;
    return fromFile_;
}
