// The real socket layer on loopback: reasons for a port that cannot be opened, stale events, partial writes, no spinning.
#include "EpollSocketLayer.h"
#include "GatewardenError.h"
#include "GatewardenProcess.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <arpa/inet.h>
#include <cerrno>
#include <iostream>
#include <netinet/in.h>
#include <algorithm>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace std::string_literals;

namespace {

// Records what the layer raises; reads data only when told to.
struct Recorder : SocketEvents {
    EpollSocketLayer* layer = nullptr;
    bool readData = true;
    bool acceptOn1 = false;
    std::vector<std::string> events;
    std::string data;
    void OnConnectionRequest(std::int32_t id) override
    {
        events.push_back("request");
        if (acceptOn1) {
            layer->Close(1);
            layer->Accept(1, id);
        }
    }
    void OnDataArrival(std::int16_t index, std::int32_t) override
    {
        events.push_back("data " + std::to_string(index));
        if (readData)
            data += layer->GetData(index, 1 << 20);
    }
    void OnClose(std::int16_t index) override { events.push_back("close " + std::to_string(index)); }
    void OnSocketsReady() override {}
};

class LayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (QCoreApplication::instance() == nullptr) {
            static int argc = 1;
            static char name[] = "test_service";
            static char* argv[] = {name, nullptr};
            new QCoreApplication(argc, argv);
        }
        layer_ = std::make_unique<EpollSocketLayer>();
        recorder_.layer = layer_.get();
        layer_->SetEventSink(&recorder_);
        port_ = FindFreePort();
        layer_->SetLocalPort(port_);
        layer_->Listen();
        layer_->Create(1);
    }

    // Dispatches until condition() holds or a generous deadline passes.
    bool DispatchUntil(const std::function<bool()>& condition)
    {
        return WaitUntil([&] {
            layer_->DispatchReady();
            return condition();
        });
    }

    // Accepts one client on element 1 (closed first).
    std::unique_ptr<TestClient> Connect(const std::string& host = "127.0.0.1", int port = 0)
    {
        recorder_.acceptOn1 = true;
        auto client = std::make_unique<TestClient>(port == 0 ? port_ : port, host);
        // Not served at all: said at once, not after a deadline.
        if (!client->Connected()) {
            ADD_FAILURE() << "no connection to " << host << " port " << (port == 0 ? port_ : port);
            recorder_.acceptOn1 = false;
            return client;
        }
        EXPECT_TRUE(DispatchUntil([&] { return layer_->State(1) == sckConnected; }));
        recorder_.acceptOn1 = false;
        recorder_.events.clear();
        return client;
    }

    // Made once the application exists: its notifier needs one.
    std::unique_ptr<EpollSocketLayer> layer_;
    Recorder recorder_;
    int port_ = 0;
};

// Accepts every request on element 1 and keeps the reason when that fails.
struct AcceptingSink : SocketEvents {
    AcceptingSink(EpollSocketLayer& l, int& r, std::string& f) : layer(l), requests(r), failure(f) {}
    EpollSocketLayer& layer;
    int& requests;
    std::string& failure;
    void OnConnectionRequest(std::int32_t id) override
    {
        ++requests;
        try {
            layer.Accept(1, id);
        } catch (const GatewardenError& error) {
            failure = error.Description();
        }
    }
    void OnDataArrival(std::int16_t, std::int32_t) override {}
    void OnClose(std::int16_t) override {}
    void OnSocketsReady() override {}
};

// Runs its action when the scope ends, also when an assertion returns early: a test that
// changes process-wide state (the open-file limit, the layer's sink) leaves none of it to
// the tests after it.
class OnExit {
public:
    explicit OnExit(std::function<void()> action) : action_(std::move(action)) {}
    ~OnExit() { action_(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    std::function<void()> action_;
};

std::string FailureOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const GatewardenError& error) {
        return error.Description();
    }
    return "no failure";
}

} // namespace

TEST_F(LayerTest, ListenFailuresCarryTheRealReason)
{
    EpollSocketLayer other;
    other.SetLocalPort(port_);
    EXPECT_EQ(FailureOf([&] { other.Listen(); }), "Address already in use (port " + std::to_string(port_) + ")");
    for (const int port : {70000, 0, -5}) {
        other.SetLocalPort(port);
        EXPECT_EQ(FailureOf([&] { other.Listen(); }), "port " + std::to_string(port) + " is not a valid port");
    }
    EXPECT_FALSE(other.IsListening());
}

