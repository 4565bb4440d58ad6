// The headless program's event loop: the service's epoll set with the notifiers and a wake-up eventfd, timers in a list.
#include "EpollEventDispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

EpollEventDispatcher::EpollEventDispatcher(QObject* parent)
    : QAbstractEventDispatcher(parent), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (wakeFd_.Get() >= 0)
        wakeWatched_ = set_.Add(wakeFd_.Get(), EPOLLIN, &wakeHandler_);
}

EpollEventDispatcher::~EpollEventDispatcher() = default;

bool EpollEventDispatcher::Valid() const { return wakeWatched_; }

Poller* EpollEventDispatcher::LoopPollerOfThisThread()
{
    auto* loop = dynamic_cast<EpollEventDispatcher*>(QAbstractEventDispatcher::instance());
    return loop != nullptr ? &loop->LoopPoller() : nullptr;
}

bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    interrupted_.store(false, std::memory_order_relaxed);
    emit awake();
    QCoreApplication::sendPostedEvents();

    const bool includeNotifiers = !flags.testFlag(QEventLoop::ExcludeSocketNotifiers);
    const bool mayWait = flags.testFlag(QEventLoop::WaitForMoreEvents) && !interrupted_.load();
    if (mayWait)
        emit aboutToBlock();
    if (interrupted_.load())
        return false;
    const int timeout = WaitTimeout(mayWait && !(includeNotifiers && alwaysReady_ > 0));

    int handled = 0;
    if (includeNotifiers) {
        // The service's sockets and the notifiers are handled by the pass; so is a wake-up.
        handled += set_.Wait(timeout);
        if (alwaysReady_ > 0) {
            std::vector<std::pair<int, std::uint32_t>> files;
            for (const auto& [fd, watch] : watches_)
                if (watch->alwaysReady)
                    files.emplace_back(fd, watch->generation);
            for (const auto& [fd, generation] : files)
                ActivateNotifiers(fd, generation, EPOLLIN | EPOLLOUT);
            handled += static_cast<int>(files.size());
        }
    } else {
        // The notifiers and the service wait for a later pass; only a wake-up or a timer
        // ends this one.
        pollfd wake {wakeFd_.Get(), POLLIN, 0};
        if (::poll(&wake, 1, timeout) > 0) {
            DrainWake();
            ++handled;
        }
    }
    handled += ActivateTimers();
    return handled > 0;
}

void EpollEventDispatcher::DrainWake()
{
    // Cleared before the read: a wake-up asked for after this point writes again.
    wakePending_.store(false);
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wakeFd_.Get(), &count, sizeof count);
}

void EpollEventDispatcher::wakeUp()
{
    if (wakePending_.exchange(true))
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_.Get(), &one, sizeof one);
}

void EpollEventDispatcher::interrupt()
{
    interrupted_.store(true);
    wakeUp();
}

// --- socket notifiers

namespace {

std::size_t KindIndex(QSocketNotifier::Type type)
{
    switch (type) {
    case QSocketNotifier::Read:
        return 0;
    case QSocketNotifier::Write:
        return 1;
    case QSocketNotifier::Exception:
        break;
    }
    return 2;
}

} // namespace

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier* notifier)
{
    const auto fd = static_cast<int>(notifier->socket());
    std::unique_ptr<Watch>& watch = watches_[fd];
    if (!watch) {
        watch = std::make_unique<Watch>(*this, fd, nextGeneration_++);
        if (nextGeneration_ == 0)
            nextGeneration_ = 1;
    }
    QSocketNotifier*& slot = watch->notifiers[KindIndex(notifier->type())];
    if (slot != nullptr && slot != notifier)
        qWarning("EpollEventDispatcher: a second notifier of one kind for descriptor %d replaces the first", fd);
    slot = notifier;
    UpdateWatch(*watch);
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier)
{
    const auto found = watches_.find(static_cast<int>(notifier->socket()));
    if (found == watches_.end())
        return;
    QSocketNotifier*& slot = found->second->notifiers[KindIndex(notifier->type())];
    if (slot != notifier)
        return;
    slot = nullptr;
    UpdateWatch(*found->second);
}

void EpollEventDispatcher::UpdateWatch(Watch& watch)
{
    const int fd = watch.fd;
    std::uint32_t events = 0;
    if (watch.notifiers[KindIndex(QSocketNotifier::Read)] != nullptr)
        events |= EPOLLIN;
    if (watch.notifiers[KindIndex(QSocketNotifier::Write)] != nullptr)
        events |= EPOLLOUT;
    if (watch.notifiers[KindIndex(QSocketNotifier::Exception)] != nullptr)
        events |= EPOLLPRI;

    if (events == 0) {
        // A descriptor closed before its notifier was switched off has left the set already;
        // either way the pass under way sends this watch nothing more.
        if (watch.inSet)
            set_.Remove(fd, &watch);
        else
            set_.Forget(&watch);
        if (watch.alwaysReady)
            --alwaysReady_;
        watches_.erase(fd);
        return;
    }
    if (watch.alwaysReady)
        return;
    bool done = watch.inSet ? set_.Modify(fd, events, &watch) : set_.Add(fd, events, &watch);
    // The set may have lost the descriptor (closed and opened again under the same number),
    // or still hold one the toolkit forgot to switch off.
    if (!done && errno == ENOENT)
        done = set_.Add(fd, events, &watch);
    else if (!done && errno == EEXIST)
        done = set_.Modify(fd, events, &watch);
    if (done) {
        watch.inSet = true;
    } else if (errno == EPERM) {
        watch.alwaysReady = true;
        ++alwaysReady_;
    } else {
        qErrnoWarning("EpollEventDispatcher: epoll_ctl for descriptor %d", fd);
    }
}

