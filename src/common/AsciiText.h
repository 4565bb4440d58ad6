// ASCII letter case for byte-string texts: switch names, keys and protocol words compare this way.
#pragma once

#include <string>
#include <string_view>

namespace AsciiText {

// Only "a".."z" and "A".."Z" change; every other byte, non-ASCII ones included, stays as it
// is, whatever the process locale says.
std::string Upper(std::string text);
std::string Lower(std::string text);
// Equal once both sides are upper-cased.
bool EqualIgnoringCase(std::string_view a, std::string_view b);

} // namespace AsciiText
