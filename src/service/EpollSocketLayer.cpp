// The socket object on non-blocking POSIX sockets in one level-triggered epoll set.
#include "EpollSocketLayer.h"

#include "GatewardenError.h"
#include "SocketAddress.h"

#include <QSocketNotifier>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Listener k is tagged kListenerTag - k; element tags (serial << 16) and the tags of
// lingering connections (kLingerBit and a 32-bit descriptor) never come near.
constexpr std::uint64_t kListenerTag = ~std::uint64_t{0};
constexpr std::uint64_t kMaxListeners = 1024;
// Tags of lingering connections: this bit and the descriptor (serials never reach it).
constexpr std::uint64_t kLingerBit = std::uint64_t{1} << 62;

bool IsListenerTag(std::uint64_t tag) { return tag > kListenerTag - kMaxListeners; }
constexpr std::size_t kMaxElements = 32768;
constexpr std::size_t kReadChunk = 65536;

std::string SystemReason(int error) { return std::strerror(error); }

[[noreturn]] void Fail(const std::string& description) { throw GatewardenError(description); }

// A failed bind keeps the system's error code, so that a missing address family can be told
// from an address in use.
class ListenError : public GatewardenError {
public:
    ListenError(int code, const std::string& description) : GatewardenError(description), code_(code) {}
    int Code() const { return code_; }

private:
    int code_;
};

// Reads and drops what the peer sent and nobody read, so that close() ends the connection
// with a FIN after the replies instead of a reset that could discard them. Bounded: a peer
// that keeps sending gets its reset.
void DiscardInput(int fd)
{
    char scrap[4096];
    for (int round = 0; round < 16; ++round) {
        const ssize_t n = ::recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
        if (n < static_cast<ssize_t>(sizeof scrap))
            return;
    }
}

std::uint64_t Tag(std::int16_t index, std::uint64_t serial)
{
    return (serial << 16) | static_cast<std::uint16_t>(index);
}

} // namespace

EpollSocketLayer::EpollSocketLayer(QObject* parent) : QObject(parent)
{
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0)
        Fail("epoll_create1: " + SystemReason(errno));
    notifier_ = new QSocketNotifier(epollFd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        if (sink_ != nullptr)
            sink_->OnSocketsReady();
    });
    elements_.resize(1);
    elements_[0] = std::make_unique<Element>();
    batch_ = std::make_unique<epoll_event[]>(kBatch);
}

EpollSocketLayer::~EpollSocketLayer()
{
    for (auto& element : elements_)
        if (element)
            CloseElement(*element);
    while (!lingering_.empty())
        EndLingering(lingering_.size() - 1, false);
    ListenClose();
    for (const int fd : adopted_)
        ::close(fd);
    delete notifier_;
    if (epollFd_ >= 0)
        ::close(epollFd_);
}

// --- sckListen ---------------------------------------------------------------

void EpollSocketLayer::ListenClose()
{
    WatchListener(false);
    // A passed socket belongs to the service manager's unit: it outlives a reload.
    for (const Listener& listener : listeners_)
        if (!listener.adopted)
            ::close(listener.fd);
    listeners_.clear();
    park_ = Park::None;
    offerOpen_ = false;
}

void EpollSocketLayer::AdoptListeners(const std::vector<int>& descriptors)
{
    ListenClose();
    for (const int fd : adopted_)
        ::close(fd);
    adopted_.clear();
    for (const int fd : descriptors) {
        // Accepting must never block on a request that went away before it was taken.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0)
            ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        adopted_.push_back(fd);
    }
}

