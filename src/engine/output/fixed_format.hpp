// Rendering of a double exactly as the C library's "%f" does: fixed point, six digits after the
// point, a leading minus for negative values (-0.000000 included), "inf"/"-inf" and "nan"/"-nan"
// for values that are not finite. Independent of locale and of the platform's printf.
#pragma once

#include <cstddef>

namespace aerial {

// Long enough for any double: 309 integer digits, the point, six decimals and a sign.
inline constexpr std::size_t kFixedTextCapacity = 330;

// Writes the text of `value` into `out` (at least kFixedTextCapacity bytes, not NUL-terminated)
// and returns its length.
std::size_t formatFixed6(double value, char* out);

}  // namespace aerial
