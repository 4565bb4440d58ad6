// The fronts' counters as text: key=value lines, the SIGUSR1 activity part and the short status part.
#pragma once

#include "FrontCounters.h"

#include <string>

namespace FrontCounterText {

// "front.9339.passed=3" and the rest, one per line, each ended by LF; nothing without fronts.
std::string KeyValueLines(const FrontSnapshot& fronts);

// ", front 9339: policy 1, passed 3, ..." for each front, to follow the counters' activity
// message; ASCII only. Empty without fronts.
std::string ActivityPart(const FrontSnapshot& fronts);

// " · 12 passed on 2 fronts" (UTF-8 middle dot) to follow the short status line; empty
// without fronts.
std::string ShortPart(const FrontSnapshot& fronts);

} // namespace FrontCounterText
