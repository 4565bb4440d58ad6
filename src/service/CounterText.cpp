// Formats the counters for the window, the tray tip, the unit's status, the activity log and --status.
#include "CounterText.h"

#include <utility>
#include <vector>

namespace CounterText {

namespace {

// U+00B7 MIDDLE DOT in UTF-8: the widgets and systemd show UTF-8; the log never gets it.
const char* const kDot = " \xC2\xB7 ";

// Signed counters go through std::to_string, so a negative value keeps its minus sign.
std::string Number(std::int64_t value) { return std::to_string(value); }

} // namespace

std::string Grouped(std::uint64_t value)
{
    std::string digits = std::to_string(value);
    // Commas go in from the right every three digits, each insert left of the ones already made:
    // "1204567" gets one at 4, then at 1, giving "1,204,567". Three digits or fewer stay as they
    // are.
    for (std::size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, 1, ',');
    return digits;
}

std::string Uptime(std::int64_t seconds)
{
    // A negative uptime shows as "0 s".
    if (seconds < 0)
        seconds = 0;
    const std::int64_t minutes = seconds / 60;
    const std::int64_t hours = minutes / 60;
    const std::int64_t days = hours / 24;
    // Only the two largest units appear: 125 s gives "2 min", 3600 s gives "1 h 0 min", and 90061
    // s (1501 min, 25 h) gives "1 d 1 h".
    if (minutes == 0)
        return Number(seconds) + " s";
    if (hours == 0)
        return Number(minutes) + " min";
    if (days == 0)
        return Number(hours) + " h " + Number(minutes % 60) + " min";
    return Number(days) + " d " + Number(hours % 24) + " h";
}

std::string ShortLine(const CounterSnapshot& counters)
{
    // Served() gives the served total; the parts are joined by kDot, so this line is UTF-8 and is
    // not for the activity log.
    return Grouped(static_cast<std::uint64_t>(counters.connected)) + " of " +
           Grouped(static_cast<std::uint64_t>(counters.slotCount)) + " connected" + kDot + Grouped(counters.Served()) +
           " served" + kDot + Grouped(counters.refused) + " refused" + kDot + "up " + Uptime(counters.upSeconds);
}

std::string ActivityMessage(const CounterSnapshot& c)
{
    // Plain numbers without grouping and commas as separators keep the message ASCII; it starts
    // with " : ", so it reads as the tail of a longer line.
    return " : Counters - connected " + Number(c.connected) + " of " + Number(c.slotCount) + ", peak " + Number(c.peak) +
           ", admitted " + std::to_string(c.admitted) + ", refused " + std::to_string(c.refused) + " (" +
           std::to_string(c.refusedPerAddress) + " per address), policy " + std::to_string(c.policy) + ", ping " +
           std::to_string(c.ping) + ", version " + std::to_string(c.version) + ", invalid " + std::to_string(c.invalid) +
           ", too many invalid " + std::to_string(c.tooManyInvalid) + ", command too long " +
           std::to_string(c.commandTooLong) + ", timeouts " + std::to_string(c.timeouts) + ", up " +
           Uptime(c.upSeconds);
}

std::string KeyValueLines(const CounterSnapshot& c)
{
    // A vector rather than a map keeps the fifteen rows in this fixed order, so a script sees the
    // same line order every time.
    const std::vector<std::pair<const char*, std::string>> rows {
        {"connected", Number(c.connected)},
        {"slots", Number(c.slotCount)},
        {"peak", Number(c.peak)},
        {"admitted", std::to_string(c.admitted)},
        {"refused", std::to_string(c.refused)},
        {"refused_per_address", std::to_string(c.refusedPerAddress)},
        {"served", std::to_string(c.Served())},
        {"policy", std::to_string(c.policy)},
        {"ping", std::to_string(c.ping)},
        {"version", std::to_string(c.version)},
        {"invalid", std::to_string(c.invalid)},
        {"too_many_invalid", std::to_string(c.tooManyInvalid)},
        {"command_too_long", std::to_string(c.commandTooLong)},
        {"timeouts", std::to_string(c.timeouts)},
        {"uptime_seconds", Number(c.upSeconds)},
    };
    std::string text;
    // Each row becomes "key=value" and an LF, for example "connected=3\n", so the report always
    // has fifteen lines.
    for (const auto& [key, value] : rows)
        text += std::string(key) + "=" + value + "\n";
    return text;
}

} // namespace CounterText
