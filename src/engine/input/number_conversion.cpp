/*
 * Converts the leading number of a cell's text and ignores whatever follows it. Integers are
 * accumulated digit by digit and saturated. For reals, the code first finds the exact extent of
 * the number, mantissa and then exponent, and hands only that range to std::from_chars, which does
 * not depend on the locale. The same scan records the number's rough magnitude, which decides
 * between infinity and zero when from_chars reports a value out of range.
 */
#include "engine/input/number_conversion.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

namespace aerial {

namespace {

// The character tests compare against literal characters instead of calling the <cctype>
// functions, whose answers can change with the C locale.
bool isSpace(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}
bool isDigit(char ch) {
    return ch >= '0' && ch <= '9';
}
bool isHexDigit(char ch) {
    return isDigit(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}
char lower(char ch) {
    return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
}

// word must be given in lower case, since only text is folded. at must not exceed text.size(), or
// the unsigned subtraction would wrap around.
bool startsWithNoCase(std::string_view text, std::size_t at, std::string_view word) {
    if (text.size() - at < word.size()) {
        return false;
    }
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (lower(text[at + i]) != word[i]) {
            return false;
        }
    }
    return true;
}

std::size_t skipSpace(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && isSpace(text[at])) {
        ++at;
    }
    return at;
}

// Decimal exponent, saturated well beyond any double's range.
long readExponent(std::string_view text, std::size_t& at) {
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    long value = 0;
    while (at < text.size() && isDigit(text[at])) {
        // Growth stops once the value reaches 1000000, so it stays below 10000000 and cannot
        // overflow a long. The remaining digits are still consumed, leaving at behind the whole
        // field.
        if (value < 1000000) {
            value = value * 10 + (text[at] - '0');
        }
        ++at;
    }
    return negative ? -value : value;
}

// True when an exponent field (letter, optional sign, at least one digit) starts at `at`.
bool exponentFollows(std::string_view text, std::size_t at, char letter) {
    if (at >= text.size() || lower(text[at]) != letter) {
        return false;
    }
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        ++at;
    }
    // Without a digit the letter is not part of the number: "2e+" converts as 2.
    return at < text.size() && isDigit(text[at]);
}

// Scans a mantissa of `digit` characters with an optional point. Returns its end, or `start`
// when it holds no digit. `leadExponent` receives the position of the first non-zero digit
// relative to the point, in digits (0 for "1.5", -2 for "0.015"), for telling overflow from
// underflow.
template <typename IsDigitFn>
std::size_t scanMantissa(std::string_view text, std::size_t start, IsDigitFn digitTest,
                         long& leadExponent) {
    std::size_t at = start;
    long integerDigits = 0;
    // Counted across the point, so integer and fraction digits share one numbering; -1 means that
    // only zeros have been seen.
    long firstNonZero = -1;  // index among all digits
    long digitIndex = 0;
    bool any = false;
    while (at < text.size() && digitTest(text[at])) {
        if (firstNonZero < 0 && text[at] != '0') {
            firstNonZero = digitIndex;
        }
        ++digitIndex;
        ++integerDigits;
        ++at;
        any = true;
    }
    if (at < text.size() && text[at] == '.') {
        std::size_t afterPoint = at + 1;
        std::size_t scan = afterPoint;
        while (scan < text.size() && digitTest(text[scan])) {
            if (firstNonZero < 0 && text[scan] != '0') {
                firstNonZero = digitIndex;
            }
            ++digitIndex;
            ++scan;
        }
        // The point is taken only with a digit on at least one side: "5." and ".5" are numbers, a
        // lone "." is not.
        if (scan > afterPoint || any) {
            any = true;
            at = scan;
        }
    }
    // For "1.5" this gives 1 - 0 = 1 and for "0.015" 1 - 2 = -1, so a non-zero mantissa is below
    // the base raised to this power. A mantissa of zeros gives 0.
    leadExponent = firstNonZero < 0 ? 0 : integerDigits - firstNonZero;
    return any ? at : start;
}

