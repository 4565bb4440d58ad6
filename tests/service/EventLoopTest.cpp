// The core's loop: watches taken out or replaced within a pass, listeners last, timers by due
// time, jobs after the handler, wake-ups from another thread, and what a host sees.
#include "EventLoop.h"

#include "SocketTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using sockettest::Connected;
using sockettest::Pair;

// Records its calls into a shared log; what it does on its first call is up to the test.
class Recorder final : public PollHandler {
public:
    Recorder(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
    void OnReady(std::uint32_t) override
    {
        log_.push_back(name_);
        if (onFirst) {
            auto run = std::move(onFirst);
            onFirst = nullptr;
            run();
        }
    }
    std::function<void()> onFirst;

private:
    std::string name_;
    std::vector<std::string>& log_;
};

std::size_t Calls(const std::vector<std::string>& log, const std::string& name)
{
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), name));
}

// A connection whose server end is readable, with data the handlers never read.
Pair Readable()
{
    Pair pair = Connected();
    sockettest::SendAll(pair.client.Get(), "x");
    return pair;
}

bool IsReadable(int fd)
{
    pollfd probe {fd, POLLIN, 0};
    return ::poll(&probe, 1, 0) == 1;
}

// --- watches taken out during a pass ---------------------------------------------------------

// Whichever of two ready handlers runs first takes the other out: the other must not be called
// in that pass, however it was taken out, even when a new watch takes its place at once. The
// next pass shows whether the old one left the set.
struct TakeOutCase {
    const char* name;
    friend void PrintTo(const TakeOutCase& row, std::ostream* out) { *out << row.name; }
    std::function<void(EventLoop&, Pair&, EventLoop::WatchId&)> takeOut;
    bool heardInNextPass;
};

class TakeOut : public ::testing::TestWithParam<TakeOutCase> {};

TEST_P(TakeOut, OtherHandlerOfThePassIsNotCalled)
{
    EventLoop loop;
    std::vector<std::string> log;
    Pair pairs[2] = {Readable(), Readable()};
    Recorder a("a", log);
    Recorder b("b", log);
    EventLoop::WatchId ids[2];
    a.onFirst = [&] { GetParam().takeOut(loop, pairs[1], ids[1]); };
    b.onFirst = [&] { GetParam().takeOut(loop, pairs[0], ids[0]); };
    ids[0] = loop.Watch(pairs[0].server.Get(), EPOLLIN, a);
    ids[1] = loop.Watch(pairs[1].server.Get(), EPOLLIN, b);
    ASSERT_TRUE(ids[0] && ids[1]);

    loop.RunOnce(0);
    ASSERT_EQ(log.size(), 1u) << "both handlers ran in the pass in which one took the other out";
    const std::string first = log.front();
    const std::string other = first == "a" ? "b" : "a";

    // Level-triggered: the unread byte brings the survivor again.
    loop.RunOnce(0);
    EXPECT_EQ(Calls(log, first), 2u);
    EXPECT_EQ(Calls(log, other), GetParam().heardInNextPass ? 1u : 0u);
}

const TakeOutCase kTakeOutCases[] = {
    {"Unwatched", [](EventLoop& loop, Pair&, EventLoop::WatchId& id) { loop.Unwatch(id); }, false},
    {"ClosedAndForgotten",
     [](EventLoop& loop, Pair& pair, EventLoop::WatchId& id) {
         pair.server.Reset();
         loop.Forget(id);
     },
     false},
    // Forgotten while its descriptor stays open and watched: the system still reports it, but
    // no handler hears of it any more.
    {"ForgottenOnly", [](EventLoop& loop, Pair&, EventLoop::WatchId& id) { loop.Forget(id); }, false},
};

INSTANTIATE_TEST_SUITE_P(Ways, TakeOut, ::testing::ValuesIn(kTakeOutCases), sockettest::ByName());

