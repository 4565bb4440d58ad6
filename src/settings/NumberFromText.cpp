// NumberFromText: the leading number of a text as a 32-bit integer, in exact decimal arithmetic.
#include "NumberFromText.h"

#include "GatewardenError.h"

#include <cstdint>
#include <limits>

namespace {

// Far beyond any exponent that can still give a 32-bit result; keeps the sums below bounded.
constexpr std::int64_t kExponentCap = 1'000'000'000;

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

[[noreturn]] void ThrowOverflow() { throw GatewardenError("Overflow"); }

std::int32_t Checked(std::int64_t value)
{
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        ThrowOverflow();
    return static_cast<std::int32_t>(value);
}

// "&H" and "&O" forms: the digits as a plain non-negative magnitude.
std::int32_t ReadRadix(const std::string& text, std::size_t pos, int radix)
{
    std::int64_t value = 0;
    for (; pos < text.size(); ++pos) {
        const int digit = HexDigitValue(text[pos]);
        if (digit < 0 || digit >= radix)
            break;
        value = value * radix + digit;
        if (value > std::numeric_limits<std::int32_t>::max())
            ThrowOverflow();
    }
    return static_cast<std::int32_t>(value);
}

} // namespace

namespace settings {

std::int32_t NumberFromText(const std::string& input)
{
    // Spaces, tabs and line feeds do not count anywhere, not even inside the digits.
    std::string text;
    text.reserve(input.size());
    for (char c : input) {
        if (c != ' ' && c != '\t' && c != '\n')
            text += c;
    }

    std::size_t pos = 0;
    if (text.size() >= 2 && text[0] == '&') {
        if (text[1] == 'H' || text[1] == 'h')
            return ReadRadix(text, 2, 16);
        if (text[1] == 'O' || text[1] == 'o')
            return ReadRadix(text, 2, 8);
        return 0;
    }

    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }

    // Significant digits without leading zeros, and how many of the read digits stood after
    // the decimal point.
    std::string digits;
    std::int64_t fractionDigits = 0;
    bool anyDigit = false;
    bool seenPoint = false;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c == '.' && !seenPoint) {
            seenPoint = true;
        } else if (IsDecimalDigit(c)) {
            anyDigit = true;
            if (seenPoint)
                ++fractionDigits;
            if (!digits.empty() || c != '0')
                digits += c;
        } else {
            break;
        }
    }
    if (!anyDigit || digits.empty())
        return 0;

    // The exponent counts only when at least one digit follows the letter and its sign.
    std::int64_t exponent = 0;
    if (pos < text.size() && (text[pos] == 'E' || text[pos] == 'e' || text[pos] == 'D' || text[pos] == 'd')) {
        std::size_t p = pos + 1;
        bool negativeExponent = false;
        if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
            negativeExponent = text[p] == '-';
            ++p;
        }
        if (p < text.size() && IsDecimalDigit(text[p])) {
            for (; p < text.size() && IsDecimalDigit(text[p]); ++p) {
                if (exponent < kExponentCap)
                    exponent = exponent * 10 + (text[p] - '0');
            }
            if (negativeExponent)
                exponent = -exponent;
        }
    }

    // value = digits * 10^scale, digits having no leading zero.
    const std::int64_t scale = exponent - fractionDigits;
    const std::int64_t integerDigits = static_cast<std::int64_t>(digits.size()) + scale;
    // Eleven or more integer digits with a non-zero first one is at least 10^10.
    if (integerDigits > 10)
        ThrowOverflow();

    std::int64_t integerPart = 0;
    for (std::int64_t i = 0; i < integerDigits; ++i) {
        const char digit = i < static_cast<std::int64_t>(digits.size()) ? digits[static_cast<std::size_t>(i)] : '0';
        integerPart = integerPart * 10 + (digit - '0');
    }

    // Round half to even on the dropped digits.
    if (integerDigits < static_cast<std::int64_t>(digits.size())) {
        const std::int64_t firstDropped = integerDigits < 0 ? -1 : integerDigits;
        // A first dropped digit that lies before the significant digits is a leading zero.
        const char first = firstDropped < 0 ? '0' : digits[static_cast<std::size_t>(firstDropped)];
        bool restNonZero = false;
        const std::size_t restFrom = firstDropped < 0 ? 0 : static_cast<std::size_t>(firstDropped) + 1;
        for (std::size_t i = restFrom; i < digits.size(); ++i) {
            if (digits[i] != '0') {
                restNonZero = true;
                break;
            }
        }
        if (first > '5' || (first == '5' && (restNonZero || integerPart % 2 != 0)))
            ++integerPart;
    }

    return Checked(negative ? -integerPart : integerPart);
}

} // namespace settings
