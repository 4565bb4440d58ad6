// SIGTERM, SIGINT, SIGHUP and SIGUSR1 brought into the core's loop through a self-pipe; SIGPIPE ignored.
#pragma once

#include "EventLoop.h"

#include <functional>

// Only a write to the pipe happens inside the signal handler; the loop reads the pipe and calls
// the handlers on its own thread, also inside a modal dialog's loop (which runs passes of the
// core's loop). A second SIGTERM or SIGINT ends the process at once, by that signal.
class SignalWatcher final : private PollHandler {
public:
    struct Handlers {
        std::function<void()> stop;
        std::function<void()> reload;
        // SIGUSR1: an operator asks for the counters; called once per signal that came.
        std::function<void()> counters;
    };

    SignalWatcher(EventLoop& loop, Handlers handlers);
    ~SignalWatcher() override;
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

private:
    void OnReady(std::uint32_t events) override;

    EventLoop& loop_;
    Handlers handlers_;
    EventLoop::WatchId watch_;
};
