// One exchange on a local stream socket, with one deadline for connecting, sending and reading.
#include "LocalChannel.h"

#include "UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace LocalChannel {

namespace {

// Milliseconds left until deadline, 0 when it has passed.
int Left(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Waits for events on fd until deadline; false when it passed first.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const int left = Left(deadline);
        if (left == 0)
            return false;
        pollfd wait {fd, events, 0};
        const int ready = ::poll(&wait, 1, left);
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

} // namespace

Reply Ask(const std::string& path, const std::string& request, std::chrono::milliseconds deadline)
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    sockaddr_un address {};
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return {Outcome::NoInstance, {}};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.Get() < 0)
        return {Outcome::NoInstance, {}};
    if (::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // A full backlog: the instance is there but busy.
        if (errno == EAGAIN)
            return {Outcome::NoAnswer, {}};
        return {Outcome::NoInstance, {}};
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        if (!WaitFor(socket.Get(), POLLOUT, until))
            return {Outcome::NoAnswer, {}};
        const ssize_t n = ::send(socket.Get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return {Outcome::NoAnswer, {}};
        sent += static_cast<std::size_t>(n);
    }
    Reply reply {Outcome::Answered, {}};
    for (;;) {
        if (!WaitFor(socket.Get(), POLLIN, until))
            return {Outcome::NoAnswer, {}};
        char buffer[4096];
        const ssize_t n = ::recv(socket.Get(), buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // A reset before any answer: the instance dropped this client unanswered.
        if (n <= 0)
            return n == 0 || !reply.text.empty() ? reply : Reply {Outcome::NoAnswer, {}};
        reply.text.append(buffer, static_cast<std::size_t>(n));
        if (reply.text.size() > kMostReply)
            return {Outcome::NoAnswer, {}};
    }
}

} // namespace LocalChannel