int EpollSocketLayer::BindListener(const std::string& address, bool dualStack)
{
    const std::string where = address.empty() ? "port " + std::to_string(localPort_)
                                              : address + " port " + std::to_string(localPort_);
    SocketAddress bound;
    if (address.empty())
        bound = dualStack ? SocketAddress::AnyIPv6(localPort_) : SocketAddress::AnyIPv4(localPort_);
    else if (!SocketAddress::FromText(address, localPort_, bound))
        Fail("not an IPv4 or IPv6 address (" + where + ")");
    const int fd = ::socket(bound.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int error = errno;
        throw ListenError(error, SystemReason(error) + " (" + where + ")");
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bound.Family() == AF_INET6) {
        // Explicit: the system default (net.ipv6.bindv6only) may say otherwise.
        const int v6only = dualStack ? 0 : 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    if (::bind(fd, bound.Get(), bound.Length()) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        ::close(fd);
        throw ListenError(error, SystemReason(error) + " (" + where + ")");
    }
    return fd;
}

void EpollSocketLayer::Listen()
{
    if (!listeners_.empty())
        Fail("the listening socket is already open");
    if (adopted_.size() > kMaxListeners || localAddresses_.size() > kMaxListeners)
        Fail("more than " + std::to_string(kMaxListeners) + " listening sockets");
    if (!adopted_.empty()) {
        for (const int fd : adopted_)
            listeners_.push_back({fd, true});
    } else {
        if (localPort_ < 1 || localPort_ > 65535)
            Fail("port " + std::to_string(localPort_) + " is not a valid port");
        if (localAddresses_.empty()) {
            try {
                listeners_.push_back({BindListener({}, true), false});
            } catch (const ListenError& error) {
                // A machine without IPv6 (ipv6.disable=1) serves IPv4 alone, without a word.
                if (error.Code() != EAFNOSUPPORT && error.Code() != EADDRNOTAVAIL)
                    throw;
                listeners_.push_back({BindListener({}, false), false});
            }
        } else {
            try {
                for (const std::string& address : localAddresses_)
                    listeners_.push_back({BindListener(address, false), false});
            } catch (...) {
                ListenClose();
                throw;
            }
        }
    }
    boundPort_ = localPort_;
    boundAddresses_ = localAddresses_;
    park_ = Park::None;
    WatchListener(true);
}

bool EpollSocketLayer::ListeningAsSet() const
{
    if (listeners_.empty())
        return false;
    // Passed sockets stand for whatever is set.
    if (listeners_.front().adopted)
        return true;
    return boundPort_ == localPort_ && boundAddresses_ == localAddresses_;
}

void EpollSocketLayer::WatchListener(bool on)
{
    if (listeners_.empty() || on == listenerWatched_)
        return;
    for (std::size_t k = 0; k < listeners_.size(); ++k) {
        if (on) {
            epoll_event event {};
            event.events = EPOLLIN;
            event.data.u64 = kListenerTag - k;
            ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listeners_[k].fd, &event);
        } else {
            ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, listeners_[k].fd, nullptr);
        }
    }
    listenerWatched_ = on;
}

void EpollSocketLayer::ParkListener(Park park)
{
    // Waiting for the next tick outranks waiting for a re-offer.
    if (park_ != Park::UntilTick)
        park_ = park;
    // A re-offer normally comes as soon as the handler that is yielding has returned: the
    // listener stays in the set meanwhile (its events are skipped), which saves two calls;
    // a pass of the outer loop that ends still parked takes it out (DispatchReady).
    if (park_ == Park::UntilTick)
        WatchListener(false);
}

void EpollSocketLayer::LeavePending(std::int32_t requestId)
{
    if (offerOpen_ && requestId == offeredId_)
        offerOpen_ = false;
    ParkListener(Park::UntilReoffer);
}

void EpollSocketLayer::ReofferPending()
{
    if (park_ != Park::UntilReoffer)
        return;
    park_ = Park::None;
    WatchListener(true);
}

void EpollSocketLayer::OnTick()
{
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t k = lingering_.size(); k-- > 0;)
        if (now >= lingering_[k].deadline)
            EndLingering(k, true);
    if (park_ != Park::None) {
        park_ = Park::None;
        WatchListener(true);
    }
    std::vector<std::int16_t> muted;
    muted.swap(muted_);
    for (const std::int16_t index : muted) {
        if (static_cast<std::size_t>(index) < elements_.size() && elements_[static_cast<std::size_t>(index)]) {
            Element& element = *elements_[static_cast<std::size_t>(index)];
            element.muted = false;
            Rewatch(index, element);
        }
    }
}

