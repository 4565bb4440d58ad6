// sd_notify and sd_listen_fds_with_names from libsystemd: the service manager's protocol is not written by hand.
#include "ServiceManager.h"

#include "PortNumber.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ServiceManager {

void NotifyReady() { sd_notify(0, "READY=1"); }

void NotifyReloading()
{
    // The reload's start on the monotonic clock, which newer managers use to tell this reload
    // from an earlier one.
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const auto microseconds = static_cast<unsigned long long>(now.tv_sec) * 1000000ull +
                              static_cast<unsigned long long>(now.tv_nsec) / 1000ull;
    sd_notifyf(0, "RELOADING=1\nMONOTONIC_USEC=%llu", microseconds);
}

void NotifyStopping() { sd_notify(0, "STOPPING=1"); }

bool IsManaged()
{
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket != nullptr && socket[0] != '\0';
}

void NotifyStatus(const std::string& text)
{
    // One line: a line break would end the STATUS field and start a field of its own.
    std::string line = text;
    for (char& c : line)
        if (c == '\n' || c == '\r' || c == '\0')
            c = ' ';
    sd_notify(0, ("STATUS=" + line).c_str());
}

bool IsJournalStream(int fd)
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat info {};
    if (stream == nullptr || ::fstat(fd, &info) != 0)
        return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char rest = 0;
    if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2)
        return false;
    return device == info.st_dev && inode == info.st_ino;
}

PassedSockets TakePassedSockets()
{
    PassedSockets passed;
    char** names = nullptr;
    const int count = sd_listen_fds_with_names(1, &names);
    for (int i = 0; i < count; ++i) {
        const int fd = SD_LISTEN_FDS_START + i;
        const std::string name = names != nullptr && names[i] != nullptr ? names[i] : "";
        if (name == kStatusSocketName) {
            // One status socket, a listening Unix stream socket; systemd keeps the file.
            if (passed.status.Get() < 0 && sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) > 0) {
                passed.status.Reset(fd);
                continue;
            }
            passed.refused.push_back("descriptor " + std::to_string(fd) + " named " + name +
                                     (passed.status.Get() < 0 ? " is not a listening Unix stream socket"
                                                              : " is a second status socket"));
            ::close(fd);
            continue;
        }
        if (name.rfind(kFrontSocketPrefix, 0) == 0) {
            // A front's socket: the port its name gives says which front takes it.
            const auto port = ParsePort(std::string_view(name).substr(std::char_traits<char>::length(kFrontSocketPrefix)));
            if (port && sd_is_socket_inet(fd, 0, SOCK_STREAM, 1, 0) > 0) {
                passed.frontListeners.push_back(fd);
                passed.frontPorts.push_back(*port);
                continue;
            }
            passed.refused.push_back("descriptor " + std::to_string(fd) + " named " + name +
                                     (port ? " is not a listening TCP socket" : ", which names no port"));
            ::close(fd);
            continue;
        }
        if (sd_is_socket_inet(fd, 0, SOCK_STREAM, 1, 0) > 0) {
            sockaddr_storage local {};
            socklen_t length = sizeof local;
            std::int32_t port = 0;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
                if (local.ss_family == AF_INET)
                    port = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
                else if (local.ss_family == AF_INET6)
                    port = ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
            }
            passed.listeners.push_back(fd);
            passed.ports.push_back(port);
            continue;
        }
        // Only a listening TCP socket can serve policy requests; the service manager keeps
        // its own copy of anything else it passed.
        std::string what = "descriptor " + std::to_string(fd);
        if (sd_is_socket(fd, AF_UNSPEC, 0, -1) > 0)
            what += " is a socket but not a listening TCP socket";
        else
            what += " is not a socket";
        passed.refused.push_back(what);
        ::close(fd);
    }
    if (names != nullptr) {
        for (char** name = names; *name != nullptr; ++name)
            std::free(*name);
        std::free(names);
    }
    return passed;
}

std::string PortList(const std::vector<std::int32_t>& ports)
{
    std::string list;
    for (const std::int32_t port : ports)
        list += (list.empty() ? "" : ", ") + std::to_string(port);
    return list;
}

std::string ListenPortNotApplied(std::int32_t listenPort, const std::vector<std::int32_t>& ports,
                                 const std::string& source)
{
    if (std::find(ports.begin(), ports.end(), listenPort) != ports.end())
        return {};
    return "listenport " + std::to_string(listenPort) + " is not applied: " + source + " (port " + PortList(ports) + ")";
}

} // namespace ServiceManager
