// Probes the display server's socket without any toolkit, so a missing display means headless, not an abort.
#include "DisplayProbe.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// Connects and closes at once, only to learn whether something listens. For an abstract name
// sun_path's first byte stays zero from the zeroed address, and the length covers just the name,
// with no terminator.
bool ConnectUnix(const std::string& path, bool abstract)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    // Leaves room for the terminating zero of a filesystem path, or the leading zero of an
    // abstract one.
    if (path.size() + offset >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    ::close(fd);
    return ok;
}

// Tries each address getaddrinfo returns until one connects. Each non-blocking attempt waits at
// most 2000 ms for writability, then reads SO_ERROR to learn whether the connection was accepted.
bool ConnectTcp(const std::string& host, int port)
{
    addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return false;
    bool ok = false;
    for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            pollfd wait {fd, POLLOUT, 0};
            int error = 0;
            socklen_t size = sizeof error;
            ok = ::poll(&wait, 1, 2000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return ok;
}

bool WaylandAvailable()
{
    std::string name = Env("WAYLAND_DISPLAY");
    if (name.empty())
        return false;
    // A relative name lives in XDG_RUNTIME_DIR: "wayland-0" under "/run/user/1000" becomes
    // "/run/user/1000/wayland-0".
    if (name.front() != '/') {
        const std::string runtime = Env("XDG_RUNTIME_DIR");
        if (runtime.empty())
            return false;
        name = runtime + "/" + name;
    }
    return ConnectUnix(name, false);
}

bool X11Available()
{
    const std::string display = Env("DISPLAY");
    // Splits at the last colon: ":1" gives host "" and number 1, while "remote:2.0" gives host
    // "remote" and TCP port 6002.
    const auto colon = display.rfind(':');
    if (display.empty() || colon == std::string::npos)
        return false;
    const std::string host = display.substr(0, colon);
    const int number = DisplayNumber(display.substr(colon + 1));
    if (number < 0)
        return false;
    if (host.empty() || host == "unix") {
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
        // A local display is tried first as an abstract socket, then as the filesystem socket of
        // the same name.
        return ConnectUnix(path, true) || ConnectUnix(path, false);
    }
    return ConnectTcp(host, 6000 + number);
}

} // namespace

int DisplayNumber(const std::string& text)
{
    // The screen after '.' is dropped, so "10.0" gives 10. Allowing at most five digits keeps stoi
    // from overflowing, and 59535 is the largest number for which 6000 plus it is still at most
    // 65535.
    const std::string digits = text.substr(0, text.find('.'));
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    const int number = std::stoi(digits);
    return number <= 65535 - 6000 ? number : -1;
}

bool DisplayAvailable()
{
    const std::string platform = Env("QT_QPA_PLATFORM");
    // Only the name before any ':' or ';' counts: "wayland;xcb" yields "wayland", and "xcb:opts"
    // yields "xcb".
    const std::string first = platform.substr(0, platform.find_first_of(":;"));
    if (first == "offscreen" || first == "minimal" || first == "vnc" || first == "linuxfb" || first == "eglfs")
        return true;
    // Any name beginning with "wayland" probes Wayland alone.
    if (first.rfind("wayland", 0) == 0)
        return WaylandAvailable();
    if (first == "xcb")
        return X11Available();
    // When the platform is unset or unknown, either kind of display suffices.
    return WaylandAvailable() || X11Available();
}

std::string DisplayUnusableNote()
{
    const std::string platform = Env("QT_QPA_PLATFORM");
    const std::string first = platform.substr(0, platform.find_first_of(":;"));
    const std::string display = Env("DISPLAY");
    const std::string wayland = Env("WAYLAND_DISPLAY");
    // Both probes run before any case is chosen, so this can take as long as the X probe's TCP
    // waits.
    const bool x11 = X11Available();
    const bool waylandUp = WaylandAvailable();
    const std::string x11Named = display.empty() ? "DISPLAY is not set" : "DISPLAY=" + display + " cannot be reached";
    const std::string waylandNamed =
        wayland.empty() ? "WAYLAND_DISPLAY is not set" : "WAYLAND_DISPLAY=" + wayland + " cannot be reached";
    // The cases run in order. First comes the requested kind missing while the other kind answers,
    // which advises switching the platform. Next comes a named display of the requested kind. Last
    // comes any named display that fails, whatever the platform.
    if (first == "xcb" && waylandUp)
        return "QT_QPA_PLATFORM=" + platform + " asks for X11, but " + x11Named + "; a Wayland display (WAYLAND_DISPLAY=" +
               wayland + ") is there: set QT_QPA_PLATFORM=wayland or unset it";
    if (first.rfind("wayland", 0) == 0 && x11)
        return "QT_QPA_PLATFORM=" + platform + " asks for Wayland, but " + waylandNamed + "; an X display (DISPLAY=" +
               display + ") is there: set QT_QPA_PLATFORM=xcb or unset it";
    if (first == "xcb" && !display.empty())
        return x11Named + " (QT_QPA_PLATFORM=" + platform + "): correct DISPLAY";
    if (first.rfind("wayland", 0) == 0 && !wayland.empty())
        return waylandNamed + " (QT_QPA_PLATFORM=" + platform + "): correct WAYLAND_DISPLAY";
    if (!display.empty() && !x11)
        return x11Named + ": correct DISPLAY or unset it";
    if (!wayland.empty() && !waylandUp)
        return waylandNamed + ": correct WAYLAND_DISPLAY (and XDG_RUNTIME_DIR) or unset it";
    // Nothing is said when no display is named, or when each named one answered.
    return {};
}
