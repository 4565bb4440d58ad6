// The yield machinery: nested handlers, yields, held-back ticks and one running handler per element.
#include "HandlerNesting.h"

#include <algorithm>

namespace {

// Runs one step and swallows any exception it throws, so that a failing job or tick cannot cut the
// drain loop in AfterOutermost short or leave draining_ set.
template <typename Step>
void Ignoring(const Step& step)
{
    try {
        step();
    } catch (...) {
    }
}

} // namespace

HandlerNesting::HandlerNesting(std::function<void()> dispatch, std::function<void()> tick,
                               std::function<void()> afterOutermost)
    : dispatch_(std::move(dispatch)), tick_(std::move(tick)), afterOutermost_(std::move(afterOutermost))
{
}

HandlerNesting::Scope::Scope(HandlerNesting& nesting, std::int32_t element) : nesting_(nesting), element_(element)
{
    // The depth counts every open Scope; the element, when given, is recorded so that ElementBusy
    // reports it until this Scope ends.
    ++nesting_.handlerDepth_;
    if (element_ >= 0)
        nesting_.busyElements_.push_back(element_);
}

HandlerNesting::Scope::~Scope()
{
    if (element_ >= 0) {
        auto& busy = nesting_.busyElements_;
        // Searching from the back finds the innermost entry of this element, so when the same
        // element appears twice the outer entry stays; std::next(it).base() turns the reverse
        // iterator into the forward one at that same entry.
        const auto it = std::find(busy.rbegin(), busy.rend(), element_);
        if (it != busy.rend())
            busy.erase(std::next(it).base());
    }
    // Only the Scope that brings the depth back to zero drains the held-back work.
    if (--nesting_.handlerDepth_ == 0)
        nesting_.AfterOutermost();
}

bool HandlerNesting::ElementBusy(std::int32_t element) const
{
    return std::find(busyElements_.begin(), busyElements_.end(), element) != busyElements_.end();
}

void HandlerNesting::DoEvents()
{
    if (yieldDepth_ >= kMaxYieldDepth)
        return;
    if (yieldInterval_.count() > 0) {
        const auto now = std::chrono::steady_clock::now();
        // lastDispatch_ moves only when a yield dispatches, so with a 10 ms interval, yields at 0,
        // 4 and 12 ms dispatch at 0 and 12 only; an interval of zero dispatches every time.
        if (now - lastDispatch_ < yieldInterval_)
            return;
        lastDispatch_ = now;
    }
    ++yieldDepth_;
    // Restores the yield depth even when dispatch_ throws.
    struct Leave {
        int& depth;
        ~Leave() { --depth; }
    } leave {yieldDepth_};
    dispatch_();
}

void HandlerNesting::RunWhenOutermost(std::function<void()> job)
{
    if (handlerDepth_ > 0) {
        jobs_.push_back(std::move(job));
        return;
    }
    // Running the job inside a Scope means jobs it queues, or a tick held back meanwhile, are
    // drained as soon as it returns.
    Scope scope(*this);
    job();
}

void HandlerNesting::Tick()
{
    if (handlerDepth_ > 0 || yieldDepth_ > 0) {
        tickHeldBack_ = true;
        return;
    }
    Scope scope(*this);
    tick_();
}

void HandlerNesting::AfterOutermost()
{
    // Keeps a Scope opened by afterOutermost_ itself from starting a second drain.
    if (draining_)
        return;
    draining_ = true;
    for (;;) {
        if (!jobs_.empty()) {
            // The queue is taken out first, so jobs may append to jobs_ while this batch runs; the
            // loop comes back for them.
            auto jobs = std::move(jobs_);
            jobs_.clear();
            for (auto& job : jobs) {
                // Raising the depth makes a Tick or RunWhenOutermost called from a job wait for
                // the drain instead of running inside the job.
                ++handlerDepth_;
                Ignoring(job);
                --handlerDepth_;
            }
            continue;
        }
        // Jobs go first; the held tick runs once the queue is empty, and the loop repeats in case
        // the tick queued more jobs.
        if (tickHeldBack_) {
            tickHeldBack_ = false;
            ++handlerDepth_;
            Ignoring(tick_);
            --handlerDepth_;
            continue;
        }
        break;
    }
    Ignoring(afterOutermost_);
    draining_ = false;
}
