// Fuzzes the command protocol's buffer handling and the slot table against simple models of what they must do.
//
// Input: one byte choosing the target, then that target's bytes.
//   Protocol: a limit byte, a seed byte for the piece sizes, then the bytes a client sends.
//   Slots: operations of one byte each, some with an operand byte.
#include "CommandProtocol.h"
#include "SlotTable.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "fuzz_protocol: %s\n", what.c_str());
    std::abort();
}

void Check(bool holds, const std::string& what)
{
    if (!holds)
        Fail(what);
}

// --- the command protocol ----------------------------------------------------------------

// Every command taken out of buffer, in order; buffer keeps what follows the last NUL.
std::vector<std::string> TakeAll(std::string& buffer)
{
    std::vector<std::string> commands;
    while (const auto command = CommandProtocol::FirstCommand(buffer)) {
        commands.emplace_back(*command);
        buffer.erase(0, command->size() + 1);
    }
    return commands;
}

// Piece sizes from 1 up, drawn from a small generator the input seeds.
class Pieces {
public:
    explicit Pieces(std::uint8_t seed) : state_(seed * 2654435761u + 1u) {}
    std::size_t Next()
    {
        state_ = state_ * 1103515245u + 12345u;
        const std::uint32_t draw = (state_ >> 16) & 0x7fffu;
        // Mostly small pieces, now and then a large one.
        return draw % 8 == 0 ? draw % 512 + 1 : draw % 5 + 1;
    }

private:
    std::uint32_t state_;
};

std::string Shown(const std::string& text)
{
    std::string shown;
    for (const char c : text) {
        if (c >= 32 && c < 127) {
            shown += c;
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02x", static_cast<unsigned char>(c));
            shown += code;
        }
    }
    return shown;
}

// The same command with spaces around it and the case of its ASCII letters turned is the same command.
void CheckRecognise(const std::string& command)
{
    using CommandProtocol::Command;
    const Command recognised = CommandProtocol::Recognise(command);
    std::string turned = command;
    for (char& c : turned) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    Check(CommandProtocol::Recognise(turned) == recognised, "the case of letters changed the command: " + Shown(command));
    Check(CommandProtocol::Recognise("  " + command + " ") == recognised, "spaces around changed the command: " + Shown(command));
    if (recognised == Command::Invalid)
        return;
    // A known command is one of the three words and nothing else besides spaces.
    const auto first = command.find_first_not_of(' ');
    const auto last = command.find_last_not_of(' ');
    std::string word = command.substr(first, last - first + 1);
    for (char& c : word)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    const char* expected = recognised == Command::Ping ? "ping" : recognised == Command::Version ? "version" : "<policy-file-request/>";
    Check(word == expected, "recognised as " + std::string(expected) + ": " + Shown(command));
}

void FuzzProtocol(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return;
    // Negative limits included: they count as 0.
    const std::int32_t limit = static_cast<std::int32_t>(data[0]) - 8;
    const std::size_t most = limit < 0 ? 0 : static_cast<std::size_t>(limit);
    const std::uint8_t seed = data[1];
    const std::string sent(reinterpret_cast<const char*>(data + 2), size - 2);

    // Whole: nothing lost, nothing twice; the commands and the rest give back what was sent.
    std::string whole = sent;
    const std::vector<std::string> commands = TakeAll(whole);
    std::string rebuilt;
    for (const std::string& command : commands) {
        Check(command.find('\0') == std::string::npos, "a command holds a NUL");
        rebuilt += command;
        rebuilt += '\0';
        CheckRecognise(command);
    }
    Check(whole.find('\0') == std::string::npos, "a NUL left behind");
    Check(rebuilt + whole == sent, "taking commands lost or added bytes");

    // In pieces of any size: the same commands and the same rest.
    Pieces pieces(seed);
    std::string buffer;
    std::vector<std::string> inPieces;
    for (std::size_t at = 0; at < sent.size();) {
        const std::size_t n = std::min(pieces.Next(), sent.size() - at);
        buffer.append(sent, at, n);
        at += n;
        for (std::string& command : TakeAll(buffer))
            inPieces.push_back(std::move(command));
    }
    Check(inPieces == commands, "pieces gave other commands than the whole");
    Check(buffer == whole, "pieces left another rest than the whole");

    // As the service reads: at most the room, one command per arrival, dropped once too long.
    // The socket holds what arrived and was not read yet.
    Pieces arrivals(static_cast<std::uint8_t>(seed ^ 0x5a));
    std::string socket;
    std::string held;
    std::size_t taken = 0;
    std::size_t arrived = 0;
    while (arrived < sent.size() || !socket.empty()) {
        if (arrived < sent.size()) {
            const std::size_t n = std::min(arrivals.Next(), sent.size() - arrived);
            socket.append(sent, arrived, n);
            arrived += n;
        }
        const std::size_t room = CommandProtocol::ReadRoom(held.size(), limit);
        Check(room >= 1, "no room to read");
        const std::size_t before = held.size();
        const std::size_t n = std::min(room, socket.size());
        held.append(socket, 0, n);
        socket.erase(0, n);
        Check(held.size() <= std::max(before, most) + 1, "read beyond the room");
        const bool tooLong = CommandProtocol::TooLong(held, limit);
        Check(tooLong == (held.size() > most), "too long disagrees with the limit");
        if (tooLong) {
            // Never more than one byte beyond: that byte tells the command too long.
            Check(held.size() == most + 1, "held " + std::to_string(held.size()) + " of a limit of " + std::to_string(most));
            return;
        }
        if (const auto command = CommandProtocol::TakeCommand(held)) {
            Check(taken < commands.size() && *command == CommandProtocol::Recognise(commands[taken]), "a command out of order");
            ++taken;
        }
    }
    // Not dropped: the commands taken so far, those still held and the rest are what was sent.
    std::string kept;
    for (std::size_t k = 0; k < taken; ++k)
        kept += commands[k] + '\0';
    Check(kept + held == sent, "the reading service lost or added bytes");
}

