// The idle test over every slot.
#include "IdleSweep.h"

namespace IdleSweep {

std::vector<std::int32_t> Due(const SlotTable& table, SlotTable::TimePoint now, std::chrono::steady_clock::duration timeout)
{
    std::vector<std::int32_t> due;
    if (table.ActiveCount() == 0)
        return due;
    const std::int32_t n = table.Count();
    // Slots are numbered from 1 to Count inclusive, which gives the lowest-first order.
    for (std::int32_t i = 1; i <= n; ++i) {
        const Slot& slot = table.At(i);
        // The comparison is >=, so a slot idle for exactly the timeout is already due.
        if (slot.state == Slot::State::Active && now - slot.lastActivity >= timeout)
            due.push_back(i);
    }
    return due;
}

} // namespace IdleSweep
