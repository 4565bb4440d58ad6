// Headless console pane: lines to standard output through writes that give up instead of waiting.
#include "HeadlessPane.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

namespace {

// What the start and stop banners have and no activity line has.
constexpr std::string_view kBanner = " : --- ";

} // namespace

namespace logging {

HeadlessPane::HeadlessPane(int fd, Lines lines) : lines_(lines)
{
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0)
        return;
    // Output sent to /dev/null is thrown away unwritten: a busy server would otherwise make a
    // write to nowhere in every pass of its loop.
    if (S_ISCHR(info.st_mode) && info.st_rdev == makedev(1, 3))
        return;
    fd_ = fd;
    if (S_ISSOCK(info.st_mode)) {
        // send() takes a per-call non-blocking flag; the socket's own flags stay as they are.
        mode_ = Mode::Socket;
        return;
    }
    if (S_ISREG(info.st_mode)) {
        // A file never makes a writer wait.
        mode_ = Mode::Plain;
        return;
    }
    if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
        // Re-opening the pipe or terminal gives a file description of our own, so O_NONBLOCK
        // does not change the descriptor that we share with the parent and other writers.
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const int own = ::open(link.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (own >= 0) {
            fd_ = own;
            ownFd_ = true;
            mode_ = Mode::OwnNonBlocking;
            return;
        }
    }
    mode_ = Mode::Polled;
}

HeadlessPane::~HeadlessPane()
{
    Flush();
    // Ends a line that was cut off, when the reader has made room by now.
    if (owesLineEnd_)
        TryWrite("\n", 1);
    if (ownFd_)
        ::close(fd_);
}

std::size_t HeadlessPane::TryWrite(const char* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = -1;
        switch (mode_) {
        case Mode::Drop:
            return done;
        case Mode::Socket:
            n = ::send(fd_, data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            break;
        case Mode::OwnNonBlocking:
        case Mode::Plain:
            n = ::write(fd_, data + done, size - done);
            break;
        case Mode::Polled: {
            // A pipe that reports room takes PIPE_BUF bytes without blocking.
            pollfd ready {fd_, POLLOUT, 0};
            const int r = ::poll(&ready, 1, 0);
            if (r < 0 && errno == EINTR)
                continue;
            if (r != 1 || (ready.revents & POLLOUT) == 0)
                return done;
            n = ::write(fd_, data + done, std::min<std::size_t>(size - done, PIPE_BUF));
            break;
        }
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return done;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool HeadlessPane::Shows(std::string_view text) const
{
    return mode_ != Mode::Drop && (lines_ == Lines::All || text.find(kBanner) != std::string_view::npos);
}

void HeadlessPane::Append(const std::string& text)
{
    held_ += text.size();
    // Within a pass the lines go straight into the gathered ones.
    std::string now;
    std::string& lines = gathering_ > 0 ? gathered_ : now;
    const std::string_view all(text);
    std::size_t from = 0;
    while (from < all.size()) {
        const auto end = all.find("\r\n", from);
        const std::size_t stop = end == std::string_view::npos ? all.size() : end;
        const std::string_view line = all.substr(from, stop - from);
        if (lines_ == Lines::All || line.find(kBanner) != std::string_view::npos) {
            lines.append(line);
            lines += '\n';
        }
        from = end == std::string_view::npos ? all.size() : end + 2;
    }
    if (gathering_ == 0)
        WriteLines(now);
}

void HeadlessPane::Release()
{
    if (gathering_ > 0 && --gathering_ == 0 && !gathered_.empty()) {
        std::string lines;
        lines.swap(gathered_);
        WriteLines(lines);
        // The next pass gathers into the same buffer, unless a burst made it large.
        if (gathered_.empty() && lines.capacity() <= kKeptBuffer) {
            lines.clear();
            gathered_.swap(lines);
        }
    }
}

void HeadlessPane::Flush()
{
    std::string lines;
    lines.swap(gathered_);
    WriteLines(lines);
}

void HeadlessPane::WriteLines(const std::string& lines)
{
    if (lines.empty())
        return;
    if (owesLineEnd_) {
        if (TryWrite("\n", 1) != 1)
            return;
        owesLineEnd_ = false;
    }
    const std::size_t written = TryWrite(lines.data(), lines.size());
    // The reader is full: the rest is dropped, and a line it cut is ended before the next.
    if (written > 0 && written < lines.size() && lines[written - 1] != '\n')
        owesLineEnd_ = TryWrite("\n", 1) != 1;
}

} // namespace logging
