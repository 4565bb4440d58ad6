// The activity log's open file: appends, and notices rotation and deletion within a second.
#include "ActivityLog.h"

#include "AppPaths.h"
#include "ByteIo.h"
#include "Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace logging {

ActivityLog::~ActivityLog() { Reopen(); }

void ActivityLog::Reopen()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool ActivityLog::Open(const std::string& path)
{
    Reopen();
    path_ = path;
    checked_ = std::chrono::steady_clock::now();
    // Non-blocking and no controlling terminal: whatever sits at the path, opening it never
    // waits; anything but a regular file is closed again and its line is lost.
    const int fd = common::OpenRegularFile(path, O_WRONLY | O_APPEND | O_CREAT);
    if (fd < 0)
        return false;
    fd_ = fd;
    return true;
}

bool ActivityLog::StillThePath() const
{
    struct stat open {};
    struct stat named {};
    const AppPaths::FileAt at = AppPaths::Locate(path_);
    if (::fstat(fd_, &open) != 0 || ::fstatat(at.dir, at.name.c_str(), &named, 0) != 0)
        return false;
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

bool ActivityLog::Append(const std::string& path, const std::string& bytes)
{
    if (fd_ >= 0 && path != path_) {
        Reopen();
    } else if (fd_ >= 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now - checked_ >= kCheckInterval) {
            checked_ = now;
            if (!StillThePath())
                Reopen();
        }
    }
    if (fd_ < 0 && !Open(path))
        return false;
    return ByteIo::WriteAll(fd_, bytes);
}

} // namespace logging
