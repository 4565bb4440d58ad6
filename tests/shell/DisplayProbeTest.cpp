// The display number read from DISPLAY, range-checked before the program trusts it.
#include "DisplayProbe.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

TEST(DisplayProbe, DisplayNumberIsRangeChecked)
{
    const std::pair<const char*, int> rows[] = {
        {"0", 0},   {"1.0", 1},  {"59535", 59535}, {"59536", -1}, {"2147483647", -1},
        {"", -1},   {"-1", -1},  {"x", -1},        {"1x", -1},    {"99999999999999999999", -1},
    };
    for (const auto& [text, number] : rows) {
        EXPECT_EQ(DisplayNumber(text), number) << '"' << text << '"';
    }
}

} // namespace
