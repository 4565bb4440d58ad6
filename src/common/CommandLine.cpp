// Reads "/NAME[=value]" switches from the program's command line.
#include "CommandLine.h"

#include "AsciiText.h"
#include "TextEdits.h"

namespace common {

// Arguments are joined with single spaces, so an argument that itself holds " /" is read as more
// than one switch.
std::string SwitchValue(const std::string& name, bool firstWordOnly, const std::vector<std::string>& arguments)
{
    std::string joined;
    for (const auto& argument : arguments) {
        if (!joined.empty())
            joined += ' ';
        joined += argument;
    }
    return SwitchValue(name, firstWordOnly, joined);
}

std::string SwitchValue(const std::string& name, bool firstWordOnly, const std::string& arguments)
{
    // The leading space lets a first switch written with its slash split like the others: "/VER=2
    // /X" becomes " /VER=2 /X" and splits into "", "VER=2" and "X".
    const std::string commandLine = " " + TrimSpaces(arguments);
    std::string wanted = AsciiText::Upper(TrimSpaces(name));
    if (!wanted.empty() && wanted.front() == '/')
        wanted.erase(0, 1);

    // The first piece is what stands before the first " /": read as a switch too.
    const std::vector<std::string> pieces = SplitText(commandLine, " /");
    std::string result;
    bool found = false;
    for (const std::string& text : pieces) {
        // The first piece whose word matches wins; later repeats of the switch are never read.
        if (found)
            break;
        const std::string piece = TrimSpaces(text);
        if (piece.empty())
            continue;
        const auto equals = piece.find('=');
        const auto space = piece.find(' ');
        std::string word;
        std::string rest;
        // An "=" counts only before the first space, so "/LOG a=b" gives the word "LOG" with no
        // value and answers "1".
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
    // A value opened by a quote ends at the next quote: "\"a b\" c" gives "a b"; with no closing
    // quote, the rest is kept.
    if (!result.empty() && result.front() == '"') {
        result.erase(0, 1);
        const auto quote = result.find('"');
        if (quote != std::string::npos)
            result.erase(quote);
    }
    // This cut runs after the quotes are gone, so "\"a b\"" gives "a".
    if (firstWordOnly) {
        result = TrimSpaces(result);
        result = TrimSpaces(result.substr(0, result.find(' ')));
    }
    return result;
}

} // namespace common
