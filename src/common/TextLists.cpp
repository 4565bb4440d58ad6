// Text lists (split and join), truth values read from text, and the numeric key filter.
#include "AsciiText.h"
#include "CommonInternals.h"
#include "modCommonFunctions.h"

#include <algorithm>

namespace modCommonFunctions {
namespace {

using detail::Guarded;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal number syntax: [+-] digits [. digits] [(e|E) [+-] digits], with at least one mantissa
// digit. Sets isZero when every mantissa digit is 0. No locale is consulted.
bool ReadsAsNumber(const std::string& text, bool& isZero)
{
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    bool anyDigit = false;
    isZero = true;
    auto mantissaDigits = [&] {
        for (; i < text.size() && IsDigit(text[i]); ++i) {
            anyDigit = true;
            if (text[i] != '0')
                isZero = false;
        }
    };
    mantissaDigits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        mantissaDigits();
    }
    if (!anyDigit)
        return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        const std::size_t exponentStart = i;
        while (i < text.size() && IsDigit(text[i]))
            ++i;
        if (i == exponentStart)
            return false;
    }
    return i == text.size();
}

} // namespace

bool SplitToArray(const std::string& delimiter, const std::string& text, TextList& list, std::int32_t limit,
                  std::int32_t minimumCount)
{
    // Built aside and swapped in: on a failure the caller's list is left as it was.
    return Guarded<bool>([&] {
        TextList parts(1);
        if (!text.empty()) {
            std::size_t from = 0;
            while (!delimiter.empty()) {
                if (limit >= 1 && parts.size() - 1 == static_cast<std::size_t>(limit) - 1)
                    break; // the last allowed part takes the rest
                const auto at = text.find(delimiter, from);
                if (at == std::string::npos)
                    break;
                parts.push_back(text.substr(from, at - from));
                from = at + delimiter.size();
            }
            parts.push_back(text.substr(from));
        }
        const std::size_t highest = std::max<std::size_t>(
            {parts.size() - 1, static_cast<std::size_t>(std::max<std::int32_t>(minimumCount, 0)), 1});
        parts.resize(highest + 1);
        list.swap(parts);
        return true;
    });
}

std::string JoinArray(const TextList& list, const std::string& delimiter)
{
    return Guarded<std::string>([&]() -> std::string {
        std::string joined;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i > 0)
                joined += delimiter;
            joined += list[i];
        }
        if (!delimiter.empty() && joined.compare(0, delimiter.size(), delimiter) == 0)
            joined.erase(0, delimiter.size());
        return joined;
    });
}

bool ToBoolean(const std::string& text)
{
    return Guarded<bool>([&] {
        const std::string word = AsciiText::Lower(TrimSpaces(text));
        if (word.empty() || word == "n" || word == "no" || word == "off" || word == "false")
            return false;
        if (word == "true" || word == "y" || word == "yes" || word == "on")
            return true;
        bool isZero = true;
        // Any other text (not a number, not a known word) answers the failure value false.
        return ReadsAsNumber(word, isZero) && !isZero;
    });
}

bool IsNumericKey(std::int32_t characterCode, bool allowDecimalPoint)
{
    if (characterCode == 8 || (characterCode >= '0' && characterCode <= '9'))
        return true;
    return characterCode == '.' && allowDecimalPoint;
}

} // namespace modCommonFunctions
