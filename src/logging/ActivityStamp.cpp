// Activity stamps, formatted once a second rather than once a line.
#include "ActivityStamp.h"

namespace logging {

std::string ActivityStampAt(std::time_t when)
{
    std::tm local {};
    ::localtime_r(&when, &local);
    char buffer[32];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%m-%d-%Y %H:%M:%S", &local);
    return std::string(buffer, n);
}

void AppendActivityStamp(std::string& out)
{
    // Formatted once a second, not once a line: a burst of requests shares its stamp (a
    // change of time zone shows from the next second on). A cache per thread: it is only the
    // formatted text of the clock, shared by every trail.
    struct Cache {
        std::time_t second = -1;
        std::string text;
    };
    thread_local Cache cache;
    const std::time_t now = std::time(nullptr);
    if (now != cache.second) {
        cache.text = ActivityStampAt(now);
        cache.second = now;
    }
    out += cache.text;
}

std::string ActivityStamp()
{
    std::string stamp;
    AppendActivityStamp(stamp);
    return stamp;
}

} // namespace logging
