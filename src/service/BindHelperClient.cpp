// The caller's side of gatewarden-bind: a socketpair on the helper's descriptor 3, one message with the sockets back.
#include "BindHelperClient.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kChannel = 3;
// The helper binds and answers at once; this only bounds a helper that hangs.
constexpr int kAnswerMs = 10000;
constexpr std::size_t kMostSockets = 64;

// A listening TCP socket on the helper's port, as the helper promised.
bool IsListenerOnPort(int fd)
{
    int type = 0;
    int accepting = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
        return false;
    length = sizeof accepting;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0 || accepting != 1)
        return false;
    sockaddr_storage address {};
    length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port) == BindHelperClient::kPort;
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port) == BindHelperClient::kPort;
    return false;
}

// One message: {errno, count} and the sockets. Anything else is EPROTO; the sockets of a
// refused answer are closed.
BindHelperClient::Answer ReadAnswer(int channel)
{
    BindHelperClient::Answer answer;
    pollfd ready {channel, POLLIN, 0};
    int polled = 0;
    while ((polled = ::poll(&ready, 1, kAnswerMs)) < 0 && errno == EINTR) {
    }
    if (polled == 0) {
        answer.error = ETIMEDOUT;
        return answer;
    }
    std::int32_t words[2] = {0, 0};
    iovec part {words, sizeof words};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostSockets)];
    msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received = 0;
    while ((received = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    for (cmsghdr* header = received > 0 ? CMSG_FIRSTHDR(&message) : nullptr; header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            answer.sockets.push_back(fd);
        }
    }
    bool sound = received == static_cast<ssize_t>(sizeof words) && (message.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) == 0
                 && words[1] >= 0 && static_cast<std::size_t>(words[1]) == answer.sockets.size();
    if (sound && words[0] == 0) {
        for (const int fd : answer.sockets)
            sound = sound && IsListenerOnPort(fd);
        sound = sound && !answer.sockets.empty();
    } else if (sound) {
        sound = answer.sockets.empty() && words[0] > 0;
    }
    if (!sound || words[0] != 0) {
        for (const int fd : answer.sockets)
            ::close(fd);
        answer.sockets.clear();
    }
    answer.error = !sound ? EPROTO : words[0];
    return answer;
}

} // namespace

namespace BindHelperClient {

Answer Request(const std::string& helper, const std::vector<std::string>& addresses)
{
    Answer answer;
    // A missing helper is said as such here: where posix_spawn runs as a plain fork (under a
    // debugger or valgrind) a failed exec would only look like a helper that never answered.
    if (::access(helper.c_str(), X_OK) != 0) {
        answer.error = errno;
        return answer;
    }
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        answer.error = errno;
        return answer;
    }
    // The helper's end becomes its descriptor 3; dup2 onto itself would keep close-on-exec.
    if (pair[1] == kChannel) {
        const int moved = ::fcntl(pair[1], F_DUPFD_CLOEXEC, kChannel + 1);
        ::close(pair[1]);
        pair[1] = moved;
    }
    std::vector<std::string> words {"gatewarden-bind", std::to_string(kPort)};
    for (const std::string& address : addresses) {
        const bool bracketed = address.size() > 2 && address.front() == '[' && address.back() == ']';
        words.push_back(bracketed ? address.substr(1, address.size() - 2) : address);
    }
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    char* environment[] = {nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_adddup2(&actions, pair[1], kChannel);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned = pair[1] < 0 ? EMFILE
                                    : ::posix_spawn(&pid, helper.c_str(), &actions, &attributes, argv.data(), environment);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (pair[1] >= 0)
        ::close(pair[1]);
    if (spawned != 0) {
        ::close(pair[0]);
        answer.error = spawned;
        return answer;
    }
    answer = ReadAnswer(pair[0]);
    ::close(pair[0]);
    if (answer.error == ETIMEDOUT)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return answer;
}

} // namespace BindHelperClient
