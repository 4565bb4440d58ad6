// One client of a front: its first bytes looked at, then the policy answered or the client passed to its game server.
#pragma once

#include "Connection.h"
#include "ErrorTrap.h"
#include "EventLoop.h"
#include "FrontRelay.h"
#include "SocketAddress.h"
#include "UniqueFd.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class FrontSession;

// Where a session passes its client: the game server's addresses (tried in turn) and how the
// lines name it.
struct FrontRoute {
    std::vector<SocketAddress> addresses;
    std::string text;  // "127.0.0.1:19339", as the settings name it
    // Why no address is known (the name could not be looked up); empty when there are some.
    std::string unresolved;
};

// What a session asks of its front and tells it. Every call but the first two may be the
// session's last: the front may destroy it there, and the session does nothing afterwards.
class FrontSessionOwner {
public:
    virtual ~FrontSessionOwner() = default;
    virtual EventLoop& Loop() = 0;
    // Where the session's handlers write their failures.
    virtual const logging::ErrorTrap& Trap() const = 0;
    // The policy document and its NUL, as the policy port serves it.
    virtual std::shared_ptr<const std::string> PolicyReply() = 0;
    virtual void OnPolicyAnswered(FrontSession& session) = 0;
    virtual void OnPassed(FrontSession& session) = 0;
    // No address of the route took the connection; why: the system's words.
    virtual void OnGameServerFailed(FrontSession& session, const std::string& why) = 0;
    // Takes an answered client that has closed its end, to deliver the rest of the policy.
    virtual void Linger(std::unique_ptr<Connection> connection) = 0;
    // The session is over: its client is closed (or lingers with the policy still going out).
    virtual void OnSessionOver(FrontSession& session) = 0;
};

class FrontSession final : public PollHandler, public FrontRelay::Events, public ConnectionEvents {
public:
    // Looking: the first bytes are read and compared with the policy request. Answered: the
    // policy went out; the client's close is awaited. Connecting: to the game server.
    // Passing: the relay runs. Over: the client is closed.
    enum class Phase : std::uint8_t { Looking, Answered, Connecting, Passing, Over };
    // How the session ended, for its activity line.
    enum class Ending : std::uint8_t { None, Finished, ClientReset, ServerReset, Timeout, Stopped, Failed };

    // Most a connect to one address of the game server may take.
    static constexpr std::chrono::seconds kConnectDeadline {5};

    // index names the session to its front; the client socket is connected and non-blocking.
    FrontSession(FrontSessionOwner& owner, std::int32_t index, UniqueFd client, std::string peer);
    ~FrontSession() override;
    FrontSession(const FrontSession&) = delete;
    FrontSession& operator=(const FrontSession&) = delete;

    // Starts looking at the first bytes for up to wait, or (wait 0) connects at once, never
    // looking for the request. route: where the client is passed if it does not ask for the
    // policy.
    void Begin(std::chrono::milliseconds wait, FrontRoute route);
    // Ends the session now (the front stops, or it has been idle too long): the client and
    // the game server are closed, and the owner hears OnSessionOver.
    void End(Ending ending);

    Phase CurrentPhase() const { return phase_; }
    // The client reached its game server (and may have left it since).
    bool WasPassed() const { return relay_ != nullptr; }
    // The client was answered the policy.
    bool WasAnswered() const { return wasAnswered_; }
    Ending HowItEnded() const { return ending_; }
    std::int32_t Index() const { return index_; }
    const std::string& Peer() const { return peer_; }
    const FrontRoute& Route() const { return route_; }
    // The client has closed or reset its end (its close may not have been handled yet).
    bool ClientGone() const;
    // Bytes passed so far each way.
    std::uint64_t ToServer() const;
    std::uint64_t ToClient() const;
    // Bytes moved either way, or read from an answered client: unchanged over a sweep, the
    // session was idle for it.
    std::uint64_t Activity() const;

private:
    void OnReady(std::uint32_t events) override;
    void OnRelayEnded(FrontRelay& relay, FrontRelay::Ending ending) override;
    void OnReadable(Connection& connection) override;
    void OnPeerClosed(Connection& connection) override;

    void Look();
    void Answer();
    void Pass(bool clientEnded);
    // Tries the route's addresses from next on; the game server's failure when none is left.
    void Connect(std::size_t next, const std::string& lastFailure);
    void OnConnectReady();
    void Connected();
    void Over(Ending ending);
    void CancelTimer();
    // Stops watching the client's socket, which stays open for the next phase.
    void StopWatchingClient();

    // The game server's socket while it connects.
    struct ServerWatch final : PollHandler {
        explicit ServerWatch(FrontSession& owner) : session(owner) {}
        void OnReady(std::uint32_t) override { session.OnConnectReady(); }
        FrontSession& session;
        UniqueFd fd;
        EventLoop::WatchId watch;
    };

    FrontSessionOwner& owner_;
    EventLoop& loop_;
    std::int32_t index_;
    std::string peer_;
    Phase phase_ = Phase::Looking;
    Ending ending_ = Ending::None;
    UniqueFd client_;
    EventLoop::WatchId clientWatch_;
    // The first bytes, up to the request's length; passed on when the client is.
    char first_[23] = {};
    std::size_t firstSize_ = 0;
    bool clientEnded_ = false;
    EventLoop::TimerId timer_ = 0;
    FrontRoute route_;
    std::size_t tried_ = 0;
    ServerWatch server_;
    std::unique_ptr<FrontRelay> relay_;
    // The answered client, until it closes.
    std::unique_ptr<Connection> answered_;
    std::uint64_t answeredReads_ = 0;
    bool wasAnswered_ = false;
    std::uint64_t toServer_ = 0;
    std::uint64_t toClient_ = 0;
};
