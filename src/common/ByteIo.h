// Reading and writing whole byte runs on descriptors: interrupted calls and short transfers handled once.
#pragma once

#include <cstddef>
#include <fcntl.h>
#include <limits>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace ByteIo {

// What every file of the program is opened with: opening never waits (a FIFO with no writer
// or reader), the descriptor is not inherited, and a terminal never becomes the controlling one.
inline constexpr int kOpenFlags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Opens path with flags | kOpenFlags (a file of the held application folder relative to its
// descriptor, as AppPaths::Locate places it); createMode less umask when O_CREAT is among the
// flags. -1 with errno set when it cannot be opened.
int Open(const std::string& path, int flags, mode_t createMode = 0666);

// One read, tried again while a signal interrupts it; otherwise what read(2) answers.
ssize_t ReadSome(int fd, char* buffer, std::size_t size);

// The bytes a read brought, and errno of the call that failed (0 when it ended normally).
struct ReadResult {
    std::string bytes;
    int error = 0;
};

// Reads from fd's position to its end. Stops after more than limit bytes: bytes then holds
// exactly limit + 1 of them, so the caller can tell "too long" from "exactly limit". A failed
// read keeps what came before it. expected (the size fstat gave, say) is reserved up front.
// Throws only std::bad_alloc.
ReadResult ReadAll(int fd, std::size_t limit = std::numeric_limits<std::size_t>::max(), std::size_t expected = 0);

// Reads count bytes from byte offset without moving fd's position; fewer when the file ends
// first or a read fails (error then says why). Throws only std::bad_alloc.
ReadResult ReadRange(int fd, off_t offset, std::size_t count);

// Writes every byte, retrying short writes and interrupted calls. False when a write fails or
// takes nothing (a full pipe of a non-blocking descriptor, a full disk).
bool WriteAll(int fd, std::string_view bytes);

// Writes what fd takes without making the caller wait (standard error may be a pipe nobody
// reads): each write waits for nothing and carries at most PIPE_BUF bytes. False when some of
// the bytes were not taken.
bool WriteWithoutWaiting(int fd, std::string_view bytes);

// Writes every byte and closes fd, the close checked too (a full disk may first show there).
// Closes fd whatever happens. False when any step failed.
bool WriteAndClose(int fd, std::string_view bytes);

// Opens path for writing (O_WRONLY | flags, see Open), writes bytes and closes, all checked.
bool WriteFile(const std::string& path, std::string_view bytes, int flags, mode_t createMode = 0666);

} // namespace ByteIo
