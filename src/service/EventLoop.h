// The core's event loop: one epoll set for every descriptor, timers ordered by due time, and
// jobs that run once the handler that queued them has returned.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

struct epoll_event;

// What a watched descriptor's readiness goes to. A handler runs to completion: it never waits.
class PollHandler {
public:
    virtual ~PollHandler() = default;
    virtual void OnReady(std::uint32_t events) = 0;
};

// Level-triggered: what a handler leaves unread is reported again in the next pass. The cost
// of a pass does not grow with the number of descriptors.
//
// A host that has a loop of its own (the desktop's toolkit) watches BackendFd() for input,
// arms a timer for NextTimeoutMs(), and calls RunOnce(0) from both. Anything that changes what
// the host should wait for while no pass is running (a job queued, an earlier timer) makes
// BackendFd() readable, so the host never needs to ask again by itself.
class EventLoop {
public:
    using Clock = std::chrono::steady_clock;

    // Listening sockets go after every other handler of a pass: a slot whose client left in
    // the same moment is free by the time the next request is looked at.
    enum class Rank : std::uint8_t { Normal, Last };

    // A watched descriptor. Events are matched to their watch by slot and generation, never
    // by address: a watch made in the place of one removed in the same pass hears only its
    // own events.
    struct WatchId {
        std::uint32_t slot = 0;
        std::uint32_t generation = 0;  // 0: no watch
        explicit operator bool() const { return generation != 0; }
    };
    using TimerId = std::uint64_t;  // 0: no timer

    // Throws GatewardenError when the system gives no epoll set or eventfd.
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // --- descriptors ---
    // Watches fd for events; an empty id (errno set) when the system refused.
    WatchId Watch(int fd, std::uint32_t events, PollHandler& handler, Rank rank = Rank::Normal);
    // Changes what a watch waits for; false (errno set) when the system refused.
    bool Modify(WatchId id, std::uint32_t events);
    // Stops watching; the handler hears nothing more, not even in the pass under way. Call it
    // while the descriptor is still open: epoll keeps reporting a file that another descriptor
    // (a duplicate, a child's copy) still holds, and only the open descriptor can take it out.
    void Unwatch(WatchId id);
    // The same without asking the system, for a descriptor that is closed right after and
    // that nobody else holds (its close takes it out of the set). Should a copy exist after
    // all, its events are dropped here rather than reaching a handler that is gone.
    void Forget(WatchId id);

    // --- timers ---
    // Calls callback once delay has passed, then every repeatEvery when that is above zero;
    // a repeating timer that fell behind fires once and starts again from now. Timers due in
    // the same pass fire in order of their due time. A timer added by a timer's callback
    // fires in a later pass at the earliest.
    TimerId AddTimer(Clock::duration delay, Clock::duration repeatEvery, std::function<void()> callback);
    // No further call; harmless for a timer that has fired its last or was cancelled.
    void CancelTimer(TimerId id);

    // --- jobs ---
    // From the loop's own thread: runs job once the handler running now has returned (before
    // the loop waits again).
    void QueueInLoop(std::function<void()> job);
    // From any thread: the same, and wakes the loop.
    void Post(std::function<void()> job);

    // Run before the first ready handler of a pass and after its last one, before the pass's
    // timers and jobs (the service gathers the console lines of a burst of requests with them;
    // a timer's lines are written as they come).
    void SetPassHooks(std::function<void()> before, std::function<void()> after);

    // --- running ---
    // The epoll descriptor, readable whenever a pass has something to do (for a host's
    // notifier).
    int BackendFd() const { return epollFd_; }
    // Milliseconds until the next timer is due (rounded up); 0 when a pass has work now; -1
    // when nothing is scheduled.
    int NextTimeoutMs() const;
    // One pass: waits up to timeoutMs (-1: as long as it takes) for readiness or the next
    // timer, then runs the ready handlers (listeners last), the due timers and the queued
    // jobs. A handler may run a pass of its own (a modal dialog's loop); it hears only
    // events of watches that still exist.
    void RunOnce(int timeoutMs);
    // Passes until Quit.
    void Run();
    // Ends Run after the pass under way; from any thread.
    void Quit();

    // Most events taken from the set in one pass.
    static constexpr int kBatch = 256;

private:
    struct Watched {
        PollHandler* handler = nullptr;
        std::uint32_t generation = 0;
        int fd = -1;
        Rank rank = Rank::Normal;
    };
    struct Timer {
        Clock::time_point due;
        Clock::duration every;
        std::function<void()> callback;
    };
    using Schedule = std::multimap<Clock::time_point, TimerId>;

    static std::uint64_t Key(WatchId id) { return (std::uint64_t {id.generation} << 32) | id.slot; }
    PollHandler* HandlerOf(std::uint64_t key) const;
    void Release(WatchId id);
    // began tells whether the before-hook has run.
    void DispatchEvents(const struct epoll_event* events, int count, bool& began);
    void FireDueTimers();
    void RunJobs();
    void TakePosted();
    void Begin(bool& began);
    // Makes BackendFd() readable for a host when no pass is running to see the change itself.
    void WakeHost();
    void Wake();
    bool OnLoopThread() const { return std::this_thread::get_id() == owner_; }

    int epollFd_ = -1;
    int wakeFd_ = -1;
    std::thread::id owner_;
    std::vector<Watched> watched_;
    std::vector<std::uint32_t> freeSlots_;
    std::unordered_map<TimerId, Timer> timers_;
    Schedule schedule_;
    TimerId lastTimer_ = 0;
    std::vector<std::function<void()>> jobs_;
    std::mutex postedLock_;
    std::vector<std::function<void()>> posted_;
    std::function<void()> beforePass_;
    std::function<void()> afterPass_;
    // Passes under way: a handler may run a pass of its own.
    int passDepth_ = 0;
    // A wake-up written and not yet read: one is enough.
    bool wakeWritten_ = false;
    std::atomic<bool> quit_ {false};
};
