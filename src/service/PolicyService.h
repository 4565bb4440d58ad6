// The policy service of the main window: slots, admission, the command protocol and the idle sweep.
#pragma once

#include "AddressLedger.h"
#include "HandlerNesting.h"
#include "PolicyDocument.h"
#include "ServiceCounters.h"
#include "SocketLayer.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The service state and procedures that the main window owns. It holds no widget: the
// desktop window and the headless server both own one. Events reach it from the socket
// layer; handlers yield through DoEvents() at the points the protocol names.
class PolicyService : public QObject, public SocketEvents {
    Q_OBJECT
public:
    // With the epoll socket layer; needs a QCoreApplication.
    explicit PolicyService(QObject* parent = nullptr);
    // With the given socket layer (tests pass a fake).
    explicit PolicyService(std::unique_ptr<SocketLayer> sockets, QObject* parent = nullptr);
    ~PolicyService() override;

    // -2 starting, 1 running, -1 stopping.
    std::int32_t ServerState = 0;
    // 0 idle; 1 during start-up; 101 or the slot index while a request is being admitted.
    std::int32_t Busy = 0;
    // Slot arrays, indices 0..MaxConnections (entry 0 is no slot).
    std::vector<std::string> SocketTimes;
    std::vector<std::string> SocketBuffers;
    std::vector<std::int32_t> InvalidCounts;

    // Creates the three slot arrays anew for slotCount slots, every entry empty. The count is
    // capped at 32767 (indices are 16-bit) and at what the open-file limit allows; one
    // error-log line names the cap when it applies.
    void CreateSlotArrays(std::int32_t slotCount);

    void OpenListenPort();
    // Why the last OpenListenPort left no listening socket (the system's reason); empty
    // when it succeeded.
    const std::string& ListenFailure() const { return listenFailure_; }
    std::int32_t GetFreeSocket();
    bool IsActive();
    void UnloadSocket(std::int32_t index);
    void CloseAllSockets();

    // Event handlers (public so tests can drive them).
    void sckListen_ConnectionRequest(std::int32_t requestId);
    void sckAccept_Close(std::int16_t& index);
    void sckAccept_DataArrival(std::int16_t& index, std::int32_t bytesTotal);
    void Timer1_Timer();

    // Timer1 on or off.
    void SetTimerEnabled(bool enabled);
    bool TimerEnabled() const;

    // The stopping path: ServerState -1, Timer1 off, CloseAllSockets, stop banner to the log.
    void StopService();

    SocketLayer& Sockets();

    // The counters since the start of the run, with the live figures of this moment.
    CounterSnapshot Counters() const;
    // The uptime of Counters() counts from here (the service is running).
    void StartServing() { counters_.StartServing(); }

    // The yield: raises the socket events that are ready and handles pending Qt events,
    // without waiting; the rules of nesting live in HandlerNesting.
    void DoEvents() { nesting_.DoEvents(); }
    static constexpr int kMaxYieldDepth = HandlerNesting::kMaxYieldDepth;
    // A yield within this interval of the last one that dispatched returns at once: the
    // sweep yields after every slot, and two system calls per slot would make one tick
    // over 10,000 slots cost tens of milliseconds. Nothing waits more than the interval
    // longer. The real program uses kYieldInterval; an injected socket layer starts at 0
    // so that tests see every yield.
    static constexpr std::chrono::microseconds kYieldInterval {200};
    void SetYieldInterval(std::chrono::microseconds interval) { nesting_.SetYieldInterval(interval); }
    int YieldDepth() const { return nesting_.YieldDepth(); }
    bool InHandler() const { return nesting_.InHandler(); }

    // Runs job now when no handler is running, else once the outermost handler has returned.
    void RunWhenOutermost(std::function<void()> job) { nesting_.RunWhenOutermost(std::move(job)); }

    // Timer1's tick as the event loop delivers it: held back while a handler yields.
    void OnTimerTick();

    // SocketEvents: each event runs its handler; the last one to return re-offers the
    // connection requests that admission left pending and runs a tick that was held back.
    void OnConnectionRequest(std::int32_t requestId) override;
    void OnDataArrival(std::int16_t index, std::int32_t bytesWaiting) override;
    void OnClose(std::int16_t index) override;
    void OnSocketsReady() override;
    bool ElementBusy(std::int16_t index) const override { return nesting_.ElementBusy(index); }

    // The clock that idleness is measured on: steady, never stepped by a change of the
    // local time. Tests pass their own.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    void SetClock(Clock clock) { clock_ = std::move(clock); }

    // Slot count cap from the open-file limit (descriptors kept back for the program itself).
    static std::int32_t SlotLimit();
    static constexpr std::int32_t kMaxSlots = 32767;
    static constexpr std::int32_t kReservedDescriptors = 32;

private:
    void DispatchYield();
    void TickNow();
    void AfterOutermost();
    void ReleaseWhenOutermost(std::int32_t index);
    void WriteActivity(const std::string& message);
    std::string SlotLine(std::int32_t index, const char* what);
    std::int32_t UpperBound() const;
    // Records the connection just accepted on element under its address; false when the
    // address already holds MaxPerAddress live connections.
    bool AdmitAddress(std::int16_t element);
    // Stamps slot i's last activity: the text stamp of SocketTimes and the steady time
    // that the sweep measures idleness on.
    void Touch(std::int32_t index);
    bool IdleTooLong(std::int32_t index) const;

    std::unique_ptr<SocketLayer> sockets_;
    HandlerNesting nesting_;
    QTimer timer_;
    bool timerEnabled_ = false;
    // How often a yield lets Qt look at its own descriptors (window, timers); in between it
    // sends only the events already posted. Zero: at every yield.
    std::chrono::milliseconds qtPollInterval_ {0};
    std::chrono::steady_clock::time_point qtPolled_ {};
    PolicyDocument document_;
    ServiceCounters counters_;
    AddressLedger addresses_;
    Clock clock_ = [] { return std::chrono::steady_clock::now(); };
    // Last activity of each slot on clock_, beside its text stamp in SocketTimes.
    std::vector<std::chrono::steady_clock::time_point> lastActivity_;
    std::string listenFailure_;
};
