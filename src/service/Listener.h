// The listening sockets: bound here, handed over by the service manager, or bound by the helper.
#pragma once

#include "BindHelperClient.h"
#include "EventLoop.h"
#include "UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class Listener {
public:
    // A connection taken from the backlog.
    struct Accepted {
        UniqueFd fd;
        std::string peer;
    };
    // Called with the socket that has a request waiting; dispatched after every other
    // handler of the loop's pass.
    using OnRequest = std::function<void(std::size_t socket)>;

    Listener(EventLoop& loop, OnRequest onRequest);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    void SetPort(std::int32_t port) { port_ = port; }
    // Numeric IPv4 or IPv6 addresses for the next Open, one socket each (an IPv6 one takes
    // IPv6 alone). None: every address of both families on one socket, or IPv4 alone where
    // the machine has no IPv6.
    void SetAddresses(std::vector<std::string> addresses) { addresses_ = std::move(addresses); }
    // Sockets passed by the service manager: from now on Open watches these instead of
    // binding, and Close only stops watching them, so a reload keeps them.
    void Adopt(const std::vector<int>& descriptors);
    // The helper executable asked for port 843 when binding it here is not permitted.
    void SetBindHelper(std::string path) { bindHelper_ = std::move(path); }
    // What the helper made of the last Open that asked it (its sockets taken out); nothing
    // when that Open did not ask it.
    const std::optional<BindHelperClient::Answer>& HelperAnswer() const { return helperAnswer_; }

    // Throws GatewardenError with the system's reason (address in use, permission denied, a
    // port outside 1..65535).
    void Open();
    void Close();
    bool IsOpen() const { return !sockets_.empty(); }
    // Open on the port and addresses now set (or on passed sockets): opening again would only
    // drop the requests waiting in the backlog.
    bool ListeningAsSet() const;

    // Takes one request from socket's backlog; nullopt when none waits. Throws with the
    // system's reason; out of descriptors, the listener also pauses until Resume.
    std::optional<Accepted> Accept(std::size_t socket);
    // Stops and restarts watching: requests wait in the backlog meanwhile.
    void Pause();
    void Resume();
    bool Paused() const { return paused_; }

private:
    struct Socket final : PollHandler {
        Socket(Listener& owner, std::size_t index, int descriptor, bool passed)
            : listener(owner), at(index), fd(descriptor), adopted(passed)
        {
        }
        void OnReady(std::uint32_t) override { listener.onRequest_(at); }
        Listener& listener;
        EventLoop::WatchId watch;
        std::size_t at;
        int fd;
        bool adopted;
    };
    void Add(int fd, bool adopted);
    UniqueFd Bind(const std::string& address, bool dualStack) const;
    void BindAll();
    // Asks the helper after this process was refused (refusal: the system's words for it);
    // throws what came of it unless the sockets came back.
    void BindThroughHelper(int refusalCode, const std::string& refusal);
    void WatchAll(bool on);

    EventLoop& loop_;
    OnRequest onRequest_;
    std::vector<std::unique_ptr<Socket>> sockets_;
    std::vector<UniqueFd> owned_;
    std::vector<int> adopted_;
    std::string bindHelper_;
    std::optional<BindHelperClient::Answer> helperAnswer_;
    std::vector<std::string> addresses_;
    std::int32_t port_ = 0;
    bool watched_ = false;
    bool paused_ = false;
    std::int32_t boundPort_ = 0;
    std::vector<std::string> boundAddresses_;
};
