// Which active slots have been idle for the timeout: the service's once-a-second look.
#pragma once

#include "SlotTable.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace IdleSweep {

// Active slots whose last activity lies timeout or longer before now, lowest first.
std::vector<std::int32_t> Due(const SlotTable& table, SlotTable::TimePoint now, std::chrono::steady_clock::duration timeout);

} // namespace IdleSweep