TEST_F(LayerTest, OneSocketTakesBothFamiliesAndNamesPeersPlainly)
{
    struct Case {
        const char* host;
        const char* shown;
    };
    // An IPv4 client of the dual-stack socket arrives as ::ffff:127.0.0.1 and is named dotted.
    for (const Case c : {Case {"127.0.0.1", "127.0.0.1"}, Case {"::1", "::1"}}) {
        SCOPED_TRACE(c.host);
        if (std::string(c.host).find(':') != std::string::npos && !HasIPv6Loopback()) {
            std::cout << "skipped " << c.host << ": this machine has no IPv6\n";
            continue;
        }
        auto client = Connect(c.host);
        EXPECT_EQ(layer_->RemoteHostIP(1), c.shown);
        ASSERT_TRUE(client->Send("ping\0"s));
        ASSERT_TRUE(DispatchUntil([&] { return recorder_.data == "ping\0"s; }));
        recorder_.data.clear();
        layer_->Close(1);
    }
}

TEST_F(LayerTest, GivenAddressesAreTheOnlyOnesServed)
{
    struct Case {
        const char* name;
        std::vector<std::string> addresses;
        bool ipv4;
        bool ipv6;
        const char* failure;  // nullptr: listens
    };
    const bool ipv6 = HasIPv6Loopback();
    const Case cases[] = {
        {"IPv4 loopback", {"127.0.0.1"}, true, false, nullptr},
        {"IPv6 loopback, bracketed", {"[::1]"}, false, true, nullptr},
        {"both loopbacks", {"127.0.0.1", "::1"}, true, true, nullptr},
        {"every IPv6 address takes IPv6 alone", {"::"}, false, true, nullptr},
        {"every IPv4 address", {"0.0.0.0"}, true, false, nullptr},
        {"an address this machine lacks", {"192.0.2.1"}, false, false, "Cannot assign requested address (192.0.2.1 port "},
        {"a name, not an address", {"localhost"}, false, false, "not an IPv4 or IPv6 address (localhost port "},
        {"the second fails: the first is closed again", {"127.0.0.1", "192.0.2.1"}, false, false,
         "Cannot assign requested address (192.0.2.1 port "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool needsIPv6 = std::any_of(c.addresses.begin(), c.addresses.end(),
                                           [](const std::string& a) { return a.find(':') != std::string::npos; });
        if (needsIPv6 && !ipv6) {
            std::cout << "skipped " << c.name << ": this machine has no IPv6\n";
            continue;
        }
        EpollSocketLayer other;
        const int port = FindFreePort();
        other.SetLocalPort(port);
        other.SetLocalAddresses(c.addresses);
        if (c.failure != nullptr) {
            EXPECT_EQ(FailureOf([&] { other.Listen(); }), c.failure + std::to_string(port) + ")");
            EXPECT_FALSE(other.IsListening());
        } else {
            ASSERT_NO_THROW(other.Listen());
        }
        EXPECT_EQ(TestClient(port, "127.0.0.1").Connected(), c.ipv4);
        if (ipv6) {
            EXPECT_EQ(TestClient(port, "::1").Connected(), c.ipv6);
        }
    }
}

TEST_F(LayerTest, PassedListenerIsServedAndOutlivesAReload)
{
    // A listening socket as the service manager hands it over: blocking, on its own port.
    const int passedPort = FindFreePort();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(passedPort));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 8), 0);

    layer_->ListenClose();
    layer_->AdoptListeners({fd});
    // The port of the settings is not bound while a passed socket is there.
    layer_->SetLocalPort(port_);
    layer_->Listen();
    EXPECT_FALSE(TestClient(port_).Connected());
    // A reload closes and opens the listening side again: the passed socket stays.
    for (const char* round : {"before the reload", "after the reload"}) {
        SCOPED_TRACE(round);
        auto client = Connect("127.0.0.1", passedPort);
        ASSERT_EQ(layer_->State(1), sckConnected);
        EXPECT_EQ(layer_->RemoteHostIP(1), "127.0.0.1");
        layer_->Close(1);
        layer_->ListenClose();
        EXPECT_FALSE(layer_->IsListening());
        layer_->Listen();
    }
    // Adopted and made non-blocking: accepting never waits.
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(LayerTest, ElementRulesAndGoneElementsFail)
{
    EXPECT_EQ(FailureOf([&] { layer_->Create(1); }), "Control array element '1' already exists");
    EXPECT_EQ(FailureOf([&] { layer_->Destroy(0); }), "Control array element '0' can't be unloaded");
    layer_->Destroy(1);
    EXPECT_FALSE(layer_->Exists(1));
    EXPECT_TRUE(layer_->Exists(0));
    EXPECT_EQ(FailureOf([&] { layer_->State(1); }), "Control array element '1' doesn't exist");
    EXPECT_EQ(FailureOf([&] { layer_->SendData(1, "x"); }), "Control array element '1' doesn't exist");
    EXPECT_EQ(FailureOf([&] { layer_->SendData(0, "x"); }),
              "Wrong protocol or connection state for the requested transaction or request");
    EXPECT_EQ(FailureOf([&] { layer_->RemoteHostIP(0); }),
              "Wrong protocol or connection state for the requested transaction or request");
}

