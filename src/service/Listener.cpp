// Binding, adopting and accepting on the listening sockets.
#include "Listener.h"

#include "BindHelperClient.h"
#include "GatewardenError.h"
#include "SocketAddress.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Open refuses more adopted descriptors, or more configured addresses, than this.
constexpr std::size_t kMostSockets = 1024;

std::string SystemReason(int error) { return std::strerror(error); }

// A failed bind keeps the system's error code, so that a missing address family can be told
// from an address in use.
class ListenError : public GatewardenError {
public:
    ListenError(int code, const std::string& description) : GatewardenError(description), code_(code) {}
    int Code() const { return code_; }

private:
    int code_;
};

// When F_GETFL fails the descriptor is left as it was.
void MakeNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

} // namespace

Listener::Listener(EventLoop& loop, OnRequest onRequest) : loop_(loop), onRequest_(std::move(onRequest)) {}

Listener::~Listener()
{
    Close();
    // Close leaves adopted descriptors open, so they are only closed here or by a later Adopt.
    for (const int fd : adopted_)
        ::close(fd);
}

void Listener::Adopt(const std::vector<int>& descriptors)
{
    // Close runs before the old adopted descriptors are closed, so no Socket still refers to a
    // closed descriptor.
    Close();
    for (const int fd : adopted_)
        ::close(fd);
    adopted_.clear();
    for (const int fd : descriptors) {
        // Accepting must never block on a request that went away before it was taken.
        MakeNonBlocking(fd);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        adopted_.push_back(fd);
    }
}

void Listener::Add(int fd, bool adopted)
{
    // The Socket's number is its position in sockets_, the number Accept takes.
    sockets_.push_back(std::make_unique<Socket>(*this, sockets_.size(), fd, adopted));
}