TEST(EventLoopTest, WatchMadeInThePlaceOfOneRemovedInTheSamePassHearsOnlyItsOwnEvents)
{
    EventLoop loop;
    std::vector<std::string> log;
    Pair old[2] = {Readable(), Readable()};
    Pair fresh = Readable();
    Recorder a("a", log);
    Recorder b("b", log);
    Recorder replacement("replacement", log);
    EventLoop::WatchId ids[2];
    EventLoop::WatchId made;
    // The first handler takes the other out and watches a new descriptor in its place (the
    // freed slot is reused at once); the old descriptor's event of this pass is still in hand.
    const auto replace = [&](int other) {
        loop.Unwatch(ids[other]);
        made = loop.Watch(fresh.server.Get(), EPOLLIN, replacement);
    };
    a.onFirst = [&] { replace(1); };
    b.onFirst = [&] { replace(0); };
    ids[0] = loop.Watch(old[0].server.Get(), EPOLLIN, a);
    ids[1] = loop.Watch(old[1].server.Get(), EPOLLIN, b);

    loop.RunOnce(0);
    ASSERT_EQ(log.size(), 1u) << "the replaced watch's event reached a handler";
    const EventLoop::WatchId taken = log.front() == "a" ? ids[1] : ids[0];
    EXPECT_EQ(made.slot, taken.slot) << "the test meant the new watch to reuse the freed slot";
    EXPECT_NE(made.generation, taken.generation);

    loop.RunOnce(0);
    EXPECT_EQ(Calls(log, "replacement"), 1u) << "the new watch did not hear its own descriptor";
}

// epoll reports the file, not the descriptor: with a duplicate still open the file stays in the
// set after its watched descriptor is closed.
TEST(EventLoopTest, DescriptorClosedWhileADuplicateStaysOpenReachesNoHandler)
{
    EventLoop loop;
    std::vector<std::string> log;
    Pair pair = Readable();
    UniqueFd duplicate(::dup(pair.server.Get()));
    ASSERT_GE(duplicate.Get(), 0);
    auto doomed = std::make_unique<Recorder>("doomed", log);
    const EventLoop::WatchId id = loop.Watch(pair.server.Get(), EPOLLIN, *doomed);

    // Closed first, then taken out: the system can no longer take it out of the set.
    pair.server.Reset();
    loop.Unwatch(id);
    doomed.reset();
    // A new watch may take the freed slot; it must not hear the old file's events.
    Pair other = Connected();
    Recorder quiet("quiet", log);
    ASSERT_TRUE(loop.Watch(other.server.Get(), EPOLLIN, quiet));
    for (int pass = 0; pass < 3; ++pass)
        loop.RunOnce(0);
    EXPECT_TRUE(log.empty()) << log.front();
    EXPECT_TRUE(IsReadable(duplicate.Get())) << "the duplicate's data was taken";
}

TEST(EventLoopTest, UnwatchedWhileOpenLeavesTheSetEvenWithADuplicate)
{
    EventLoop loop;
    std::vector<std::string> log;
    Pair pair = Readable();
    UniqueFd duplicate(::dup(pair.server.Get()));
    Recorder handler("handler", log);
    const EventLoop::WatchId id = loop.Watch(pair.server.Get(), EPOLLIN, handler);
    loop.Unwatch(id);
    pair.server.Reset();
    // Nothing left in the set: a pass with a deadline waits it out instead of spinning.
    EXPECT_EQ(loop.NextTimeoutMs(), -1);
    pollfd set {loop.BackendFd(), POLLIN, 0};
    EXPECT_EQ(::poll(&set, 1, 0), 0) << "the closed descriptor's file is still in the set";
    loop.RunOnce(0);
    EXPECT_TRUE(log.empty());
}

TEST(EventLoopTest, LastRankedHandlersRunAfterEveryOtherOfThePass)
{
    EventLoop loop;
    std::vector<std::string> log;
    std::vector<Pair> pairs;
    std::vector<std::unique_ptr<Recorder>> handlers;
    // The last-ranked ones become ready first, so that the system's own order would put them first.
    for (const auto rank : {EventLoop::Rank::Last, EventLoop::Rank::Normal}) {
        for (int k = 0; k < 3; ++k) {
            const std::string name = std::string(rank == EventLoop::Rank::Last ? "last" : "normal") + std::to_string(k);
            pairs.push_back(Readable());
            handlers.push_back(std::make_unique<Recorder>(name, log));
            ASSERT_TRUE(loop.Watch(pairs.back().server.Get(), EPOLLIN, *handlers.back(), rank));
        }
    }

    loop.RunOnce(0);
    ASSERT_EQ(log.size(), 6u);
    for (std::size_t k = 0; k < log.size(); ++k)
        EXPECT_EQ(log[k].rfind(k < 3 ? "normal" : "last", 0), 0u) << "position " << k << ": " << log[k];
    // Within a rank, the order of the system's report is kept: each name once.
    std::vector<std::string> sorted = log;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
}