TEST_F(LayerTest, DataThenOneCloseEventAndNothingAfterClose)
{
    auto client = Connect();
    EXPECT_EQ(layer_->RemoteHostIP(1), "127.0.0.1");
    ASSERT_TRUE(client->Send("ping\0"s));
    ASSERT_TRUE(DispatchUntil([&] { return recorder_.data == "ping\0"s; }));
    client->Close();
    ASSERT_TRUE(DispatchUntil([&] { return !recorder_.events.empty() && recorder_.events.back() == "close 1"; }));
    for (int k = 0; k < 5; ++k)
        layer_->DispatchReady();
    EXPECT_EQ(recorder_.events, std::vector<std::string>({"data 1", "close 1"}));
    EXPECT_EQ(layer_->State(1), sckClosing);
    layer_->Close(1);
    EXPECT_EQ(layer_->State(1), sckClosed);
    EXPECT_EQ(layer_->RemoteHostIP(1), "127.0.0.1");
}

TEST_F(LayerTest, ElementClosedBeforeDispatchIsNotReported)
{
    auto client = Connect();
    ASSERT_TRUE(client->Send("ping\0"s));
    ASSERT_TRUE(client->Send("more"));
    layer_->Close(1);
    for (int k = 0; k < 5; ++k)
        layer_->DispatchReady();
    EXPECT_TRUE(recorder_.events.empty());
}

TEST_F(LayerTest, UnreadDataIsHeldBackUntilTheTick)
{
    auto client = Connect();
    recorder_.readData = false;
    ASSERT_TRUE(client->Send("ping\0"s));
    ASSERT_TRUE(DispatchUntil([&] { return !recorder_.events.empty(); }));
    for (int k = 0; k < 5; ++k)
        layer_->DispatchReady();
    EXPECT_EQ(recorder_.events.size(), 1u);
    layer_->OnTick();
    recorder_.readData = true;
    ASSERT_TRUE(DispatchUntil([&] { return recorder_.data == "ping\0"s; }));
}

TEST_F(LayerTest, LargeReplyLeavesInOrderWithoutBlocking)
{
    struct Case {
        const char* name;
        bool shared;      // the large text is the shared document, not a reply of the connection's own
        bool pongQueued;  // a short reply sent behind it is taken
    };
    const Case cases[] = {
        // A peer that does not read cannot make the server hold ever more of its own.
        {"behind its own large reply: the peer is not reading", false, false},
        // The document is held once for everybody: a reply behind it costs only itself.
        {"behind the shared document: queued after it", true, true},
    };
    std::string big(8u << 20, '\0');
    for (std::size_t k = 0; k < big.size(); ++k)
        big[k] = static_cast<char>('a' + k % 26);
    big.back() = '\0';
    const auto document = std::make_shared<const std::string>(big);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = Connect();
        // Returns although the peer has read nothing yet; what the kernel did not take waits.
        if (c.shared)
            layer_->SendShared(1, document);
        else
            layer_->SendData(1, big);
        EXPECT_EQ(FailureOf([&] { layer_->SendData(1, "PONG\0"s); }),
                  c.pongQueued ? "no failure" : "The peer is not reading its replies");
        // Its own replies stay bounded behind the document too.
        EXPECT_EQ(FailureOf([&] { layer_->SendData(1, std::string(EpollSocketLayer::kMaxPendingOutput, 'x')); }),
                  "The peer is not reading its replies");
        std::string received;
        const std::string expected = big + (c.pongQueued ? "PONG\0"s : "");
        ASSERT_TRUE(DispatchUntil([&] {
            received += client->ReadReply(0.01);
            return received.size() >= expected.size();
        }));
        EXPECT_TRUE(received == expected);
        layer_->SendData(1, "PONG\0"s);
        EXPECT_EQ(client->ReadReply(), "PONG\0"s);
        layer_->Close(1);
    }
}

