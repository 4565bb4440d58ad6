// The client side of --status: a plain local-socket exchange, no event loop and no lock taken.
#include "StatusQuery.h"

#include "AppPaths.h"

#include "UniqueFd.h"
#include "SingleInstance.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr std::chrono::seconds kAnswerDeadline {5};
// The report is a few hundred bytes; anything far beyond it is not our instance talking.
constexpr std::size_t kMostReply = 64 * 1024;

// The whole reply up to the instance's close; empty when it could not be had in time.
std::string Ask(const std::string& path)
{
    sockaddr_un address {};
    if (path.size() >= sizeof address.sun_path)
        return {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.Get() < 0 || ::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return {};
    static const char request[] = "status\n";
    if (::send(socket.Get(), request, sizeof request - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request - 1))
        return {};
    const auto deadline = std::chrono::steady_clock::now() + kAnswerDeadline;
    std::string reply;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return {};
        pollfd wait {socket.Get(), POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return {};
        char buffer[4096];
        const ssize_t n = ::recv(socket.Get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {};
        if (n == 0)
            return reply;
        reply.append(buffer, static_cast<std::size_t>(n));
        if (reply.size() > kMostReply)
            return {};
    }
}

} // namespace

int RunStatusQuery(std::ostream& out, std::ostream& err, const std::string& serviceRuntimeFolder)
{
    const std::string folder = SingleInstance::RuntimeFolder();
    std::string reply = folder.empty() ? std::string() : Ask(folder + "/" + SingleInstance::kSocketName);
    // No instance of this user's own: the service's, when this user may reach it.
    if (reply.empty() && !serviceRuntimeFolder.empty() && serviceRuntimeFolder != folder)
        reply = Ask(serviceRuntimeFolder + "/" + SingleInstance::kSocketName);
    if (reply.empty()) {
        err << AppPaths::ExecutableName() << ": no running instance answered\n";
        return 1;
    }
    out << reply << std::flush;
    return 0;
}
