// Port numbers read from text: digits only, 1..65535.
#include "PortNumber.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks ParsePort against a table of texts. Only plain decimal digits naming 1 to 65535 give a
// port; empty text, zero, signs, spaces, fractions, hex, non-ASCII bytes and values out of range
// give nullopt.
TEST(ParsePort, Table)
{
    struct Case {
        const char* text;
        std::optional<std::uint16_t> port;
    };
    // At most five characters are accepted, so "00843" is 843 but "000843" is rejected.
    // "4294967297" is 2^32 + 1 and must not wrap to 1.
    const Case cases[] = {
        {"", std::nullopt},       {"0", std::nullopt},      {"00000", std::nullopt}, {"1", 1},
        {"843", 843},             {"00843", 843},           {"000843", std::nullopt}, {"65535", 65535},
        {"65536", std::nullopt},  {"99999", std::nullopt},  {"4294967297", std::nullopt},
        {"+1", std::nullopt},     {"-1", std::nullopt},     {" 1", std::nullopt},    {"1 ", std::nullopt},
        {"1x", std::nullopt},     {"x1", std::nullopt},     {"8.4", std::nullopt},   {"0x10", std::nullopt},
        {"\xD9\xA1", std::nullopt},
    };
    for (const auto& c : cases) {
        // Quotes around the text make rows with leading or trailing spaces visible in failure
        // messages.
        SCOPED_TRACE(std::string("text: '") + c.text + "'");
        EXPECT_EQ(ParsePort(c.text), c.port);
    }
}

} // namespace
