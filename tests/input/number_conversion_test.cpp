/*
 * Pins down how cell text turns into numbers: convertInteger follows atoi and convertReal follows
 * atof, both taking the longest valid prefix and giving zero if there is none. Tables of cases
 * cover the edges, and a pseudo-random run compares convertReal with strtod.
 */
#include "engine/input/number_conversion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace aerial {
namespace {

// Out-of-range text, undefined for atoi, must stop at the nearest int limit. The value decides,
// not the digit count: the long run of zeros before 12 still gives -12. A space after the sign
// ends the number, so "- 5" is 0.
TEST(ConvertInteger, AtoiRulesWithSaturation) {
    struct Case {
        const char* text;
        int expected;
    } cases[] = {
        {"", 0},
        {"abc", 0},
        {"128", 128},
        {"  \v\f-42xyz", -42},
        {"+7", 7},
        {"3.7", 3},
        {"1e2", 1},
        {"- 5", 0},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"-2147483649", -2147483647 - 1},
        {"99999999999999999999999999", 2147483647},
        {"-00000000000000000000000012", -12},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(convertInteger(c.text), c.expected) << '"' << c.text << '"';
    }
}

TEST(ConvertReal, AtofRules) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* text;
        double expected;
    } cases[] = {
        {"", 0.0},
        {"letters", 0.0},
        {" 3.5e2abc", 350.0},
        {"1.5", 1.5},
        {"-0.25", -0.25},
        {"+.5", 0.5},
        {"5.", 5.0},
        {".", 0.0},
        {"1e", 1.0},
        {"1e+", 1.0},
        {"2E-3", 0.002},
        {"193.0nm", 193.0},
        {"1,5", 1.0},  // the point is the only decimal separator
        {"1e400", inf},
        {"-1e400", -inf},
        {"1e-400", 0.0},
        {"0x1p-1074", std::numeric_limits<double>::denorm_min()},
        {"0x1.8p1", 3.0},
        {"-0X10", -16.0},
        {"0x", 0.0},
        {"0xg", 0.0},
        {"inf", inf},
        {"-Infinity", -inf},
        {"INFx", inf},
        {"0.1", 0.1},
        {"123456789012345678901234567890", 123456789012345678901234567890.0},
        {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
    };
    // The comparison is exact, so a result one rounding step off fails.
    for (const Case& c : cases) {
        EXPECT_EQ(convertReal(c.text), c.expected) << '"' << c.text << '"';
    }
    // Zero and minus zero compare equal, so only signbit shows that the sign survives, also on
    // underflow.
    EXPECT_TRUE(std::signbit(convertReal("-0")));
    EXPECT_TRUE(std::signbit(convertReal("-1e-400")));
}

TEST(ConvertReal, NotANumberKeepsItsSign) {
    for (const char* text : {"nan", "NaN(123)", " nan junk"}) {
        const double value = convertReal(text);
        EXPECT_TRUE(std::isnan(value)) << text;
        EXPECT_FALSE(std::signbit(value)) << text;
    }
    EXPECT_TRUE(std::isnan(convertReal("-nan")));
    EXPECT_TRUE(std::signbit(convertReal("-nan")));
}

// The C library's strtod in the C locale is the yardstick for ordinary numbers.
TEST(ConvertReal, AgreesWithStrtodOnDecimalText) {
    // A fixed seed lets a failure be repeated; the unsigned arithmetic wraps by definition, and
    // the shift drops the weakly random low bits.
    unsigned state = 12345;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    for (int i = 0; i < 20000; ++i) {
        // Magnitudes stay below about 1e305 and, unless zero, at or above 1e-301, so neither
        // overflow nor subnormals occur here; the table above holds those.
        const std::string text = std::to_string(static_cast<int>(next() % 200000) - 100000) + "." +
                                 std::to_string(next() % 1000000) + "e" +
                                 std::to_string(static_cast<int>(next() % 600) - 300);
        EXPECT_EQ(convertReal(text), std::strtod(text.c_str(), nullptr)) << text;
    }
}

}  // namespace
}  // namespace aerial
