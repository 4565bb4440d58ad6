// The lock file of a fixed port, held with flock().
#include "PortLock.h"

#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <unistd.h>

PortLock::PortLock(int port)
{
    const std::string path =
        (std::filesystem::temp_directory_path() / ("gatewarden-test-port-" + std::to_string(port) + ".lock")).string();
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ >= 0)
        ::flock(fd_, LOCK_EX);
}

PortLock::~PortLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}
