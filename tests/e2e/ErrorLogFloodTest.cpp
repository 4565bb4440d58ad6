// A flood of one failure against the real program: the error log counts repeats instead of growing by a line each.
#include "GatewardenProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <regex>
#include <string>

using namespace std::string_literals;

namespace {

struct Tally {
    std::size_t written = 0;    // lines of the failure itself
    std::uint64_t counted = 0;  // the repeats the count lines add up to
    std::size_t lines = 0;      // every line of the log
};

// Reads the error log: a count line may only follow the failure's line or another count.
Tally TallyOf(const std::string& log, const std::string& failure)
{
    static const std::regex countLine(R"(\S+ \d{4}-\d\d-\d\d \d\d:\d\d:\d\d )" + GatewardenProcess::Name() +
                                      R"( v1\.4\.100101  last message repeated (\d+) times\r)");
    Tally tally;
    bool afterFailure = false;
    std::size_t from = 0;
    for (std::size_t end; (end = log.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::string line = log.substr(from, end - from);
        ++tally.lines;
        std::smatch match;
        if (std::regex_match(line, match, countLine)) {
            EXPECT_TRUE(afterFailure) << line;
            tally.counted += std::stoull(match[1]);
        } else {
            afterFailure = line.ends_with(failure);
            tally.written += afterFailure ? 1 : 0;
        }
    }
    EXPECT_EQ(from, log.size()) << "the log ends inside a line";
    return tally;
}

} // namespace

TEST(ErrorLogFlood, ResetsAfterRequestsCostAFewLinesAndEveryOneIsCounted)
{
    GatewardenProcess server;
    server.WriteSettings({"maxconnections=50"});
    ASSERT_TRUE(server.StartAndWait());
    constexpr std::size_t kResets = 300;
    const auto began = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < kResets; ++k) {
        TestClient rude(server.Port());
        // Taken in and heard first: the request then either gets its reply before the reset
        // comes (an activity line) or fails on it (the error line), nothing else.
        ASSERT_TRUE(rude.Ping());
        ASSERT_TRUE(rude.Send("<policy-file-request/>\0"s));
        rude.Reset();
    }
    TestClient polite(server.Port());
    ASSERT_TRUE(polite.Ping());
    // At once: the last count is still open and must be written on the way out.
    server.Signal(SIGTERM);
    ASSERT_EQ(server.WaitForExit(), 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    const std::string log = server.ErrorLog();
    const Tally tally = TallyOf(log, " " + GatewardenProcess::Name() + " v1.4.100101  frmMain sckAccept_DataArrival - Connection reset by peer\r");
    const std::size_t served = CountOf(server.ActivityLog(), "] Policy Requested");
    EXPECT_EQ(tally.written + tally.counted + served, kResets) << log;
    EXPECT_GE(tally.written, 1u) << log;
    // A line, then a count line about every second while the flood lasts, and the last one.
    EXPECT_LE(tally.lines, 3 + 2 * static_cast<std::size_t>(seconds)) << log;
}
