// The counters as text: the short status line, the SIGUSR1 activity message and the key=value report.
#pragma once

#include "ServiceCounters.h"

#include <cstdint>
#include <string>

namespace CounterText {

// 1204 -> "1,204"; independent of the process locale.
std::string Grouped(std::uint64_t value);

// "45 s", "14 min", "2 h 14 min", "3 d 2 h".
std::string Uptime(std::int64_t seconds);

// "3 of 50 connected · 1,204 served · 7 refused · up 2 h 14 min" (UTF-8 middle dots): the
// window's status line, the tray tip's second line and the unit's status text.
std::string ShortLine(const CounterSnapshot& counters);

// The activity message with every counter, ASCII only as the activity log is:
// " : Counters - connected 3 of 50, peak 9, ...".
std::string ActivityMessage(const CounterSnapshot& counters);

// One key=value line per counter, each ended by LF, for scripts (gatewarden --status).
std::string KeyValueLines(const CounterSnapshot& counters);

} // namespace CounterText
