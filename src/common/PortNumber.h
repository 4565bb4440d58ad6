// A TCP port written as text, as the settings, the socket unit and --check give it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// One to five ASCII digits (leading zeros allowed) naming 1..65535; anything else, a sign or
// a space included, is no port. Port 0 is no port either: nothing can listen on it by name.
std::optional<std::uint16_t> ParsePort(std::string_view text);
