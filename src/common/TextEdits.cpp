// Text replacement, line-break normalising, edge trimming and splitting.
#include "TextEdits.h"

#include <algorithm>
#include <string_view>

namespace common {
namespace {

// One left-to-right pass; replaced text is never searched again. limit < 1 replaces all.
std::string ReplacePass(const std::string& text, const std::string& find, const std::string& replacement,
                        std::int32_t limit)
{
    std::string result;
    std::size_t from = 0;
    std::int32_t done = 0;
    for (;;) {
        if (limit >= 1 && done >= limit)
            break;
        const auto at = text.find(find, from);
        if (at == std::string::npos)
            break;
        result.append(text, from, at - from);
        result += replacement;
        from = at + find.size();
        ++done;
    }
    result.append(text, from, std::string::npos);
    return result;
}

// Where text starts once every leading delimiter (and, with trimSpaces, every space around
// them) is taken off; npos when nothing is left. An empty delimiter takes nothing.
std::size_t KeptFrom(std::string_view text, std::string_view delimiter, bool trimSpaces)
{
    std::size_t from = trimSpaces ? text.find_first_not_of(' ') : 0;
    while (from != std::string_view::npos && !delimiter.empty() && text.substr(from, delimiter.size()) == delimiter) {
        from += delimiter.size();
        if (trimSpaces)
            from = text.find_first_not_of(' ', from);
        else if (from == text.size())
            return std::string_view::npos;
    }
    return from == text.size() ? std::string_view::npos : from;
}

// Where text ends once every trailing delimiter (and spaces, with trimSpaces) is taken off.
std::size_t KeptTo(std::string_view text, std::string_view delimiter, bool trimSpaces)
{
    std::size_t to = text.size();
    const auto dropSpaces = [&] {
        if (trimSpaces)
            to = text.substr(0, to).find_last_not_of(' ') + 1;  // npos + 1 == 0: all spaces
    };
    dropSpaces();
    while (!delimiter.empty() && to >= delimiter.size() && text.substr(to - delimiter.size(), delimiter.size()) == delimiter) {
        to -= delimiter.size();
        dropSpaces();
    }
    return to;
}

} // namespace

std::string TrimSpaces(const std::string& text)
{
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

std::string ReplaceText(const std::string& text, const std::string& find, const std::string& replacement,
                        std::int32_t count, bool repeatUntilGone)
{
    if (find.empty() || find == replacement || text.find(find) == std::string::npos)
        return text;
    if (!repeatUntilGone)
        return ReplacePass(text, find, replacement, count);
    std::string result = ReplacePass(text, find, replacement, 0);
    // A replacement that holds find brings it back on every pass: one pass is all that
    // can be done. Other rewrites may also never settle (new occurrences can form across
    // the seams), so the passes are bounded by the text's length and its growth.
    if (replacement.find(find) != std::string::npos)
        return result;
    const std::size_t maxPasses = text.size() + 1;
    const std::size_t maxLength = 16 * text.size() + 65536;
    for (std::size_t pass = 1; pass < maxPasses && result.size() <= maxLength
         && result.find(find) != std::string::npos; ++pass)
        result = ReplacePass(result, find, replacement, 0);
    return result;
}

std::string NormalizeLineBreaks(const std::string& text)
{
    const std::string cr(1, '\r');
    const std::string lf(1, '\n');
    return ReplacePass(ReplacePass(ReplacePass(text, CRLF, cr, 0), lf, cr, 0), cr, CRLF, 0);
}

std::string TrimLeading(std::string text, const std::string& delimiter, bool trimSpaces)
{
    const std::size_t from = KeptFrom(text, delimiter, trimSpaces);
    return from == std::string::npos ? std::string() : text.substr(from);
}

std::string TrimTrailing(std::string text, const std::string& delimiter, bool trimSpaces)
{
    text.erase(KeptTo(text, delimiter, trimSpaces));
    return text;
}

std::string TrimLeadingLineBreaks(const std::string& text, bool trimSpaces)
{
    return TrimLeading(text, CRLF, trimSpaces);
}

std::string TrimTrailingLineBreaks(const std::string& text, bool trimSpaces)
{
    return TrimTrailing(text, CRLF, trimSpaces);
}

std::string TrimLineBreaks(const std::string& text, bool trimSpaces)
{
    return TrimTrailingLineBreaks(TrimLeadingLineBreaks(text, trimSpaces), trimSpaces);
}

void TrimLineBreaksInPlace(std::string& text, bool trimSpaces)
{
    const std::size_t from = KeptFrom(text, CRLF, trimSpaces);
    text.erase(0, from == std::string::npos ? text.size() : from);
    text.erase(KeptTo(text, CRLF, trimSpaces));
}

std::vector<std::string> SplitText(const std::string& text, const std::string& delimiter, std::int32_t limit,
                                   std::int32_t minimumCount)
{
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (!text.empty() && !delimiter.empty()) {
        if (limit >= 1 && parts.size() + 1 == static_cast<std::size_t>(limit))
            break; // the last allowed part takes the rest
        const auto at = text.find(delimiter, from);
        if (at == std::string::npos)
            break;
        parts.push_back(text.substr(from, at - from));
        from = at + delimiter.size();
    }
    parts.push_back(text.substr(from));
    parts.resize(std::max<std::size_t>(parts.size(), static_cast<std::size_t>(std::max<std::int32_t>(minimumCount, 0))));
    return parts;
}

} // namespace common
