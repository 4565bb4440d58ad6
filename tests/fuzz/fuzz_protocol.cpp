// Fuzzes the policy service through a fake socket layer: admissions, data in any split, peer closes and
// ticks, delivered from the outer loop and from inside the handlers' yields. Every byte a client receives
// must be a whole valid reply, and between events the slot table must be consistent.
#include <unistd.h>

#include <QCoreApplication>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AppPaths.h"
#include "GatewardenError.h"
#include "PolicyService.h"
#include "ServerSettings.h"
#include "SocketLayer.h"
#include "modGatewarden.h"

namespace {

[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "protocol: %s\n", what.c_str());
    std::abort();
}

struct Connection {
    int element = -1;        // the element accepted on it, -1 while pending
    bool gone = false;       // closed by either side
    std::string received;    // what the client got
};

struct Event {
    enum Kind { Request, Data, PeerClose } kind;
    int connection;
    std::string bytes;
};

struct Element {
    bool exists = false;
    std::int16_t state = sckClosed;
    int connection = -1;
    std::string incoming;
    bool closeDue = false;  // the peer closed while a handler of this element ran
};

// The socket object as the service sees it; the client side is the connection table.
class FakeSockets : public SocketLayer {
public:
    std::vector<Connection> connections;
    std::deque<Event> queue;
    int deliverInYield = 0;  // events a yield may deliver
    SocketEvents* sink = nullptr;

    void SetEventSink(SocketEvents* s) override { sink = s; }
    void ListenClose() override {}
    void SetLocalPort(std::int32_t) override {}
    void SetLocalAddresses(const std::vector<std::string>&) override {}
    void AdoptListeners(const std::vector<int>&) override {}
    void Listen() override {}
    bool IsListening() const override { return true; }
    void LeavePending(std::int32_t id) override { pending_.push_back(id); }
    void ReofferPending() override
    {
        for (int id : pending_)
            queue.push_back({Event::Request, id, {}});
        pending_.clear();
    }
    void OnTick() override {}
    void ClosePendingRequests() override
    {
        for (int id : pending_)
            connections[static_cast<std::size_t>(id)].gone = true;
        pending_.clear();
    }
    void Create(std::int16_t i) override
    {
        Element& e = At(i);
        if (e.exists)
            throw GatewardenError("Control array element already loaded");
        e = Element{};
        e.exists = true;
    }
    void Destroy(std::int16_t i) override
    {
        Element& e = Existing(i);
        if (i == 0)
            throw GatewardenError("Can't unload element 0");
        Detach(e);
        e = Element{};
    }
    bool Exists(std::int16_t i) const override { return i >= 0 && static_cast<std::size_t>(i) < elements_.size() && elements_[static_cast<std::size_t>(i)].exists; }
    void Close(std::int16_t i) override
    {
        Element& e = Existing(i);
        Detach(e);
        e.state = sckClosed;
        e.incoming.clear();
    }
    void Accept(std::int16_t i, std::int32_t id) override
    {
        Element& e = Existing(i);
        Connection& c = connections.at(static_cast<std::size_t>(id));
        if (c.gone || c.element >= 0)
            throw GatewardenError("Invalid request id");
        e.state = sckConnected;
        e.connection = id;
        c.element = i;
    }
    void SendData(std::int16_t i, const std::string& text) override
    {
        Element& e = Connected(i);
        connections[static_cast<std::size_t>(e.connection)].received += text;
    }
    std::string GetData(std::int16_t i, std::size_t maxBytes) override
    {
        Element& e = Connected(i);
        std::string out = e.incoming.substr(0, maxBytes);
        e.incoming.erase(0, out.size());
        return out;
    }
    std::string RemoteHostIP(std::int16_t i) const override
    {
        if (!Exists(i))
            throw GatewardenError("Object required");
        return "127.0.0." + std::to_string(i % 250 + 1);
    }
    std::int16_t State(std::int16_t i) const override
    {
        if (!Exists(i))
            throw GatewardenError("Object required");
        return elements_[static_cast<std::size_t>(i)].state;
    }
    void DispatchReady() override
    {
        for (int n = deliverInYield; n > 0 && !queue.empty(); --n)
            DeliverOne();
        RaiseWaiting();
    }

