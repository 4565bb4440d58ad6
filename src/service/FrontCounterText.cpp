// Formats the fronts' counters for --status, the activity log and the status line.
#include "FrontCounterText.h"

#include "CounterText.h"

#include <utility>
#include <vector>

namespace FrontCounterText {

// Eight keys per front under "front.<port>.", in snapshot order; with port 9339 and passed 3 one
// line reads "front.9339.passed=3". Listening is written as 1 or 0.
std::string KeyValueLines(const FrontSnapshot& fronts)
{
    std::string text;
    for (const FrontTally& front : fronts) {
        const std::string prefix = "front." + std::to_string(front.port) + ".";
        const std::vector<std::pair<const char*, std::string>> rows {
            {"listening", front.listening ? "1" : "0"},
            {"connected", std::to_string(front.connected)},
            {"policy", std::to_string(front.policy)},
            {"passed", std::to_string(front.passed)},
            {"refused", std::to_string(front.refused)},
            {"game_server_failed", std::to_string(front.gameServerFailed)},
            {"bytes_to_server", std::to_string(front.toServer)},
            {"bytes_to_client", std::to_string(front.toClient)},
        };
        for (const auto& [key, value] : rows)
            text += prefix + key + "=" + value + "\n";
    }
    return text;
}

// Every front's part starts with ", ", so the whole appends directly to the counters' message; a
// closed front is marked right after its port.
std::string ActivityPart(const FrontSnapshot& fronts)
{
    std::string text;
    for (const FrontTally& front : fronts)
        text += ", front " + std::to_string(front.port) + (front.listening ? "" : " (not listening)") + ": connected " +
                std::to_string(front.connected) + ", policy " + std::to_string(front.policy) + ", passed " +
                std::to_string(front.passed) + ", refused " + std::to_string(front.refused) +
                ", game server failed " + std::to_string(front.gameServerFailed) + ", bytes to server " +
                std::to_string(front.toServer) + ", to client " + std::to_string(front.toClient);
    return text;
}

// Sums passed over all fronts: fronts with 5 and 7 give 12, shown through CounterText::Grouped.
// The noun is singular only for exactly one front.
std::string ShortPart(const FrontSnapshot& fronts)
{
    if (fronts.empty())
        return {};
    std::uint64_t passed = 0;
    for (const FrontTally& front : fronts)
        passed += front.passed;
    return " \xC2\xB7 " + CounterText::Grouped(passed) + " passed on " + std::to_string(fronts.size()) +
           (fronts.size() == 1 ? " front" : " fronts");
}

} // namespace FrontCounterText
