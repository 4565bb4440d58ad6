// What the service has done since it started serving: the tallies behind every status display.
#pragma once

#include <chrono>
#include <cstdint>

// The counters at one moment, with the live figures that the service adds to the tallies.
struct CounterSnapshot {
    std::uint64_t admitted = 0;
    std::uint64_t refused = 0;            // every refusal, those for one address included
    std::uint64_t refusedPerAddress = 0;  // refused by the per-address cap
    std::uint64_t policy = 0;
    std::uint64_t ping = 0;
    std::uint64_t version = 0;
    std::uint64_t invalid = 0;
    std::uint64_t tooManyInvalid = 0;
    std::uint64_t commandTooLong = 0;
    std::uint64_t timeouts = 0;
    std::int64_t connected = 0;  // live connections now
    std::int64_t peak = 0;       // most live connections at one time
    std::int64_t slotCount = 0;  // connection slots
    std::int64_t upSeconds = 0;  // since the service started serving

    std::uint64_t Served() const { return policy + ping + version; }
};

// Plain increments on the request path; the service bumps a field where the matching
// activity line is written, so the tallies and the log agree.
class ServiceCounters {
public:
    CounterSnapshot tally;

    // The uptime counts from here; before it the service has not served (0 seconds).
    void StartServing() { started_ = std::chrono::steady_clock::now(); serving_ = true; }
    std::int64_t UpSeconds() const
    {
        if (!serving_)
            return 0;
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
    }
    void SeenConnected(std::int64_t live)
    {
        if (live > tally.peak)
            tally.peak = live;
    }

private:
    std::chrono::steady_clock::time_point started_ {};
    bool serving_ = false;
};