// Negating the magnitude, rather than subtracting it from 0, keeps the sign of zero: "-0" gives
// -0.0.
double signedValue(bool negative, double magnitude) {
    return negative ? -magnitude : magnitude;
}

}  // namespace

int convertInteger(std::string_view text) {
    std::size_t at = skipSpace(text);
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    // The limit is 2147483648, the magnitude of the smallest int, so "-2147483648" is accumulated
    // exactly.
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<int>::max()} + 1;
    std::int64_t value = 0;
    while (at < text.size() && isDigit(text[at])) {
        // A value past the limit stops growing but stays past it, so the range tests below still
        // saturate. The largest value reached is about 2.1e10, well within 64 bits.
        if (value <= kLimit) {
            value = value * 10 + (text[at] - '0');
        }
        ++at;
    }
    if (negative) {
        value = -value;
    }
    // The range is tested after the sign is applied because the negative side reaches one further
    // than the positive.
    if (value > std::numeric_limits<int>::max()) {
        return std::numeric_limits<int>::max();
    }
    if (value < std::numeric_limits<int>::min()) {
        return std::numeric_limits<int>::min();
    }
    return static_cast<int>(value);
}

double convertReal(std::string_view text) {
    std::size_t at = skipSpace(text);
    bool negative = false;
    // The sign is consumed here because from_chars accepts no leading plus; it is applied again
    // through signedValue.
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }

    // Three letters are enough: "infinity" starts with "inf", and what follows does not change the
    // result.
    if (startsWithNoCase(text, at, "inf")) {
        return signedValue(negative, std::numeric_limits<double>::infinity());
    }
    if (startsWithNoCase(text, at, "nan")) {
        return signedValue(negative, std::numeric_limits<double>::quiet_NaN());
    }

    const bool hex = at + 1 < text.size() && text[at] == '0' && lower(text[at + 1]) == 'x';
    if (hex) {
        long lead = 0;
        // from_chars in hex format expects no "0x" prefix, so the range starts behind it.
        const std::size_t start = at + 2;
        const std::size_t end = scanMantissa(text, start, isHexDigit, lead);
        if (end != start) {
            std::size_t stop = end;
            long exponent = 0;
            if (exponentFollows(text, stop, 'p')) {
                ++stop;
                exponent = readExponent(text, stop);
            }
            double magnitude = 0.0;
            const auto result = std::from_chars(text.data() + start, text.data() + stop, magnitude,
                                                std::chars_format::hex);
            if (result.ec == std::errc::result_out_of_range) {
                // A hexadecimal digit is worth four bits and the p exponent counts powers of two,
                // hence the factor 4. "0x1p2000" gives 4 + 2000 > 0 and becomes infinity;
                // "0x1p-2000" gives -1996 and becomes zero.
                const bool overflow = lead * 4 + exponent > 0;
                magnitude = overflow ? std::numeric_limits<double>::infinity() : 0.0;
            }
            return signedValue(negative, magnitude);
        }
        // "0x" without hex digits: the number is the leading 0.
        return signedValue(negative, 0.0);
    }

    long lead = 0;
    const std::size_t end = scanMantissa(text, at, isDigit, lead);
    // With no digits the result is plain 0.0, even after a minus sign.
    if (end == at) {
        return 0.0;
    }
    std::size_t stop = end;
    long exponent = 0;
    // stop moves past the exponent only when the field is complete: "1.5e3mm" passes "1.5e3" on
    // and gives 1500.
    if (exponentFollows(text, stop, 'e')) {
        ++stop;
        exponent = readExponent(text, stop);
    }
    double magnitude = 0.0;
    const auto result = std::from_chars(text.data() + at, text.data() + stop, magnitude,
                                        std::chars_format::general);
    // from_chars reports overflow and underflow with the same code and leaves magnitude untouched,
    // so the direction comes from the scan: "1e400" gives 1 + 400 > 0 and infinity, "1e-400" gives
    // -399 and zero.
    if (result.ec == std::errc::result_out_of_range) {
        const bool overflow = lead + exponent > 0;
        magnitude = overflow ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return signedValue(negative, magnitude);
}

}  // namespace aerial