// --- the slot table ------------------------------------------------------------------------

void FuzzSlots(const std::uint8_t* data, std::size_t size)
{
    std::size_t at = 0;
    auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    // Counts below 0 make no slots.
    auto someCount = [&] { return static_cast<std::int32_t>(next() % 40) - 2; };
    SlotTable table;
    std::int32_t count = someCount();
    table.Reset(count);
    count = count < 0 ? 0 : count;
    std::set<std::int32_t> active;
    auto check = [&] {
        std::int32_t lowest = 0;
        for (std::int32_t i = 1; i <= count && lowest == 0; ++i)
            if (active.count(i) == 0)
                lowest = i;
        Check(table.Count() == count, "count");
        Check(table.LowestFree() == lowest, "lowest free " + std::to_string(table.LowestFree()) + ", not " + std::to_string(lowest));
        Check(table.ActiveCount() == static_cast<std::int32_t>(active.size()), "active count");
    };
    std::int64_t ticks = 0;
    while (at < size) {
        const std::uint8_t op = next();
        switch (op % 4) {
        case 0:
            count = someCount();
            table.Reset(count);
            count = count < 0 ? 0 : count;
            active.clear();
            break;
        case 1:
        case 2: {
            const auto now = std::chrono::steady_clock::time_point(std::chrono::seconds(++ticks));
            const std::int32_t expected = table.LowestFree();
            const std::int32_t index = table.Take(nullptr, now);
            Check(index == expected, "took " + std::to_string(index) + " while " + std::to_string(expected) + " was lowest");
            if (index == 0) {
                Check(static_cast<std::int32_t>(active.size()) == count, "refused with a slot free");
                break;
            }
            Check(active.insert(index).second, "took an active slot");
            const Slot& slot = table.At(index);
            Check(slot.state == Slot::State::Active && slot.lastActivity == now, "taken slot not stamped");
            Check(slot.buffer.empty() && slot.invalidCount == 0, "taken slot keeps an earlier client's state");
            // What a client leaves behind, for the next taker to find cleared.
            Slot& used = table.At(index);
            used.buffer.assign(next() % 8, 'x');
            used.invalidCount = next() % 3;
            break;
        }
        case 3: {
            // Anything from below the first slot to beyond the last.
            const std::int32_t index = static_cast<std::int32_t>(next() % (static_cast<unsigned>(count) + 3)) - 1;
            const bool wasActive = active.erase(index) == 1;
            Check(table.IsActive(index) == wasActive, "active state of " + std::to_string(index));
            table.Release(index);
            Check(!table.IsActive(index), "released slot still active");
            break;
        }
        }
        check();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    if (data[0] % 2 == 0)
        FuzzProtocol(data + 1, size - 1);
    else
        FuzzSlots(data + 1, size - 1);
    return 0;
}