void EpollSocketLayer::RaiseRequest(std::size_t listener)
{
    lastRequestId_ = lastRequestId_ == INT32_MAX ? 1 : lastRequestId_ + 1;
    const std::int32_t id = lastRequestId_;
    offeredId_ = id;
    offeredListener_ = listener;
    offerOpen_ = true;
    if (sink_ != nullptr)
        sink_->OnConnectionRequest(id);
    // Neither taken nor left pending: wait for the next tick rather than raise it again at once.
    if (offerOpen_ && offeredId_ == id) {
        offerOpen_ = false;
        ParkListener(Park::UntilTick);
    }
}

// --- sckAccept ---------------------------------------------------------------

EpollSocketLayer::Element& EpollSocketLayer::Get(std::int16_t index)
{
    return const_cast<Element&>(static_cast<const EpollSocketLayer*>(this)->Get(index));
}

const EpollSocketLayer::Element& EpollSocketLayer::Get(std::int16_t index) const
{
    if (index < 0 || static_cast<std::size_t>(index) >= elements_.size() || !elements_[static_cast<std::size_t>(index)])
        Fail("Control array element '" + std::to_string(index) + "' doesn't exist");
    return *elements_[static_cast<std::size_t>(index)];
}

EpollSocketLayer::Element* EpollSocketLayer::Find(std::int16_t index, std::uint64_t serial)
{
    if (index < 0 || static_cast<std::size_t>(index) >= elements_.size())
        return nullptr;
    Element* element = elements_[static_cast<std::size_t>(index)].get();
    if (element == nullptr || element->serial != serial || element->fd < 0)
        return nullptr;
    return element;
}

void EpollSocketLayer::Create(std::int16_t index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= kMaxElements)
        Fail("Invalid control array index " + std::to_string(index));
    if (static_cast<std::size_t>(index) >= elements_.size())
        elements_.resize(static_cast<std::size_t>(index) + 1);
    auto& slot = elements_[static_cast<std::size_t>(index)];
    if (slot)
        Fail("Control array element '" + std::to_string(index) + "' already exists");
    slot = std::make_unique<Element>();
}

void EpollSocketLayer::Destroy(std::int16_t index)
{
    Element& element = Get(index);
    if (index == 0)
        Fail("Control array element '0' can't be unloaded");
    CloseElement(element);
    elements_[static_cast<std::size_t>(index)].reset();
    while (elements_.size() > 1 && !elements_.back())
        elements_.pop_back();
}

bool EpollSocketLayer::Exists(std::int16_t index) const
{
    return index >= 0 && static_cast<std::size_t>(index) < elements_.size() && elements_[static_cast<std::size_t>(index)];
}

void EpollSocketLayer::CloseElement(Element& element)
{
    if (element.fd >= 0 && !element.outbox.empty()) {
        // Closed with a reply still going out: the element is done with the connection, but
        // the bytes it accepted are delivered first, within the linger time.
        if (lingering_.size() >= kMaxLingering) {
            // Full: the one that has lingered longest gives way, with a reset.
            std::size_t oldest = 0;
            for (std::size_t k = 1; k < lingering_.size(); ++k)
                if (lingering_[k].since < lingering_[oldest].since)
                    oldest = k;
            EndLingering(oldest, true);
        }
        Lingering rest {element.fd, std::move(element.outbox), std::chrono::steady_clock::now() + std::chrono::seconds(lingerSeconds_),
                        ++lingerSerial_};
        epoll_event event {};
        event.events = EPOLLOUT;
        event.data.u64 = kLingerBit | static_cast<std::uint32_t>(element.fd);
        const int op = element.watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
        if (::epoll_ctl(epollFd_, op, element.fd, &event) == 0) {
            lingering_.push_back(std::move(rest));
            element.watched = 0;
            element.fd = -1;
        }
    }
    // close() takes the descriptor out of the epoll set by itself.
    element.watched = 0;
    if (element.fd >= 0) {
        // Input left unread would make close() reset the connection and throw away replies
        // the kernel still holds; the peer that already ended its side has nothing left.
        if (element.sentAny && !element.closeRaised)
            DiscardInput(element.fd);
        ::close(element.fd);
    }
    element.fd = -1;
    // Events already taken from the kernel for the old connection no longer match.
    element.serial = 0;
    element.state = sckClosed;
    element.outbox.clear();
    element.sentAny = false;
    element.closeRaised = false;
    element.muted = false;
}

