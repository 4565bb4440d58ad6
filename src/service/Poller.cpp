// The service's epoll set and its one pass per wake of the event loop.
#include "Poller.h"

#include "GatewardenError.h"

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <unistd.h>

Poller::Poller(Drive drive, QObject* parent) : QObject(parent)
{
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0)
        throw GatewardenError(std::string("epoll_create1: ") + std::strerror(errno));
    if (drive == Drive::ByToolkitLoop) {
        notifier_ = new QSocketNotifier(epollFd_, QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, [this] { RunPass(); });
    }
}

Poller::~Poller()
{
    delete notifier_;
    ::close(epollFd_);
}

bool Poller::Add(int fd, std::uint32_t events, PollHandler* handler)
{
    epoll_event event {};
    event.events = events;
    event.data.ptr = handler;
    return ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool Poller::Modify(int fd, std::uint32_t events, PollHandler* handler)
{
    epoll_event event {};
    event.events = events;
    event.data.ptr = handler;
    return ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &event) == 0;
}

void Poller::Remove(int fd, PollHandler* handler)
{
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    Forget(handler);
}

void Poller::Forget(PollHandler* handler)
{
    if (passDepth_ > 0)
        forgotten_.push_back(handler);
}

bool Poller::Forgotten(const PollHandler* handler) const
{
    return std::find(forgotten_.begin(), forgotten_.end(), handler) != forgotten_.end();
}

void Poller::SetPassHooks(std::function<void()> before, std::function<void()> after)
{
    beforePass_ = std::move(before);
    afterPass_ = std::move(after);
}

void Poller::QueueInLoop(std::function<void()> job, const QObject* context)
{
    QTimer::singleShot(0, context != nullptr ? context : this, std::move(job));
}

int Poller::Wait(int timeoutMs)
{
    std::array<epoll_event, kBatch> batch;
    int count = -1;
    // A signal ends a wait early: a loop that waited returns to look at its timers.
    do {
        count = ::epoll_wait(epollFd_, batch.data(), kBatch, timeoutMs);
    } while (count < 0 && errno == EINTR && timeoutMs == 0);
    if (count <= 0)
        return 0;
    if (beforePass_)
        beforePass_();
    // Every handler named here is alive: one that went away has left the set before this
    // wait. Their ranks are read now, before any of them runs; order within a rank is kept
    // (by hand: std::stable_partition would take a heap buffer every pass).
    std::array<epoll_event, kBatch> last;
    std::size_t normal = 0;
    std::size_t lastCount = 0;
    for (std::size_t k = 0; k < static_cast<std::size_t>(count); ++k) {
        if (static_cast<PollHandler*>(batch[k].data.ptr)->DispatchRank() == PollHandler::Rank::Last)
            last[lastCount++] = batch[k];
        else
            batch[normal++] = batch[k];
    }
    std::copy_n(last.begin(), lastCount, batch.begin() + static_cast<std::ptrdiff_t>(normal));
    ++passDepth_;
    for (std::size_t k = 0; k < static_cast<std::size_t>(count); ++k) {
        auto* handler = static_cast<PollHandler*>(batch[k].data.ptr);
        // A handler closed or destroyed earlier in this pass: its address may even belong to
        // a new one by now, which hears of its own descriptor in the next pass.
        if (!forgotten_.empty() && Forgotten(handler))
            continue;
        handler->OnReady(batch[k].events);
    }
    // Handlers taken out meanwhile stay skipped until the outermost pass is over.
    if (--passDepth_ == 0)
        forgotten_.clear();
    if (afterPass_)
        afterPass_();
    return count;
}
