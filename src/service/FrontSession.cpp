// A front's client through its phases: the first bytes, the policy or a connect to the game server, the relay.
#include "FrontSession.h"

#include "CommandProtocol.h"
#include "GatewardenError.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

namespace {


static_assert(CommandProtocol::kPolicyRequestWithNul.size() == 23, "the first bytes are held in 23 bytes");

// Whether the peer of fd has closed or reset its end, looked at without waiting.
bool PeerHasGone(int fd)
{
    if (fd < 0)
        return true;
    pollfd probe {fd, POLLRDHUP, 0};
    return ::poll(&probe, 1, 0) == 1 && (probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

} // namespace

FrontSession::FrontSession(FrontSessionOwner& owner, std::int32_t index, UniqueFd client, std::string peer)
    : owner_(owner), loop_(owner.Loop()), index_(index), peer_(std::move(peer)), client_(std::move(client)), server_(*this)
{
}

FrontSession::~FrontSession()
{
    CancelTimer();
    // Both descriptors are this session's alone: closing them takes them out of the set.
    loop_.Forget(clientWatch_);
    loop_.Forget(server_.watch);
}

void FrontSession::CancelTimer()
{
    loop_.CancelTimer(timer_);
    timer_ = 0;
}

void FrontSession::StopWatchingClient()
{
    loop_.Unwatch(clientWatch_);
    clientWatch_ = {};
}

bool FrontSession::ClientGone() const
{
    switch (phase_) {
    case Phase::Looking:
    case Phase::Connecting:
        return PeerHasGone(client_.Get());
    case Phase::Answered:
        return !answered_ || answered_->PeerGone();
    case Phase::Passing:
        return !relay_ || PeerHasGone(relay_->ClientFd());
    case Phase::Over:
        break;
    }
    return true;
}

std::uint64_t FrontSession::ToServer() const { return relay_ ? relay_->ToServer() : toServer_; }
std::uint64_t FrontSession::ToClient() const { return relay_ ? relay_->ToClient() : toClient_; }
std::uint64_t FrontSession::Activity() const { return ToServer() + ToClient() + answeredReads_; }

void FrontSession::Begin(std::chrono::milliseconds wait, FrontRoute route)
{
    route_ = std::move(route);
    if (wait.count() <= 0)
        return Pass(false);
    clientWatch_ = loop_.Watch(client_.Get(), EPOLLIN, *this);
    if (!clientWatch_)
        throw GatewardenError(std::string("the client cannot be watched: ") + std::strerror(errno));
    timer_ = loop_.AddTimer(wait, EventLoop::Clock::duration::zero(), [this] {
        timer_ = 0;
        // Silent for the whole wait: a game whose server speaks first.
        owner_.Trap().Run("FrontWait", [this] { Pass(false); });
    });
}

void FrontSession::OnReady(std::uint32_t)
{
    owner_.Trap().Run("FrontLook", [this] { Look(); });
}

void FrontSession::Look()
{
    if (phase_ != Phase::Looking)
        return;
    const std::string_view request = CommandProtocol::kPolicyRequestWithNul;
    // No more than the request's length, so whatever follows other first bytes stays in the
    // socket for the relay: the front reads at most 23 bytes of a game's stream itself.
    ssize_t n = -1;
    do {
        n = ::recv(client_.Get(), first_ + firstSize_, request.size() - firstSize_, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        return Over(Ending::ClientReset);
    }
    if (n == 0) {
        // The client's stream ended with what came (possibly nothing): the game server
        // hears the same.
        return Pass(true);
    }
    const std::size_t before = firstSize_;
    firstSize_ += static_cast<std::size_t>(n);
    if (std::string_view(first_ + before, firstSize_ - before) != request.substr(before, firstSize_ - before))
        return Pass(false);
    if (firstSize_ == request.size())
        Answer();
}

void FrontSession::Answer()
{
    CancelTimer();
    StopWatchingClient();
    phase_ = Phase::Answered;
    wasAnswered_ = true;
    firstSize_ = 0;
    answered_ = std::make_unique<Connection>(loop_, std::move(client_), peer_, index_, *this);
    answered_->Watch();
    try {
        // As the policy port answers: the document and its NUL in one write where it fits.
        answered_->SendShared(owner_.PolicyReply());
    } catch (const GatewardenError&) {
        // The client went away as it asked: nothing is owed to anyone.
        return Over(Ending::ClientReset);
    }
    owner_.OnPolicyAnswered(*this);
}

void FrontSession::OnReadable(Connection& connection)
{
    owner_.Trap().Run("FrontLook", [&] {
        // Anything after the request is not looked at: the client is answered and done.
        std::string scrap;
        connection.Read(scrap, 4096);
        answeredReads_ += scrap.size();
    });
}

void FrontSession::OnPeerClosed(Connection&)
{
    owner_.Trap().Run("FrontLook", [this] { Over(Ending::Finished); });
}

void FrontSession::Pass(bool clientEnded)
{
    CancelTimer();
    StopWatchingClient();
    clientEnded_ = clientEnded;
    phase_ = Phase::Connecting;
    Connect(0, route_.unresolved);
}

void FrontSession::Connect(std::size_t next, const std::string& lastFailure)
{
    std::string failure = lastFailure;
    for (std::size_t at = next; at < route_.addresses.size(); ++at) {
        const SocketAddress& address = route_.addresses[at];
        UniqueFd fd(::socket(address.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (fd.Get() < 0) {
            failure = std::strerror(errno);
            continue;
        }
        int result = -1;
        do {
            result = ::connect(fd.Get(), address.Get(), address.Length());
        } while (result != 0 && errno == EINTR);
        tried_ = at;
        if (result == 0) {
            server_.fd = std::move(fd);
            return Connected();
        }
        if (errno != EINPROGRESS) {
            failure = std::strerror(errno);
            continue;
        }
        server_.fd = std::move(fd);
        server_.watch = loop_.Watch(server_.fd.Get(), EPOLLOUT, server_);
        if (!server_.watch) {
            failure = std::strerror(errno);
            server_.fd.Reset();
            continue;
        }
        timer_ = loop_.AddTimer(kConnectDeadline, EventLoop::Clock::duration::zero(), [this] {
            timer_ = 0;
            owner_.Trap().Run("FrontConnect", [this] {
                loop_.Forget(server_.watch);
                server_.watch = {};
                server_.fd.Reset();
                Connect(tried_ + 1, "no answer within " + std::to_string(kConnectDeadline.count()) + " seconds");
            });
        });
        return;
    }
    owner_.OnGameServerFailed(*this, failure.empty() ? std::string("no address to connect to") : failure);
    Over(Ending::Failed);
}

void FrontSession::OnConnectReady()
{
    owner_.Trap().Run("FrontConnect", [this] {
        if (phase_ != Phase::Connecting)
            return;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(server_.fd.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        CancelTimer();
        if (error == 0) {
            loop_.Unwatch(server_.watch);
            server_.watch = {};
            return Connected();
        }
        loop_.Forget(server_.watch);
        server_.watch = {};
        server_.fd.Reset();
        Connect(tried_ + 1, std::strerror(error));
    });
}

void FrontSession::Connected()
{
    CancelTimer();
    phase_ = Phase::Passing;
    relay_ = std::make_unique<FrontRelay>(loop_, std::move(client_), std::move(server_.fd), *this);
    owner_.OnPassed(*this);
    const std::string_view first(first_, firstSize_);
    firstSize_ = 0;
    // May end at once (a client already gone): nothing follows.
    relay_->Start(first, clientEnded_);
}

void FrontSession::OnRelayEnded(FrontRelay& relay, FrontRelay::Ending ending)
{
    toServer_ = relay.ToServer();
    toClient_ = relay.ToClient();
    switch (ending) {
    case FrontRelay::Ending::Finished:
        return Over(Ending::Finished);
    case FrontRelay::Ending::ClientReset:
        return Over(Ending::ClientReset);
    case FrontRelay::Ending::ServerReset:
        return Over(Ending::ServerReset);
    }
}

void FrontSession::End(Ending ending)
{
    if (phase_ == Phase::Over)
        return;
    if (relay_) {
        toServer_ = relay_->ToServer();
        toClient_ = relay_->ToClient();
        relay_->Close(false);
    }
    Over(ending);
}

void FrontSession::Over(Ending ending)
{
    if (phase_ == Phase::Over)
        return;
    CancelTimer();
    phase_ = Phase::Over;
    ending_ = ending;
    loop_.Forget(clientWatch_);
    clientWatch_ = {};
    client_.Reset();
    loop_.Forget(server_.watch);
    server_.watch = {};
    server_.fd.Reset();
    if (answered_)
        owner_.Linger(std::move(answered_));
    // The owner destroys sessions only after the handler that ended them has returned.
    owner_.OnSessionOver(*this);
}
