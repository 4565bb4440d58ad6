// Fuzzes NumberFromText: no crash, only the project error escapes, and the results we can derive independently.
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "GatewardenError.h"
#include "NumberFromText.h"

namespace {

struct Result {
    bool overflow = false;
    std::int32_t value = 0;
    bool operator==(const Result& other) const { return overflow == other.overflow && value == other.value; }
};

Result Convert(const std::string& text)
{
    Result r;
    try {
        r.value = settings::NumberFromText(text);
    } catch (const GatewardenError&) {
        r.overflow = true;
    }
    return r;
}

[[noreturn]] void Fail(const char* what, const std::string& text, const Result& got, std::int64_t expected)
{
    std::fprintf(stderr, "NumberFromText: %s for input of %zu bytes:", what, text.size());
    for (char c : text)
        std::fprintf(stderr, " %02x", static_cast<unsigned char>(c));
    std::fprintf(stderr, "\n  got %s %d, expected %lld\n", got.overflow ? "overflow" : "value", got.value,
                 static_cast<long long>(expected));
    std::abort();
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A plain decimal "[+-]digits[.digits]" at the start of text, short enough to evaluate exactly.
// Answers the length of that prefix (0 if there is none) and its value rounded half to even.
std::size_t PlainDecimal(const std::string& s, std::int64_t& rounded)
{
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    std::size_t intStart = i;
    std::int64_t whole = 0;
    while (i < s.size() && IsDigit(s[i]) && i - intStart < 12)
        whole = whole * 10 + (s[i++] - '0');
    std::size_t intDigits = i - intStart;
    if (intDigits == 0 || (i < s.size() && IsDigit(s[i])))
        return 0;
    std::string fraction;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && IsDigit(s[i]) && fraction.size() < 6)
            fraction += s[i++];
        if (i < s.size() && IsDigit(s[i]))
            return 0;
    }
    // The exponent forms are left to the property below; here the number must end cleanly.
    if (i < s.size()) {
        char c = s[i];
        if (c == '.' || c == 'e' || c == 'E' || c == 'd' || c == 'D')
            return 0;
    }
    // Compare the fraction with one half exactly, in decimal.
    std::string half = "5";
    std::string padded = fraction;
    padded.resize(std::max<std::size_t>(padded.size(), 1), '0');
    half.resize(padded.size(), '0');
    int cmp = padded.compare(half);
    if (cmp > 0 || (cmp == 0 && whole % 2 == 1))
        ++whole;
    rounded = negative ? -whole : whole;
    return i;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A comma-decimal locale must change nothing; use one when the machine has it.
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "C.UTF-8"})
        if (std::setlocale(LC_ALL, name) != nullptr)
            break;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    Result got = Convert(text);

    // Spaces, tabs and line feeds are ignored wherever they stand.
    std::string squeezed;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\n')
            squeezed += c;
    Result again = Convert(squeezed);
    if (!(again == got))
        Fail("blanks changed the result", text, again, got.value);

    std::int64_t expected = 0;
    if (PlainDecimal(squeezed, expected) > 0) {
        if (expected < INT32_MIN || expected > INT32_MAX) {
            if (!got.overflow)
                Fail("no overflow", text, got, expected);
        } else if (got.overflow || got.value != expected) {
            Fail("wrong value", text, got, expected);
        }
    } else if (squeezed.empty() || (squeezed[0] != '+' && squeezed[0] != '-' && squeezed[0] != '.' &&
                                    squeezed[0] != '&' && !IsDigit(squeezed[0]))) {
        // Text that does not begin with a number reads as 0.
        if (got.overflow || got.value != 0)
            Fail("not a number but not 0", text, got, 0);
    }
    return 0;
}
