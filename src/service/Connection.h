// One accepted client connection: its descriptor, what waits to go out, and where it stands.
#pragma once

#include "Outbox.h"
#include "EventLoop.h"
#include "UniqueFd.h"

#include <cstdint>
#include <memory>
#include <string>

class Connection;
class LingerQueue;

// What a connection tells its owner. Either call may close and destroy the connection.
class ConnectionEvents {
public:
    virtual ~ConnectionEvents() = default;
    // Bytes have arrived and wait to be read; left unread, they are reported again.
    virtual void OnReadable(Connection& connection) = 0;
    // The peer ended its side or reset the connection, with nothing left to read. Once.
    virtual void OnPeerClosed(Connection& connection) = 0;
};

class Connection final : public PollHandler {
public:
    // Open: both ways. PeerClosed: the peer has ended its side; replies still go out.
    // Lingering: the program is done with it; what was accepted for sending is being
    // delivered. Closed: the descriptor is gone.
    enum class State { Open, PeerClosed, Lingering, Closed };

    // tag names the connection to its owner (the service's slot number).
    Connection(EventLoop& loop, UniqueFd fd, std::string peer, std::int32_t tag, ConnectionEvents& events);
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Starts watching for input.
    void Watch();

    // Appends up to maxBytes of what has arrived to into; never waits.
    void Read(std::string& into, std::size_t maxBytes);
    // The whole text leaves in one write when the kernel takes it; the rest goes out as the
    // peer reads, in order. Throws GatewardenError when the connection is no longer open for
    // sending, when the peer is not reading (Outbox::kMaxPending), or with the system's reason.
    void Send(const std::string& text);
    // The same for a text shared with other connections (the policy document), kept by reference.
    void SendShared(const std::shared_ptr<const std::string>& text);

    // The peer has closed or reset its end, also before OnPeerClosed has been raised.
    bool PeerGone() const;

    State CurrentState() const { return state_; }
    // The peer's address: dotted IPv4 (never "::ffff:a.b.c.d"), else compressed IPv6.
    const std::string& Peer() const { return peer_; }
    std::int32_t Tag() const { return tag_; }
    std::size_t Pending() const { return outbox_.Bytes(); }

    void OnReady(std::uint32_t events) override;

private:
    friend class LingerQueue;
    // Closes now when nothing waits to go out (true); else lingers for queue (false).
    bool Finish(LingerQueue& queue);
    // Closes the descriptor; reset: with an RST, telling the peer its reply is incomplete.
    void CloseNow(bool reset);
    void Queue(std::shared_ptr<const std::string> text, bool shared);
    void UpdateWatch();
    // Watches for events, or changes what is watched for; false when the system refused.
    bool WatchFor(std::uint32_t events);
    void DiscardInput();

    EventLoop& loop_;
    EventLoop::WatchId watch_;
    UniqueFd fd_;
    std::string peer_;
    std::int32_t tag_;
    ConnectionEvents& events_;
    State state_ = State::Open;
    Outbox outbox_;
    std::uint32_t watched_ = 0;
    bool sentAny_ = false;
    LingerQueue* linger_ = nullptr;
    // Set while the owner hears of the peer's close: tells whether it destroyed the connection.
    bool* destroyedFlag_ = nullptr;
};
