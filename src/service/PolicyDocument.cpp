// The policy document held once: "policy.xml" while it has content, else the Policy setting.
#include "PolicyDocument.h"

#include "AppPaths.h"
#include "CommonInternals.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A copy read less than this long after the file's last change is not trusted beyond the
// next request: file time stamps move in clock ticks, and a second edit in the same tick
// with the same size would otherwise go unseen.
constexpr std::int64_t kUncertainNs = 2'000'000'000;

std::int64_t Nanoseconds(const statx_timestamp& stamp)
{
    return static_cast<std::int64_t>(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec;
}

std::int64_t NowNanoseconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Reads up to size bytes of an open file, then appends the NUL.
std::string ReadWithNul(int fd, std::size_t size)
{
    std::string bytes;
    bytes.resize(size + 1);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    bytes.push_back('\0');
    return bytes;
}

} // namespace

std::shared_ptr<const std::string> PolicyDocument::Reply(const std::string& path, const std::string& setting)
{
    struct statx info {};
    const AppPaths::FileAt at = AppPaths::Locate(path);
    const bool found = ::statx(at.dir, at.name.c_str(), 0, STATX_TYPE | STATX_INO | STATX_SIZE | STATX_CTIME | STATX_MTIME,
                               &info) == 0;
    // A folder is no file; sizes are 32-bit, so a file of 2 GiB or more counts as empty.
    const bool fileServed = found && !S_ISDIR(info.stx_mode) && info.stx_size >= 1 && info.stx_size <= INT32_MAX;
    if (!fileServed) {
        fromFile_.reset();
        if (!fromSetting_ || settingText_ != setting) {
            settingText_ = setting;
            fromSetting_ = std::make_shared<const std::string>(setting + '\0');
        }
        return fromSetting_;
    }
    fromSetting_.reset();
    settingText_.clear();
    const Identity seen {(static_cast<std::uint64_t>(info.stx_dev_major) << 32) | info.stx_dev_minor, info.stx_ino,
                         info.stx_size, Nanoseconds(info.stx_ctime), Nanoseconds(info.stx_mtime)};
    if (fromFile_ && !fileCopyUncertain_ && seen == fileIdentity_)
        return fromFile_;
    // Non-blocking: a FIFO put in its place must not hang the server. A file of the
    // application folder is opened relative to the folder held for the run.
    const int fd = modCommonFunctions::detail::OpenRegularFile(path, O_RDONLY);
    if (fd < 0) {
        fromFile_ = std::make_shared<const std::string>(1, '\0');
    } else {
        fromFile_ = std::make_shared<const std::string>(ReadWithNul(fd, static_cast<std::size_t>(info.stx_size)));
        ::close(fd);
    }
    fileIdentity_ = seen;
    fileCopyUncertain_ = NowNanoseconds() - std::max(seen.changed, seen.modified) < kUncertainNs;
    return fromFile_;
}