TEST_F(LayerTest, OutOfDescriptorsParksTheListenerUntilTheTick)
{
    std::string failure;
    int requests = 0;
    AcceptingSink sink(*layer_, requests, failure);
    layer_->SetEventSink(&sink);
    const OnExit restoreSink([this] { layer_->SetEventSink(&recorder_); });
    // The sanitizers' type checks need a descriptor the first time they see a type: let
    // them see this one while there is still room.
    static_cast<SocketEvents&>(sink).OnSocketsReady();
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Leave room for exactly one more descriptor.
    const int probe = ::dup(0);
    ASSERT_GE(probe, 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(probe) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    OnExit restoreLimit([&saved] { ::setrlimit(RLIMIT_NOFILE, &saved); });
    ::close(probe);
    // The client's own socket takes the last descriptor.
    TestClient client(port_);
    ASSERT_TRUE(client.Connected()) << "no IPv4 connection to port " << port_;
    const bool raised = DispatchUntil([&] { return requests > 0; });
    for (int k = 0; k < 20; ++k)
        layer_->DispatchReady();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(raised);
    EXPECT_EQ(failure, "accept: Too many open files");
    EXPECT_EQ(requests, 1);
    // At the tick the request, still in the backlog, is offered again and accepted.
    layer_->OnTick();
    ASSERT_TRUE(DispatchUntil([&] { return layer_->State(1) == sckConnected; }));
    EXPECT_EQ(requests, 2);
}

TEST_F(LayerTest, EventsOfABusyElementWaitAndComeAgain)
{
    struct BusySink : Recorder {
        bool busy = true;
        bool ElementBusy(std::int16_t index) const override { return busy && index == 1; }
    } sink;
    sink.layer = layer_.get();
    auto client = Connect();
    layer_->SetEventSink(&sink);
    const OnExit restoreSink([this] { layer_->SetEventSink(&recorder_); });
    ASSERT_TRUE(client->Send("ping\0"s));
    client->ShutdownWrite();
    // Level-triggered: the data and the close are reported while the handler runs, and
    // neither is raised nor lost.
    for (int pass = 0; pass < 20; ++pass)
        layer_->DispatchReady();
    EXPECT_TRUE(sink.events.empty());
    sink.busy = false;
    ASSERT_TRUE(DispatchUntil([&] { return sink.events.size() >= 2; }));
    EXPECT_EQ(sink.events, std::vector<std::string>({"data 1", "close 1"}));
    EXPECT_EQ(sink.data, "ping\0"s);
}

TEST_F(LayerTest, SlowReaderOfAClosedConnectionGetsTheWholeReply)
{
    // The linger limit is on a stall: a peer that keeps reading, however slowly, is never
    // reset, even when the whole transfer takes far longer than the limit.
    layer_->SetLingerSeconds(1);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const int small = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    recorder_.acceptOn1 = true;
    const OnExit closeClient([fd] { ::close(fd); });
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << "no IPv4 connection to port " << port_;
    ASSERT_TRUE(DispatchUntil([&] { return layer_->State(1) == sckConnected; }));
    recorder_.acceptOn1 = false;
    auto document = std::make_shared<const std::string>(std::string(24u << 20, 'q') + '\0');
    layer_->SendShared(1, document);
    layer_->Close(1);

    // At most 1 MiB every 100 ms: far more than the socket buffers hold, taking well over
    // the one-second limit.
    std::size_t got = 0;
    bool ended = false;
    const auto start = std::chrono::steady_clock::now();
    std::vector<char> chunk(1024 * 1024);
    while (!ended && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
        layer_->DispatchReady();
        layer_->OnTick();
        std::size_t taken = 0;
        while (taken < chunk.size()) {
            const ssize_t n = ::recv(fd, chunk.data(), chunk.size() - taken, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                ended = true;
                break;
            }
            if (n < 0)
                break;
            taken += static_cast<std::size_t>(n);
        }
        got += taken;
        if (!ended)
            ::usleep(100 * 1000);  // the slow reader's pace, not a wait for a condition
    }
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(got, document->size());
    EXPECT_EQ(layer_->LingeringCount(), 0u);
}

TEST_F(LayerTest, CloseDeliversWhatWasAcceptedForSending)
{
    struct Case {
        const char* name;
        bool peerReads;
        bool expectWhole;
    };
    for (const Case c : {Case {"peer reads: the whole reply, then the end", true, true},
                         Case {"peer never reads: reset once the linger time is over", false, false}}) {
        SCOPED_TRACE(c.name);
        layer_->SetLingerSeconds(1);
        auto client = Connect();
        auto document = std::make_shared<const std::string>(std::string(8u << 20, 'p') + '\0');
        layer_->SendShared(1, document);
        ASSERT_TRUE(client->Send("more\0"s));  // unread input must not turn the close into a reset
        layer_->Close(1);
        EXPECT_EQ(layer_->State(1), sckClosed);
        EXPECT_EQ(layer_->LingeringCount(), 1u);
        // The document is held by reference, not copied per connection.
        EXPECT_GE(document.use_count(), 2);
        if (c.peerReads) {
            std::string got;
            ASSERT_TRUE(DispatchUntil([&] {
                got = client->ReadReply(0.05);
                return got.size() == document->size() || layer_->LingeringCount() == 0;
            }));
            ASSERT_TRUE(DispatchUntil([&] { return layer_->LingeringCount() == 0; }));
            EXPECT_TRUE(client->WaitForClose());
            EXPECT_EQ(client->Received().size(), document->size());
        } else {
            // Past the linger time the next tick gives up with a reset.
            ASSERT_TRUE(WaitUntil([&] {
                layer_->DispatchReady();
                layer_->OnTick();
                return layer_->LingeringCount() == 0;
            }));
            EXPECT_EQ(document.use_count(), 1);
        }
    }
}

namespace {

// A client socket with a small receive window, so that a large reply stays mostly on the
// server's side; -1 when it cannot connect.
int SmallWindowClient(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int small = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads what has arrived; true when the connection has ended (end of stream or a reset).
bool ReadsToTheEnd(int fd)
{
    std::vector<char> scrap(1 << 16);
    for (;;) {
        const ssize_t n = ::recv(fd, scrap.data(), scrap.size(), MSG_DONTWAIT);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
}

} // namespace

TEST_F(LayerTest, LingeringConnectionsAreBoundedAndTheOldestGivesWay)
{
    // Longer than the test: only the bound ends a lingering connection here.
    layer_->SetLingerSeconds(600);
    const auto document = std::make_shared<const std::string>(std::string(8u << 20, 'l') + '\0');
    const std::size_t extra = 4;
    std::vector<int> clients;
    const OnExit closeClients([&clients] {
        for (const int fd : clients)
            ::close(fd);
    });
    for (std::size_t k = 0; k < EpollSocketLayer::kMaxLingering + extra; ++k) {
        SCOPED_TRACE(k);
        recorder_.acceptOn1 = true;
        const int fd = SmallWindowClient(port_);
        ASSERT_GE(fd, 0) << "no IPv4 connection to the layer on port " << port_;
        clients.push_back(fd);
        ASSERT_TRUE(DispatchUntil([&] { return layer_->State(1) == sckConnected; }));
        recorder_.acceptOn1 = false;
        layer_->SendShared(1, document);
        ::shutdown(fd, SHUT_WR);
        layer_->Close(1);
        EXPECT_EQ(layer_->LingeringCount(), std::min(k + 1, EpollSocketLayer::kMaxLingering));
    }
    // The first ones were reset to make room; the others still wait for their peers.
    for (std::size_t k = 0; k < clients.size(); ++k) {
        SCOPED_TRACE(k);
        if (k < extra)
            EXPECT_TRUE(WaitUntil([&] { return ReadsToTheEnd(clients[k]); }, 5.0));
        else
            EXPECT_FALSE(ReadsToTheEnd(clients[k]));
    }
}
