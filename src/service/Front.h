// One front: the listening sockets on a game's port, the clients taken there, and their counters.
#pragma once

#include "AddressLedger.h"
#include "Connection.h"
#include "EventLoop.h"
#include "FrontCounters.h"
#include "FrontSession.h"
#include "FrontSetting.h"
#include "Listener.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class Front;

// The rules every front follows, from the settings.
struct FrontRules {
    std::chrono::milliseconds wait {FrontSettings::kDefaultWaitMs};
    std::int32_t idleSeconds = FrontSettings::kDefaultIdleSeconds;  // 0: no idle limit
    std::int32_t mostConnections = FrontSettings::kDefaultMostConnections;
    std::int32_t maxPerAddress = 0;                                  // 0: no cap
    std::int32_t answeredTimeoutSeconds = 10;                        // timeoutdefault
};

// What every front shares, kept by the service of all fronts.
class FrontHost {
public:
    virtual ~FrontHost() = default;
    virtual EventLoop& Loop() = 0;
    virtual const FrontRules& Rules() const = 0;
    virtual std::shared_ptr<const std::string> PolicyReply() = 0;
    virtual void WriteActivity(std::string_view message) = 0;
    virtual const logging::ErrorTrap& Trap() const = 0;
    // Sets aside the descriptors one client may come to hold (its socket, the game server's
    // and two pipes); false when the open-file limit leaves no room for them.
    virtual bool ReserveDescriptors() = 0;
    virtual void ReleaseDescriptors() = 0;
    // Delivers what an answered client still has to receive, then closes it.
    virtual void Linger(std::unique_ptr<Connection> connection) = 0;
    // Destroys session once the handler running now has returned.
    virtual void Bury(std::unique_ptr<FrontSession> session) = 0;
    // A front that no longer listens has no client left.
    virtual void OnFrontEmpty(Front& front) = 0;
};

class Front final : public FrontSessionOwner {
public:
    // tally: the counters of the front's port, kept by the host across reloads.
    Front(FrontHost& host, FrontSetting setting, FrontRoute route, FrontTally& tally);
    ~Front() override;
    Front(const Front&) = delete;
    Front& operator=(const Front&) = delete;

    const FrontSetting& Setting() const { return setting_; }
    std::int32_t Port() const { return setting_.port; }
    FrontTally& Tally() { return tally_; }
    // A new game server for the clients taken from now on (those passed keep theirs).
    void SetRoute(FrontSetting setting, FrontRoute route);
    const FrontRoute& Route() const { return route_; }

    // Listens on the setting's address and port, or on passed (sockets the service manager
    // passed for this port, which this front closes when done). A failure is written to the
    // error log; Failure() then says why.
    void Open(std::vector<int> passed);
    // Takes no more clients; those it holds go on.
    void StopListening();
    bool Listening() const { return listener_.IsOpen(); }
    const std::string& Failure() const { return failure_; }

    std::int64_t Clients() const { return live_; }
    // Bytes each way of the clients passed now.
    std::uint64_t LiveToServer() const;
    std::uint64_t LiveToClient() const;

    // Once a second: ends the passed clients idle for the idle limit and the answered ones
    // idle for the policy timeout; accepting resumes after a shortage of descriptors.
    void Sweep();
    // Ends every client now, without an activity line (the service stops).
    void EndAll();

private:
    // FrontSessionOwner
    EventLoop& Loop() override { return host_.Loop(); }
    const logging::ErrorTrap& Trap() const override { return host_.Trap(); }
    std::shared_ptr<const std::string> PolicyReply() override { return host_.PolicyReply(); }
    void OnPolicyAnswered(FrontSession& session) override;
    void OnPassed(FrontSession& session) override;
    void OnGameServerFailed(FrontSession& session, const std::string& why) override;
    void Linger(std::unique_ptr<Connection> connection) override { host_.Linger(std::move(connection)); }
    void OnSessionOver(FrontSession& session) override;

    void OnRequest(std::size_t socket);
    void Admit(Listener::Accepted accepted);
    void Refuse(const std::string& peer, const char* why);
    // " : Front 9339 what (peer)".
    void WriteLine(std::string_view what, const std::string& peer);

    // Per session slot: the session, and how long it has been idle.
    struct Place {
        std::unique_ptr<FrontSession> session;
        std::uint64_t activity = 0;
        std::int32_t idleSweeps = 0;
    };

    FrontHost& host_;
    FrontSetting setting_;
    FrontRoute route_;
    FrontTally& tally_;
    Listener listener_;
    std::string failure_;
    // Places 1..; entry 0 is none. Freed places are taken again first.
    std::vector<Place> places_ = std::vector<Place>(1);
    std::vector<std::int32_t> freePlaces_;
    AddressLedger addresses_;
    std::int64_t live_ = 0;
    // The activity line being written, kept so that its storage is reused.
    std::string line_;
};
