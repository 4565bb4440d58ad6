// The probe: one policy request over TCP with a deadline, the reply checked as --check checks a policy.
#include "Probe.h"

#include "AppPaths.h"
#include "CommandProtocol.h"

#include "PolicyLint.h"
#include "UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// A reply this long without its NUL is no policy document.
constexpr std::size_t kMostReplyBytes = 1u << 20;

bool AllDigits(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Clamps a deadline that has already passed to 0, so poll returns at once instead of getting a
// negative timeout, which would make it wait with no limit.
int MillisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits for events on fd until the deadline; false when it passed first.
bool WaitFor(int fd, short events, Clock::time_point deadline)
{
    // After EINTR the loop polls again with the time left recomputed, so a signal never stretches
    // the wait past the deadline.
    for (;;) {
        pollfd wait {fd, events, 0};
        const int ready = ::poll(&wait, 1, MillisecondsLeft(deadline));
        if (ready > 0)
            return true;
        // A return of 0 means the deadline passed; any other error ends the wait too, and both
        // answer false.
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

std::string Where(const ProbeTarget& target)
{
    // A colon in the host means an IPv6 address, so it is bracketed to keep the port separator
    // clear: host "::1" and port 843 give "[::1]:843".
    const bool bracketed = target.host.find(':') != std::string::npos;
    return (bracketed ? "[" + target.host + "]" : target.host) + ":" + std::to_string(target.port);
}

// A connected socket to one of the target's addresses, or -1 with the last reason.
int Connect(const ProbeTarget& target, Clock::time_point deadline, std::string& reason)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port goes in as decimal text, so no service name is looked up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int lookup = ::getaddrinfo(target.host.c_str(), std::to_string(target.port).c_str(), &hints, &found);
    if (lookup != 0) {
        reason = "cannot find " + target.host + ": " + ::gai_strerror(lookup);
        return -1;
    }
    int connected = -1;
    // Addresses are tried in the resolver's order until one connects; when none does, reason holds
    // the last failure.
    for (const addrinfo* candidate = found; candidate != nullptr && connected < 0; candidate = candidate->ai_next) {
        // Non-blocking, so the connect below can be bounded by the deadline through poll.
        const int fd = ::socket(candidate->ai_family, candidate->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                candidate->ai_protocol);
        if (fd < 0) {
            reason = std::strerror(errno);
            continue;
        }
        int error = 0;
        if (::connect(fd, candidate->ai_addr, candidate->ai_addrlen) != 0) {
            error = errno;
            // The connection finishes in the background: once the socket is writable, SO_ERROR
            // tells how it ended (0 means connected), and a deadline that passes or a failed
            // getsockopt counts as ETIMEDOUT.
            if (error == EINPROGRESS) {
                socklen_t length = sizeof error;
                error = WaitFor(fd, POLLOUT, deadline) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0
                            ? error
                            : ETIMEDOUT;
            }
        }
        if (error == 0) {
            connected = fd;
        } else {
            reason = std::strerror(error);
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    return connected;
}

} // namespace

bool ParseProbeTarget(const std::string& text, ProbeTarget& target, std::string& reason)
{
    ProbeTarget parsed;
    std::string host = text;
    std::string port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        // Only the end of the text or a colon may follow the closing bracket.
        if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':')) {
            reason = "\"" + text + "\" is not [IPv6-ADDRESS] or [IPv6-ADDRESS]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        if (close + 1 < text.size())
            port = text.substr(close + 2);
        // Refuses "[]" (no address) and "[::1]:" (colon with no port).
        if (host.empty() || (close + 1 < text.size() && port.empty())) {
            reason = "\"" + text + "\" is not [IPv6-ADDRESS] or [IPv6-ADDRESS]:PORT";
            return false;
        }
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        const std::size_t colon = text.find(':');
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (port.empty()) {
            reason = "\"" + text + "\" names no port after its colon";
            return false;
        }
    }
    // More than one colon without brackets: an IPv6 address alone.
    if (!host.empty())
        parsed.host = host;
    if (!port.empty()) {
        // The length test comes before std::stoi, so a long run of digits is refused instead of
        // overflowing; "0" and "65536" fall outside the range.
        if (!AllDigits(port) || port.size() > 5 || std::stoi(port) < 1 || std::stoi(port) > 65535) {
            reason = "port \"" + port + "\" is not a number from 1 to 65535";
            return false;
        }
        parsed.port = std::stoi(port);
    }
    // The target is written only on success; on any refusal it keeps its earlier value.
    target = parsed;
    return true;
}

// Digits are summed by hand, so the locale's decimal separator has no effect: "0.5" and ".5" give
// 0.5, "5." gives 5, and "." or "0" are refused.
bool ParseSeconds(const std::string& text, double& seconds)
{
    const std::size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? std::string() : text.substr(dot + 1);
    if ((whole.empty() && fraction.empty()) || (!whole.empty() && !AllDigits(whole)) ||
        (dot != std::string::npos && !fraction.empty() && !AllDigits(fraction)) || whole.size() > 6)
        return false;
    double value = whole.empty() ? 0.0 : std::stod("0" + whole);
    double scale = 0.1;
    for (const char digit : fraction) {
        value += (digit - '0') * scale;
        scale /= 10;
    }
    if (value <= 0.0)
        return false;
    seconds = value;
    return true;
}

int RunProbe(const ProbeTarget& target, double timeoutSeconds, std::ostream& out, std::ostream& err)
{
    // One deadline covers connecting, sending and receiving together; 0.5 s becomes 500000
    // microseconds.
    const auto deadline = Clock::now() + std::chrono::microseconds(static_cast<long long>(timeoutSeconds * 1e6));
    const std::string where = Where(target);
    std::string reason;
    const UniqueFd connection(Connect(target, deadline, reason));
    if (connection.Get() < 0) {
        err << AppPaths::ExecutableName() << ": no connection to " << where << ": " << reason << '\n';
        return 1;
    }

    // The request ends with a NUL, just as the reply must.
    const std::string request = std::string(CommandProtocol::kPolicyRequest) + '\0';
    std::size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a peer that has gone into an EPIPE error here instead of a SIGPIPE
        // that would end the process.
        const ssize_t n = ::send(connection.Get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!WaitFor(connection.Get(), POLLOUT, deadline)) {
                err << AppPaths::ExecutableName() << ": " << where << " took no request within " << timeoutSeconds << " s\n";
                return 1;
            }
        } else {
            err << AppPaths::ExecutableName() << ": the request to " << where << " failed: " << std::strerror(errno) << '\n';
            return 1;
        }
    }

    std::string reply;
    std::size_t nul = std::string::npos;
    while (nul == std::string::npos) {
        if (!WaitFor(connection.Get(), POLLIN, deadline)) {
            err << AppPaths::ExecutableName() << ": no complete reply from " << where << " within " << timeoutSeconds << " s ("
                << reply.size() << " bytes came)\n";
            return 1;
        }
        char buffer[16384];
        const ssize_t n = ::recv(connection.Get(), buffer, sizeof buffer, 0);
        // A spurious wakeup or interrupted receive goes back to WaitFor, so the deadline still
        // holds.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        // 0 means the peer closed; any other error ends the probe too.
        if (n <= 0) {
            if (reply.empty())
                err << AppPaths::ExecutableName() << ": " << where << " closed the connection without a reply\n";
            else
                err << AppPaths::ExecutableName() << ": the reply from " << where << " was cut short: " << reply.size()
                    << " bytes, no NUL at its end\n";
            return 1;
        }
        const std::size_t before = reply.size();
        reply.append(buffer, static_cast<std::size_t>(n));
        // Only the bytes just appended are searched; earlier ones were checked on the pass that
        // read them.
        nul = reply.find('\0', before);
        // The limit is tested after appending, so up to one buffer beyond 1 MiB may arrive before
        // the probe gives up.
        if (nul == std::string::npos && reply.size() > kMostReplyBytes) {
            err << AppPaths::ExecutableName() << ": the reply from " << where << " has no NUL in its first " << kMostReplyBytes
                << " bytes\n";
            return 1;
        }
    }
    // Any bytes after the first NUL are dropped.
    const std::string document = reply.substr(0, nul);
    out << document;
    // Ends the output with a newline, so whatever follows starts on its own line.
    if (document.empty() || document.back() != '\n')
        out << '\n';
    out.flush();
    // The exit status comes from the same policy check --check runs, its findings labelled with
    // the server's address.
    return CheckPolicyDocument(err, document, "reply from " + where) ? 0 : 1;
}
