// The table renderer against the C library's "%f" on values that stress rounding, sign and range.
#include "engine/output/fixed_format.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace aerial {
namespace {

// The longest "%f" text among doubles is 317 characters, for -DBL_MAX, so 512 bytes hold it and
// the terminating zero without truncation.
std::string viaPrintf(double value) {
    char text[512];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

std::string viaRenderer(double value) {
    char text[kFixedTextCapacity];
    return std::string(text, formatFixed6(value, text));
}

double fromBits(std::uint64_t bits) {
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::vector<double> valueTable() {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> v = {0.0,
                             -0.0,
                             1e-7,
                             -1e-7,
                             -4e-7,
                             -5e-7,
                             -6e-7,
                             0.0000005,
                             0.0000015,
                             0.0000025,
                             2.5e-7,
                             1.0000005,
                             0.5,
                             1.5,
                             2.5,
                             -0.5,
                             999999.9999995,
                             1e300,
                             -1e300,
                             DBL_MAX,
                             -DBL_MAX,
                             DBL_MIN,
                             -DBL_MIN,
                             4.9e-324,
                             -4.9e-324,
                             DBL_TRUE_MIN,
                             inf,
                             -inf,
                             1e15,
                             1e16,
                             1e17,
                             9007199254740993.0,
                             123456.654321,
                             3.141592653589793,
                             std::numeric_limits<double>::quiet_NaN(),
                             -std::numeric_limits<double>::quiet_NaN(),
                             fromBits(0x7ff0000000000001ull),
                             fromBits(0xfff8000000000123ull)};
    // Exact binary ties at the seventh decimal: odd multiples of 2^-7 (0.0078125 ...) and of
    // 5^-k style halves near them.
    for (int k = -2000; k <= 2000; ++k) {
        // An odd k has exactly seven decimals, the last a 5, and the double holds it exactly, so
        // the tie goes to the even digit: 1/128 = 0.0078125 prints 0.007812, 3/128 = 0.0234375
        // prints 0.023438.
        v.push_back(k / 128.0);
        v.push_back(k / 1024.0 + 1e6);
        // An odd k aims at half a millionth, which binary holds only approximately here, so the
        // nearest double decides the direction and not the tie rule.
        v.push_back(k * 0.0000005);
        v.push_back(k * 1e-7 - 5e-8);
    }
    // The exponents run past both ends: 10^-330 underflows to 0, so the second push adds -0.0, and
    // -5 · 10^308 overflows to -infinity.
    for (int e = -330; e <= 308; ++e) {
        v.push_back(std::pow(10.0, e));
        v.push_back(-5.0 * std::pow(10.0, e));
        v.push_back(std::nextafter(std::pow(10.0, e), 0.0));
    }
    // The fixed seed repeats the engine's sequence, and the loops below draw from it in turn, so
    // an added or moved draw changes the values after it.
    std::mt19937_64 random(20261222);
    // Near the decimal halves of the seventh place, and around 2^40 where the renderer changes
    // method.
    for (int i = 0; i < 20000; ++i) {
        // A draw of 1234567 gives 1.2345675, halfway between two six-decimal results; the stored
        // double may lie on either side, so both its neighbours are added too.
        const double tie = (static_cast<double>(random() % 2000000000) + 0.5) / 1e6;
        for (double x : {tie, std::nextafter(tie, 0.0), std::nextafter(tie, 1e300), -tie}) {
            v.push_back(x);
        }
    }
    // Both start at 2^40 and move one double at a time, 2^-13 apart below it and 2^-12 above, so
    // they stay within 0.03 of the boundary.
    double below = std::ldexp(1.0, 40);
    double above = below;
    for (int k = 0; k < 100; ++k) {
        v.insert(v.end(), {below, -below, above, -above});
        below = std::nextafter(below, 0.0);
        above = std::nextafter(above, 1e300);
    }
    std::uniform_real_distribution<double> typical(-2000.0, 2000.0);
    for (int i = 0; i < 50000; ++i) {
        v.push_back(fromBits(random()));  // any bit pattern: every exponent, NaN payloads
        v.push_back(typical(random));
        v.push_back(typical(random) * 1e-6);
    }
    return v;
}

TEST(FixedFormat, EqualsPrintfByteForByte) {
    const std::vector<double> values = valueTable();
    int mismatches = 0;
    for (double value : values) {
        const std::string expected = viaPrintf(value);
        const std::string actual = viaRenderer(value);
        // The text comparison comes first, so each differing value is counted, but only the first
        // ten are printed; the total is checked after the loop.
        if (expected != actual && ++mismatches <= 10) {
            ADD_FAILURE() << "value bits " << std::hex <<
                [&] {
                    // The bits identify the value where decimal text cannot, for example between
                    // two NaN payloads.
                    std::uint64_t b;
                    std::memcpy(&b, &value, sizeof b);
                    return b;
                }() << ": printf \""
                          << expected << "\", renderer \"" << actual << "\"";
        }
    }
    EXPECT_EQ(mismatches, 0) << "of " << values.size() << " values";
}

TEST(FixedFormat, LongestRenderingFits) {
    // One sign, 309 integer digits, the point and six decimals make 317.
    EXPECT_EQ(viaRenderer(-DBL_MAX).size(), 317u);
    EXPECT_LE(viaRenderer(-DBL_MAX).size(), kFixedTextCapacity);
}

}  // namespace
}  // namespace aerial
