// Taking and releasing slots, lowest first, in logarithmic time.
#include "SlotTable.h"

#include <algorithm>
#include <functional>

void SlotTable::Reset(std::int32_t count)
{
    const std::int32_t n = count < 0 ? 0 : count;
    slots_ = std::vector<Slot>(static_cast<std::size_t>(n) + 1);
    free_.clear();
    free_.reserve(static_cast<std::size_t>(n));
    // Ascending order is already a min-heap.
    for (std::int32_t i = 1; i <= n; ++i)
        free_.push_back(i);
    active_ = 0;
}

std::int32_t SlotTable::Take(std::unique_ptr<Connection> connection, TimePoint now)
{
    if (free_.empty())
        return 0;
    std::pop_heap(free_.begin(), free_.end(), std::greater<>());
    const std::int32_t index = free_.back();
    free_.pop_back();
    Slot& slot = slots_[Pos(index)];
    slot.state = Slot::State::Active;
    slot.lastActivity = now;
    slot.buffer.clear();
    slot.invalidCount = 0;
    slot.connection = std::move(connection);
    ++active_;
    return index;
}

std::unique_ptr<Connection> SlotTable::Release(std::int32_t index)
{
    if (!IsActive(index))
        return nullptr;
    Slot& slot = slots_[Pos(index)];
    slot.state = Slot::State::Free;
    // A released slot gives its memory back, not only its length.
    std::string().swap(slot.buffer);
    slot.invalidCount = 0;
    --active_;
    free_.push_back(index);
    std::push_heap(free_.begin(), free_.end(), std::greater<>());
    return std::move(slot.connection);
}
