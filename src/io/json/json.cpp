/*
 * Turns ordered JSON values into text in three layouts, and text back into values. A tree is built
 * from plain values plus number() and string(), which map non-finite doubles to null and stray
 * bytes to valid UTF-8, and then goes to text(), report() or line(). The last two share the
 * recursive inlineText(), which hands keys and leaves to scalar() and so yields ASCII; text()
 * leaves the layout to the library and keeps UTF-8 characters unescaped. No state is kept between
 * calls.
 */
#include "io/json/json.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace aerial::json {

namespace {

// number() compares strictly below this bound, because from 2^53 on a double no longer tells
// neighbouring integers apart: 2^53 + 1 rounds to 2^53.
constexpr double kExactIntegers = 9007199254740992.0;  // 2^53

// Scalars by the library; the replacing error handler turns a stray invalid UTF-8 byte in a
// path into U+FFFD rather than an exception in the middle of a report.
std::string scalar(const Json& j) {
    return j.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// Length of the valid UTF-8 sequence at `k`, or 0.
std::size_t utf8Length(std::string_view s, std::size_t k) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(k);
    std::size_t length = 0;
    // C0 and C1 could only start overlong forms and F5 upwards would pass U+10FFFF, so no branch
    // takes them. A continuation byte (80 to BF) in lead position also ends in 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
    } else {
        return 0;
    }
    // Must come before the continuation bytes are read: a sequence cut off by the end of the view
    // gives 0.
    if (k + length > s.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(k + i) & 0xC0) != 0x80) {
            return 0;
        }
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8 either.
    const unsigned char second = byte(k + 1);
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
        (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
        return 0;
    }
    return length;
}

// Recurses by hand because an unindented dump() puts no space after ',' and ':'. An object holding
// a = [1, 2] gives {"a": [1, 2]}; empty containers give {} and [].
std::string inlineText(const Json& j) {
    if (j.is_object()) {
        std::string out = "{";
        bool first = true;
        for (const auto& [key, value] : j.items()) {
            out += (first ? "" : ", ") + scalar(Json(key)) + ": " + inlineText(value);
            first = false;
        }
        return out + "}";
    }
    if (j.is_array()) {
        std::string out = "[";
        for (std::size_t k = 0; k < j.size(); ++k) {
            out += (k ? ", " : "") + inlineText(j[k]);
        }
        return out + "]";
    }
    return scalar(j);
}

}  // namespace

Json string(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        const auto ch = static_cast<unsigned char>(bytes[k]);
        if (ch < 0x80) {
            out += static_cast<char>(ch);
        } else if (const std::size_t length = utf8Length(bytes, k); length > 0) {
            out.append(bytes.substr(k, length));
            // The loop's own ++k steps over the last byte of the sequence.
            k += length - 1;
        } else {
            // U+0080 to U+00FF take two UTF-8 bytes, the top two bits in the first and the low six
            // in the second: byte E9 becomes C3 A9.
            out += static_cast<char>(0xC0 | (ch >> 6));
            out += static_cast<char>(0x80 | (ch & 0x3F));
        }
    }
    return Json(out);
}

Json number(double value) {
    if (!std::isfinite(value)) {
        return Json(nullptr);
    }
    // The magnitude bound also keeps the cast to int64 in range. Negative zero passes the
    // whole-number test but would lose its sign as an integer, hence the extra condition.
    if (value == std::floor(value) && std::abs(value) < kExactIntegers &&
        !(value == 0.0 && std::signbit(value))) {
        return Json(static_cast<std::int64_t>(value));
    }
    return Json(value);
}

std::string text(const Json& j) {
    // dump() writes a non-finite double as null too, should one come in without number().
    return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string line(const Json& j) {
    return inlineText(j) + "\n";
}

std::string report(const Json& j, const std::set<std::string>& expanded) {
    if (!j.is_object() || j.empty()) {
        return inlineText(j) + "\n";
    }
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : j.items()) {
        out += std::string(first ? "\n" : ",\n") + "  " + scalar(Json(key)) + ": ";
        first = false;
        // Naming a scalar or an empty container in `expanded` has no effect, so no bracket pair is
        // ever opened around nothing.
        if (expanded.count(key) == 0 || !value.is_structured() || value.empty()) {
            out += inlineText(value);
            continue;
        }
        const bool object = value.is_object();
        out += object ? "{" : "[";
        bool firstItem = true;
        // For an array, items() supplies the index as the key, which is why itemKey is written for
        // objects only.
        for (const auto& [itemKey, item] : value.items()) {
            out += std::string(firstItem ? "\n" : ",\n") + "    ";
            if (object) {
                out += scalar(Json(itemKey)) + ": ";
            }
            out += inlineText(item);
            firstItem = false;
        }
        out += object ? "\n  }" : "\n  ]";
    }
    return out + "\n}\n";
}

Json parse(const std::string& content, const std::string& name) {
    try {
        return Json::parse(content);
    } catch (const Json::parse_error& e) {
        throw std::invalid_argument(name + ": malformed JSON: " + e.what());
    }
}

}  // namespace aerial::json
