// NumberFromText: the number grammar, rounding half to even, overflow, and the process locale.
#include "GatewardenError.h"
#include "NumberFromText.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

using settings::NumberFromText;

namespace {

// One row of the grammar table: the name becomes the test's suffix through the generator below, so
// it must be unique and use only letters, digits and underscores.
struct NumberCase {
    const char* name;
    std::string text;
    std::int32_t expected;
};

// Worked rules in the rows: halves go to the even neighbour, so "8.5" gives 8, "9.5" gives 10 and
// "-3.5" gives -4. Spaces, tabs and line feeds between digits are skipped, but a carriage return
// or comma stops the read. Text that yields no number gives 0 rather than an error. "1.5.9" reads
// 1.5 and rounds to 2, and E or D both start an exponent.
const NumberCase kNumberCases[] = {
    {"Plain", "843", 843},
    {"Empty", "", 0},
    {"Letters", "abc", 0},
    {"SpacesBetweenDigits", " 8 4 3", 843},
    {"TabsAndLineFeeds", "\t8\n4\t3\n", 843},
    {"CarriageReturnStops", "8\r43", 8},
    {"TrailingLetters", "843xyz", 843},
    {"HalfDownToEven", "8.5", 8},
    {"HalfUpToEven", "9.5", 10},
    {"ZeroPointFive", "0.5", 0},
    {"NegativeHalf", "-2.5", -2},
    {"NegativeOddHalf", "-3.5", -4},
    {"AboveHalf", "8.5000001", 9},
    {"BelowHalf", "8.4999999", 8},
    {"LeadingPoint", ".5", 0},
    {"LeadingPointAboveHalf", ".51", 1},
    {"TrailingPoint", "7.", 7},
    {"SecondPointStops", "1.5.9", 2},
    {"PlusSign", "+12", 12},
    {"MinusSign", "-12", -12},
    {"SignAlone", "-", 0},
    {"PointAlone", ".", 0},
    {"SignAfterSpaces", " - 4", -4},
    {"DoubleSignStops", "--4", 0},
    {"Exponent", "1E3", 1000},
    {"ExponentLowerCase", "2e2", 200},
    {"ExponentD", "3D2", 300},
    {"ExponentLowerD", "3d2", 300},
    {"ExponentNegative", "25E-1", 2},
    {"ExponentNegativeHalf", "35e-1", 4},
    {"ExponentPlus", "1.5E+1", 15},
    {"ExponentWithoutDigits", "7E", 7},
    {"ExponentSignWithoutDigits", "7E-", 7},
    {"ExponentFarBelow", "5E-999999999999", 0},
    {"ZeroWithHugeExponent", "0E999999999999", 0},
    {"LeadingZeros", "000000000000000000042", 42},
    {"ManyFractionDigits", "1.00000000000000000000000001", 1},
    {"Hex", "&H1F", 31},
    {"HexLowerCase", "&hff", 255},
    {"HexStops", "&H1G", 1},
    {"HexWithoutDigits", "&H", 0},
    {"HexLargest", "&H7FFFFFFF", 2147483647},
    {"Octal", "&O17", 15},
    {"OctalLowerCase", "&o777", 511},
    {"OctalStopsAtEight", "&O78", 7},
    {"AmpersandOther", "&X12", 0},
    {"SignBeforeHex", "-&H10", 0},
    {"Largest", "2147483647", 2147483647},
    {"Smallest", "-2147483648", -2147483647 - 1},
    {"SmallestHalf", "-2147483648.5", -2147483647 - 1},
    {"LargestByRounding", "2147483646.5", 2147483646},
    {"CommaStops", "9,5", 9},
};

// Exists only to bind NumberCase as the parameter type.
class NumberFromTextTable : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberFromTextTable, ReadsTheLeadingNumber)
{
    // The streamed text shows the input on failure, since a row name alone does not show tabs or
    // line breaks in it.
    EXPECT_EQ(NumberFromText(GetParam().text), GetParam().expected) << "text: " << GetParam().text;
}

// Each instance is reported under its row's own name instead of a running index.
INSTANTIATE_TEST_SUITE_P(Grammar, NumberFromTextTable, testing::ValuesIn(kNumberCases),
                         [](const testing::TestParamInfo<NumberCase>& row) { return row.param.name; });

// Inputs whose value, after rounding, lies outside the 32-bit signed range.
struct OverflowCase {
    const char* name;
    std::string text;
};

// "RoundsAbove" overflows because 2147483647.5 lies between an odd and an even neighbour and goes
// to the even one, 2147483648. "&H80000000" shows that hex text is not wrapped to a negative
// value.
const OverflowCase kOverflowCases[] = {
    {"JustAbove", "2147483648"},
    {"JustBelow", "-2147483649"},
    {"RoundsAbove", "2147483647.5"},
    {"ElevenDigits", "99999999999"},
    {"Exponent", "1E10"},
    {"HugeExponent", "1D999999999999999999"},
    {"ManyDigits", std::string(400, '9')},
    {"Hex", "&H80000000"},
    {"HexLong", "&HFFFFFFFFFFFFFFFFFFFF"},
    {"Octal", "&O20000000000"},
};

class NumberFromTextOverflow : public testing::TestWithParam<OverflowCase> {};

TEST_P(NumberFromTextOverflow, ThrowsOverflow)
{
    // With no exception, ADD_FAILURE records the value that came back. An exception of any other
    // type escapes, and gtest reports it as a failure.
    try {
        const std::int32_t value = NumberFromText(GetParam().text);
        ADD_FAILURE() << "no overflow, got " << value;
    } catch (const GatewardenError& error) {
        // The description must be exactly this text, the same word the settings load writes to the
        // error log.
        EXPECT_EQ(error.Description(), "Overflow");
    }
}

INSTANTIATE_TEST_SUITE_P(Range, NumberFromTextOverflow, testing::ValuesIn(kOverflowCases),
                         [](const testing::TestParamInfo<OverflowCase>& row) { return row.param.name; });

// Sets LC_ALL to a locale whose decimal separator is a comma: an installed one, or one built
// with localedef into a temporary folder.
bool UseCommaLocale(const TempDir& dir)
{
    // Installed names are tried first. setlocale returns nullptr for an unknown name and leaves
    // the current locale as it was.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8"}) {
        if (std::setlocale(LC_ALL, name) != nullptr)
            return true;
    }
    // Builds the locale into the temporary folder with its output silenced. If the tool is missing
    // or fails, the status is non-zero, the function returns false and the test skips.
    const std::string command =
        "localedef -i de_DE -f UTF-8 '" + dir.File("de_DE.UTF-8") + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        return false;
    ::setenv("LOCPATH", dir.Path().c_str(), 1);
    const bool ok = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    ::unsetenv("LOCPATH");
    return ok;
}

TEST(NumberFromTextLocale, CommaDecimalLocaleChangesNothing)
{
    TempDir dir;
    if (!UseCommaLocale(dir))
        GTEST_SKIP() << "no comma-decimal locale available or buildable here";
    // Makes sure the chosen locale really uses a comma, without which the test would prove
    // nothing.
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    const std::int32_t half = NumberFromText("9.5");
    const std::int32_t comma = NumberFromText("9,5");
    const std::int32_t exponent = NumberFromText("2.5E1");
    // All three reads happen first, then the locale goes back to "C" before the checks, so the
    // remaining tests in this process run under the usual locale.
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(half, 10);
    // Under a comma locale the comma still stops the read, so NumberFromText does not follow
    // localeconv.
    EXPECT_EQ(comma, 9);
    EXPECT_EQ(exponent, 25);
}

} // namespace
