// Loopback socket pairs and waiting on the core's loop, for the socket layer's tests.
#pragma once

#include "EventLoop.h"
#include "UniqueFd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace sockettest {

// Runs loop until done() holds or the limit has passed; answers done() at the end. Each pass
// waits a few milliseconds at most, so that done() can look at sockets the loop does not watch
// (a test's client end).
template <typename Done>
bool RunUntil(EventLoop& loop, Done done, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        loop.RunOnce(5);
    }
    return true;
}

inline sockaddr_in Loopback(std::uint16_t port, const char* address = "127.0.0.1")
{
    sockaddr_in where {};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &where.sin_addr);
    return where;
}

inline std::uint16_t LocalPort(int fd)
{
    sockaddr_in where {};
    socklen_t length = sizeof where;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
    return ntohs(where.sin_port);
}

// A listening TCP socket on address, port 0 unless told.
inline UniqueFd ListenOn(const char* address = "127.0.0.1", std::uint16_t port = 0)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in where = Loopback(port, address);
    if (fd.Get() < 0 || ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
        ::listen(fd.Get(), 16) != 0)
        return UniqueFd();
    return fd;
}

// A blocking client connected to address:port; -1 when the connect failed.
inline UniqueFd ConnectTo(std::uint16_t port, const char* address = "127.0.0.1", int receiveBuffer = 0)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Before connecting, so that the window the client offers is small from the start.
    if (receiveBuffer > 0)
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    const sockaddr_in where = Loopback(port, address);
    if (fd.Get() < 0 || ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0)
        return UniqueFd();
    return fd;
}

// Both ends of one loopback connection: the client blocking, the server end non-blocking as
// the listener hands it over. Small buffers make replies of a few hundred kilobytes wait.
struct Pair {
    UniqueFd client;
    UniqueFd server;
};

inline Pair Connected(bool smallBuffers = false)
{
    Pair pair;
    const UniqueFd listening = ListenOn();
    if (listening.Get() < 0)
        return pair;
    pair.client = ConnectTo(LocalPort(listening.Get()), "127.0.0.1", smallBuffers ? 4096 : 0);
    pair.server = UniqueFd(::accept4(listening.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (smallBuffers) {
        const int size = 4096;
        ::setsockopt(pair.server.Get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    return pair;
}

inline void SendAll(int fd, const std::string& bytes)
{
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        ASSERT_GT(n, 0) << std::strerror(errno);
        at += static_cast<std::size_t>(n);
    }
}

// Ends a client with a reset rather than a FIN.
inline void Reset(UniqueFd& fd)
{
    const linger hard {1, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    fd.Reset();
}

// What a client end has received, read without waiting, and how its stream ended.
struct Reader {
    enum class End { Open, Eof, Error };
    std::string bytes;
    End end = End::Open;
    int error = 0;

    // Reads whatever has arrived; true once the stream has ended.
    bool Drain(int fd)
    {
        char chunk[65536];
        while (end == End::Open) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) {
                bytes.append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0) {
                end = End::Eof;
            } else if (errno == EINTR) {
                continue;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return false;
            } else {
                end = End::Error;
                error = errno;
            }
        }
        return true;
    }
};

// Bytes that tell their own position, so that a piece out of order or twice shows.
inline std::string Numbered(std::size_t size, char salt = 'a')
{
    std::string text(size, '\0');
    for (std::size_t k = 0; k < size; ++k)
        text[k] = static_cast<char>(salt + static_cast<char>((k / 7 + k) % 23));
    return text;
}

// Names a parameterised case after the `name` of its row.
struct ByName {
    template <typename Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& row) const
    {
        return row.param.name;
    }
};

} // namespace sockettest
