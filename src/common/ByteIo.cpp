// Descriptor reads and writes that survive signals and short transfers.
#include "ByteIo.h"

#include "AppPaths.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <poll.h>
#include <unistd.h>

namespace ByteIo {
namespace {

constexpr std::size_t kChunk = 65536;

// Calls read(buffer, size, done) until count bytes have come, the source ends or a call fails
// for another reason than a signal. The buffer grows by chunk at most per call, so a source
// that ends early costs no more than it gave; reserve is set aside up front.
template <typename Read>
ReadResult ReadUpTo(std::size_t count, std::size_t chunk, std::size_t reserve, Read read)
{
    ReadResult result;
    result.bytes.reserve(std::min(reserve, count));
    std::size_t done = 0;
    while (done < count) {
        const std::size_t room = std::min(chunk, count - done);
        result.bytes.resize(done + room);
        const ssize_t n = read(result.bytes.data() + done, room, done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            result.error = errno;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    result.bytes.resize(done);
    return result;
}

// Calls write(rest) with what is still to go until all of it is taken, a call takes nothing
// or one fails for another reason than a signal; answers how many bytes were taken.
template <typename Write>
std::size_t WriteLoop(std::string_view bytes, Write write)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(bytes.substr(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

} // namespace

int Open(const std::string& path, int flags, mode_t createMode)
{
    const AppPaths::FileAt at = AppPaths::Locate(path);
    return ::openat(at.dir, at.name.c_str(), flags | kOpenFlags, createMode);
}

ssize_t ReadSome(int fd, char* buffer, std::size_t size)
{
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

ReadResult ReadAll(int fd, std::size_t limit, std::size_t expected)
{
    // One byte beyond the limit is enough to tell a file that is too long.
    const std::size_t wanted = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
    return ReadUpTo(wanted, kChunk, expected,
                    [fd](char* buffer, std::size_t size, std::size_t) { return ::read(fd, buffer, size); });
}

ReadResult ReadRange(int fd, off_t offset, std::size_t count)
{
    return ReadUpTo(count, count, count, [fd, offset](char* buffer, std::size_t size, std::size_t done) {
        return ::pread(fd, buffer, size, offset + static_cast<off_t>(done));
    });
}

bool WriteAll(int fd, std::string_view bytes)
{
    return WriteLoop(bytes, [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); }) == bytes.size();
}

bool WriteWithoutWaiting(int fd, std::string_view bytes)
{
    return WriteLoop(bytes, [fd](std::string_view rest) -> ssize_t {
               // A pipe or terminal that reports room takes PIPE_BUF bytes without blocking.
               pollfd ready {fd, POLLOUT, 0};
               const int r = ::poll(&ready, 1, 0);
               if (r != 1 || (ready.revents & POLLOUT) == 0)
                   return r < 0 ? -1 : 0;
               return ::write(fd, rest.data(), std::min<std::size_t>(rest.size(), PIPE_BUF));
           }) == bytes.size();
}

bool WriteAndClose(int fd, std::string_view bytes)
{
    const bool written = WriteAll(fd, bytes);
    const bool closed = ::close(fd) == 0;
    return written && closed;
}

bool WriteFile(const std::string& path, std::string_view bytes, int flags, mode_t createMode)
{
    const int fd = Open(path, O_WRONLY | flags, createMode);
    return fd >= 0 && WriteAndClose(fd, bytes);
}

} // namespace ByteIo
