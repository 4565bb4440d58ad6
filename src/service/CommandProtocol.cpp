// Reading commands out of a slot's buffer and telling which one came.
#include "CommandProtocol.h"

#include "AsciiText.h"

namespace CommandProtocol {

namespace {

// A negative limit counts as zero, so with a limit of -5 any non-empty buffer is too long and
// ReadRoom offers one byte at a time.
std::size_t Limit(std::int32_t limit) { return static_cast<std::size_t>(limit < 0 ? 0 : limit); }

} // namespace

std::size_t ReadRoom(std::size_t held, std::int32_t limit)
{
    const std::size_t most = Limit(limit);
    // Reads one byte past the limit so an overlong command shows at once: limit 10 and 4 held
    // gives 7, so up to 11 bytes can be held and TooLong then fires. Once over the limit it still
    // returns 1, never 0.
    return held <= most ? most - held + 1 : 1;
}

bool TooLong(const std::string& buffer, std::int32_t limit) { return buffer.size() > Limit(limit); }

std::optional<std::string_view> FirstCommand(std::string_view buffer)
{
    // A buffer that starts with a NUL yields an empty command, which Recognise calls Invalid.
    const auto nul = buffer.find('\0');
    if (nul == std::string_view::npos)
        return std::nullopt;
    return buffer.substr(0, nul);
}

std::optional<Command> TakeCommand(std::string& buffer)
{
    const std::optional<std::string_view> first = FirstCommand(buffer);
    if (!first)
        return std::nullopt;
    // Recognised before the erase: first views into buffer, and erasing would leave it dangling.
    const Command command = Recognise(*first);
    // The +1 drops the NUL as well, so the next command starts at offset 0.
    buffer.erase(0, first->size() + 1);
    return command;
}

Command Recognise(std::string_view command)
{
    // Only spaces are trimmed, not tabs, and the whole rest must match: "ping x" is Invalid.
    const auto first = command.find_first_not_of(' ');
    if (first == std::string_view::npos)
        return Command::Invalid;
    const auto last = command.find_last_not_of(' ');
    const std::string_view word = command.substr(first, last - first + 1);
    if (AsciiText::EqualIgnoringCase(word, "ping"))
        return Command::Ping;
    if (AsciiText::EqualIgnoringCase(word, "version"))
        return Command::Version;
    if (AsciiText::EqualIgnoringCase(word, kPolicyRequest))
        return Command::PolicyRequest;
    return Command::Invalid;
}

const char* ActivityText(Command command)
{
    switch (command) {
    case Command::Ping:
        return "PING Received";
    case Command::Version:
        return "VERSION Received";
    case Command::PolicyRequest:
        return "Policy Requested";
    // Invalid breaks to the shared return below, which also answers any value outside the enum.
    case Command::Invalid:
        break;
    }
    return "Invalid Command";
}

} // namespace CommandProtocol
