// A socket layer for unit tests: scripted yields, events raised by hand, every operation recorded.
#pragma once

#include "GatewardenError.h"
#include "SocketLayer.h"

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

class FakeSocketLayer : public SocketLayer {
public:
    struct Element {
        std::int16_t state = sckClosed;
        std::string inbox;
        std::string sent;
        std::int32_t request = 0;
        bool closeDue = false;
    };

    FakeSocketLayer() { elements[0] = Element {}; }

    // Each yield runs the next scripted action, if any; it may raise events re-entrantly.
    std::deque<std::function<void()>> onYield;
    int yields = 0;
    int waited = 0;  // events held back because a handler of their element was running
    std::map<std::int16_t, Element> elements;
    // Everything sent on each accepted request id; kept after its element is destroyed.
    std::map<std::int32_t, std::string> delivered;
    std::vector<std::int32_t> leftPending;
    int reoffers = 0;
    int ticks = 0;
    bool listening = false;
    int listens = 0;  // sockets opened
    std::int32_t port = 0;
    std::int32_t boundPort = 0;
    std::vector<std::string> addresses;
    std::vector<int> adopted;
    std::string listenFailure;  // Listen throws this when not empty
    std::size_t lastReadLimit = 0;
    std::string remote = "192.0.2.7";
    SocketEvents* sink = nullptr;

    // Events as the real layer raises them: not while a handler of the same element runs;
    // such an event waits for Pump, the next pass of the outer loop.
    void RaiseRequest(std::int32_t id) { sink->OnConnectionRequest(id); }
    void Deliver(std::int16_t index, const std::string& bytes)
    {
        elements.at(index).inbox += bytes;
        if (sink->ElementBusy(index)) {
            ++waited;
            return;
        }
        sink->OnDataArrival(index, static_cast<std::int32_t>(bytes.size()));
    }
    void PeerCloses(std::int16_t index)
    {
        elements.at(index).state = sckClosing;
        elements.at(index).closeDue = true;
        if (sink->ElementBusy(index)) {
            ++waited;
            return;
        }
        elements.at(index).closeDue = false;
        sink->OnClose(index);
    }
    // Level-triggered: data still unread and a close not yet raised come again.
    void Pump()
    {
        for (auto& [index, e] : elements) {
            if (sink->ElementBusy(index))
                continue;
            if (!e.inbox.empty() && e.state != sckClosed) {
                sink->OnDataArrival(index, static_cast<std::int32_t>(e.inbox.size()));
                return;
            }
            if (e.closeDue && e.inbox.empty()) {
                e.closeDue = false;
                sink->OnClose(index);
                return;
            }
        }
    }

    void SetEventSink(SocketEvents* s) override { sink = s; }
    void ListenClose() override { listening = false; }
    void SetLocalPort(std::int32_t p) override { port = p; }
    void SetLocalAddresses(const std::vector<std::string>& list) override { addresses = list; }
    void AdoptListeners(const std::vector<int>& descriptors) override { adopted = descriptors; }
    void Listen() override
    {
        if (!listenFailure.empty())
            throw GatewardenError(listenFailure);
        listening = true;
        boundPort = port;
        ++listens;
    }
    bool IsListening() const override { return listening; }
    bool ListeningAsSet() const override { return listening && boundPort == port; }
    void LeavePending(std::int32_t id) override { leftPending.push_back(id); }
    void ReofferPending() override { ++reoffers; }
    void OnTick() override { ++ticks; }
    void ClosePendingRequests() override { listening = false; }

    void Create(std::int16_t index) override
    {
        if (elements.count(index) != 0)
            throw GatewardenError("Control array element already exists");
        elements[index] = Element {};
    }
    void Destroy(std::int16_t index) override
    {
        Get(index);
        if (index == 0)
            throw GatewardenError("element 0 is permanent");
        elements.erase(index);
    }
    bool Exists(std::int16_t index) const override { return elements.count(index) != 0; }
    void Close(std::int16_t index) override
    {
        Element& e = Get(index);
        e.state = sckClosed;
        e.closeDue = false;
    }
    void Accept(std::int16_t index, std::int32_t id) override
    {
        Element& e = Get(index);
        e.state = sckConnected;
        e.request = id;
    }
    void SendData(std::int16_t index, const std::string& text) override
    {
        Element& e = Get(index);
        if (e.state == sckClosed)
            throw GatewardenError("Wrong protocol or connection state");
        e.sent += text;
        delivered[e.request] += text;
    }
    std::string GetData(std::int16_t index, std::size_t maxBytes) override
    {
        Element& e = Get(index);
        if (e.state == sckClosed)
            throw GatewardenError("Wrong protocol or connection state");
        lastReadLimit = maxBytes;
        std::string data = e.inbox.substr(0, maxBytes);
        e.inbox.erase(0, data.size());
        return data;
    }
    std::string RemoteHostIP(std::int16_t index) const override
    {
        // Like the real layer: known once connected, also after a close.
        if (Get(index).state == sckClosed && Get(index).request == 0)
            throw GatewardenError("Wrong protocol or connection state");
        return remote;
    }
    std::int16_t State(std::int16_t index) const override { return Get(index).state; }
    void DispatchReady() override
    {
        ++yields;
        if (onYield.empty())
            return;
        auto action = std::move(onYield.front());
        onYield.pop_front();
        action();
    }

private:
    Element& Get(std::int16_t index) { return const_cast<Element&>(static_cast<const FakeSocketLayer*>(this)->Get(index)); }
    const Element& Get(std::int16_t index) const
    {
        const auto it = elements.find(index);
        if (it == elements.end())
            throw GatewardenError("Control array element '" + std::to_string(index) + "' doesn't exist");
        return it->second;
    }
};
