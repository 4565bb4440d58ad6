// The command protocol on its own: commands end with a NUL; three are known.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace CommandProtocol {

enum class Command { Ping, Version, PolicyRequest, Invalid };

// How many bytes to read for a slot that holds `held` of at most `limit`: no more than can
// still pass the length test, and at least one, which tells a command too long.
std::size_t ReadRoom(std::size_t held, std::int32_t limit);
// The buffer holds more than a command may be long.
bool TooLong(const std::string& buffer, std::int32_t limit);
// Takes the first command, up to its NUL, out of buffer; nothing while no NUL has come.
std::optional<std::string> Take(std::string& buffer);
// Spaces around it and the case of ASCII letters do not count.
Command Recognise(std::string_view command);
// The activity line's words for a command that is answered ("PING Received").
const char* ActivityText(Command command);

} // namespace CommandProtocol