UniqueFd Listener::Bind(const std::string& address, bool dualStack) const
{
    // With port_ 843, an empty address gives "port 843" and "::1" gives "::1 port 843", for the
    // error texts.
    const std::string where = address.empty() ? "port " + std::to_string(port_) : address + " port " + std::to_string(port_);
    SocketAddress bound;
    if (address.empty())
        bound = dualStack ? SocketAddress::AnyIPv6(port_) : SocketAddress::AnyIPv4(port_);
    else if (!SocketAddress::FromText(address, port_, bound))
        throw GatewardenError("not an IPv4 or IPv6 address (" + where + ")");
    UniqueFd fd(::socket(bound.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0) {
        const int error = errno;
        throw ListenError(error, SystemReason(error) + " (" + where + ")");
    }
    const int on = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bound.Family() == AF_INET6) {
        // Explicit: the system default (net.ipv6.bindv6only) may say otherwise.
        const int v6only = dualStack ? 0 : 1;
        ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    // One check covers both calls: errno is that of whichever failed, and the descriptor closes as
    // fd leaves scope.
    if (::bind(fd.Get(), bound.Get(), bound.Length()) != 0 || ::listen(fd.Get(), SOMAXCONN) != 0) {
        const int error = errno;
        throw ListenError(error, SystemReason(error) + " (" + where + ")");
    }
    return fd;
}

void Listener::BindAll()
{
    // Without configured addresses a dual-stack wildcard is tried first, then IPv4 alone.
    if (addresses_.empty()) {
        try {
            owned_.push_back(Bind({}, true));
        } catch (const ListenError& error) {
            // A machine without IPv6 (ipv6.disable=1) serves IPv4 alone, without a word.
            if (error.Code() != EAFNOSUPPORT && error.Code() != EADDRNOTAVAIL)
                throw;
            owned_.push_back(Bind({}, false));
        }
        return;
    }
    try {
        for (const std::string& address : addresses_)
            owned_.push_back(Bind(address, false));
    } catch (...) {
        // Any failure closes the sockets already bound, so nothing stays half open.
        owned_.clear();
        throw;
    }
}

void Listener::BindThroughHelper(int refusalCode, const std::string& refusal)
{
    BindHelperClient::Answer answer = BindHelperClient::Request(bindHelper_, addresses_);
    // The helper's sockets go into owned_ whatever its outcome.
    for (const int fd : answer.sockets) {
        MakeNonBlocking(fd);
        owned_.emplace_back(fd);
    }
    // The stored answer keeps no descriptor numbers that owned_ now owns.
    answer.sockets.clear();
    helperAnswer_ = answer;
    if (answer.outcome == BindHelperClient::Outcome::Bound)
        return;
    // The helper's own refusal is the port's reason (in use, say); anything else leaves this
    // process's refusal standing, with what became of the helper beside it.
    if (answer.outcome == BindHelperClient::Outcome::Refused)
        throw ListenError(answer.error, SystemReason(answer.error) + " (port " + std::to_string(port_) +
                                            ", through the bind helper " + bindHelper_ + ")");
    throw ListenError(refusalCode, refusal + "; " + BindHelperClient::Explain(answer, bindHelper_));
}

void Listener::Open()
{
    if (IsOpen())
        throw GatewardenError("the listening socket is already open");
    // An adopted set is served as it is; otherwise the port is checked and the addresses bound
    // here.
    if (adopted_.size() > kMostSockets || addresses_.size() > kMostSockets)
        throw GatewardenError("more than " + std::to_string(kMostSockets) + " listening sockets");
    helperAnswer_.reset();
    if (!adopted_.empty()) {
        for (const int fd : adopted_)
            Add(fd, true);
    } else {
        if (port_ < 1 || port_ > 65535)
            throw GatewardenError("port " + std::to_string(port_) + " is not a valid port");
        try {
            BindAll();
        } catch (const ListenError& error) {
            // Only a permission refusal on BindHelperClient::kPort with a helper configured goes
            // through the helper; every other failure propagates.
            if (error.Code() != EACCES || port_ != BindHelperClient::kPort || bindHelper_.empty())
                throw;
            BindThroughHelper(error.Code(), error.what());
        }
        // The Sockets use the descriptors while owned_ keeps ownership of them.
        for (const UniqueFd& fd : owned_)
            Add(fd.Get(), false);
    }
    // What was bound is remembered so that ListeningAsSet can tell when the settings have changed
    // since.
    boundPort_ = port_;
    boundAddresses_ = addresses_;
    paused_ = false;
    WatchAll(true);
}

void Listener::Close()
{
    // Unwatching comes first so the loop holds no handler of a Socket about to be destroyed.
    WatchAll(false);
    sockets_.clear();
    // A passed socket belongs to the service manager's unit: it outlives a reload.
    owned_.clear();
    paused_ = false;
}

bool Listener::ListeningAsSet() const
{
    if (!IsOpen())
        return false;
    // Adopted sockets come from the service manager, so they match whatever port and addresses are
    // set.
    if (sockets_.front()->adopted)
        return true;
    return boundPort_ == port_ && boundAddresses_ == addresses_;
}

void Listener::WatchAll(bool on)
{
    // Keeps a socket from being watched twice, or unwatched with no watch.
    if (on == watched_)
        return;
    for (const auto& socket : sockets_) {
        if (on) {
            socket->watch = loop_.Watch(socket->fd, EPOLLIN, *socket, EventLoop::Rank::Last);
        } else {
            loop_.Unwatch(socket->watch);
            socket->watch = {};
        }
    }
    // With no sockets watched_ stays false, so a later WatchAll(true) tries again.
    watched_ = on && !sockets_.empty();
}

void Listener::Pause()
{
    // paused_ is set only on an open listener, so Resume after a Pause of a closed one does
    // nothing.
    paused_ = IsOpen();
    WatchAll(false);
}

void Listener::Resume()
{
    if (!paused_)
        return;
    paused_ = false;
    WatchAll(true);
}

std::optional<Listener::Accepted> Listener::Accept(std::size_t socket)
{
    if (socket >= sockets_.size())
        return std::nullopt;
    sockaddr_storage peer {};
    socklen_t length = sizeof peer;
    int fd = -1;
    do {
        // The length is reset before each retry, since accept4 overwrites it.
        length = sizeof peer;
        fd = ::accept4(sockets_[socket]->fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = errno;
        // Nothing waiting, or a request aborted before it was taken, is no error: the caller gets
        // nullopt.
        if (error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED)
            return std::nullopt;
        // Out of descriptors: the request stays in the backlog and accepting resumes later,
        // so the loop does not spin on a socket it cannot serve.
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
            Pause();
        throw GatewardenError("accept: " + SystemReason(error));
    }
    // The socket comes back non-blocking and close-on-exec, with the peer's address as text.
    return Accepted {UniqueFd(fd), SocketAddress::PeerText(peer)};
}
