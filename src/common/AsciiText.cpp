// ASCII letter case, independent of the process locale.
#include "AsciiText.h"

#include <algorithm>

namespace AsciiText {
namespace {

constexpr char UpperOf(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char LowerOf(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

std::string Upper(std::string text)
{
    for (char& c : text)
        c = UpperOf(c);
    return text;
}

std::string Lower(std::string text)
{
    for (char& c : text)
        c = LowerOf(c);
    return text;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b)
{
    // Most texts compared come in the case they are compared with.
    if (a == b)
        return true;
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return UpperOf(x) == UpperOf(y); });
}

} // namespace AsciiText
