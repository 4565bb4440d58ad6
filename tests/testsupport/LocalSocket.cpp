// Plain local stream sockets at a path: bound and listening, or connected.
#include "LocalSocket.h"

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

// Fills address for path; false when the path and its terminating NUL do not fit in sun_path, so a
// path exactly sizeof sun_path bytes long is refused.
bool AddressOf(const std::string& path, sockaddr_un& address)
{
    address = {};
    if (path.size() >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    // Copies size() + 1 bytes so the NUL terminator is carried into sun_path.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

UniqueFd LocalSocketAt(const std::string& path, int backlog)
{
    sockaddr_un address {};
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Checked in order: the path fits, the socket was made, bind succeeded, then listen when
    // backlog is 0 or more; any failure answers an invalid UniqueFd instead of the half-made
    // socket.
    if (!AddressOf(path, address) || fd.Get() < 0 ||
        ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (backlog >= 0 && ::listen(fd.Get(), backlog) != 0))
        return UniqueFd();
    return fd;
}

UniqueFd ConnectLocal(const std::string& path)
{
    sockaddr_un address {};
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!AddressOf(path, address) || fd.Get() < 0 ||
        ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return UniqueFd();
    return fd;
}
