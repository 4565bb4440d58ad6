// Signals as the program takes them: once as a request read by the loop, twice (a stop) as an order.
#include "SignalWatcher.h"

#include "EventLoop.h"
#include "UniqueFd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <vector>

namespace {

// The first SIGTERM is a request the loop reads; a second one ends the process at once.
TEST(SignalWatcherDeathTest, SecondStopSignalEndsAtOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            EventLoop loop;
            SignalWatcher watcher(loop, {});
            std::raise(SIGTERM);
            std::raise(SIGTERM);
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
    EXPECT_EXIT(
        {
            EventLoop loop;
            SignalWatcher watcher(loop, {});
            std::raise(SIGINT);
            std::_Exit(3);
        },
        testing::ExitedWithCode(3), "");
}

// A handler that always finds something to read: the loop is as busy as it can be.
struct Busy final : PollHandler {
    void OnReady(std::uint32_t) override { ++heard; }
    long heard = 0;
};

// Signals reach their handlers while every pass is full of ready descriptors, each kind once
// per delivery (a reload once however many came together), and a stop before the others.
TEST(SignalWatcherDeathTest, SignalsAreHeardUnderLoad)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            EventLoop loop;
            std::vector<std::unique_ptr<Busy>> busy;
            std::vector<UniqueFd> ends;
            for (int k = 0; k < 2 * EventLoop::kBatch; ++k) {
                int pair[2];
                if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
                    std::_Exit(10);
                ends.emplace_back(pair[0]);
                ends.emplace_back(pair[1]);
                ::send(pair[1], "x", 1, 0);
                busy.push_back(std::make_unique<Busy>());
                loop.Watch(pair[0], EPOLLIN, *busy.back());
            }
            int reloads = 0;
            int counters = 0;
            int stops = 0;
            SignalWatcher watcher(loop, {[&] { ++stops; }, [&] { ++reloads; }, [&] { ++counters; }});
            std::raise(SIGHUP);
            std::raise(SIGHUP);
            std::raise(SIGUSR1);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while ((reloads == 0 || counters == 0) && std::chrono::steady_clock::now() < deadline)
                loop.RunOnce(0);
            if (reloads != 1 || counters != 1)
                std::_Exit(20 + reloads * 3 + counters);
            std::raise(SIGUSR1);
            std::raise(SIGTERM);
            while (stops == 0 && std::chrono::steady_clock::now() < deadline)
                loop.RunOnce(0);
            // A stop takes the stopping path alone: the counters request that came with it waits.
            std::_Exit(stops == 1 && counters == 1 ? 0 : 40 + stops * 3 + counters);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
