// The socket object the service talks to: a listening socket, a control array of connection sockets, three events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// What the socket layer raises. Every event is delivered on the main thread, either from the
// outermost event loop or from a yield (SocketLayer::DispatchReady).
class SocketEvents {
public:
    virtual ~SocketEvents() = default;
    // The listening socket has a connection waiting; requestId names it for Accept or LeavePending.
    virtual void OnConnectionRequest(std::int32_t requestId) = 0;
    // Element index has bytesWaiting bytes that have not been read yet.
    virtual void OnDataArrival(std::int16_t index, std::int32_t bytesWaiting) = 0;
    // The peer of element index closed the connection (raised once per connection).
    virtual void OnClose(std::int16_t index) = 0;
    // Sockets are ready; the sink calls DispatchReady when it is not inside a yield.
    virtual void OnSocketsReady() = 0;
    // True while a handler of element index runs: its events are not raised meanwhile, and
    // being level-triggered they come again at a later dispatch.
    virtual bool ElementBusy(std::int16_t /*index*/) const { return false; }
};

// State codes of a connection element: 0 is closed, anything above is not.
enum SocketState : std::int16_t {
    sckClosed = 0,
    sckListening = 2,
    sckConnected = 7,
    sckClosing = 8,
};

// Every operation that fails (an element that does not exist or is closed, a system call
// that failed) throws GatewardenError with the reason; nothing is kept as a pointer across
// calls, so an element destroyed during a yield only makes the next operation fail.
class SocketLayer {
public:
    virtual ~SocketLayer() = default;

    virtual void SetEventSink(SocketEvents* sink) = 0;

    // sckListen. Listen fails with the system's reason (address in use, permission denied,
    // a port outside 1..65535).
    virtual void ListenClose() = 0;
    virtual void SetLocalPort(std::int32_t port) = 0;
    // Numeric IPv4 or IPv6 addresses for the next Listen, one listening socket each (an IPv6
    // one takes IPv6 alone). None: every address of both families on one socket, or IPv4
    // alone where the machine has no IPv6.
    virtual void SetLocalAddresses(const std::vector<std::string>& addresses) = 0;
    // Listening sockets handed over by the service manager: from now on Listen watches these
    // instead of binding (the port and addresses set are not used) and ListenClose only stops
    // watching them, so a reload keeps them. The layer owns the descriptors.
    virtual void AdoptListeners(const std::vector<int>& descriptors) = 0;
    virtual void Listen() = 0;
    virtual bool IsListening() const = 0;
    // Listening already on the port and addresses now set: a caller that would open the
    // same again keeps what is open (and the requests waiting in its backlog).
    virtual bool ListeningAsSet() const { return false; }

    // A request that admission does not take stays in the backlog and is not offered again
    // until ReofferPending; a request that nobody accepts or leaves pending waits for OnTick.
    virtual void LeavePending(std::int32_t requestId) = 0;
    virtual void ReofferPending() = 0;
    // Once a second: offers requests again and resumes what was parked (out of descriptors,
    // an element whose data nobody read).
    virtual void OnTick() = 0;
    // Closes the listening socket and with it every request still waiting in its backlog.
    virtual void ClosePendingRequests() = 0;

    // sckAccept, a control array indexed 0..32767; element 0 always exists.
    virtual void Create(std::int16_t index) = 0;
    virtual void Destroy(std::int16_t index) = 0;
    virtual bool Exists(std::int16_t index) const = 0;
    // The element holds no connection afterwards; what was accepted for sending is still
    // delivered, bounded by SetLingerSeconds and the output cap, and then the socket is closed
    // (or reset when its time ran out).
    virtual void Close(std::int16_t index) = 0;
    virtual void Accept(std::int16_t index, std::int32_t requestId) = 0;
    // The whole text leaves in one write when the kernel takes it; the rest goes out as the
    // peer reads, in order, without blocking.
    virtual void SendData(std::int16_t index, const std::string& text) = 0;
    // The same for a text shared with other connections (the policy document): the layer
    // keeps a reference to what waits to go out, never a copy.
    virtual void SendShared(std::int16_t index, const std::shared_ptr<const std::string>& text) { SendData(index, *text); }
    // How long a closed connection may go without its peer taking any of what was accepted
    // for sending before it is reset.
    virtual void SetLingerSeconds(std::int32_t /*seconds*/) {}
    // Up to maxBytes of what has been received and not read yet.
    virtual std::string GetData(std::int16_t index, std::size_t maxBytes) = 0;
    // The peer's address: dotted IPv4 (an IPv4 client of the dual-stack socket too, never
    // "::ffff:a.b.c.d"), else IPv6 in its compressed form.
    virtual std::string RemoteHostIP(std::int16_t index) const = 0;
    virtual std::int16_t State(std::int16_t index) const = 0;
    // The peer of element index has closed or reset its end, also before the close event
    // has been raised for it. A layer that cannot tell answers false.
    virtual bool PeerGone(std::int16_t /*index*/) const { return false; }

    // Raises the events that are ready now, without waiting.
    virtual void DispatchReady() = 0;
    // A yield's pass: raises the events already taken from the system and not raised yet,
    // asking the system again only now and then; a layer without such a store of events
    // does the same as DispatchReady.
    virtual void DispatchTaken() { DispatchReady(); }
};
