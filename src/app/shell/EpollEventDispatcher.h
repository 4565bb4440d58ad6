// The headless program's event loop: the service's epoll set, which also holds the toolkit's
// socket notifiers and a wake-up eventfd, and the toolkit's timers in a short list.
#pragma once

#include "Poller.h"
#include "UniqueFd.h"

#include <QAbstractEventDispatcher>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

// Each pass of the loop is one epoll_wait on the set the service watches its sockets in,
// whose timeout is the nearest timer. The toolkit's own loop would poll that set's descriptor
// through glib and then read the set: two system calls and a walk over every glib source for
// each wake, and a busy server wakes for nearly every request.
//
// Notifiers: one entry per descriptor, watching the union of its notifiers' kinds. A hang-up
// or an error wakes the read and the write notifier, as the toolkit's own loops do. A
// descriptor epoll refuses (a regular file) counts as always ready, as poll() has it.
class EpollEventDispatcher final : public QAbstractEventDispatcher {
public:
    explicit EpollEventDispatcher(QObject* parent = nullptr);
    ~EpollEventDispatcher() override;

    // False when the system gave no epoll set or eventfd: the toolkit's own loop is used then.
    bool Valid() const;
    // The set this loop waits on, for the service to watch its sockets in.
    Poller& LoopPoller() { return set_; }
    // That set when this thread's loop is one of these; nothing under the toolkit's loop.
    static Poller* LoopPollerOfThisThread();

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;

    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;

    // Safe from any thread.
    void wakeUp() override;
    void interrupt() override;

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kKinds = 3;  // read, write, exception

    // A descriptor's notifiers, as the set names them.
    struct Watch final : PollHandler {
        Watch(EpollEventDispatcher& loop, int descriptor, std::uint32_t serial)
            : owner(loop), fd(descriptor), generation(serial)
        {
        }
        void OnReady(std::uint32_t events) override { owner.ActivateNotifiers(fd, generation, events); }

        EpollEventDispatcher& owner;
        int fd;
        // Told apart from an earlier watch of the same descriptor number.
        std::uint32_t generation;
        QSocketNotifier* notifiers[kKinds] = {nullptr, nullptr, nullptr};
        bool inSet = false;
        bool alwaysReady = false;
    };

    struct WakeUp final : PollHandler {
        explicit WakeUp(EpollEventDispatcher& loop) : owner(loop) {}
        void OnReady(std::uint32_t) override { owner.DrainWake(); }
        EpollEventDispatcher& owner;
    };

    struct Timer {
        int id = 0;
        qint64 interval = 0;
        Qt::TimerType type = Qt::CoarseTimer;
        QObject* object = nullptr;
        Clock::time_point due;
        // Its event is being delivered (a nested loop in its handler must not fire it again).
        bool firing = false;
    };

    void UpdateWatch(Watch& watch);
    // Sends the notifiers of the descriptor the events name, as long as that watch lives.
    void ActivateNotifiers(int fd, std::uint32_t generation, std::uint32_t events);
    Timer* FindTimer(int timerId);
    int ActivateTimers();
    int WaitTimeout(bool mayWait) const;
    void DrainWake();

    // A child, so that it moves with the dispatcher to the thread the dispatcher serves.
    Poller set_ {Poller::Drive::ByCaller, this};
    UniqueFd wakeFd_;
    WakeUp wakeHandler_ {*this};
    bool wakeWatched_ = false;
    std::atomic<bool> wakePending_ {false};
    std::atomic<bool> interrupted_ {false};
    std::uint32_t nextGeneration_ = 1;
    std::unordered_map<int, std::unique_ptr<Watch>> watches_;
    std::size_t alwaysReady_ = 0;
    std::vector<Timer> timers_;
};