void EpollEventDispatcher::ActivateNotifiers(int fd, std::uint32_t generation, std::uint32_t events)
{
    constexpr std::uint32_t kWakes[kKinds] = {
        EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP,
        EPOLLOUT | EPOLLHUP | EPOLLERR,
        EPOLLPRI,
    };
    for (std::size_t kind = 0; kind < kKinds; ++kind) {
        if ((events & kWakes[kind]) == 0)
            continue;
        // Looked up again for every kind: the read notifier's handler may have switched off
        // the write notifier, or closed the descriptor and let another watch take its number.
        const auto found = watches_.find(fd);
        if (found == watches_.end() || found->second->generation != generation)
            break;
        QSocketNotifier* notifier = found->second->notifiers[kind];
        if (notifier == nullptr)
            continue;
        QEvent activation(QEvent::SockAct);
        QCoreApplication::sendEvent(notifier, &activation);
    }
}

// --- timers

void EpollEventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object)
{
    Timer timer;
    timer.id = timerId;
    timer.interval = std::max<qint64>(interval, 0);
    timer.type = timerType;
    timer.object = object;
    timer.due = Clock::now() + std::chrono::milliseconds(timer.interval);
    timers_.push_back(timer);
}

bool EpollEventDispatcher::unregisterTimer(int timerId)
{
    return std::erase_if(timers_, [timerId](const Timer& timer) { return timer.id == timerId; }) > 0;
}

bool EpollEventDispatcher::unregisterTimers(QObject* object)
{
    return std::erase_if(timers_, [object](const Timer& timer) { return timer.object == object; }) > 0;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollEventDispatcher::registeredTimers(QObject* object) const
{
    QList<TimerInfo> found;
    for (const Timer& timer : timers_)
        if (timer.object == object)
            found.append(TimerInfo(timer.id, static_cast<int>(std::min<qint64>(timer.interval, INT_MAX)), timer.type));
    return found;
}

namespace {

// Milliseconds until due, rounded up: a wait that ends before the timer is due spins.
int MillisecondsUntil(std::chrono::steady_clock::time_point due, std::chrono::steady_clock::time_point now)
{
    if (due <= now)
        return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
    return static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
}

} // namespace

EpollEventDispatcher::Timer* EpollEventDispatcher::FindTimer(int timerId)
{
    const auto found = std::find_if(timers_.begin(), timers_.end(), [timerId](const Timer& timer) { return timer.id == timerId; });
    return found == timers_.end() ? nullptr : &*found;
}

int EpollEventDispatcher::remainingTime(int timerId)
{
    const Timer* timer = FindTimer(timerId);
    return timer == nullptr ? -1 : MillisecondsUntil(timer->due, Clock::now());
}

int EpollEventDispatcher::WaitTimeout(bool mayWait) const
{
    if (!mayWait)
        return 0;
    const Timer* nearest = nullptr;
    for (const Timer& timer : timers_)
        if (!timer.firing && (nearest == nullptr || timer.due < nearest->due))
            nearest = &timer;
    return nearest == nullptr ? -1 : MillisecondsUntil(nearest->due, Clock::now());
}

int EpollEventDispatcher::ActivateTimers()
{
    if (timers_.empty())
        return 0;
    const Clock::time_point now = Clock::now();
    // The due ones are named first: a handler may start, stop or restart timers.
    std::vector<int> due;
    for (const Timer& timer : timers_)
        if (!timer.firing && timer.due <= now)
            due.push_back(timer.id);
    int count = 0;
    for (const int id : due) {
        Timer* timer = FindTimer(id);
        if (timer == nullptr || timer->firing)
            continue;
        // A timer that fell behind (a long handler, a suspended machine) fires once and
        // starts again from now rather than catching up in a burst.
        timer->due += std::chrono::milliseconds(timer->interval);
        if (timer->due <= now)
            timer->due = now + std::chrono::milliseconds(timer->interval);
        timer->firing = true;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(timer->object, &event);
        ++count;
        // The vector may have moved, and the id may belong to a new timer by now (which is
        // not firing either way).
        if (Timer* after = FindTimer(id))
            after->firing = false;
    }
    return count;
}
