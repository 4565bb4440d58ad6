// Judges the fronts of the settings the way a start would serve them, for --check.
#include "FrontCheck.h"

#include "FrontSetting.h"
#include "SocketAddress.h"

#include <algorithm>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Kind = FrontFinding::Kind;

std::string At(const std::string& path, std::size_t line)
{
    return line == 0 ? path : path + ":" + std::to_string(line);
}

// A numeric address this machine holds: one it can bind (any port).
bool IsOwnAddress(const std::string& host)
{
    // Parsing with port 0 accepts only a numeric address, so a host name is never counted as this
    // machine's own.
    SocketAddress address;
    if (!SocketAddress::FromText(host, 0, address))
        return false;
    // The socket takes the parsed address's family, so an IPv6 text is tried on an IPv6 socket and
    // an IPv4 text on an IPv4 one.
    const int fd = ::socket(address.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // The bind succeeds only for an address a local interface holds. With port 0 the kernel picks
    // a free port, so a port already in use does not make an own address look foreign. The socket
    // is closed straight away and serves only as this test.
    const bool bound = ::bind(fd, address.Get(), address.Length()) == 0;
    ::close(fd);
    return bound;
}

// Why the name of a game server cannot be looked up now; empty when it can (or is numeric).
std::string LookupFailure(const std::string& host)
{
    // A text that parses as a numeric address needs no lookup and counts as found.
    SocketAddress numeric;
    if (SocketAddress::FromText(host, 1, numeric))
        return {};
    // AF_UNSPEC lets either an IPv4 or an IPv6 answer count as found. SOCK_STREAM keeps to one
    // entry per address.
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int result = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    // On failure the resolver's own text for the code becomes the reason. found is filled, and so
    // freed, only on success.
    if (result != 0)
        return ::gai_strerror(result);
    ::freeaddrinfo(found);
    return {};
}

} // namespace

// Adds findings in a fixed order: the settings faults, then for each front its clash, low-port and
// lookup findings and its summary, then passed ports that no front serves, then the shared front
// settings.
std::vector<FrontFinding> CheckFronts(const std::string& settingsPath, const settings::ServerSettings& settings,
                                      const std::vector<std::int32_t>& policyPorts,
                                      const ServiceManager::PassedSockets& passed, uid_t judged)
{
    std::vector<FrontFinding> findings;
    const FrontSettings& given = settings.fronts;
    // The passed listeners are only compared by port number (passed.frontPorts below). A check
    // serves nothing, so their descriptors are closed first.
    for (const int fd : passed.frontListeners)
        ::close(fd);
    // A fault that left its front out of service is an Error with that consequence appended. Any
    // other fault is a Warning with its text unchanged.
    for (const FrontFault& fault : given.faults)
        findings.push_back({fault.frontLeftOut ? Kind::Error : Kind::Warning, At(settingsPath, fault.line),
                            fault.frontLeftOut ? fault.text + ": this front is not served" : fault.text});

    // Ports of the fronts that pass the clash checks. Passed ports missing from this list are
    // reported at the end.
    std::vector<std::int32_t> served;
    for (std::size_t i = 0; i < given.fronts.size(); ++i) {
        const FrontSetting& front = given.fronts[i];
        const std::string where = At(settingsPath, front.line);
        const std::string named = "front \"" + FrontLines::Text(front) + "\"";
        // An empty text means no clash with the other fronts or the policy ports. The own-address
        // test runs only when this finds nothing.
        std::string clash = FrontLines::Clash(given.fronts, i, policyPorts);
        // Another address of this machine's own, on the front's own port, is the front too.
        if (clash.empty() && front.backendPort == front.port && front.listenAddress.empty() &&
            IsOwnAddress(front.backendHost))
            clash = "its game server " + FrontLines::BackendText(front) + " is the front itself (an address of this machine)";
        if (!clash.empty()) {
            findings.push_back({Kind::Error, where, named + " is not served: " + clash});
            continue;
        }
        // A front with a clash never reaches this push, so its port counts as unserved for the
        // check against passed ports.
        served.push_back(front.port);
        // True when the service manager passed a socket for this very port. Such a port needs no
        // root to bind.
        const bool fromManager = std::find(passed.frontPorts.begin(), passed.frontPorts.end(), front.port) !=
                                 passed.frontPorts.end();
        // A port below 1024 is warned about only when it was not passed and the judged user is not
        // root (uid 0).
        if (front.port < 1024 && !fromManager && judged != 0)
            findings.push_back({Kind::Warning, where,
                                named + ": port " + std::to_string(front.port) +
                                    " is below 1024: binding it needs root or a socket passed by systemd "
                                    "(a socket unit with FileDescriptorName=front-" + std::to_string(front.port) +
                                    "); the bind helper binds port 843 only"});
        // A failed lookup is only a Warning: the front is still served, and it is reported after
        // the low-port warning for the same front.
        if (const std::string failure = LookupFailure(front.backendHost); !failure.empty())
            findings.push_back({Kind::Warning, where,
                                named + ": the game server's name cannot be looked up now (" + failure +
                                    "): its clients would be closed until a reload finds it"});
        // The Plain summary line for a served front leaves where empty. It names the listen
        // address only when one is set.
        findings.push_back({Kind::Plain, {},
                            "front: port " + std::to_string(front.port) +
                                (front.listenAddress.empty() ? std::string() : " on " + front.listenAddress) + " to " +
                                FrontLines::BackendText(front) + (fromManager ? " (passed by the service manager)" : "")});
    }
    // Each passed port with no served front draws one Warning, including a port whose front was
    // refused for a clash.
    for (const std::int32_t port : passed.frontPorts)
        if (std::find(served.begin(), served.end(), port) == served.end())
            findings.push_back({Kind::Warning, "listening",
                                "the service manager passes front-" + std::to_string(port) +
                                    ", but no front is served on port " + std::to_string(port)});
    // The shared front settings are summed up only when at least one front exists. An idle time of
    // 0 is shown as "(none)".
    if (!given.fronts.empty())
        findings.push_back({Kind::Plain, {},
                            "fronts: frontwait=" + std::to_string(given.waitMs) + " ms, frontidle=" +
                                std::to_string(given.idleSeconds) + " s" + (given.idleSeconds == 0 ? " (none)" : "") +
                                ", frontmax=" + std::to_string(given.mostConnections)});
    return findings;
}
