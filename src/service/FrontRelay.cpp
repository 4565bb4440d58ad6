// Splices the bytes of a passed connection through a pipe per direction, half-closes and resets passed on.
#include "FrontRelay.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
// Asked of a source in one take: as much as a pipe of the default size holds.
constexpr std::size_t kTakeChunk = 64u << 10;
// A take of at least this much suggests more is waiting: the direction goes round again
// rather than wait for the loop to say so. A smaller one ends the pump, so a small message
// costs one take and one delivery, and no third call that would find the source empty.
constexpr std::size_t kMoreWaiting = 32u << 10;
// Rounds of one pump at the most: a side that keeps sending does not keep the loop.
constexpr int kMostRounds = 16;

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

void ResetOnClose(int fd)
{
    const linger hard {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

} // namespace

FrontRelay::FrontRelay(EventLoop& loop, UniqueFd client, UniqueFd server, Events& events, Path path)
    : loop_(loop), events_(events), client_(*this, Side::Client), server_(*this, Side::Server)
{
    client_.fd = std::move(client);
    server_.fd = std::move(server);
    up_.from = Side::Client;
    down_.from = Side::Server;
    up_.path = path;
    down_.path = path;
}

FrontRelay::~FrontRelay() { Close(false); }

int FrontRelay::Pipes() const
{
    return (up_.pipeRead.Get() >= 0 ? 1 : 0) + (down_.pipeRead.Get() >= 0 ? 1 : 0);
}

int FrontRelay::SourceFd(const Direction& direction) const
{
    return direction.from == Side::Client ? client_.fd.Get() : server_.fd.Get();
}

int FrontRelay::DestinationFd(const Direction& direction) const
{
    return direction.from == Side::Client ? server_.fd.Get() : client_.fd.Get();
}

void FrontRelay::Start(std::string_view firstBytes, bool clientEnded)
{
    up_.head.assign(firstBytes);
    up_.sourceEnded = clientEnded;
    // The server may have spoken already (a greeting); the client's bytes go out first.
    const Flow upward = Pump(up_);
    if (upward == Flow::DestinationFailed)
        return Fail(Side::Server);
    if (upward == Flow::SourceFailed)
        return Fail(Side::Client);
    const Flow downward = Pump(down_);
    if (downward == Flow::DestinationFailed)
        return Fail(Side::Client);
    if (downward == Flow::SourceFailed)
        return Fail(Side::Server);
    Settle();
}

void FrontRelay::Close(bool reset)
{
    for (Watch* side : {&client_, &server_}) {
        if (side->fd.Get() < 0)
            continue;
        if (reset)
            ResetOnClose(side->fd.Get());
        // Nobody else holds these descriptors: their close takes them out of the set.
        loop_.Forget(side->watch);
        side->watch = {};
        side->watched = 0;
        side->fd.Reset();
    }
    for (Direction* direction : {&up_, &down_}) {
        direction->pipeRead.Reset();
        direction->pipeWrite.Reset();
        direction->buffer.reset();
        direction->held = 0;
    }
}

void FrontRelay::OnReady(Side side, std::uint32_t events)
{
    if ((events & EPOLLERR) != 0) {
        // A reset, or a failure the system reports on the socket: nothing more goes through it.
        return Fail(side);
    }
    Direction& outgoing = From(side);
    Direction& incoming = To(side);
    // A hang-up reads as the end of input and fails any output: both are looked at.
    const bool hangUp = (events & EPOLLHUP) != 0;
    if ((hangUp || (events & EPOLLIN) != 0) && !outgoing.Done()) {
        const Flow flow = Pump(outgoing);
        if (flow == Flow::SourceFailed)
            return Fail(side);
        if (flow == Flow::DestinationFailed)
            return Fail(side == Side::Client ? Side::Server : Side::Client);
    }
    if ((hangUp || (events & EPOLLOUT) != 0) && !incoming.Done()) {
        const Flow flow = Pump(incoming);
        if (flow == Flow::DestinationFailed)
            return Fail(side);
        if (flow == Flow::SourceFailed)
            return Fail(side == Side::Client ? Side::Server : Side::Client);
    }
    Settle();
}

FrontRelay::Flow FrontRelay::Pump(Direction& direction)
{
    for (int round = 0;; ++round) {
        if (Deliver(direction) == Moved::Failed)
            return Flow::DestinationFailed;
        if (direction.Pending() > 0)
            return Flow::Destination;
        if (direction.sourceEnded) {
            if (!direction.shutDown) {
                // Told once everything before it has gone: the half-close follows the bytes.
                ::shutdown(DestinationFd(direction), SHUT_WR);
                direction.shutDown = true;
            }
            return Flow::Done;
        }
        if (round == kMostRounds)
            return Flow::Source;
        std::size_t count = 0;
        switch (Take(direction, count)) {
        case Moved::Failed:
            return Flow::SourceFailed;
        case Moved::Nothing:
            return Flow::Source;
        case Moved::Ended:
            direction.sourceEnded = true;
            break;
        case Moved::Some:
            if (count < kMoreWaiting) {
                // Most likely all there was: delivered now, and the loop says when more comes.
                if (Deliver(direction) == Moved::Failed)
                    return Flow::DestinationFailed;
                return direction.Pending() > 0 ? Flow::Destination : Flow::Source;
            }
            break;
        }
    }
}

bool FrontRelay::MakePipe(Direction& direction)
{
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    direction.pipeRead.Reset(ends[0]);
    direction.pipeWrite.Reset(ends[1]);
    return true;
}

FrontRelay::Moved FrontRelay::Take(Direction& direction, std::size_t& count)
{
    // Only into an empty pipe: a take that finds nothing then means the source is empty, never
    // that the pipe is full.
    const int source = SourceFd(direction);
    if (direction.path == Path::Splice && direction.pipeRead.Get() < 0 && !MakePipe(direction))
        direction.path = Path::Copy;  // out of descriptors: this direction copies from now on
    ssize_t n = -1;
    do {
        if (direction.path == Path::Splice) {
            n = ::splice(source, nullptr, direction.pipeWrite.Get(), nullptr, kTakeChunk, kSpliceFlags);
        } else {
            if (!direction.buffer)
                direction.buffer = std::make_unique<char[]>(kCopyBuffer);
            n = ::recv(source, direction.buffer.get(), kCopyBuffer, MSG_DONTWAIT);
            direction.bufferAt = 0;
        }
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        count = static_cast<std::size_t>(n);
        direction.held = count;
        return Moved::Some;
    }
    if (n == 0)
        return Moved::Ended;
    return WouldBlock(errno) ? Moved::Nothing : Moved::Failed;
}

FrontRelay::Moved FrontRelay::DeliverHead(Direction& direction)
{
    const int destination = DestinationFd(direction);
    while (direction.headAt < direction.head.size()) {
        const ssize_t n = ::send(destination, direction.head.data() + direction.headAt,
                                 direction.head.size() - direction.headAt, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return WouldBlock(errno) ? Moved::Nothing : Moved::Failed;
        direction.headAt += static_cast<std::size_t>(n);
        direction.delivered += static_cast<std::uint64_t>(n);
    }
    direction.head.clear();
    direction.headAt = 0;
    return Moved::Some;
}

FrontRelay::Moved FrontRelay::Deliver(Direction& direction)
{
    if (direction.headAt < direction.head.size()) {
        const Moved head = DeliverHead(direction);
        if (head != Moved::Some)
            return head;
    }
    const int destination = DestinationFd(direction);
    while (direction.held > 0) {
        ssize_t n = -1;
        if (direction.path == Path::Splice)
            n = ::splice(direction.pipeRead.Get(), nullptr, destination, nullptr, direction.held, kSpliceFlags);
        else
            n = ::send(destination, direction.buffer.get() + direction.bufferAt, direction.held,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return WouldBlock(errno) ? Moved::Nothing : Moved::Failed;
        if (n == 0)
            return Moved::Nothing;
        direction.held -= static_cast<std::size_t>(n);
        direction.bufferAt += static_cast<std::size_t>(n);
        direction.delivered += static_cast<std::uint64_t>(n);
    }
    return Moved::Some;
}

void FrontRelay::Fail(Side failed)
{
    Close(true);
    // May destroy this relay: nothing follows.
    events_.OnRelayEnded(*this, failed == Side::Client ? Ending::ClientReset : Ending::ServerReset);
}

void FrontRelay::Settle()
{
    if (up_.Done() && down_.Done()) {
        Close(false);
        events_.OnRelayEnded(*this, Ending::Finished);
        return;
    }
    for (const Side side : {Side::Client, Side::Server}) {
        std::uint32_t wanted = 0;
        if (From(side).WantsSource())
            wanted |= EPOLLIN;
        if (To(side).Pending() > 0)
            wanted |= EPOLLOUT;
        UpdateWatch(SideOf(side), wanted);
    }
}

void FrontRelay::UpdateWatch(Watch& side, std::uint32_t wanted)
{
    if (wanted == side.watched || side.fd.Get() < 0)
        return;
    if (wanted == 0) {
        // Removed, not masked: an empty mask would still hear hang-ups, level-triggered,
        // from a side this relay needs nothing of now.
        loop_.Unwatch(side.watch);
        side.watch = {};
        side.watched = 0;
        return;
    }
    const bool done = side.watch ? loop_.Modify(side.watch, wanted)
                                 : static_cast<bool>(side.watch = loop_.Watch(side.fd.Get(), wanted, side));
    if (done)
        side.watched = wanted;
}
