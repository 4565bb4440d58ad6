// Counts the live connections of each client address; the admission asks it before a slot becomes active.
#include "AddressLedger.h"

void AddressLedger::Reset(std::size_t slotCount)
{
    holders_.clear();
    addressOf_.assign(slotCount, std::string());
    next_.assign(slotCount, -1);
    previous_.assign(slotCount, -1);
    live_ = 0;
}

void AddressLedger::Grow(std::size_t slotCount)
{
    if (slotCount <= addressOf_.size())
        return;
    addressOf_.resize(slotCount);
    next_.resize(slotCount, -1);
    previous_.resize(slotCount, -1);
}

// A slot counts as recorded only while it is in range and holds a non-empty address, so Forget on
// a slot already forgotten, or never admitted, does nothing.
bool AddressLedger::Known(std::int32_t slot) const
{
    return slot >= 0 && static_cast<std::size_t>(slot) < addressOf_.size() &&
           !addressOf_[static_cast<std::size_t>(slot)].empty();
}

std::int32_t AddressLedger::LiveFrom(const std::string& address) const
{
    const auto found = holders_.find(address);
    return found == holders_.end() ? 0 : found->second.count;
}

bool AddressLedger::Admit(std::int32_t slot, const std::string& address, std::int32_t cap,
                          const std::function<bool(std::int32_t slot)>& stillLive)
{
    // An out-of-range slot or an empty address is let through without being recorded, so Live and
    // LiveFrom do not count it.
    if (slot < 0 || static_cast<std::size_t>(slot) >= addressOf_.size() || address.empty())
        return true;  // nothing to hold it against; the admission goes on as without a cap
    // A slot admitted again, possibly under another address, is first unlinked from its old list,
    // so each slot is counted once.
    Forget(slot);
    Holder& holder = holders_[address];
    // Only at the cap are the address's slots walked, stopping once cap live ones are found.
    // Example: cap 2 and count 2, with one peer gone, gives live 1, so the slot is admitted and
    // count becomes 3.
    if (cap > 0 && holder.count >= cap) {
        std::int32_t live = 0;
        for (std::int32_t s = holder.first; s >= 0 && live < cap; s = next_[static_cast<std::size_t>(s)])
            if (!stillLive || stillLive(s))
                ++live;
        if (live >= cap)
            return false;
    }
    // The new slot goes to the head of the address's list, so recording takes the same steps
    // however long the list is.
    const auto at = static_cast<std::size_t>(slot);
    addressOf_[at] = address;
    previous_[at] = -1;
    next_[at] = holder.first;
    if (holder.first >= 0)
        previous_[static_cast<std::size_t>(holder.first)] = slot;
    holder.first = slot;
    ++holder.count;
    ++live_;
    return true;
}

void AddressLedger::Forget(std::int32_t slot)
{
    if (!Known(slot))
        return;
    const auto at = static_cast<std::size_t>(slot);
    const auto found = holders_.find(addressOf_[at]);
    if (found != holders_.end()) {
        Holder& holder = found->second;
        if (previous_[at] >= 0)
            next_[static_cast<std::size_t>(previous_[at])] = next_[at];
        else
            holder.first = next_[at];
        if (next_[at] >= 0)
            previous_[static_cast<std::size_t>(next_[at])] = previous_[at];
        // The holder is erased when its count reaches zero, so holders_ holds only addresses that
        // still have slots.
        if (--holder.count <= 0)
            holders_.erase(found);
    }
    addressOf_[at].clear();
    next_[at] = -1;
    previous_[at] = -1;
    --live_;
}
