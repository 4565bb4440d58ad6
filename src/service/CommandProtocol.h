// The command protocol on its own: commands end with a NUL; three are known.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace CommandProtocol {

enum class Command { Ping, Version, PolicyRequest, Invalid };

// The policy request as a client sends it, without its NUL.
inline constexpr std::string_view kPolicyRequest = "<policy-file-request/>";
// The policy request and its NUL: a command length limit below this drops every one.
inline constexpr std::size_t kPolicyRequestLength = kPolicyRequest.size() + 1;
// The same with its NUL, as a front compares a client's first bytes with it.
inline constexpr std::string_view kPolicyRequestWithNul {"<policy-file-request/>\0", kPolicyRequestLength};

// How many bytes to read for a slot that holds `held` of at most `limit`: no more than can
// still pass the length test, and at least one, which tells a command too long.
std::size_t ReadRoom(std::size_t held, std::int32_t limit);
// The buffer holds more than a command may be long.
bool TooLong(const std::string& buffer, std::int32_t limit);
// The first command in buffer, up to its NUL (which it does not hold); nothing while no NUL
// has come.
std::optional<std::string_view> FirstCommand(std::string_view buffer);
// Spaces around it and the case of ASCII letters do not count.
Command Recognise(std::string_view command);
// Takes the first command and its NUL out of buffer and tells which command it was.
std::optional<Command> TakeCommand(std::string& buffer);
// The activity line's words for a command that is answered ("PING Received").
const char* ActivityText(Command command);

} // namespace CommandProtocol
