// Reads "/NAME[=value]" switches from the program's command line.
#include "AsciiText.h"
#include "CommonInternals.h"
#include "modCommonFunctions.h"

namespace modCommonFunctions {
namespace {

using detail::Guarded;

std::vector<std::string> g_arguments;

} // namespace

void SetCommandLine(const std::vector<std::string>& arguments)
{
    try {
        g_arguments = arguments;
    } catch (...) {
        g_arguments.clear();
    }
}

std::string GetCommandLineParam(const std::string& name, bool firstWordOnly)
{
    return Guarded<std::string>([&]() -> std::string {
        std::string joined;
        for (const auto& argument : g_arguments) {
            if (!joined.empty())
                joined += ' ';
            joined += argument;
        }
        return GetCommandLineParam(name, firstWordOnly, joined);
    });
}

std::string GetCommandLineParam(const std::string& name, bool firstWordOnly, const std::string& arguments)
{
    return Guarded<std::string>([&]() -> std::string {
        const std::string commandLine = " " + TrimSpaces(arguments);
        std::string wanted = AsciiText::Upper(TrimSpaces(name));
        if (!wanted.empty() && wanted.front() == '/')
            wanted.erase(0, 1);

        // A switch needs a space before its slash; the text before the first one is read as a
        // switch too, so a bare first word works like "/word".
        TextList pieces;
        if (!SplitToArray(" /", commandLine, pieces, 0, 0))
            return {};
        std::string result;
        bool found = false;
        for (std::size_t i = 1; i < pieces.size() && !found; ++i) {
            const std::string piece = TrimSpaces(pieces[i]);
            if (piece.empty())
                continue;
            const auto equals = piece.find('=');
            const auto space = piece.find(' ');
            std::string word;
            std::string rest;
            if (equals != std::string::npos && (space == std::string::npos || equals < space)) {
                word = piece.substr(0, equals);
                rest = piece.substr(equals + 1);
            } else {
                word = piece.substr(0, space); // the whole piece when there is no space
            }
            if (AsciiText::Upper(word) == wanted) {
                found = true;
                result = TrimSpaces(rest);
                if (result.empty())
                    result = "1";
            }
        }
        if (!result.empty() && result.front() == '"') {
            result.erase(0, 1);
            const auto quote = result.find('"');
            if (quote != std::string::npos)
                result.erase(quote);
        }
        if (firstWordOnly) {
            result = TrimSpaces(result);
            result = TrimSpaces(result.substr(0, result.find(' ')));
        }
        return result;
    });
}

} // namespace modCommonFunctions
