// What each front has done since the start of the run: the tallies behind --status, the SIGUSR1 line and the status line.
#pragma once

#include <cstdint>
#include <vector>

// One front's counters at one moment, with its live figures.
struct FrontTally {
    std::int32_t port = 0;
    bool listening = false;
    std::int64_t connected = 0;        // clients held now, in any phase
    std::uint64_t policy = 0;          // policy requests answered
    std::uint64_t passed = 0;          // clients passed to the game server
    std::uint64_t refused = 0;         // clients turned away (a cap, or out of descriptors)
    std::uint64_t gameServerFailed = 0;  // clients closed as no address of the game server took them
    std::uint64_t toServer = 0;        // bytes passed from clients to the game server
    std::uint64_t toClient = 0;        // bytes passed from the game server to clients
};

// Every front, by port.
using FrontSnapshot = std::vector<FrontTally>;
