// A client connection on a non-blocking socket, level-triggered in the core's loop.
#include "Connection.h"

#include "GatewardenError.h"
#include "LingerQueue.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

namespace {

constexpr std::size_t kReadChunk = 65536;
constexpr std::uint32_t kInputEvents = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;

[[noreturn]] void NotOpen() { throw GatewardenError("Wrong protocol or connection state for the requested transaction or request"); }

} // namespace

Connection::Connection(EventLoop& loop, UniqueFd fd, std::string peer, std::int32_t tag, ConnectionEvents& events)
    : loop_(loop), fd_(std::move(fd)), peer_(std::move(peer)), tag_(tag), events_(events)
{
}

Connection::~Connection()
{
    if (destroyedFlag_ != nullptr)
        *destroyedFlag_ = true;
    CloseNow(false);
}

void Connection::Watch() { UpdateWatch(); }

void Connection::UpdateWatch()
{
    if (fd_.Get() < 0)
        return;
    std::uint32_t wanted = 0;
    if (state_ == State::Open)
        wanted |= EPOLLIN | EPOLLRDHUP;
    if (!outbox_.Empty())
        wanted |= EPOLLOUT;
    if (wanted == watched_)
        return;
    if (wanted == 0) {
        // Removed, not masked: an empty mask would still report hang-ups, level-triggered.
        loop_.Unwatch(watch_);
        watch_ = {};
        watched_ = 0;
        return;
    }
    if (WatchFor(wanted))
        watched_ = wanted;
}

bool Connection::WatchFor(std::uint32_t events)
{
    if (watch_)
        return loop_.Modify(watch_, events);
    watch_ = loop_.Watch(fd_.Get(), events, *this);
    return static_cast<bool>(watch_);
}

void Connection::Read(std::string& into, std::size_t maxBytes)
{
    if (state_ != State::Open && state_ != State::PeerClosed)
        NotOpen();
    // Only what has arrived so far: a short read means the socket is empty for now, so a
    // peer that keeps sending cannot keep this loop reading.
    const std::size_t start = into.size();
    while (into.size() - start < maxBytes) {
        const std::size_t chunk = std::min(kReadChunk, maxBytes - (into.size() - start));
        const std::size_t old = into.size();
        into.resize(old + chunk);
        const ssize_t n = ::recv(fd_.Get(), into.data() + old, chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            into.resize(old);
            continue;
        }
        if (n <= 0) {
            into.resize(old);
            break;
        }
        into.resize(old + static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < chunk)
            break;
    }
}

void Connection::Send(const std::string& text)
{
    if (state_ != State::Open && state_ != State::PeerClosed)
        NotOpen();
    if (!text.empty())
        Queue(std::make_shared<const std::string>(text), false);
}

void Connection::SendShared(const std::shared_ptr<const std::string>& text)
{
    if (state_ != State::Open && state_ != State::PeerClosed)
        NotOpen();
    if (text && !text->empty())
        Queue(text, true);
}

void Connection::Queue(std::shared_ptr<const std::string> text, bool shared)
{
    if (!outbox_.Empty()) {
        if (!outbox_.Fits(text->size(), shared))
            throw GatewardenError("The peer is not reading its replies");
        outbox_.Add(std::move(text), 0, shared);
        return;
    }
    ssize_t sent = -1;
    do {
        sent = ::send(fd_.Get(), text->data(), text->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            throw GatewardenError(std::strerror(errno));
        sent = 0;
    }
    sentAny_ = true;
    if (static_cast<std::size_t>(sent) < text->size()) {
        outbox_.Add(std::move(text), static_cast<std::size_t>(sent), shared);
        UpdateWatch();
    }
}

bool Connection::PeerGone() const
{
    if (fd_.Get() < 0 || state_ != State::Open)
        return true;
    pollfd probe {fd_.Get(), POLLRDHUP, 0};
    return ::poll(&probe, 1, 0) == 1 && (probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void Connection::OnReady(std::uint32_t events)
{
    if (state_ == State::Lingering) {
        const std::size_t before = outbox_.Bytes();
        const bool alive = outbox_.Flush(fd_.Get());
        // May destroy this connection: nothing follows.
        linger_->Delivered(*this, alive, outbox_.Bytes() < before);
        return;
    }
    if ((events & EPOLLOUT) != 0) {
        outbox_.Flush(fd_.Get());
        UpdateWatch();
    }
    if (state_ != State::Open || (events & kInputEvents) == 0)
        return;
    // Data alone needs no look: the owner reads it. Once the peer has ended its side, one
    // look tells data still to read from the end of the stream.
    bool data = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0;
    if (!data) {
        char probe = 0;
        const ssize_t n = ::recv(fd_.Get(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        data = n > 0;
    }
    if (data) {
        events_.OnReadable(*this);
        return;
    }
    state_ = State::PeerClosed;
    // The owner usually closes the connection now, which takes it out of the set for free.
    bool destroyed = false;
    destroyedFlag_ = &destroyed;
    events_.OnPeerClosed(*this);
    if (destroyed)
        return;
    destroyedFlag_ = nullptr;
    // Kept: no more input will come, so stop watching for it.
    if (state_ == State::PeerClosed)
        UpdateWatch();
}

bool Connection::Finish(LingerQueue& queue)
{
    if (fd_.Get() < 0)
        return true;
    if (outbox_.Empty()) {
        CloseNow(false);
        return true;
    }
    // Done with the connection, but the bytes it accepted are delivered first.
    state_ = State::Lingering;
    linger_ = &queue;
    const std::uint32_t wanted = EPOLLOUT;
    if (watched_ != wanted) {
        if (!WatchFor(wanted)) {
            CloseNow(true);
            return true;
        }
        watched_ = wanted;
    }
    return false;
}

void Connection::DiscardInput()
{
    // Input left unread would make close() reset the connection and throw away replies the
    // kernel still holds. Bounded: a peer that keeps sending gets its reset.
    char scrap[4096];
    for (int round = 0; round < 16; ++round) {
        const ssize_t n = ::recv(fd_.Get(), scrap, sizeof scrap, MSG_DONTWAIT);
        if (n < static_cast<ssize_t>(sizeof scrap))
            return;
    }
}

void Connection::CloseNow(bool reset)
{
    if (fd_.Get() < 0)
        return;
    if (reset) {
        const linger hard {1, 0};
        ::setsockopt(fd_.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else if (sentAny_ && state_ != State::PeerClosed && outbox_.Empty()) {
        DiscardInput();
    }
    // Nobody else holds the descriptor: close() takes it out of the epoll set by itself.
    loop_.Forget(watch_);
    watch_ = {};
    fd_.Reset();
    watched_ = 0;
    outbox_.Clear();
    state_ = State::Closed;
}
