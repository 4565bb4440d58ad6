// Reads the program's own "/NAME[=value]" switches from the arguments it was started with.
#pragma once

#include <string>
#include <vector>

namespace common {

// The value of switch name ("/VER" or "VER", any letter case) among arguments, which are read
// as one text: a switch needs a space before its slash, and the text before the first one is
// read as a switch too (a bare first word works like "/word"). "1" for a switch without a
// value, a quoted value without its quotes, empty when the switch is not there. firstWordOnly
// keeps the value's first word.
std::string SwitchValue(const std::string& name, bool firstWordOnly, const std::string& arguments);
// The same over the arguments after the program's path, joined with spaces.
std::string SwitchValue(const std::string& name, bool firstWordOnly, const std::vector<std::string>& arguments);

} // namespace common