    // Raises the event at the front of the queue, as the socket layer would.
    void DeliverOne()
    {
        Event ev = std::move(queue.front());
        queue.pop_front();
        Connection& c = connections[static_cast<std::size_t>(ev.connection)];
        switch (ev.kind) {
        case Event::Request:
            if (!c.gone && c.element < 0)
                sink->OnConnectionRequest(ev.connection);
            return;
        case Event::Data:
            if (c.gone || c.element < 0)
                return;
            elements_[static_cast<std::size_t>(c.element)].incoming += ev.bytes;
            Raise(static_cast<std::int16_t>(c.element));
            return;
        case Event::PeerClose:
            if (c.gone || c.element < 0)
                return;
            c.gone = true;
            // Not while a handler of the element runs: raised again from a later pass.
            if (sink->ElementBusy(static_cast<std::int16_t>(c.element))) {
                elements_[static_cast<std::size_t>(c.element)].closeDue = true;
                return;
            }
            sink->OnClose(static_cast<std::int16_t>(c.element));
            return;
        }
    }

    // A later pass of the loop: events that waited for their element's handler come again.
    void RaiseWaiting()
    {
        for (std::size_t i = 1; i < elements_.size(); ++i) {
            const auto index = static_cast<std::int16_t>(i);
            if (!elements_[i].exists || sink->ElementBusy(index))
                continue;
            Raise(index);
            if (elements_[i].exists && elements_[i].closeDue && !sink->ElementBusy(index)) {
                elements_[i].closeDue = false;
                if (elements_[i].state != sckClosed)
                    sink->OnClose(index);
            }
        }
    }

    const std::vector<Element>& Elements() const { return elements_; }

private:
    // Level-triggered: data left unread raises the event again, a bounded number of times here.
    void Raise(std::int16_t i)
    {
        for (int round = 0; round < 64; ++round) {
            const Element& e = elements_[static_cast<std::size_t>(i)];
            if (!e.exists || e.state != sckConnected || e.incoming.empty() || sink->ElementBusy(i))
                return;
            sink->OnDataArrival(i, static_cast<std::int32_t>(e.incoming.size()));
        }
    }
    Element& At(std::int16_t i)
    {
        if (i < 0)
            throw GatewardenError("Subscript out of range");
        if (static_cast<std::size_t>(i) >= elements_.size())
            elements_.resize(static_cast<std::size_t>(i) + 1);
        return elements_[static_cast<std::size_t>(i)];
    }
    Element& Existing(std::int16_t i)
    {
        if (!Exists(i))
            throw GatewardenError("Object required");
        return elements_[static_cast<std::size_t>(i)];
    }
    Element& Connected(std::int16_t i)
    {
        Element& e = Existing(i);
        if (e.state != sckConnected)
            throw GatewardenError("Wrong protocol or connection state");
        return e;
    }
    void Detach(Element& e)
    {
        if (e.connection >= 0)
            connections[static_cast<std::size_t>(e.connection)].gone = true;
        e.connection = -1;
    }

    std::vector<Element> elements_ = std::vector<Element>(1, Element{true, sckClosed, -1, {}, false});
    std::vector<int> pending_;
};

const std::string kPolicy = "<cross-domain-policy><allow-access-from domain=\"*\" to-ports=\"23\" /></cross-domain-policy>";
const char* const kTokens[] = {"<policy-file-request/>", "<POLICY-FILE-REQUEST/>", "ping", "version", " ", "\r", "\n",
                               "PING", "x"};

// Whole replies only: each run before a NUL is one of the three answers.
void CheckReceived(const Connection& c)
{
    std::size_t start = 0;
    for (;;) {
        std::size_t nul = c.received.find('\0', start);
        if (nul == std::string::npos) {
            if (start != c.received.size())
                Fail("a reply without its NUL: " + c.received.substr(start));
            return;
        }
        std::string reply = c.received.substr(start, nul - start);
        if (reply != "PONG" && reply != "VERSION " + modGatewarden::AppVersion && reply != kPolicy)
            Fail("not a reply: " + reply);
        start = nul + 1;
    }
}

