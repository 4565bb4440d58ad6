// Where a start would listen: the listen port's rights, passed sockets, the socket unit, --listen.
#include "ListeningReport.h"

#include "BindHelperClient.h"
#include "BindHelperPath.h"
#include "SettingsKeys.h"
#include "SocketAddress.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Ports below this one need root (or CAP_NET_BIND_SERVICE): the kernel's default
// net.ipv4.ip_unprivileged_port_start.
constexpr std::int32_t kFirstUnprivilegedPort = 1024;

// Port 843 for a user other than root comes from the bind helper: whether it would be run, and
// by this user, or why not.
std::string HelperFinding(uid_t judged)
{
    // The path is taken once and used both to open the helper and in every message, so the text
    // names the file that was judged.
    const std::string helper = BindHelperPath();
    const std::string needs = "listenport " + std::to_string(BindHelperClient::kPort) + " is below " +
                              std::to_string(kFirstUnprivilegedPort) + ": ";
    // OpenTrusted decides whether the helper is Missing or Untrusted. For those two cases the
    // finding reuses Explain with an outcome built here (status 0 and the opener's fault), so
    // --check words them as a failed run would.
    const BindHelperClient::OpenedHelper opened = BindHelperClient::OpenTrusted(helper);
    struct stat file {};
    if (opened.trust == BindHelperClient::Trust::Missing)
        return needs + "it needs root, a socket passed by systemd or the bind helper, and " +
               BindHelperClient::Explain({BindHelperClient::Outcome::Missing, 0, opened.fault, {}}, helper);
    if (opened.trust == BindHelperClient::Trust::Untrusted)
        return needs + "it needs root, a socket passed by systemd or the bind helper, and " +
               BindHelperClient::Explain({BindHelperClient::Outcome::Untrusted, 0, opened.fault, {}}, helper);
    // fstat on the descriptor that OpenTrusted opened judges the file it vetted, not whatever the
    // path names now. When fstat fails, the group test is skipped and the helper counts as usable.
    if (::fstat(opened.file.Get(), &file) == 0 && !BindHelperClient::MayRunAs(file, judged))
        return needs + "it needs root, a socket passed by systemd or the bind helper " + helper +
               ", which only root and the members of group " + BindHelperClient::kGroup + " may run (" +
               BindHelperClient::JoinGroupCommand(judged) + ", then log in again)";
    return needs + "without root it is bound by the helper " + helper +
           " (installed with the capability cap_net_bind_service), or passed by systemd "
           "(the service takes it from gatewarden.socket)";
}

// Why address cannot be bound on this machine, or empty when it can. Port 0 asks for the
// address alone: a running server already holds the port itself.
std::string BindFailure(const std::string& address)
{
    SocketAddress local;
    if (!SocketAddress::FromText(address, 0, local))
        return "not an IPv4 or IPv6 address";
    // A throwaway socket of the address's family is bound and then closed, so the check holds
    // nothing once it returns.
    const int fd = ::socket(local.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::strerror(errno);
    // IPV6_V6ONLY makes the test bind the IPv6 address alone, not also the IPv4 addresses a
    // dual-stack socket would take.
    if (local.Family() == AF_INET6) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    std::string failure;
    // The errno text is kept before close, which may change errno itself.
    if (::bind(fd, local.Get(), local.Length()) != 0)
        failure = std::strerror(errno);
    ::close(fd);
    return failure;
}

bool MachineHasIPv6()
{
    // Creating an IPv6 socket fails on a kernel without IPv6; that decides how the every-address
    // case is worded.
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

} // namespace

void ReportListenPort(CheckReport& report, const std::string& path, std::int32_t port, bool portFromUnit, uid_t judged)
{
    const std::string listenport = "listenport " + std::to_string(port);
    const std::string belowUnprivileged = " is below " + std::to_string(kFirstUnprivilegedPort) + ": ";
    const std::int32_t highestPort = settings::KeyOf(&settings::ServerSettings::listenPort).highest;
    // The cases are tried in order and the first match wins. A port outside 1..highest is an error
    // even when the socket unit passes the socket; the rest warn only when listenport itself is
    // bound. For example, port 80 with portFromUnit false and judged 1000 falls past both 843
    // cases to the below-1024 warning. Port 843 with judged 0 gets the root warning, and port 2000
    // reports nothing.
    if (port < 1)
        report.Error(path, listenport + " names no port to listen on");
    else if (port > highestPort)
        report.Error(path, listenport + " is not a port (the highest is " + std::to_string(highestPort) +
                               "): the server cannot listen");
    else if (port == BindHelperClient::kPort && !portFromUnit && judged == 0)
        report.Warning(path, listenport + belowUnprivileged + "root binds it itself");
    else if (port == BindHelperClient::kPort && !portFromUnit)
        report.Warning(path, HelperFinding(judged));
    else if (port < kFirstUnprivilegedPort && !portFromUnit)
        report.Warning(path, listenport + belowUnprivileged +
                                 "binding it needs root or a socket passed by systemd (the service takes it from "
                                 "gatewarden.socket); the bind helper binds port " +
                                 std::to_string(BindHelperClient::kPort) + " only");
}

void ReportListening(CheckReport& report, const std::string& path, std::int32_t port,
                     const std::vector<std::string>& listenAddresses, const ServiceManager::PassedSockets& passed,
                     const std::optional<InstalledService::SocketUnit>& serviceUnit)
{
    // Refused passed sockets are named whatever else the report finds.
    for (const std::string& refused : passed.refused)
        report.Warning("listening", "the service manager passed " + refused + "; it would not be used");
    // Passed sockets take precedence even over --listen. The check does not serve, so their
    // descriptors are closed here, and the report only compares listenport with the ports they
    // carry.
    if (!passed.listeners.empty()) {
        for (const int fd : passed.listeners)
            ::close(fd);
        report.Plain("listening: the sockets the service manager passed (port " + ServiceManager::PortList(passed.ports) +
                     ")");
        const std::string notApplied = ServiceManager::ListenPortNotApplied(
            port, passed.ports, "the service manager passes the listening socket");
        if (!notApplied.empty())
            report.Warning(path, notApplied);
        return;
    }
    // The socket unit is reported only when no --listen was given; with --listen, the given
    // addresses are checked instead.
    if (serviceUnit && listenAddresses.empty()) {
        report.Plain("listening: the port comes from the socket unit " + serviceUnit->path + " (port " +
                     ServiceManager::PortList(serviceUnit->ports) + ")");
        const std::string notApplied = ServiceManager::ListenPortNotApplied(
            port, serviceUnit->ports, "the service takes its listening socket from " + serviceUnit->path);
        if (!notApplied.empty())
            report.Warning(path, notApplied);
        return;
    }
    if (listenAddresses.empty()) {
        report.Plain(MachineHasIPv6() ? "listening: every IPv6 and IPv4 address, one socket"
                                      : "listening: every IPv4 address (this machine has no IPv6)");
        return;
    }
    std::string shown;
    for (const std::string& address : listenAddresses) {
        shown += (shown.empty() ? "" : ", ") + address;
        const std::string failure = BindFailure(address);
        if (!failure.empty())
            report.Error("--listen " + address, "cannot be bound: " + failure + ": the server cannot listen");
    }
    report.Plain("listening: " + shown);
}
