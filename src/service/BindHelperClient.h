// Asks gatewarden-bind, the one file that may carry the right to bind port 843, for listening sockets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace BindHelperClient {

// The only port the helper binds.
constexpr std::int32_t kPort = 843;

struct Answer {
    // 0 when bound; else the system's reason (from the helper, or ENOENT when there is no
    // helper file, ETIMEDOUT when it did not answer in time, EPROTO when it answered nonsense).
    int error = 0;
    // Listening TCP sockets on port 843, one per address asked for (one for none); owned by
    // the caller; close-on-exec, blocking.
    std::vector<int> sockets;
};

// Runs helper with an empty environment and default signal handling, asks it for port 843
// on addresses (numeric IPv4 or IPv6, brackets allowed; none: every address of both
// families) and waits for its answer and its end. Each socket handed back is checked to be a
// listening TCP socket on port 843 before it is accepted.
Answer Request(const std::string& helper, const std::vector<std::string>& addresses);

} // namespace BindHelperClient
