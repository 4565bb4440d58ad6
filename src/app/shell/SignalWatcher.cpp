// The self-pipe behind SignalWatcher: the handler writes the signal number, the core's loop reads it.
#include "SignalWatcher.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace {

int g_pipe[2] = {-1, -1};
volatile std::sig_atomic_t g_stopping = 0;

void OnSignal(int number)
{
    // A second stop request ends the program at once, whatever the first one is waiting for:
    // the default action is restored and the signal comes again when this handler returns.
    // Only SIGTERM and SIGINT ask to stop; a reload or a counters request never ends it.
    if (number == SIGTERM || number == SIGINT) {
        if (g_stopping != 0) {
            std::signal(number, SIG_DFL);
            std::raise(number);
            return;
        }
        g_stopping = 1;
    }
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(number);
    // A full pipe already holds a wake-up; losing this byte loses nothing.
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

SignalWatcher::SignalWatcher(EventLoop& loop, Handlers handlers) : loop_(loop), handlers_(std::move(handlers))
{
    std::signal(SIGPIPE, SIG_IGN);
    if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
        return;
    watch_ = loop_.Watch(g_pipe[0], EPOLLIN, *this);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a call that waits (an open or a write somebody made block) returns
    // EINTR, so the stop request is read promptly instead of after the call.
    action.sa_flags = 0;
    for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGUSR1})
        ::sigaction(number, &action, nullptr);
}

SignalWatcher::~SignalWatcher()
{
    for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGUSR1})
        std::signal(number, SIG_DFL);
    loop_.Unwatch(watch_);
}

void SignalWatcher::OnReady(std::uint32_t)
{
    unsigned char bytes[64];
    bool stop = false;
    bool reload = false;
    int counters = 0;
    for (;;) {
        const ssize_t n = ::read(g_pipe[0], bytes, sizeof bytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t k = 0; k < n; ++k) {
            if (bytes[k] == SIGHUP)
                reload = true;
            else if (bytes[k] == SIGUSR1)
                ++counters;
            else if (bytes[k] == SIGTERM || bytes[k] == SIGINT)
                stop = true;
        }
    }
    if (stop) {
        if (handlers_.stop)
            handlers_.stop();
        return;
    }
    // One counters line per request that reached the pipe (the kernel may still merge two
    // that arrive before the handler runs).
    for (; counters > 0 && handlers_.counters; --counters)
        handlers_.counters();
    if (reload && handlers_.reload)
        handlers_.reload();
}
