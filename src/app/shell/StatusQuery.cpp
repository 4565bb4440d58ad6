// The client side of --status: a plain local-socket exchange, no event loop and no lock taken.
#include "StatusQuery.h"

#include "UniqueFd.h"
#include "SingleInstance.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The report is a few hundred bytes; anything far beyond it is not our instance talking.
constexpr std::size_t kMostReply = 64 * 1024;

// Whether an instance was there to ask, and what it said.
struct Answer {
    enum class Reached { Nobody, NoAnswer, Answered };
    Reached reached = Reached::Nobody;
    std::string text;
};

// The whole reply up to the instance's close, within the deadline.
Answer Ask(const std::string& path, std::chrono::milliseconds deadlineFromNow)
{
    const auto deadline = std::chrono::steady_clock::now() + deadlineFromNow;
    sockaddr_un address {};
    if (path.size() >= sizeof address.sun_path)
        return {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.Get() < 0)
        return {};
    // A connect to a local socket whose backlog is full waits for the instance to take
    // connections, which a stuck one never does: no longer than the deadline.
    timeval limit {};
    limit.tv_sec = static_cast<time_t>(deadlineFromNow.count() / 1000);
    limit.tv_usec = static_cast<suseconds_t>(deadlineFromNow.count() % 1000 * 1000);
    ::setsockopt(socket.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // No socket file, or nobody listening on it: no instance. Anything else (a full
        // backlog, interrupted) means one is there.
        const bool nobody = errno != EAGAIN && errno != EINTR;
        return {nobody ? Answer::Reached::Nobody : Answer::Reached::NoAnswer, {}};
    }
    const Answer silent {Answer::Reached::NoAnswer, {}};
    static const char request[] = "status\n";
    if (::send(socket.Get(), request, sizeof request - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request - 1))
        return silent;
    std::string reply;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return silent;
        pollfd wait {socket.Get(), POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return silent;
        char buffer[4096];
        const ssize_t n = ::recv(socket.Get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return silent;
        if (n == 0)
            return reply.empty() ? silent : Answer {Answer::Reached::Answered, reply};
        reply.append(buffer, static_cast<std::size_t>(n));
        if (reply.size() > kMostReply)
            return silent;
    }
}

} // namespace

int RunStatusQuery(std::ostream& out, std::ostream& err, const std::string& serviceRuntimeFolder,
                   std::chrono::milliseconds deadline)
{
    const std::string folder = SingleInstance::RuntimeFolder();
    const Answer own = folder.empty() ? Answer {} : Ask(folder + "/" + SingleInstance::kSocketName, deadline);
    // No answer of this user's own instance: the service's, when this user may reach it.
    const bool askService =
        own.reached != Answer::Reached::Answered && !serviceRuntimeFolder.empty() && serviceRuntimeFolder != folder;
    const Answer service = askService ? Ask(serviceRuntimeFolder + "/" + SingleInstance::kSocketName, deadline) : Answer {};
    for (const Answer* answer : {&own, &service}) {
        if (answer->reached == Answer::Reached::Answered) {
            out << answer->text << std::flush;
            return 0;
        }
    }
    if (own.reached == Answer::Reached::NoAnswer || service.reached == Answer::Reached::NoAnswer)
        err << "gatewarden: the running instance did not answer\n";
    else
        err << "gatewarden: no running instance answered\n";
    return 1;
}