void EpollSocketLayer::EndLingering(std::size_t at, bool reset)
{
    Lingering& rest = lingering_[at];
    if (reset) {
        // Stalled too long: a reset tells the peer that the reply is incomplete.
        const linger hard {1, 0};
        ::setsockopt(rest.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(rest.fd);
    lingering_[at] = std::move(lingering_.back());
    lingering_.pop_back();
}

void EpollSocketLayer::FlushLingering(std::uint64_t id)
{
    for (std::size_t k = 0; k < lingering_.size(); ++k) {
        if (static_cast<std::uint64_t>(lingering_[k].fd) != id)
            continue;
        const std::size_t before = lingering_[k].outbox.bytes;
        const bool alive = FlushOutbox(lingering_[k].fd, lingering_[k].outbox);
        // A peer that keeps reading keeps its connection: the time limit is on a stall, not
        // on the whole transfer, so a slow reader of a large document still gets all of it.
        if (alive && lingering_[k].outbox.bytes < before)
            lingering_[k].deadline = std::chrono::steady_clock::now() + std::chrono::seconds(lingerSeconds_);
        if (!alive || lingering_[k].outbox.empty()) {
            if (alive)
                DiscardInput(lingering_[k].fd);
            EndLingering(k, !alive);
        }
        return;
    }
}

void EpollSocketLayer::Close(std::int16_t index) { CloseElement(Get(index)); }

void EpollSocketLayer::Unwatch(Element& element)
{
    if (element.watched != 0 && element.fd >= 0)
        ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, element.fd, nullptr);
    element.watched = 0;
}

void EpollSocketLayer::Rewatch(std::int16_t index, Element& element)
{
    if (element.fd < 0)
        return;
    std::uint32_t wanted = 0;
    if (!element.closeRaised && !element.muted)
        wanted |= EPOLLIN | EPOLLRDHUP;
    if (!element.outbox.empty())
        wanted |= EPOLLOUT;
    if (wanted == element.watched)
        return;
    if (wanted == 0) {
        // Removed, not masked: an empty mask would still report hang-ups, level-triggered.
        Unwatch(element);
        return;
    }
    epoll_event event {};
    event.events = wanted;
    event.data.u64 = Tag(index, element.serial);
    const int op = element.watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (::epoll_ctl(epollFd_, op, element.fd, &event) == 0)
        element.watched = wanted;
}

void EpollSocketLayer::Accept(std::int16_t index, std::int32_t requestId)
{
    Element& element = Get(index);
    if (element.state != sckClosed)
        Fail("Wrong protocol or connection state for the requested transaction or request");
    if (!offerOpen_ || requestId != offeredId_ || offeredListener_ >= listeners_.size())
        Fail("Connection request " + std::to_string(requestId) + " is not waiting");
    offerOpen_ = false;
    sockaddr_storage peer {};
    socklen_t length = sizeof peer;
    int fd = -1;
    do {
        length = sizeof peer;
        fd = ::accept4(listeners_[offeredListener_].fd, reinterpret_cast<sockaddr*>(&peer), &length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = errno;
        // Out of descriptors: the request stays in the backlog and accepting resumes at the
        // next tick, so the loop does not spin on a socket it cannot serve.
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
            ParkListener(Park::UntilTick);
        Fail("accept: " + SystemReason(error));
    }
    ++accepted_;
    element.fd = fd;
    element.serial = nextSerial_++;
    element.state = sckConnected;
    element.remote = SocketAddress::PeerText(peer);
    element.closeRaised = false;
    element.muted = false;
    element.sentAny = false;
    element.outbox.clear();
    Rewatch(index, element);
}

void EpollSocketLayer::Outbox::Add(std::shared_ptr<const std::string> text, std::size_t from, bool shared)
{
    const std::size_t left = text->size() - from;
    bytes += left;
    owned += shared ? kSharedPieceCost : left;
    pieces.push_back({std::move(text), from, shared});
}

void EpollSocketLayer::Outbox::Sent(std::size_t count)
{
    Piece& piece = pieces.front();
    piece.at += count;
    bytes -= count;
    if (!piece.shared)
        owned -= count;
    if (piece.at == piece.text->size()) {
        if (piece.shared)
            owned -= kSharedPieceCost;
        pieces.erase(pieces.begin());
    }
}

void EpollSocketLayer::SendData(std::int16_t index, const std::string& text)
{
    Element& element = Get(index);
    if (element.fd < 0)
        Fail("Wrong protocol or connection state for the requested transaction or request");
    if (text.empty())
        return;
    Send(index, element, std::make_shared<const std::string>(text), false);
}

void EpollSocketLayer::SendShared(std::int16_t index, const std::shared_ptr<const std::string>& text)
{
    Element& element = Get(index);
    if (element.fd < 0)
        Fail("Wrong protocol or connection state for the requested transaction or request");
    if (!text || text->empty())
        return;
    Send(index, element, text, true);
}

void EpollSocketLayer::Send(std::int16_t index, Element& element, std::shared_ptr<const std::string> text, bool shared)
{
    if (!element.outbox.empty()) {
        if (element.outbox.owned + (shared ? kSharedPieceCost : text->size()) > kMaxPendingOutput)
            Fail("The peer is not reading its replies");
        element.outbox.Add(std::move(text), 0, shared);
        return;
    }
    ssize_t sent = -1;
    do {
        sent = ::send(element.fd, text->data(), text->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            Fail(SystemReason(errno));
        sent = 0;
    }
    element.sentAny = true;
    if (static_cast<std::size_t>(sent) < text->size()) {
        element.outbox.Add(std::move(text), static_cast<std::size_t>(sent), shared);
        Rewatch(index, element);
    }
}

bool EpollSocketLayer::FlushOutbox(int fd, Outbox& outbox)
{
    while (!outbox.empty()) {
        const Piece& piece = outbox.pieces.front();
        const ssize_t sent = ::send(fd, piece.text->data() + piece.at, piece.text->size() - piece.at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0) {
            // A peer that has gone: the rest can never leave.
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                outbox.clear();
                return false;
            }
            return true;
        }
        outbox.Sent(static_cast<std::size_t>(sent));
    }
    return true;
}

std::string EpollSocketLayer::GetData(std::int16_t index, std::size_t maxBytes)
{
    Element& element = Get(index);
    if (element.fd < 0)
        Fail("Wrong protocol or connection state for the requested transaction or request");
    element.readSinceRaise = true;
    // Only what has arrived so far: a short read means the socket is empty for now, so a
    // peer that keeps sending cannot keep this loop reading.
    std::string data;
    while (data.size() < maxBytes) {
        const std::size_t chunk = std::min(kReadChunk, maxBytes - data.size());
        const std::size_t old = data.size();
        data.resize(old + chunk);
        const ssize_t n = ::recv(element.fd, data.data() + old, chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            data.resize(old);
            continue;
        }
        if (n <= 0) {
            data.resize(old);
            break;
        }
        data.resize(old + static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < chunk)
            break;
    }
    return data;
}

std::string EpollSocketLayer::RemoteHostIP(std::int16_t index) const
{
    // The peer's address stays known after a close, for as long as the element exists:
    // the sweep names it in the "Timeout" line of a slot whose peer has already gone.
    const Element& element = Get(index);
    if (element.remote.empty())
        Fail("Wrong protocol or connection state for the requested transaction or request");
    return element.remote;
}

std::int16_t EpollSocketLayer::State(std::int16_t index) const { return Get(index).state; }

bool EpollSocketLayer::PeerGone(std::int16_t index) const
{
    const Element& element = Get(index);
    if (element.fd < 0 || element.closeRaised)
        return true;
    // The peer's end of stream is known here before the close event is dispatched.
    pollfd probe {element.fd, POLLRDHUP, 0};
    return ::poll(&probe, 1, 0) == 1 && (probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// --- dispatch ----------------------------------------------------------------

void EpollSocketLayer::RaiseReadable(std::int16_t index, std::uint64_t serial, std::uint32_t events)
{
    Element* element = Find(index, serial);
    if (element == nullptr || element->closeRaised || element->muted)
        return;
    // Data alone needs no look: the handler reads it. Once the peer has ended its side, one
    // look tells data still to read from the end of the stream.
    bool data = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0;
    if (!data) {
        char probe = 0;
        const ssize_t n = ::recv(element->fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        data = n > 0;
    }
    if (data) {
        element->readSinceRaise = false;
        if (sink_ != nullptr)
            sink_->OnDataArrival(index, 0);
        // A handler that leaves the data unread would have it raised on every pass: hold
        // the element back until the next tick.
        element = Find(index, serial);
        if (element != nullptr && !element->readSinceRaise) {
            element->muted = true;
            muted_.push_back(index);
            Rewatch(index, *element);
        }
        return;
    }
    // End of stream or a reset: the close event, once; the element stays until closed.
    element->closeRaised = true;
    element->state = sckClosing;
    if (sink_ != nullptr)
        sink_->OnClose(index);
    // Not closed by the handler: stop watching for input that will never come.
    element = Find(index, serial);
    if (element != nullptr)
        Rewatch(index, *element);
}

bool EpollSocketLayer::Fetch()
{
    int count = -1;
    do {
        count = ::epoll_wait(epollFd_, batch_.get(), kBatch, 0);
    } while (count < 0 && errno == EINTR);
    fetched_ = std::chrono::steady_clock::now();
    batchNext_ = 0;
    batchCount_ = count < 0 ? 0 : count;
    // Connection requests last: slots whose peers left in the same moment are free by then.
    std::stable_partition(batch_.get(), batch_.get() + batchCount_,
                          [](const epoll_event& event) { return !IsListenerTag(event.data.u64); });
    return batchCount_ > 0;
}

void EpollSocketLayer::DispatchReady()
{
    Dispatch(true);
    // Still parked after the whole pass: left out of the set, or the loop would wake for it.
    if (park_ != Park::None)
        WatchListener(false);
}

void EpollSocketLayer::DispatchTaken()
{
    Dispatch(batchNext_ >= batchCount_ && std::chrono::steady_clock::now() - fetched_ >= kFreshInterval);
}

void EpollSocketLayer::Dispatch(bool fetch)
{
    // One batch at a time, shared with the yields of the handlers it runs: each event is
    // raised once, and a yield costs no system call while the batch lasts.
    if (batchNext_ >= batchCount_ && !(fetch && Fetch()))
        return;
    while (batchNext_ < batchCount_) {
        const epoll_event event = batch_[batchNext_++];
        const std::uint64_t tag = event.data.u64;
        // Listener tags have the linger bit too: they are told apart first.
        if (IsListenerTag(tag)) {
            const auto listener = static_cast<std::size_t>(kListenerTag - tag);
            // Under load the backlog holds several requests: take them in this pass rather
            // than one per wake of the loop (one look at the backlog ends the run). A yield
            // in between may have closed the listeners.
            for (int round = 0; round < kAcceptsPerPass; ++round) {
                if (listener >= listeners_.size() || !listenerWatched_ || park_ != Park::None || offerOpen_)
                    break;
                pollfd waiting {listeners_[listener].fd, POLLIN, 0};
                if (round > 0 && ::poll(&waiting, 1, 0) != 1)
                    break;
                const std::uint64_t before = accepted_;
                RaiseRequest(listener);
                if (accepted_ == before)
                    break;
            }
            continue;
        }
        if ((tag & kLingerBit) != 0) {
            FlushLingering(tag & ~kLingerBit);
            continue;
        }
        const auto index = static_cast<std::int16_t>(tag & 0xffff);
        const std::uint64_t serial = tag >> 16;
        // Events were taken from the kernel before any handler ran: an element closed or
        // destroyed since then is recognised by its serial and skipped.
        if (Element* element = Find(index, serial)) {
            if ((event.events & EPOLLOUT) != 0) {
                FlushOutbox(element->fd, element->outbox);
                Rewatch(index, *element);
            }
            // While a handler of this element runs, its events wait: level-triggered, they
            // are reported again once the handler has returned.
            if ((event.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0
                && (sink_ == nullptr || !sink_->ElementBusy(index)))
                RaiseReadable(index, serial, event.events);
        }
    }
}
