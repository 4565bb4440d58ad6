// The core's loop: epoll for descriptors, a due-time schedule for timers, an eventfd for wake-ups.
#include "EventLoop.h"

#include "GatewardenError.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// The wake-up eventfd's key: generation 0 is never a watch's.
constexpr std::uint64_t kWakeKey = 0;

[[noreturn]] void SystemRefused(const char* call)
{
    throw GatewardenError(std::string(call) + ": " + std::strerror(errno));
}

// Counts a pass as under way for its whole length, also when a handler throws.
class DepthScope {
public:
    explicit DepthScope(int& depth) : depth_(depth) { ++depth_; }
    ~DepthScope() { --depth_; }
    DepthScope(const DepthScope&) = delete;
    DepthScope& operator=(const DepthScope&) = delete;

private:
    int& depth_;
};

// Runs the after-hook once the ready handlers are done, when the before-hook ran.
class HookScope {
public:
    HookScope(const std::function<void()>& after, const bool& began) : after_(after), began_(began) {}
    ~HookScope()
    {
        if (began_ && after_)
            after_();
    }
    HookScope(const HookScope&) = delete;
    HookScope& operator=(const HookScope&) = delete;

private:
    const std::function<void()>& after_;
    const bool& began_;
};

} // namespace

EventLoop::EventLoop() : owner_(std::this_thread::get_id())
{
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0)
        SystemRefused("epoll_create1");
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        ::close(epollFd_);
        SystemRefused("eventfd");
    }
    epoll_event event {};
    event.events = EPOLLIN;
    event.data.u64 = kWakeKey;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &event) != 0) {
        ::close(wakeFd_);
        ::close(epollFd_);
        SystemRefused("epoll_ctl");
    }
    // Slot 0 is never handed out, so that no watch's key can be the wake-up's.
    watched_.emplace_back();
}

EventLoop::~EventLoop()
{
    ::close(wakeFd_);
    ::close(epollFd_);
}

// --- descriptors ---------------------------------------------------------------------------

EventLoop::WatchId EventLoop::Watch(int fd, std::uint32_t events, PollHandler& handler, Rank rank)
{
    const bool fresh = freeSlots_.empty();
    if (fresh && watched_.size() >= UINT32_MAX) {
        errno = ENOSPC;
        return {};
    }
    const auto slot = fresh ? static_cast<std::uint32_t>(watched_.size()) : freeSlots_.back();
    std::uint32_t generation = (fresh ? 0 : watched_[slot].generation) + 1;
    if (generation == 0)
        generation = 1;
    const WatchId id {slot, generation};
    epoll_event event {};
    event.events = events;
    event.data.u64 = Key(id);
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) != 0)
        return {};
    if (fresh)
        watched_.emplace_back();
    else
        freeSlots_.pop_back();
    watched_[slot] = Watched {&handler, generation, fd, rank};
    return id;
}

bool EventLoop::Modify(WatchId id, std::uint32_t events)
{
    if (HandlerOf(Key(id)) == nullptr) {
        errno = ENOENT;
        return false;
    }
    epoll_event event {};
    event.events = events;
    event.data.u64 = Key(id);
    return ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, watched_[id.slot].fd, &event) == 0;
}

void EventLoop::Unwatch(WatchId id)
{
    if (HandlerOf(Key(id)) == nullptr)
        return;
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, watched_[id.slot].fd, nullptr);
    Release(id);
}

void EventLoop::Forget(WatchId id)
{
    if (HandlerOf(Key(id)) != nullptr)
        Release(id);
}

void EventLoop::Release(WatchId id)
{
    Watched& entry = watched_[id.slot];
    entry.handler = nullptr;
    entry.fd = -1;
    freeSlots_.push_back(id.slot);
}

PollHandler* EventLoop::HandlerOf(std::uint64_t key) const
{
    const auto slot = static_cast<std::uint32_t>(key & 0xffffffffU);
    const auto generation = static_cast<std::uint32_t>(key >> 32);
    if (generation == 0 || slot >= watched_.size())
        return nullptr;
    const Watched& entry = watched_[slot];
    return entry.generation == generation ? entry.handler : nullptr;
}

// --- timers ----------------------------------------------------------------------------------

EventLoop::TimerId EventLoop::AddTimer(Clock::duration delay, Clock::duration repeatEvery, std::function<void()> callback)
{
    const TimerId id = ++lastTimer_;
    const Clock::time_point due = Clock::now() + std::max(delay, Clock::duration::zero());
    const bool earliest = schedule_.empty() || due < schedule_.begin()->first;
    timers_.emplace(id, Timer {due, std::max(repeatEvery, Clock::duration::zero()), std::move(callback)});
    schedule_.emplace(due, id);
    // A host armed for a later moment must hear of this one.
    if (earliest && passDepth_ == 0)
        WakeHost();
    return id;
}

void EventLoop::CancelTimer(TimerId id)
{
    const auto found = timers_.find(id);
    if (found == timers_.end())
        return;
    const auto [from, to] = schedule_.equal_range(found->second.due);
    for (auto at = from; at != to; ++at)
        if (at->second == id) {
            schedule_.erase(at);
            break;
        }
    timers_.erase(found);
}