TEST(EventLoopTest, HooksFrameThePassAndQueuedJobsRunOnceTheHandlerHasReturned)
{
    EventLoop loop;
    std::vector<std::string> log;
    loop.SetPassHooks([&] { log.push_back("before"); }, [&] { log.push_back("after"); });
    Pair pair = Readable();
    Recorder handler("ready", log);
    EventLoop::WatchId id;
    handler.onFirst = [&] {
        loop.QueueInLoop([&] {
            log.push_back("job");
            loop.QueueInLoop([&] { log.push_back("job of the job"); });
        });
        // The job must not have run inside the handler.
        log.push_back("handler returns");
        loop.Unwatch(id);
    };
    id = loop.Watch(pair.server.Get(), EPOLLIN, handler);

    loop.RunOnce(0);
    const std::vector<std::string> first {"before", "ready", "handler returns", "after", "job"};
    EXPECT_EQ(log, first);
    // A job queued by a job waits for the next pass, which does not wait.
    EXPECT_EQ(loop.NextTimeoutMs(), 0);
    loop.RunOnce(-1);
    EXPECT_EQ(log.back(), "job of the job");
    // A pass with nothing to do leaves the hooks alone.
    const std::size_t before = log.size();
    loop.RunOnce(0);
    EXPECT_EQ(log.size(), before);
}

TEST(EventLoopTest, ModifiedInterestIsWhatTheHandlerHears)
{
    EventLoop loop;
    Pair pair = Connected();
    std::vector<std::uint32_t> heard;
    struct Ears final : PollHandler {
        std::vector<std::uint32_t>& heard;
        explicit Ears(std::vector<std::uint32_t>& h) : heard(h) {}
        void OnReady(std::uint32_t events) override { heard.push_back(events); }
    } ears(heard);

    // Nothing to read yet: watched for input only, the pass is silent.
    const EventLoop::WatchId id = loop.Watch(pair.server.Get(), EPOLLIN, ears);
    ASSERT_TRUE(id);
    EXPECT_FALSE(loop.Watch(pair.server.Get(), EPOLLIN, ears)) << "watched twice";
    loop.RunOnce(0);
    EXPECT_TRUE(heard.empty());

    ASSERT_TRUE(loop.Modify(id, EPOLLOUT));
    loop.RunOnce(0);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0] & (EPOLLIN | EPOLLOUT), static_cast<std::uint32_t>(EPOLLOUT));

    loop.Unwatch(id);
    loop.RunOnce(0);
    EXPECT_EQ(heard.size(), 1u);
    EXPECT_FALSE(loop.Modify(id, EPOLLIN)) << "modified after removal";
}

// --- timers ------------------------------------------------------------------------------------

// Runs passes until done() holds; false after ten seconds.
bool RunUntil(EventLoop& loop, const std::function<bool()>& done)
{
    return sockettest::RunUntil(loop, done);
}

TEST(EventLoopTest, TimersFireInOrderOfTheirDueTimeNotOfTheirMaking)
{
    EventLoop loop;
    std::vector<std::string> log;
    for (const auto& [name, delay] : {std::pair {"30ms", 30ms}, {"10ms", 10ms}, {"20ms", 20ms}, {"0ms", 0ms}})
        loop.AddTimer(delay, 0ms, [&log, name = std::string(name)] { log.push_back(name); });
    // All of them due before the loop runs at all: one pass fires them, by due time.
    std::this_thread::sleep_for(40ms);
    loop.RunOnce(0);
    const std::vector<std::string> expected {"0ms", "10ms", "20ms", "30ms"};
    EXPECT_EQ(log, expected);
    EXPECT_EQ(loop.NextTimeoutMs(), -1) << "a one-shot timer is still scheduled";
}

TEST(EventLoopTest, TimerAddedOrCancelledByACallbackOfTheSamePass)
{
    EventLoop loop;
    std::vector<std::string> log;
    EventLoop::TimerId victim = 0;
    loop.AddTimer(0ms, 0ms, [&] {
        log.push_back("first");
        loop.CancelTimer(victim);
        // Due at once, yet not in this pass: a callback cannot keep the phase going.
        loop.AddTimer(0ms, 0ms, [&] { log.push_back("added"); });
    });
    victim = loop.AddTimer(0ms, 0ms, [&] { log.push_back("cancelled"); });
    loop.RunOnce(0);
    EXPECT_EQ(log, std::vector<std::string> {"first"});
    EXPECT_EQ(loop.NextTimeoutMs(), 0);
    loop.RunOnce(0);
    EXPECT_EQ(log, (std::vector<std::string> {"first", "added"}));
}

TEST(EventLoopTest, RepeatingTimerKeepsGoingUntilItCancelsItself)
{
    EventLoop loop;
    int ticks = 0;
    EventLoop::TimerId id = 0;
    id = loop.AddTimer(1ms, 1ms, [&] {
        if (++ticks == 3)
            loop.CancelTimer(id);
    });
    ASSERT_TRUE(RunUntil(loop, [&] { return ticks == 3; }));
    EXPECT_EQ(loop.NextTimeoutMs(), -1);
    loop.RunOnce(5);
    EXPECT_EQ(ticks, 3);
}

