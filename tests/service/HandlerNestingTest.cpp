// The yield machinery alone: nesting depth, held-back ticks, outermost jobs and one handler per element.
#include "HandlerNesting.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// A dispatch whose yields run scripted steps, as events raised from inside a yield would.
struct Script {
    std::vector<std::function<void()>> steps;
    std::size_t next = 0;
    // Counts every call, including those with no step left, which the interval check at the end
    // relies on.
    int dispatches = 0;
    std::vector<std::string> trail;
    void Dispatch()
    {
        // Each call runs at most one step, the next in order; once past the last step it only
        // counts.
        ++dispatches;
        if (next < steps.size())
            steps[next++]();
    }
};

class NestingTest : public ::testing::Test {
protected:
    Script script_;
    // The first callback runs on each yield that dispatches. The other two record "tick" and
    // "outermost" in trail, so a test can check their order.
    HandlerNesting nesting_ {[this] { script_.Dispatch(); }, [this] { script_.trail.push_back("tick"); },
                             [this] { script_.trail.push_back("outermost"); }};
};

} // namespace

TEST_F(NestingTest, ElementIsBusyOnlyWhileItsOwnHandlerRuns)
{
    bool busyInside = false;
    bool otherInside = true;
    bool busyInNested = false;
    script_.steps.push_back([&] {
        // Another element's handler runs in the yield; the first is still busy.
        HandlerNesting::Scope other(nesting_, 2);
        otherInside = nesting_.ElementBusy(2);
        busyInNested = nesting_.ElementBusy(1);
    });
    {
        HandlerNesting::Scope scope(nesting_, 1);
        busyInside = nesting_.ElementBusy(1);
        nesting_.DoEvents();
        EXPECT_FALSE(nesting_.ElementBusy(2));
    }
    EXPECT_TRUE(busyInside);
    EXPECT_TRUE(otherInside);
    EXPECT_TRUE(busyInNested);
    // Both scopes have ended, so neither element is busy and no handler is running.
    EXPECT_FALSE(nesting_.ElementBusy(1));
    EXPECT_FALSE(nesting_.InHandler());
}

TEST_F(NestingTest, TickAndJobsWaitForTheOutermostHandler)
{
    script_.steps.push_back([&] {
        // Inside the handler the tick and the job are held, not run, so "yield" is logged before
        // either.
        nesting_.Tick();
        nesting_.RunWhenOutermost([&] { script_.trail.push_back("job"); });
        script_.trail.push_back("yield");
    });
    {
        HandlerNesting::Scope scope(nesting_);
        nesting_.DoEvents();
        script_.trail.push_back("handler ends");
    }
    // Jobs first, then the held tick, then the owner's outermost work, once.
    EXPECT_EQ(script_.trail, std::vector<std::string>({"yield", "handler ends", "job", "tick", "outermost"}));
    script_.trail.clear();
    // Outside any handler, a tick runs at once and is followed by the outermost work, and so is a
    // job.
    nesting_.Tick();
    nesting_.RunWhenOutermost([&] { script_.trail.push_back("job"); });
    EXPECT_EQ(script_.trail, std::vector<std::string>({"tick", "outermost", "job", "outermost"}));
}

TEST_F(NestingTest, DroppedTickDoesNotRun)
{
    {
        HandlerNesting::Scope scope(nesting_);
        nesting_.Tick();
        nesting_.DropHeldTick();
    }
    EXPECT_EQ(script_.trail, std::vector<std::string>({"outermost"}));
}

TEST_F(NestingTest, YieldsStopAtTheDepthLimitAndWithinTheInterval)
{
    int deepest = 0;
    std::function<void()> again = [&] {
        deepest = std::max(deepest, nesting_.YieldDepth());
        // The step queues itself again before yielding, so each yield nests one deeper until
        // DoEvents refuses at kMaxYieldDepth.
        script_.steps.push_back(again);
        nesting_.DoEvents();
    };
    script_.steps.push_back(again);
    nesting_.DoEvents();
    EXPECT_EQ(deepest, HandlerNesting::kMaxYieldDepth);

    script_.dispatches = 0;
    script_.steps.clear();
    script_.next = 0;
    // With a 60-second interval, only the first of three yields in a row dispatches.
    nesting_.SetYieldInterval(std::chrono::seconds(60));
    nesting_.DoEvents();
    nesting_.DoEvents();
    nesting_.DoEvents();
    EXPECT_EQ(script_.dispatches, 1);
}
