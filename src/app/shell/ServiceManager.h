// The service manager's side of the program (systemd): readiness, reload, stop, status, passed sockets.
#pragma once

#include "UniqueFd.h"

#include <cstdint>
#include <string>
#include <vector>

// Each notification is one datagram to the socket NOTIFY_SOCKET names; outside a service
// manager (no NOTIFY_SOCKET) each is a no-op. None of them ever fails the caller.
namespace ServiceManager {

// Start-up has finished and the listening socket is open.
void NotifyReady();
// A reload (SIGHUP) begins; NotifyReady follows when it has ended.
void NotifyReloading();
// The stopping path has begun.
void NotifyStopping();
// A service manager listens for the notifications (NOTIFY_SOCKET is set).
bool IsManaged();
// One line shown by "systemctl status" in place of the previous one.
void NotifyStatus(const std::string& text);

// True when descriptor fd is the journal stream the service manager connected this
// process's standard output or error to (JOURNAL_STREAM names its device and inode).
bool IsJournalStream(int fd);

// The name (FileDescriptorName= of its socket unit) of the status socket that the service
// manager makes for "gatewarden --status", with the group and mode its unit gives it.
inline constexpr const char* kStatusSocketName = "status";
// The name of the policy port's sockets. A listening TCP socket is served by any name but
// the status socket's (systemd-socket-activate passes "unknown", older units their own name).
inline constexpr const char* kPolicySocketName = "policy";
// The names of a front's sockets begin so, then its port: "front-9339".
inline constexpr const char* kFrontSocketPrefix = "front-";

// The listening sockets the service manager passed to this process (socket activation).
struct PassedSockets {
    // Listening TCP sockets of IPv4 or IPv6, for the socket layer to adopt.
    std::vector<int> listeners;
    // The ports they listen on, in the same order.
    std::vector<std::int32_t> ports;
    // Listening TCP sockets named front-PORT, for the front on PORT, and those ports.
    std::vector<int> frontListeners;
    std::vector<std::int32_t> frontPorts;
    // The listening Unix stream socket named "status", for the single-instance channel; -1
    // when none was passed. Closed with this unless taken.
    UniqueFd status;
    // Passed descriptors of another kind, closed here: what each one was.
    std::vector<std::string> refused;
};

// Takes what was passed (LISTEN_FDS and LISTEN_PID naming this process, LISTEN_FDNAMES the
// names); the variables are removed from the environment, so a program started from here
// never takes them too. Nothing passed: empty lists.
PassedSockets TakePassedSockets();

// The ports of passed sockets as the program's lines name them: "843, 8430".
std::string PortList(const std::vector<std::int32_t>& ports);
// Where listening sockets that come from the service manager (passed now, or by the socket
// unit when the service starts) leave listenport: empty when one of ports is listenport, else
// "listenport 8430 is not applied: " + source + " (port 843)". source says who gives the
// sockets ("the service manager passed the listening socket").
std::string ListenPortNotApplied(std::int32_t listenPort, const std::vector<std::int32_t>& ports,
                                 const std::string& source);

} // namespace ServiceManager