TEST(EventLoopTest, RepeatingTimerIsNotFiredAgainByAPassInsideItsOwnCallback)
{
    EventLoop loop;
    int ticks = 0;
    int nested = 0;
    EventLoop::TimerId id = loop.AddTimer(0ms, 1ms, [&] {
        ++ticks;
        // A modal dialog's loop, say: it runs passes while the callback is still running.
        std::this_thread::sleep_for(3ms);
        loop.RunOnce(0);
        nested = ticks;
    });
    loop.RunOnce(0);
    EXPECT_EQ(nested, 1);
    loop.CancelTimer(id);
}

TEST(EventLoopTest, PassWaitsForTheNextTimerNeitherLongerNorShorter)
{
    EventLoop loop;
    bool fired = false;
    const auto start = EventLoop::Clock::now();
    loop.AddTimer(30ms, 0ms, [&] { fired = true; });
    const int timeout = loop.NextTimeoutMs();
    EXPECT_GT(timeout, 0);
    EXPECT_LE(timeout, 30);
    // Passes that may wait as long as they like: the timer ends the wait, and the loop waits
    // for it rather than spinning (one pass may end early, taking the wake-up that its making
    // gave a host).
    int passes = 0;
    while (!fired && passes < 10) {
        loop.RunOnce(-1);
        ++passes;
    }
    EXPECT_TRUE(fired);
    EXPECT_LE(passes, 2);
    EXPECT_GE(EventLoop::Clock::now() - start, 30ms) << "fired early";
}

// --- what a host sees ----------------------------------------------------------------------------

TEST(EventLoopTest, HostIsWokenByWorkGivenOutsideAPass)
{
    EventLoop loop;
    const auto backendReadable = [&] { return IsReadable(loop.BackendFd()); };
    EXPECT_FALSE(backendReadable());
    bool ran = false;
    // A toolkit handler queues a job: the host's notifier must fire.
    loop.QueueInLoop([&] { ran = true; });
    EXPECT_TRUE(backendReadable());
    EXPECT_EQ(loop.NextTimeoutMs(), 0);
    loop.RunOnce(0);
    EXPECT_TRUE(ran);
    EXPECT_FALSE(backendReadable()) << "the wake-up was not taken";

    // A timer earlier than the one the host is armed for.
    loop.AddTimer(1h, 0ms, [] {});
    loop.RunOnce(0);
    const int armed = loop.NextTimeoutMs();
    loop.AddTimer(10ms, 0ms, [] {});
    EXPECT_TRUE(backendReadable());
    EXPECT_LT(loop.NextTimeoutMs(), armed);
}

// --- other threads -------------------------------------------------------------------------------

// Jobs come in short bursts, and each burst waits for the one before it to have run: a second
// job of a burst can arrive while the loop is taking the first. A wake-up lost there (between
// the loop's take of the jobs and its read of the eventfd) leaves the loop asleep with a job in
// hand, and the deadline ends the test.
TEST(EventLoopTest, WakeUpFromAnotherThreadIsNeverLost)
{
    // Under valgrind, which runs one thread at a time, a tenth of them.
    const int kRounds = std::getenv("GW_VALGRIND") != nullptr ? 2000 : 20000;
    std::atomic<int> ran {0};
    std::atomic<bool> stuck {false};
    std::atomic<EventLoop*> running {nullptr};
    std::thread loopThread([&] {
        EventLoop loop;
        running = &loop;
        loop.Run();
        running = nullptr;
    });
    while (running.load() == nullptr)
        std::this_thread::yield();
    EventLoop& loop = *running.load();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int posted = 0;
    std::atomic<unsigned> sink {0};
    for (int round = 1; round <= kRounds && !stuck; ++round) {
        for (int k = 0; k <= round % 3; ++k, ++posted) {
            // A varying pause before the next job of the burst sweeps its arrival across
            // the loop's wake-up, take and read.
            for (int spin = (round * 7919) % 4096; spin > 0 && k > 0; --spin)
                sink.fetch_add(1, std::memory_order_relaxed);
            loop.Post([&ran] { ++ran; });
        }
        while (ran.load() < posted) {
            if (std::chrono::steady_clock::now() > deadline) {
                stuck = true;
                break;
            }
            std::this_thread::yield();
        }
    }
    EXPECT_FALSE(stuck) << "the loop slept through a wake-up after " << ran.load() << " jobs";
    loop.Quit();
    loopThread.join();
    EXPECT_EQ(ran.load(), posted);
}

} // namespace
