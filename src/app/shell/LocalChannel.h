// The client side of the running instance's local socket: one request, the reply up to the instance's close.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace LocalChannel {

enum class Outcome {
    // The instance answered and closed; the reply may be empty.
    Answered,
    // Nothing listens there (no socket file, or nobody accepting on it).
    NoInstance,
    // Connected, but no complete answer came within the deadline (or a reply beyond any of ours).
    NoAnswer,
};

struct Reply {
    Outcome outcome = Outcome::NoInstance;
    std::string text;
};

// Connects to the socket at path, sends request, and reads until the instance closes, all
// within deadline. No event loop: for a start that asks and ends.
Reply Ask(const std::string& path, const std::string& request, std::chrono::milliseconds deadline);

// Replies are a few hundred bytes; anything far beyond that is not our instance talking.
constexpr std::size_t kMostReply = 64 * 1024;

} // namespace LocalChannel
