#include "output/fixed_format.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace aerial {

std::size_t formatFixed6(double value, char* out) {
    if (std::isnan(value)) {
        // to_chars would render the sign of a NaN too, but spell it out for every library.
        const char* text = std::signbit(value) ? "-nan" : "nan";
        const std::size_t length = std::strlen(text);
        // The caller takes the length; the text is never NUL-terminated.
        std::memcpy(out, text, length);  // NOLINT(bugprone-not-null-terminated-result)
        return length;
    }
    const auto result =
        std::to_chars(out, out + kFixedTextCapacity, value, std::chars_format::fixed, 6);
    return static_cast<std::size_t>(result.ptr - out);
}

}  // namespace aerial