void EventLoop::FireDueTimers()
{
    if (schedule_.empty())
        return;
    const Clock::time_point now = Clock::now();
    if (schedule_.begin()->first > now)
        return;
    // The timers due at the start of this phase, by due time; one that a callback adds (even
    // due at once) waits for a later pass, so a callback cannot keep this phase going.
    std::vector<TimerId> due;
    for (auto at = schedule_.begin(); at != schedule_.end() && at->first <= now; ++at)
        due.push_back(at->second);
    for (const TimerId id : due) {
        const auto found = timers_.find(id);
        // Cancelled by an earlier callback, or running further up (a pass inside its callback).
        if (found == timers_.end() || !found->second.callback)
            continue;
        Timer& timer = found->second;
        const auto [from, to] = schedule_.equal_range(timer.due);
        for (auto at = from; at != to; ++at)
            if (at->second == id) {
                schedule_.erase(at);
                break;
            }
        if (timer.every == Clock::duration::zero()) {
            std::function<void()> callback = std::move(timer.callback);
            timers_.erase(found);
            callback();
            continue;
        }
        // Scheduled again before it runs: it may cancel itself, and a pass run inside it does
        // not fire it again.
        timer.due += timer.every;
        if (timer.due <= now)
            timer.due = now + timer.every;
        schedule_.emplace(timer.due, id);
        std::function<void()> callback = std::move(timer.callback);
        callback();
        const auto still = timers_.find(id);
        if (still != timers_.end() && !still->second.callback)
            still->second.callback = std::move(callback);
    }
}

// --- jobs ------------------------------------------------------------------------------------

void EventLoop::QueueInLoop(std::function<void()> job)
{
    jobs_.push_back(std::move(job));
    if (passDepth_ == 0)
        WakeHost();
}

void EventLoop::Post(std::function<void()> job)
{
    if (OnLoopThread()) {
        QueueInLoop(std::move(job));
        return;
    }
    {
        const std::lock_guard<std::mutex> hold(postedLock_);
        posted_.push_back(std::move(job));
    }
    // After the job is in place: the loop reads the eventfd before it takes the jobs, so a job
    // put in after that is always followed by a write it has yet to see.
    Wake();
}

void EventLoop::TakePosted()
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
    wakeWritten_ = false;
    const std::lock_guard<std::mutex> hold(postedLock_);
    for (std::function<void()>& job : posted_)
        jobs_.push_back(std::move(job));
    posted_.clear();
}

void EventLoop::RunJobs()
{
    if (jobs_.empty())
        return;
    // Jobs queued by these run in the next pass, which then does not wait.
    std::vector<std::function<void()>> running;
    running.swap(jobs_);
    for (std::function<void()>& job : running)
        job();
}

void EventLoop::WakeHost()
{
    if (!wakeWritten_) {
        wakeWritten_ = true;
        Wake();
    }
}

void EventLoop::Wake()
{
    const std::uint64_t one = 1;
    // Only a counter at its very top refuses a write, and that one is awake already.
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void EventLoop::SetPassHooks(std::function<void()> before, std::function<void()> after)
{
    beforePass_ = std::move(before);
    afterPass_ = std::move(after);
}

void EventLoop::Begin(bool& began)
{
    if (began)
        return;
    began = true;
    if (beforePass_)
        beforePass_();
}

// --- running ---------------------------------------------------------------------------------

int EventLoop::NextTimeoutMs() const
{
    if (!jobs_.empty())
        return 0;
    if (schedule_.empty())
        return -1;
    const Clock::duration left = schedule_.begin()->first - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    // Rounded up: a wake a little early would find the timer not yet due and wait again.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void EventLoop::DispatchEvents(const epoll_event* events, int count, bool& began)
{
    // Ranks are read before any handler runs; order within a rank is kept (by hand:
    // std::stable_partition would take a heap buffer every pass).
    std::array<std::size_t, kBatch> normal;
    std::array<std::size_t, kBatch> last;
    std::size_t normalCount = 0;
    std::size_t lastCount = 0;
    for (int k = 0; k < count; ++k) {
        const std::uint64_t key = events[k].data.u64;
        if (key == kWakeKey) {
            TakePosted();
            continue;
        }
        const auto slot = static_cast<std::uint32_t>(key & 0xffffffffU);
        if (slot < watched_.size() && watched_[slot].rank == Rank::Last)
            last[lastCount++] = static_cast<std::size_t>(k);
        else
            normal[normalCount++] = static_cast<std::size_t>(k);
    }
    const auto dispatch = [&](const std::array<std::size_t, kBatch>& picked, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) {
            const epoll_event& event = events[picked[k]];
            // A watch removed earlier in this pass (or by a pass inside a handler) hears
            // nothing, whatever took its place since.
            PollHandler* handler = HandlerOf(event.data.u64);
            if (handler == nullptr)
                continue;
            Begin(began);
            handler->OnReady(event.events);
        }
    };
    dispatch(normal, normalCount);
    dispatch(last, lastCount);
}

void EventLoop::RunOnce(int timeoutMs)
{
    int wait = NextTimeoutMs();
    if (timeoutMs >= 0 && (wait < 0 || wait > timeoutMs))
        wait = timeoutMs;
    std::array<epoll_event, kBatch> events;
    int count = -1;
    do {
        count = ::epoll_wait(epollFd_, events.data(), kBatch, wait);
    } while (count < 0 && errno == EINTR && wait == 0);
    // Interrupted by a signal: its byte is in the self-pipe, read in the next pass.
    if (count < 0)
        count = 0;
    const DepthScope depth(passDepth_);
    {
        bool began = false;
        const HookScope hooks(afterPass_, began);
        DispatchEvents(events.data(), count, began);
    }
    FireDueTimers();
    RunJobs();
}

void EventLoop::Run()
{
    quit_ = false;
    while (!quit_)
        RunOnce(-1);
}

void EventLoop::Quit()
{
    quit_ = true;
    if (!OnLoopThread())
        Wake();
}
