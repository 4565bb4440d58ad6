// One epoll set for every socket of the service: watched by a notifier of the toolkit's event
// loop, or itself the set an event loop waits on.
#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <vector>

class QSocketNotifier;

// What a watched descriptor's readiness goes to. A handler runs to completion: it never
// waits and never runs the event loop itself.
class PollHandler {
public:
    // Listening sockets go after every other handler of a pass: a slot whose client left in
    // the same moment is free by the time the next request is looked at.
    enum class Rank { Normal, Last };

    virtual ~PollHandler() = default;
    virtual void OnReady(std::uint32_t events) = 0;
    virtual Rank DispatchRank() const { return Rank::Normal; }
};

// Level-triggered: what a handler leaves unread is reported again in the next pass. The
// event loop's cost per pass does not grow with the number of descriptors.
class Poller : public QObject {
public:
    // Who waits for readiness: a notifier in the toolkit's event loop, or the caller of Wait
    // (an event loop built on this set, which then holds its own descriptors here as well).
    enum class Drive { ByToolkitLoop, ByCaller };

    explicit Poller(QObject* parent = nullptr) : Poller(Drive::ByToolkitLoop, parent) {}
    explicit Poller(Drive drive, QObject* parent = nullptr);
    ~Poller() override;
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Adds fd to the set, or changes what it is watched for; false when the system refused.
    bool Add(int fd, std::uint32_t events, PollHandler* handler);
    bool Modify(int fd, std::uint32_t events, PollHandler* handler);
    // Takes fd out of the set; the handler gets no further events in the pass under way.
    void Remove(int fd, PollHandler* handler);
    // For a handler whose descriptor has been closed (which leaves the set by itself) or
    // that is about to be destroyed: no further events in the pass under way.
    void Forget(PollHandler* handler);

    // Runs before and after every pass (the service gathers the pass's console lines).
    void SetPassHooks(std::function<void()> before, std::function<void()> after);

    // Runs job from the event loop once the handler that is running now has returned;
    // dropped if context (the poller by default) is destroyed first.
    void QueueInLoop(std::function<void()> job, const QObject* context = nullptr);

    // One pass: takes what is ready without waiting and hands it to the handlers.
    void RunPass() { Wait(0); }
    // Waits up to timeoutMs (-1: as long as it takes) for readiness, then runs a pass; the
    // number of handlers the pass named (0 after a signal or the timeout).
    int Wait(int timeoutMs);

    static constexpr int kBatch = 256;

private:
    bool Forgotten(const PollHandler* handler) const;

    int epollFd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    std::function<void()> beforePass_;
    std::function<void()> afterPass_;
    // Passes under way: a handler may run an event loop of its own, which runs passes too.
    int passDepth_ = 0;
    // Handlers taken out during the pass under way; their events of this pass are skipped.
    std::vector<const PollHandler*> forgotten_;
};
