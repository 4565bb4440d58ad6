// Connections the service is done with whose replies are still going out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class Connection;

// A closed connection keeps delivering what it accepted for sending for as long as its
// peer keeps taking some of it within the stall limit; then it is closed with a FIN, or
// reset when its peer stalled or went away. At most kMostLingering at one time, so that
// descriptors stay near the slot count however many peers close without reading.
class LingerQueue {
public:
    static constexpr std::size_t kMostLingering = 16;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit LingerQueue(Clock clock = [] { return std::chrono::steady_clock::now(); });
    ~LingerQueue();
    LingerQueue(const LingerQueue&) = delete;
    LingerQueue& operator=(const LingerQueue&) = delete;

    void SetStallLimit(std::chrono::seconds limit) { stallLimit_ = limit; }
    void SetClock(Clock clock) { clock_ = std::move(clock); }

    // Ends connection: at once when nothing waits to go out, else once it is delivered. When
    // the queue is full, the connection that has lingered longest is reset to make room.
    void Close(std::unique_ptr<Connection> connection);
    // Resets every connection whose peer has taken nothing for the stall limit.
    void Expire();
    std::size_t Count() const { return entries_.size(); }

private:
    friend class Connection;
    // A lingering connection sent what its peer took: done, gone, or still going.
    void Delivered(Connection& connection, bool alive, bool progressed);

    struct Entry {
        std::unique_ptr<Connection> connection;
        std::chrono::steady_clock::time_point deadline;
        std::uint64_t since = 0;  // order of arrival: the lowest has lingered longest
    };
    void End(std::size_t at, bool reset);

    Clock clock_;
    std::chrono::seconds stallLimit_ {10};
    std::vector<Entry> entries_;
    std::uint64_t arrivals_ = 0;
};
