// The poller: handlers taken out during a pass, listeners last, hooks around a pass, jobs after the handler.
#include "Poller.h"

#include "SocketTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <sys/epoll.h>
#include <vector>

namespace {

using sockettest::Connected;
using sockettest::Pair;

// Records its calls into a shared log; what it does on its first call is up to the test.
class Recorder final : public PollHandler {
public:
    Recorder(std::string name, std::vector<std::string>& log, Rank rank = Rank::Normal)
        : name_(std::move(name)), log_(log), rank_(rank)
    {
    }
    void OnReady(std::uint32_t) override
    {
        log_.push_back(name_);
        if (onFirst) {
            auto run = std::move(onFirst);
            onFirst = nullptr;
            run();
        }
    }
    Rank DispatchRank() const override { return rank_; }
    std::function<void()> onFirst;

private:
    std::string name_;
    std::vector<std::string>& log_;
    Rank rank_;
};

// Counts the entries of log equal to name.
std::size_t Calls(const std::vector<std::string>& log, const std::string& name)
{
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), name));
}

class PollerTest : public ::testing::Test {
protected:
    void SetUp() override { sockettest::EnsureApplication(); }

    // A connection whose server end is readable, with data the handlers never read.
    Pair Readable()
    {
        Pair pair = Connected();
        sockettest::SendAll(pair.client.Get(), "x");
        return pair;
    }
};

// Whichever of two ready handlers runs first takes the other out: the other must not be called
// in that pass, however it was taken out. The next pass shows whether it left the set too.
struct TakeOutCase {
    const char* name;
    friend void PrintTo(const TakeOutCase& row, std::ostream* out) { *out << row.name; }
    std::function<void(Poller&, Pair&, PollHandler&)> takeOut;
    bool heardInNextPass;
};

class PollerTakeOut : public PollerTest, public ::testing::WithParamInterface<TakeOutCase> {};

TEST_P(PollerTakeOut, OtherHandlerOfThePassIsNotCalled)
{
    Poller poller;
    std::vector<std::string> log;
    Pair pairs[2] = {Readable(), Readable()};
    Recorder a("a", log);
    Recorder b("b", log);
    a.onFirst = [&] { GetParam().takeOut(poller, pairs[1], b); };
    b.onFirst = [&] { GetParam().takeOut(poller, pairs[0], a); };
    ASSERT_TRUE(poller.Add(pairs[0].server.Get(), EPOLLIN, &a));
    ASSERT_TRUE(poller.Add(pairs[1].server.Get(), EPOLLIN, &b));

    poller.RunPass();
    ASSERT_EQ(log.size(), 1u) << "both handlers ran in the pass in which one took the other out";
    const std::string first = log.front();
    const std::string other = first == "a" ? "b" : "a";

    // Level-triggered: the unread byte brings the survivor again.
    poller.RunPass();
    EXPECT_EQ(Calls(log, first), 2u);
    EXPECT_EQ(Calls(log, other), GetParam().heardInNextPass ? 1u : 0u);
}

const TakeOutCase kTakeOutCases[] = {
    {"Removed", [](Poller& poller, Pair& pair, PollHandler& handler) { poller.Remove(pair.server.Get(), &handler); },
     false},
    {"ClosedAndForgotten",
     [](Poller& poller, Pair& pair, PollHandler& handler) {
         pair.server.Reset();
         poller.Forget(&handler);
     },
     false},
    // Forgetting is for the pass under way only: a handler still in the set is heard again.
    {"ForgottenOnly", [](Poller& poller, Pair&, PollHandler& handler) { poller.Forget(&handler); }, true},
};

INSTANTIATE_TEST_SUITE_P(Ways, PollerTakeOut, ::testing::ValuesIn(kTakeOutCases),
                         sockettest::ByName());

TEST_F(PollerTest, LastRankedHandlersRunAfterEveryOtherOfThePass)
{
    Poller poller;
    std::vector<std::string> log;
    std::vector<Pair> pairs;
    std::vector<std::unique_ptr<Recorder>> handlers;
    std::vector<std::string> names;
    // The last-ranked ones become ready first, so that the system's own order would put them first.
    for (const auto rank : {PollHandler::Rank::Last, PollHandler::Rank::Normal}) {
        for (int k = 0; k < 3; ++k) {
            const std::string name = std::string(rank == PollHandler::Rank::Last ? "last" : "normal") + std::to_string(k);
            names.push_back(name);
            pairs.push_back(Readable());
            handlers.push_back(std::make_unique<Recorder>(name, log, rank));
            ASSERT_TRUE(poller.Add(pairs.back().server.Get(), EPOLLIN, handlers.back().get()));
        }
    }

    poller.RunPass();
    ASSERT_EQ(log.size(), 6u);
    for (std::size_t k = 0; k < log.size(); ++k)
        EXPECT_EQ(log[k].rfind(k < 3 ? "normal" : "last", 0), 0u) << "position " << k << ": " << log[k];
    for (const std::string& name : names)
        EXPECT_EQ(Calls(log, name), 1u) << name;
}

TEST_F(PollerTest, HooksFrameThePassAndQueuedJobsRunOnceTheHandlerHasReturned)
{
    Poller poller;
    std::vector<std::string> log;
    poller.SetPassHooks([&] { log.push_back("before"); }, [&] { log.push_back("after"); });
    Pair pair = Readable();
    Recorder handler("ready", log);
    handler.onFirst = [&] {
        poller.QueueInLoop([&] { log.push_back("job"); });
        // The job must not have run inside the handler.
        log.push_back("handler returns");
        poller.Remove(pair.server.Get(), &handler);
    };
    ASSERT_TRUE(poller.Add(pair.server.Get(), EPOLLIN, &handler));

    // Through the event loop, as the service runs: the notifier starts the pass.
    ASSERT_TRUE(sockettest::RunUntil([&] { return Calls(log, "job") == 1; }));
    const std::vector<std::string> expected {"before", "ready", "handler returns", "after", "job"};
    EXPECT_EQ(log, expected);
}

TEST_F(PollerTest, ModifiedInterestIsWhatTheHandlerHears)
{
    Poller poller;
    Pair pair = Connected();
    std::vector<std::uint32_t> heard;
    struct Ears final : PollHandler {
        std::vector<std::uint32_t>& heard;
        explicit Ears(std::vector<std::uint32_t>& h) : heard(h) {}
        void OnReady(std::uint32_t events) override { heard.push_back(events); }
    } ears(heard);

    // Nothing to read yet: watched for input only, the pass is silent.
    ASSERT_TRUE(poller.Add(pair.server.Get(), EPOLLIN, &ears));
    EXPECT_FALSE(poller.Add(pair.server.Get(), EPOLLIN, &ears)) << "added twice";
    poller.RunPass();
    EXPECT_TRUE(heard.empty());

    ASSERT_TRUE(poller.Modify(pair.server.Get(), EPOLLOUT, &ears));
    poller.RunPass();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0] & (EPOLLIN | EPOLLOUT), static_cast<std::uint32_t>(EPOLLOUT));

    poller.Remove(pair.server.Get(), &ears);
    poller.RunPass();
    EXPECT_EQ(heard.size(), 1u);
    EXPECT_FALSE(poller.Modify(pair.server.Get(), EPOLLIN, &ears)) << "modified after removal";
}

} // namespace
