// The policy service: admission and refusal, the command protocol, the idle sweep.
#pragma once

#include "ActivityTrail.h"
#include "AddressLedger.h"
#include "CommandProtocol.h"
#include "Connection.h"
#include "ErrorTrap.h"
#include "EventLoop.h"
#include "LingerQueue.h"
#include "Listener.h"
#include "MessageSink.h"
#include "PolicyDocument.h"
#include "ServerSettings.h"
#include "ServiceCounters.h"
#include "SlotTable.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Holds no widget: the shell owns one, for the window and headless alike. Every handler runs
// to completion; the sockets' readiness and the sweep reach it through the core's loop.
// Failures of its handlers are written under the owner name "frmMain", as the error logs have
// always named them.
class PolicyService : private ConnectionEvents {
public:
    // Starting: requests wait in the backlog. Running: served. Stopping: on the way out.
    enum class State { Starting, Running, Stopping };

    // Watches its sockets and runs its sweep in loop; writes its failures through errors, its
    // activity lines to trail and its message boxes to messages. All of them outlive it.
    PolicyService(EventLoop& loop, logging::ErrorReporter& errors, logging::ActivityTrail& trail,
                  const logging::MessageSink& messages);
    ~PolicyService() override;
    PolicyService(const PolicyService&) = delete;
    PolicyService& operator=(const PolicyService&) = delete;

    State CurrentState() const { return state_; }
    // Serving from now on; the uptime of Counters() counts from here.
    void StartServing();

    // The settings served from now on: the limits count from the next command, the next
    // sweep and the next OpenListenPort (which opens the port named here). Until the first,
    // the defaults.
    void Apply(const settings::ServerSettings& settings);
    const settings::ServerSettings& Settings() const { return settings_; }

    // count slots, every one free. Capped at kMaxSlots and at what the open-file limit
    // allows; one error-log line names the cap when it applies.
    void CreateSlots(std::int32_t count);
    const SlotTable& Slots() const { return slots_; }
    // The count the slots were last created for, before any cap.
    std::int32_t SlotsAsked() const { return slotsAsked_; }
    // Some slot holds a client.
    bool IsActive() const { return slots_.ActiveCount() > 0; }
    // Runs job from the event loop once no slot holds a client, while the service runs: soon
    // when none does now, else after the last client in a slot has gone. A later call
    // replaces a job still waiting; an empty one cancels it.
    void WhenIdle(std::function<void()> job);

    // The listening sockets, to be told where to listen before OpenListenPort.
    Listener& Listeners() { return listener_; }
    bool IsListening() const { return listener_.IsOpen(); }
    // The port the last OpenListenPort opened, or tried to: the settings may name another
    // one by now. 0 before the first.
    std::int32_t ListenPort() const { return listenPort_; }
    // Opens the listen port (the port set keeps the socket that is open). A failure shows
    // the message box and is logged; ListenFailure() then says why.
    void OpenListenPort();
    const std::string& ListenFailure() const { return listenFailure_; }

    // The stopping path: no more ticks, every connection and the listening socket closed,
    // the stop banner in the activity log.
    void StopService();

    // The one-second sweep: closes the clients idle for the timeout. Off until started (the
    // shell starts it during start-up; it does nothing until the service is serving); the
    // stopping path stops it.
    void StartSweep();
    void StopSweep();
    bool Sweeping() const { return sweepTimer_ != 0; }
    void Sweep();

    // Runs job from the event loop once the handler running now has returned.
    // A job still waiting when the service goes is dropped with it.
    void QueueInLoop(std::function<void()> job);

    // The counters since the start of the run, with the live figures of this moment.
    CounterSnapshot Counters() const;
    // Connections closed with output still to deliver.
    std::size_t LingeringCount() const { return linger_.Count(); }

    // The clock that idleness is measured on: steady, never stepped by a change of the local
    // time. Tests pass their own.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    void SetClock(Clock clock);
    // Tests only: how "policy.xml" is opened for reading (a failure the test chooses).
    void SetPolicyOpener(PolicyDocument::Opener opener);

    // Slot count cap from the open-file limit (descriptors kept back for the program itself).
    static std::int32_t SlotLimit();
    static constexpr std::int32_t kMaxSlots = 32767;
    static constexpr std::int32_t kReservedDescriptors = 32;
    // Most requests taken from one listening socket in one pass of the loop.
    static constexpr int kAcceptsPerPass = 32;
    // The sweep's period.
    static constexpr std::chrono::seconds kSweepInterval {1};

private:
    void OnRequest(std::size_t socket);
    void Admit(Listener::Accepted accepted);
    void OnReadable(Connection& connection) override;
    void OnPeerClosed(Connection& connection) override;
    void Answer(std::int32_t index, CommandProtocol::Command recognised);
    // Frees slot index and closes its connection (after its replies have gone out).
    void CloseSlot(std::int32_t index);
    // Queues the WhenIdle job to run, if one waits and no slot is in use by then.
    void QueueIdleJob();
    // The activity line of a slot: " : [index] what (peer)".
    void WriteSlotActivity(std::int32_t index, const char* what);
    // The document's reporter: a policy.xml that could not be read.
    PolicyDocument::Reporter DocumentReporter();

    State state_ = State::Starting;
    const logging::ErrorTrap trap_;
    logging::ActivityTrail& trail_;
    const logging::MessageSink& messages_;
    settings::ServerSettings settings_ = settings::Defaults();
    Clock clock_ = [] { return std::chrono::steady_clock::now(); };
    EventLoop& loop_;
    // Held by the service's queued jobs: a job outliving the service finds it gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    LingerQueue linger_;
    Listener listener_;
    SlotTable slots_;
    AddressLedger addresses_;
    PolicyDocument document_;
    // "policy.xml" of the application folder, named once per Apply rather than per request.
    std::string policyPath_;
    // The message of a slot's activity line, kept between lines so that its storage is reused.
    std::string activityMessage_;
    ServiceCounters counters_;
    EventLoop::TimerId sweepTimer_ = 0;
    std::string listenFailure_;
    std::int32_t listenPort_ = 0;
    std::int32_t slotsAsked_ = 0;
    std::function<void()> idleJob_;
    // No request has been taken in this pass of the loop yet: the closes that came with
    // it have all been handled, so a full table is full in truth.
    bool freshPass_ = false;
};
