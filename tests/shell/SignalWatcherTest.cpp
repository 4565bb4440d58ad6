// SIGTERM and SIGINT as the program takes them: once as a request, twice as an order.
#include "SignalWatcher.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace {

// The first SIGTERM is a request the event loop reads; a second one ends the process at once.
TEST(SignalWatcherDeathTest, SecondStopSignalEndsAtOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SignalWatcher watcher;
            std::raise(SIGTERM);
            std::raise(SIGTERM);
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
    EXPECT_EXIT(
        {
            SignalWatcher watcher;
            std::raise(SIGINT);
            std::_Exit(3);
        },
        testing::ExitedWithCode(3), "");
}

} // namespace