void CheckTable(PolicyService& service, FakeSockets& sockets)
{
    if (service.Busy != 0)
        Fail("Busy left at " + std::to_string(service.Busy));
    for (std::size_t i = 1; i < service.SocketTimes.size(); ++i) {
        const std::string& stamp = service.SocketTimes[i];
        bool free = stamp.find_first_not_of(' ') == std::string::npos;
        bool exists = sockets.Exists(static_cast<std::int16_t>(i));
        if (free == exists)
            Fail("slot " + std::to_string(i) + (free ? " is free but keeps its element" : " is in use with no element"));
        if (!free && stamp != "0") {
            if (service.SocketBuffers[i].size() > static_cast<std::size_t>(modGatewarden::MaxCommandLength))
                Fail("an active slot holds more than MaxCommandLength");
            if (service.InvalidCounts[i] >= modGatewarden::CounterInvalid)
                Fail("an active slot has reached CounterInvalid");
        }
    }
}

std::string g_folder;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    char pattern[] = "/tmp/gw-fuzz-protocol-XXXXXX";
    g_folder = mkdtemp(pattern);
    AppPaths::SetAppFolder(g_folder);
    modGatewarden::AppVersion = modGatewarden::kAppVersion;
    modGatewarden::Policy = kPolicy;
    modGatewarden::ListenPort = 843;
    modGatewarden::TimeoutDefault = 1000;
    return 0;
}

// Input: three setting bytes, then operations of one byte each (with operands where they need them).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    static unsigned runs = 0;
    if (++runs % 512 == 0)
        unlink((g_folder + "/Gatewarden.log").c_str());
    modGatewarden::MaxConnections = data[0] % 4 + 1;
    modGatewarden::CounterInvalid = data[1] % 3 + 1;
    modGatewarden::MaxCommandLength = data[2] % 48 + 1;

    auto owned = std::make_unique<FakeSockets>();
    FakeSockets& sockets = *owned;
    PolicyService service(std::move(owned));
    service.CreateSlotArrays(modGatewarden::MaxConnections);
    service.ServerState = 1;
    service.Busy = 0;

    std::size_t at = 3;
    auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    auto someConnection = [&]() { return sockets.connections.empty() ? -1 : static_cast<int>(next() % sockets.connections.size()); };
    while (at < size) {
        switch (next() % 7) {
        case 0:
            sockets.connections.push_back({});
            sockets.queue.push_back({Event::Request, static_cast<int>(sockets.connections.size() - 1), {}});
            break;
        case 1: {
            int c = someConnection();
            if (c < 0)
                break;
            std::string bytes;
            for (int n = next() % 4 + 1; n > 0; --n) {
                std::uint8_t t = next();
                if (t < 64)
                    bytes += std::string(1, '\0');
                else if (t < 64 + 9 * 16)
                    bytes += kTokens[(t - 64) / 16];
                else
                    bytes += static_cast<char>(next());
            }
            sockets.queue.push_back({Event::Data, c, bytes});
            break;
        }
        case 2: {
            int c = someConnection();
            if (c >= 0)
                sockets.queue.push_back({Event::PeerClose, c, {}});
            break;
        }
        case 3:
            service.OnTimerTick();
            break;
        case 4:
            for (int n = next() % 8 + 1; n > 0 && !sockets.queue.empty(); --n)
                sockets.DeliverOne();
            sockets.RaiseWaiting();
            break;
        case 5:
            sockets.deliverInYield = next() % 4;
            break;
        case 6:
            // As after the configuration dialog: new arrays only while no slot is in use.
            if (!service.IsActive())
                service.CreateSlotArrays(next() % 4 + 1);
            break;
        }
        CheckTable(service, sockets);
    }
    while (!sockets.queue.empty())
        sockets.DeliverOne();
    sockets.RaiseWaiting();
    service.OnTimerTick();
    service.OnTimerTick();
    CheckTable(service, sockets);
    for (const Connection& c : sockets.connections)
        CheckReceived(c);
    service.StopService();
    return 0;
}
