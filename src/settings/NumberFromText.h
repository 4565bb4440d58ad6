// Stored or typed text to a 32-bit integer, the way the settings have always read numbers.
#pragma once

#include <cstdint>
#include <string>

namespace settings {

// The leading number of text (decimal with an optional fraction and exponent, or "&H"/"&O"
// radix forms), rounded half to even; 0 when text holds no number. Throws GatewardenError
// ("Overflow") outside the 32-bit range: a number conversion is an edge where a failure
// becomes the project error. Independent of the process locale.
std::int32_t NumberFromText(const std::string& text);

} // namespace settings
