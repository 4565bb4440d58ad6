// The socket object on non-blocking POSIX sockets: one epoll set, watched by one notifier, level-triggered.
#pragma once

#include "SocketLayer.h"

#include <QObject>

#include <chrono>
#include <memory>
#include <vector>

class QSocketNotifier;
struct epoll_event;

// One QSocketNotifier watches the epoll descriptor, so the event loop's cost per pass does
// not grow with the number of connections. Level-triggered: data left unread is reported
// again at the next dispatch.
class EpollSocketLayer : public QObject, public SocketLayer {
    Q_OBJECT
public:
    explicit EpollSocketLayer(QObject* parent = nullptr);
    ~EpollSocketLayer() override;

    void SetEventSink(SocketEvents* sink) override { sink_ = sink; }

    void ListenClose() override;
    void SetLocalPort(std::int32_t port) override { localPort_ = port; }
    void SetLocalAddresses(const std::vector<std::string>& addresses) override { localAddresses_ = addresses; }
    void AdoptListeners(const std::vector<int>& descriptors) override;
    void Listen() override;
    bool IsListening() const override { return !listeners_.empty(); }
    void LeavePending(std::int32_t requestId) override;
    void ReofferPending() override;
    void OnTick() override;
    void ClosePendingRequests() override { ListenClose(); }

    void Create(std::int16_t index) override;
    void Destroy(std::int16_t index) override;
    bool Exists(std::int16_t index) const override;
    void Close(std::int16_t index) override;
    void Accept(std::int16_t index, std::int32_t requestId) override;
    void SendData(std::int16_t index, const std::string& text) override;
    void SendShared(std::int16_t index, const std::shared_ptr<const std::string>& text) override;
    void SetLingerSeconds(std::int32_t seconds) override { lingerSeconds_ = seconds < 1 ? 1 : seconds; }
    std::string GetData(std::int16_t index, std::size_t maxBytes) override;
    std::string RemoteHostIP(std::int16_t index) const override;
    std::int16_t State(std::int16_t index) const override;
    bool PeerGone(std::int16_t index) const override;

    void DispatchReady() override;
    void DispatchTaken() override;

    // Events taken from the kernel at once; a yield raises those still waiting in the batch
    // and asks the kernel again only when the batch is done and this long has passed.
    static constexpr int kBatch = 256;
    static constexpr std::chrono::milliseconds kFreshInterval {5};
    static constexpr int kAcceptsPerPass = 32;

    // Most bytes a connection may have waiting to go out beyond what the kernel took; a
    // peer that never reads its replies makes further sends fail instead of growing memory.
    // A shared document still going out counts kSharedPieceCost, not its length: it is held
    // once for every connection, and a reply queued behind it is no sign of a deaf peer.
    static constexpr std::size_t kMaxPendingOutput = 64u << 10;
    static constexpr std::size_t kSharedPieceCost = 64;
    // Most closed connections still delivering output at one time: the one that has lingered
    // longest is reset to make room, so that descriptors stay near the slot count however
    // many peers close without reading.
    static constexpr std::size_t kMaxLingering = 16;

    // True while listening on the port and addresses set (or on passed sockets): opening
    // again would only drop the requests waiting in the backlog.
    bool ListeningAsSet() const override;

    // Connections closed with output still to deliver (tests look).
    std::size_t LingeringCount() const { return lingering_.size(); }

private:
    // What waits to go out: pieces of replies, a shared document kept by reference.
    struct Piece {
        std::shared_ptr<const std::string> text;
        std::size_t at = 0;
        bool shared = false;
    };
    struct Outbox {
        // A vector: an idle connection's empty outbox allocates nothing (a deque would).
        std::vector<Piece> pieces;
        std::size_t bytes = 0;
        // What the connection holds for itself: its own replies still unsent, and a small
        // charge per shared document it waits to send (the document itself costs nothing).
        std::size_t owned = 0;
        bool empty() const { return bytes == 0; }
        void clear()
        {
            pieces = {};
            bytes = 0;
            owned = 0;
        }
        void Add(std::shared_ptr<const std::string> text, std::size_t from, bool shared);
        // Counts sent bytes of the first piece as gone.
        void Sent(std::size_t count);
    };
    struct Element {
        int fd = -1;
        std::uint64_t serial = 0;
        std::int16_t state = sckClosed;
        std::string remote;
        Outbox outbox;
        bool sentAny = false;
        bool closeRaised = false;
        bool muted = false;
        bool readSinceRaise = false;
        std::uint32_t watched = 0;
    };
    enum class Park { None, UntilReoffer, UntilTick };
    struct Listener {
        int fd = -1;
        bool adopted = false;
    };

    Element& Get(std::int16_t index);
    const Element& Get(std::int16_t index) const;
    Element* Find(std::int16_t index, std::uint64_t serial);
    void Rewatch(std::int16_t index, Element& element);
    void Unwatch(Element& element);
    void WatchListener(bool on);
    void ParkListener(Park park);
    void RaiseRequest(std::size_t listener);
    int BindListener(const std::string& address, bool dualStack);
    void RaiseReadable(std::int16_t index, std::uint64_t serial, std::uint32_t events);
    bool Fetch();
    void Dispatch(bool fetch);
    void Send(std::int16_t index, Element& element, std::shared_ptr<const std::string> text, bool shared);
    // Sends what the kernel takes; false when the peer has gone.
    static bool FlushOutbox(int fd, Outbox& outbox);
    void CloseElement(Element& element);
    // A closed connection that still has output: delivered from here until done or too late.
    struct Lingering {
        int fd = -1;
        Outbox outbox;
        std::chrono::steady_clock::time_point deadline;
        std::uint64_t since = 0;  // order of arrival: the lowest has lingered longest
    };
    void FlushLingering(std::uint64_t id);
    void EndLingering(std::size_t at, bool reset);

    int epollFd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    SocketEvents* sink_ = nullptr;

    // Open while listening; every one is watched or none is.
    std::vector<Listener> listeners_;
    std::vector<int> adopted_;
    std::vector<std::string> localAddresses_;
    std::int32_t localPort_ = 0;
    bool listenerWatched_ = false;
    Park park_ = Park::None;
    std::int32_t lastRequestId_ = 0;
    std::int32_t offeredId_ = 0;
    std::size_t offeredListener_ = 0;
    bool offerOpen_ = false;

    std::vector<std::unique_ptr<Element>> elements_;
    std::vector<std::int16_t> muted_;
    std::uint64_t nextSerial_ = 1;
    std::uint64_t accepted_ = 0;
    std::int32_t lingerSeconds_ = 10;
    std::unique_ptr<epoll_event[]> batch_;
    int batchCount_ = 0;
    int batchNext_ = 0;
    std::chrono::steady_clock::time_point fetched_ {};
    std::vector<Lingering> lingering_;
    std::uint64_t lingerSerial_ = 0;
    // What the open listeners were bound to.
    std::int32_t boundPort_ = 0;
    std::vector<std::string> boundAddresses_;
};
