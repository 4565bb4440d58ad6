// The tests' game server: a thread that echoes (after a greeting, if asked), or a socket the test accepts on itself.
#include "GameServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Most bytes an echo connection holds for its client: beyond it, it stops reading, as a game
// server that cannot send would.
constexpr std::size_t kMostHeld = 1u << 20;

// Holds a socket address of either family, with length set to the size of the family actually
// filled in, so bind and connect are given the matching length.
struct Address {
    sockaddr_storage storage {};
    socklen_t length = 0;
};

// Tries the IPv4 text form first, then IPv6, and accepts only numeric forms: a host name throws.
// For example "::1" fails as AF_INET, parses as AF_INET6, and length becomes sizeof(sockaddr_in6).
// Port 0 lets the kernel pick a port at bind.
Address Parse(const std::string& host, int port)
{
    Address address;
    // Both views alias the same zeroed storage; only the one whose family gets set below is
    // meaningful.
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    if (::inet_pton(AF_INET, host.c_str(), &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        in4->sin_port = htons(static_cast<std::uint16_t>(port));
        address.length = sizeof *in4;
    } else if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<std::uint16_t>(port));
        address.length = sizeof *in6;
    } else {
        throw std::runtime_error("not a numeric address: " + host);
    }
    return address;
}

// Clamps to 0 once the deadline has passed, so poll returns at once instead of receiving a
// negative timeout, which would mean waiting forever.
int MillisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

Clock::time_point Deadline(double seconds)
{
    // Seconds are truncated to whole milliseconds, so 0.0005 gives a deadline of now.
    return Clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// Keeps the descriptor's existing status flags and adds O_NONBLOCK.
void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

} // namespace

GameServer::GameServer(Kind kind, std::string greeting, const std::string& address)
    : kind_(kind), greeting_(std::move(greeting)), address_(address)
{
    // Port 0 makes the kernel choose a free port; getsockname below reads back which one.
    Address where = Parse(address, 0);
    listening_.Reset(::socket(where.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listening_.Get() < 0 || ::bind(listening_.Get(), reinterpret_cast<sockaddr*>(&where.storage), where.length) != 0 ||
        ::listen(listening_.Get(), 64) != 0)
        throw std::runtime_error("the game server cannot listen on " + address);
    sockaddr_storage bound {};
    socklen_t length = sizeof bound;
    ::getsockname(listening_.Get(), reinterpret_cast<sockaddr*>(&bound), &length);
    // The port is read through the family the socket was actually bound with.
    port_ = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port)
                                       : ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
    // Manual gets no thread and no eventfd: its listening socket stays blocking, and Accept polls
    // and accepts on it from the test's own thread.
    if (kind_ == Kind::Manual)
        return;
    // Non-blocking, so Serve's accept loop drains every pending connection and stops at EAGAIN
    // instead of blocking the only thread.
    SetNonBlocking(listening_.Get());
    // The eventfd is the wake-up channel for Serve's poll; it is always slot 0 of the poll set.
    stop_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Started last, once every member the thread reads has been set.
    thread_ = std::thread([this] { Serve(); });
}

GameServer::~GameServer()
{
    if (thread_.joinable()) {
        // Set before the eventfd write, so the thread, once woken, sees ending_ and returns; in
        // the other order it could drain the counter, find ending_ still false and poll forever.
        ending_ = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stop_.Get(), &one, sizeof one);
        thread_.join();
    }
}

std::string GameServer::Where() const
{
    // A colon means IPv6, which is bracketed so the port separator is unambiguous: "::1" on port
    // 5000 gives "[::1]:5000".
    const bool v6 = address_.find(':') != std::string::npos;
    return (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_);
}

void GameServer::StopListening()
{
    // With no serving thread, closing the socket here cannot race a poll on it.
    if (kind_ == Kind::Manual) {
        listening_.Reset();
        return;
    }
    // The serving thread closes it, so that it never polls a descriptor closed under it.
    stopListening_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_.Get(), &one, sizeof one);
    // Sleeps in 5 ms polls until Serve has closed the socket, so on return the port already
    // refuses connections.
    while (!listeningClosed_.load())
        ::poll(nullptr, 0, 5);
}

