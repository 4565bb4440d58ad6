// Binding, adopting and accepting on the single-instance channel's listening socket.
#include "LocalListener.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

void LocalListener::Adopt(int fd)
{
    fd_.Reset(fd);
    path_.clear();
    passed_ = true;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

bool LocalListener::Bind(const std::string& path)
{
    fd_.Reset();
    passed_ = false;
    path_ = path;
    sockaddr_un address {};
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0)
        return false;
    // The mode of the socket before bind is the mode bind gives its file (less the umask):
    // the file is never reachable by others, not even for a moment.
    ::fchmod(fd.Get(), 0600);
    ::unlink(path.c_str());
    struct stat made {};
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.Get(), SOMAXCONN) != 0 || ::lstat(path.c_str(), &made) != 0)
        return false;
    device_ = made.st_dev;
    inode_ = made.st_ino;
    fd_ = std::move(fd);
    return true;
}

bool LocalListener::PathIntact() const
{
    if (passed_)
        return true;
    struct stat now {};
    return IsListening() && ::lstat(path_.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) && now.st_dev == device_ &&
           now.st_ino == inode_;
}

int LocalListener::Accept()
{
    int client = -1;
    while ((client = ::accept4(fd_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) < 0 && errno == EINTR) {
    }
    return client;
}
