/*
 * Formats a double with std::to_chars, which ignores the locale; NaN is written by hand.
 */
#include "study/inputs/input_layout.hpp"

#include <charconv>
#include <cmath>

namespace aerial::tools {

std::string numberText(double value) {
    if (std::isnan(value)) {
        return std::signbit(value) ? "-nan" : "nan";
    }
    // The shortest form of a double fits easily in 64 characters, so result.ec needs no test.
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

}  // namespace aerial::tools
