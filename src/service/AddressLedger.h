// Live connections per client address, for the per-address cap (maxperaddress).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

// A slot is recorded from the moment its connection is accepted until its close is handled
// or the slot is released, whichever comes first; Forget is safe to call more than once.
// Each address keeps its slots in a list threaded through per-slot links, so recording
// and forgetting cost the same however many connections one address holds.
class AddressLedger {
public:
    // Slots 0..slotCount-1, none recorded.
    void Reset(std::size_t slotCount);
    // Room for slots up to slotCount-1, keeping what is recorded; never shrinks.
    void Grow(std::size_t slotCount);

    // Records slot as a live connection of address, unless address already holds cap live
    // connections (cap 0 or less: no cap). At the cap, the address's connections whose
    // peer has already gone (stillLive false) are not counted: their close events may not
    // have been handled yet, and a client that closes and connects again must not be
    // refused for its own finished connection. Answers false when nothing was recorded.
    bool Admit(std::int32_t slot, const std::string& address, std::int32_t cap,
               const std::function<bool(std::int32_t slot)>& stillLive);
    void Forget(std::int32_t slot);

    std::int64_t Live() const { return live_; }
    std::int32_t LiveFrom(const std::string& address) const;

private:
    struct Holder {
        std::int32_t count = 0;
        std::int32_t first = -1;
    };
    bool Known(std::int32_t slot) const;

    std::unordered_map<std::string, Holder> holders_;
    // Per slot: its address (empty when not recorded) and its neighbours in that address's list.
    std::vector<std::string> addressOf_;
    std::vector<std::int32_t> next_;
    std::vector<std::int32_t> previous_;
    std::int64_t live_ = 0;
};