UniqueFd GameServer::Accept(double seconds)
{
    pollfd wait {listening_.Get(), POLLIN, 0};
    // A closed listener gives -1 and an empty result. So do a timeout or a poll error, since
    // anything but one ready descriptor counts as none; the timeout truncates seconds to
    // milliseconds.
    if (listening_.Get() < 0 || ::poll(&wait, 1, static_cast<int>(seconds * 1000)) != 1)
        return UniqueFd();
    UniqueFd fd(::accept4(listening_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (fd.Get() >= 0)
        ++accepted_;
    return fd;
}

void GameServer::Serve()
{
    // Per-connection state: held is bytes read but not yet sent back, starting as the greeting;
    // clientEnded is set once recv returns 0.
    struct Echo {
        UniqueFd fd;
        std::string held;
        bool clientEnded = false;
    };
    std::vector<std::unique_ptr<Echo>> connections;
    for (;;) {
        // Rebuilt every round with a fixed layout that the loop below relies on: slot 0 the
        // eventfd, slot 1 the listener, slot i the connection i−2.
        std::vector<pollfd> watched;
        watched.push_back({stop_.Get(), POLLIN, 0});
        // Once Serve has closed the listener its descriptor is negative, and poll ignores negative
        // descriptors, so nothing more is accepted.
        watched.push_back({listening_.Get(), POLLIN, 0});
        for (const auto& echo : connections) {
            short events = 0;
            // Backpressure: with kMostHeld bytes held or the client ended, only POLLOUT is asked
            // for, until sending drains the backlog below the limit.
            if (!echo->clientEnded && echo->held.size() < kMostHeld)
                events |= POLLIN;
            if (!echo->held.empty())
                events |= POLLOUT;
            watched.push_back({echo->fd.Get(), events, 0});
        }
        // On EINTR every revents keeps the 0 it was built with, so the round does nothing and the
        // next one polls again.
        if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR)
            return;
        // A stop event is handled on its own and the set is rebuilt, so a listener closed here is
        // never polled afterwards.
        if (watched[0].revents != 0) {
            std::uint64_t count = 0;
            // Reading zeroes the eventfd counter, so it stops reporting readable.
            [[maybe_unused]] const ssize_t n = ::read(stop_.Get(), &count, sizeof count);
            if (ending_.load())
                return;
            if (stopListening_.load() && !listeningClosed_.load()) {
                listening_.Reset();
                listeningClosed_ = true;
            }
            continue;
        }
        if ((watched[1].revents & POLLIN) != 0) {
            for (;;) {
                // Accepted sockets are non-blocking, because recv and send on them must never
                // stall the single serving thread.
                UniqueFd fd(::accept4(listening_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
                if (fd.Get() < 0)
                    break;
                ++accepted_;
                const int on = 1;
                ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                auto echo = std::make_unique<Echo>();
                echo->fd = std::move(fd);
                // The greeting goes into held, so it leaves first through the same send path as
                // echoed bytes.
                if (kind_ == Kind::Greeting)
                    echo->held = greeting_;
                // New connections are appended after watched was built, so this round's indexes
                // skip them; they are polled from the next round.
                connections.push_back(std::move(echo));
            }
        }
        for (std::size_t i = 2; i < watched.size(); ++i) {
            Echo& echo = *connections[i - 2];
            bool broken = false;
            // POLLHUP and POLLERR also lead to a recv, which then reports 0 or the error. Once the
            // client has ended, nothing more is read.
            if ((watched[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !echo.clientEnded) {
                char buffer[65536];
                const ssize_t n = ::recv(echo.fd.Get(), buffer, sizeof buffer, 0);
                if (n > 0)
                    echo.held.append(buffer, static_cast<std::size_t>(n));
                else if (n == 0)
                    echo.clientEnded = true;
                else if (errno != EAGAIN && errno != EINTR)
                    broken = true;
            }
            if (!broken && !echo.held.empty()) {
                // Sent in the same round as the read; MSG_NOSIGNAL turns a vanished peer into an
                // error return instead of SIGPIPE. Only the prefix that was actually sent is
                // erased.
                const ssize_t n = ::send(echo.fd.Get(), echo.held.data(), echo.held.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                    echo.held.erase(0, static_cast<std::size_t>(n));
                else if (n < 0 && errno != EAGAIN && errno != EINTR)
                    broken = true;
            }
            if (broken || (echo.clientEnded && echo.held.empty())) {
                // Everything sent back: the end of the client's stream is answered with ours.
                if (!broken)
                    ::shutdown(echo.fd.Get(), SHUT_WR);
                // Entries are dropped by the erase_if after the loop, which keeps index i matching
                // connections[i − 2] throughout the loop.
                echo.fd.Reset();
            }
        }
        std::erase_if(connections, [](const std::unique_ptr<Echo>& echo) { return echo->fd.Get() < 0; });
    }
}

// --- GameClient ---------------------------------------------------------------------------

GameClient::GameClient(int port, const std::string& host, const std::string& source)
{
    // A non-numeric host throws out of the constructor; socket, bind and connect failures leave
    // the client unconnected instead.
    const Address where = Parse(host, port);
    fd_.Reset(::socket(where.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd_.Get() >= 0 && !source.empty()) {
        // Port 0 fixes only the source address; the kernel still picks the source port.
        const Address from = Parse(source, 0);
        if (::bind(fd_.Get(), reinterpret_cast<const sockaddr*>(&from.storage), from.length) != 0)
            fd_.Reset();
    }
    // The connect runs while the socket is still blocking; only afterwards does it become
    // non-blocking.
    if (fd_.Get() < 0 || ::connect(fd_.Get(), reinterpret_cast<const sockaddr*>(&where.storage), where.length) != 0) {
        fd_.Reset();
        return;
    }
    const int on = 1;
    ::setsockopt(fd_.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SetNonBlocking(fd_.Get());
}

void GameClient::Step(const std::string& out, std::size_t& sent, int ms)
{
    // POLLIN only while the stream is open. With nothing left to send as well, events are 0 and
    // poll simply waits out ms.
    pollfd wait {fd_.Get(), static_cast<short>(end_ == End::Open ? POLLIN : 0), 0};
    if (sent < out.size())
        wait.events |= POLLOUT;
    // Timeout or error ends this step; the callers loop until their own deadline.
    if (::poll(&wait, 1, ms) <= 0)
        return;
    if (sent < out.size() && (wait.revents & POLLOUT) != 0) {
        // The socket is non-blocking, so send takes what fits and sent advances by exactly that
        // much.
        const ssize_t n = ::send(fd_.Get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n > 0)
            sent += static_cast<std::size_t>(n);
    }
    if (end_ == End::Open && (wait.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buffer[65536];
        const ssize_t n = ::recv(fd_.Get(), buffer, sizeof buffer, 0);
        if (n > 0)
            received_.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0)
            end_ = End::Eof;
        else if (errno != EAGAIN && errno != EINTR)
            end_ = End::Reset;
    }
}

const std::string& GameClient::Exchange(const std::string& out, std::size_t expect, double seconds)
{
    const auto deadline = Deadline(seconds);
    std::size_t sent = 0;
    // Loops while bytes remain to send, or while fewer than expect have arrived and the stream is
    // open. With out of 10 bytes and expect of 10, it runs until both counts reach 10, or until an
    // end or the deadline.
    while (fd_.Get() >= 0 && (sent < out.size() || (received_.size() < expect && end_ == End::Open))) {
        // Also gives up when the peer reset while bytes remain to send, since they can no longer
        // go out.
        if (Clock::now() >= deadline || (end_ != End::Open && sent < out.size() && end_ == End::Reset))
            break;
        // Each step waits at most 100 ms, so the deadline is checked often.
        Step(out, sent, std::min(MillisecondsLeft(deadline), 100));
    }
    return received_;
}

bool GameClient::WaitForEnd(double seconds)
{
    const auto deadline = Deadline(seconds);
    std::size_t sent = 0;
    while (fd_.Get() >= 0 && end_ == End::Open && Clock::now() < deadline)
        Step({}, sent, std::min(MillisecondsLeft(deadline), 100));
    return end_ != End::Open;
}

std::size_t GameClient::SendNow(const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // Stops at the first n ≤ 0, whether the send buffer is full (EAGAIN) or an error occurred,
        // and reports the bytes taken so far.
        const ssize_t n = ::send(fd_.Get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

void GameClient::ShutdownWrite() { ::shutdown(fd_.Get(), SHUT_WR); }

void GameClient::Reset()
{
    // Linger on with a zero timeout makes the close send a reset and discard unsent data, instead
    // of an orderly FIN.
    const linger hard {1, 0};
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    fd_.Reset();
}
