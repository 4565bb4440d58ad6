// The connection slots: what the service knows of each client it has admitted.
#pragma once

#include "Connection.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct Slot {
    enum class State { Free, Active };
    State state = State::Free;
    // Last data from the client, on the steady clock: idleness is never measured on a clock
    // that a change of the local time can step.
    std::chrono::steady_clock::time_point lastActivity {};
    // Bytes received and not yet taken as a command.
    std::string buffer;
    // Invalid commands in a row.
    std::int32_t invalidCount = 0;
    std::unique_ptr<Connection> connection;
};

// Slots 1..Count(); a new client always takes the lowest free one, found without a scan.
class SlotTable {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // count slots, every one free; connections still held are dropped.
    void Reset(std::int32_t count);
    std::int32_t Count() const { return slots_.empty() ? 0 : static_cast<std::int32_t>(slots_.size()) - 1; }
    std::int32_t ActiveCount() const { return active_; }
    // The slot a client would take now; 0 when every slot is active.
    std::int32_t LowestFree() const { return free_.empty() ? 0 : free_.front(); }

    // Makes the lowest free slot active for connection, last active now; 0 (and connection
    // dropped) when every slot is active.
    std::int32_t Take(std::unique_ptr<Connection> connection, TimePoint now);
    // Frees an active slot and hands back its connection for closing; nothing for a free slot.
    std::unique_ptr<Connection> Release(std::int32_t index);

    bool IsActive(std::int32_t index) const { return Valid(index) && slots_[Pos(index)].state == Slot::State::Active; }
    // Slot index (1..Count()); throws std::out_of_range outside.
    Slot& At(std::int32_t index) { return slots_.at(Pos(index)); }
    const Slot& At(std::int32_t index) const { return slots_.at(Pos(index)); }

private:
    static std::size_t Pos(std::int32_t index) { return static_cast<std::size_t>(index); }
    bool Valid(std::int32_t index) const { return index >= 1 && index <= Count(); }

    // Entry 0 is no slot.
    std::vector<Slot> slots_;
    // The free slots as a min-heap.
    std::vector<std::int32_t> free_;
    std::int32_t active_ = 0;
};
