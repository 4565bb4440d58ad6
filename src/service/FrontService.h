// Every front of the settings: opened, kept, changed and removed as the settings change, and counted.
#pragma once

#include "ActivityTrail.h"
#include "ErrorTrap.h"
#include "EventLoop.h"
#include "Front.h"
#include "FrontCounters.h"
#include "LingerQueue.h"
#include "PolicyDocument.h"
#include "ServerSettings.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Holds no widget, as the policy service: both the window and the headless server own one
// beside it. Its sockets and its one-second sweep live in the core's loop.
class FrontService final : public FrontHost {
public:
    // Writes its failures through errors and its activity lines to trail; both outlive it.
    FrontService(EventLoop& loop, logging::ErrorReporter& errors, logging::ActivityTrail& trail);
    ~FrontService() override;
    FrontService(const FrontService&) = delete;
    FrontService& operator=(const FrontService&) = delete;

    // Listening sockets the service manager passed for fronts, each with the port its name
    // gives (front-PORT): a front on that port listens on them instead of binding, and they
    // stay open for a front that a later reload adds. Before the first StartServing.
    void AdoptPassed(const std::vector<int>& descriptors, const std::vector<std::int32_t>& ports);

    // The settings from now on. While serving, a front that is new opens, one that is gone
    // stops taking clients and lets those it holds finish, one whose game server changed
    // sends its new clients there, and one that is unchanged keeps its sockets. A game
    // server's name is looked up here, not for every client. policyPorts: where the policy
    // port listens (no front may take one); policyDescriptors: what the policy service may
    // hold (its slots), for the open-file budget.
    void Apply(const settings::ServerSettings& settings, const std::vector<std::int32_t>& policyPorts,
               std::int32_t policyDescriptors);
    // Opens the fronts applied.
    void StartServing();
    // Every front closed and every client ended, without activity lines.
    void Stop();

    // The counters since the start of the run, front by front in port order.
    FrontSnapshot Counters() const;
    bool AnyFront() const { return !fronts_.empty(); }
    // Clients held now by every front, removed ones included.
    std::int64_t Clients() const;

    // The one-second sweep (idle clients, accepting after a shortage of descriptors), run by a
    // timer of the loop once enabled. Idleness is counted in sweeps.
    void SetTimerEnabled(bool enabled);
    void Sweep();

    // Descriptors one client may come to hold: its socket, the game server's and a pipe
    // (two descriptors) each way.
    static constexpr std::int32_t kDescriptorsPerClient = 6;

private:
    // FrontHost
    EventLoop& Loop() override { return loop_; }
    const FrontRules& Rules() const override { return rules_; }
    std::shared_ptr<const std::string> PolicyReply() override;
    void WriteActivity(std::string_view message) override;
    const logging::ErrorTrap& Trap() const override { return trap_; }
    bool ReserveDescriptors() override;
    void ReleaseDescriptors() override;
    void Linger(std::unique_ptr<Connection> connection) override { linger_.Close(std::move(connection)); }
    void Bury(std::unique_ptr<FrontSession> session) override;
    void OnFrontEmpty(Front& front) override;

    // The passed sockets for port, duplicated for a front to own (the originals stay here).
    std::vector<int> PassedFor(std::int32_t port) const;
    void Open(Front& front);
    void Retire(std::unique_ptr<Front> front);
    void DropEmptyRetired();
    // Raises the open-file limit as far as every front's clients need, and counts the budget.
    void SizeDescriptorBudget(std::int32_t policyDescriptors);
    FrontTally& TallyOf(std::int32_t port);
    void QueueJob(std::function<void()> job);

    const logging::ErrorTrap trap_;
    logging::ActivityTrail& trail_;
    EventLoop& loop_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    FrontRules rules_;
    LingerQueue linger_;
    PolicyDocument document_;
    std::string policyPath_;
    std::string policySetting_;
    // By port: the fronts of the settings, and removed ones whose clients have not all left.
    std::map<std::int32_t, std::unique_ptr<Front>> fronts_;
    std::vector<std::unique_ptr<Front>> retired_;
    std::map<std::int32_t, FrontTally> tallies_;
    std::map<std::int32_t, std::vector<int>> passed_;
    std::vector<std::unique_ptr<FrontSession>> buried_;
    bool burialQueued_ = false;
    bool serving_ = false;
    EventLoop::TimerId sweepTimer_ = 0;
    std::int64_t descriptorBudget_ = 0;
    std::int64_t descriptorsHeld_ = 0;
};
