// The time stamp that opens every activity line: "mm-dd-yyyy hh:nn:ss" of the local time.
#pragma once

#include <ctime>
#include <string>

namespace logging {

// Now; appended to out; or at a given time.
std::string ActivityStamp();
void AppendActivityStamp(std::string& out);
std::string ActivityStampAt(std::time_t when);

} // namespace logging
