// The yield machinery: handler depth, yields, held-back ticks, work for the outermost loop, one handler per element.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

// Handlers run on one thread and yield to the event loop in their middle, so they nest. This
// class keeps the rules of that nesting in one place:
// - a yield dispatches what is ready, never deeper than kMaxYieldDepth, and at most once per
//   interval, so that a loop that yields per item stays cheap;
// - the timer's tick never starts inside a handler: it is held back and run once the
//   outermost handler has returned, together with jobs queued for that moment;
// - while a handler of an element runs, no other event of that element may start: the socket
//   layer asks ElementBusy and raises the event again after the handler has returned.
class HandlerNesting {
public:
    // dispatch: raises the ready events (called by a yield). tick: one tick's work.
    // afterOutermost: runs when the outermost handler has returned and every job is done.
    HandlerNesting(std::function<void()> dispatch, std::function<void()> tick, std::function<void()> afterOutermost);

    // A running handler; element is the socket element it belongs to, or -1 for none.
    class Scope {
    public:
        explicit Scope(HandlerNesting& nesting, std::int32_t element = -1);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        HandlerNesting& nesting_;
        std::int32_t element_;
    };

    // The yield. Returns at once past kMaxYieldDepth (a flood of events cannot grow the stack
    // without bound) and within the interval of the last yield that dispatched.
    void DoEvents();
    static constexpr int kMaxYieldDepth = 48;

    // True while a handler of this element runs (its events must wait).
    bool ElementBusy(std::int32_t element) const;

    // Runs job now when no handler runs, else once the outermost handler has returned.
    void RunWhenOutermost(std::function<void()> job);
    // The timer's tick: run now at the outermost level, else held back until then.
    void Tick();
    // Forgets a held-back tick (the timer was stopped).
    void DropHeldTick() { tickHeldBack_ = false; }

    void SetYieldInterval(std::chrono::microseconds interval) { yieldInterval_ = interval; }
    int YieldDepth() const { return yieldDepth_; }
    bool InHandler() const { return handlerDepth_ > 0; }
    // Handlers running now, the calling one included.
    int Depth() const { return handlerDepth_; }

private:
    void AfterOutermost();

    std::function<void()> dispatch_;
    std::function<void()> tick_;
    std::function<void()> afterOutermost_;
    int handlerDepth_ = 0;
    int yieldDepth_ = 0;
    std::chrono::microseconds yieldInterval_ {0};
    std::chrono::steady_clock::time_point lastDispatch_ {};
    bool tickHeldBack_ = false;
    bool draining_ = false;
    std::vector<std::function<void()>> jobs_;
    // Elements whose handler runs now; as short as the nesting is deep.
    std::vector<std::int32_t> busyElements_;
};
