#include "engine/output/fixed_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace aerial {

namespace {

// |value| below 2^40: exact fixed-point rounding in integers, several times faster than the
// general conversion, which handles everything else. value = m * 2^e exactly, so
// value * 10^6 = (m * 10^6) * 2^e with m * 10^6 < 2^73; the quotient by 2^-e is rounded to
// nearest with ties to even, as "%f" does in the default rounding mode.
constexpr double kFastLimit = 1099511627776.0;  // 2^40

__extension__ typedef unsigned __int128 Uint128;

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";  // GCC and Clang, MinGW included

std::size_t formatSmall(double value, char* out) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const bool negative = (bits >> 63) != 0;
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
    int exponent = -1074;  // subnormals and zero
    if (biased != 0) {
        mantissa |= std::uint64_t{1} << 52;
        exponent = biased - 1075;
    }
    // |value| < 2^40 and mantissa >= 2^52 (normal) give exponent <= -13; subnormals -1074.
    const int shift = -exponent;
    const Uint128 scaled = static_cast<Uint128>(mantissa) * 1000000u;
    std::uint64_t rounded = 0;
    if (shift < 75) {
        const Uint128 one = 1;
        const Uint128 remainder = scaled & ((one << shift) - 1);
        const Uint128 half = one << (shift - 1);
        rounded = static_cast<std::uint64_t>(scaled >> shift);
        if (remainder > half || (remainder == half && (rounded & 1) != 0)) {
            ++rounded;
        }
    }  // else scaled < 2^73 <= half of 2^shift: rounds to 0

    char* p = out;
    if (negative) {
        *p++ = '-';
    }
    // Two digits at a time: the integer part right to left into a scratch, then the six
    // decimals.
    std::uint64_t whole = rounded / 1000000u;
    const auto fraction = static_cast<std::uint32_t>(rounded % 1000000u);
    char digits[24];
    char* end = digits + sizeof digits;
    char* d = end;
    while (whole >= 100) {
        const auto pair = static_cast<unsigned>(whole % 100);
        whole /= 100;
        d -= 2;
        std::memcpy(d, kDigitPairs + std::size_t{2} * pair, 2);
    }
    if (whole >= 10) {
        d -= 2;
        std::memcpy(d, kDigitPairs + std::size_t{2} * whole, 2);
    } else {
        *--d = static_cast<char>('0' + whole);
    }
    std::memcpy(p, d, static_cast<std::size_t>(end - d));
    p += end - d;
    *p++ = '.';
    std::memcpy(p, kDigitPairs + std::size_t{2} * (fraction / 10000), 2);
    std::memcpy(p + 2, kDigitPairs + std::size_t{2} * (fraction / 100 % 100), 2);
    std::memcpy(p + 4, kDigitPairs + std::size_t{2} * (fraction % 100), 2);
    p += 6;
    return static_cast<std::size_t>(p - out);
}

}  // namespace

std::size_t formatFixed6(double value, char* out) {
    if (std::isnan(value)) {
        // to_chars would render the sign of a NaN too, but spell it out for every library.
        const char* text = std::signbit(value) ? "-nan" : "nan";
        const std::size_t length = std::strlen(text);
        // The caller takes the length; the text is never NUL-terminated.
        std::memcpy(out, text, length);  // NOLINT(bugprone-not-null-terminated-result)
        return length;
    }
    if (std::fabs(value) < kFastLimit) {
        return formatSmall(value, out);
    }
    const auto result =
        std::to_chars(out, out + kFixedTextCapacity, value, std::chars_format::fixed, 6);
    return static_cast<std::size_t>(result.ptr - out);
}

}  // namespace aerial
