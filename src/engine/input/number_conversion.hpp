// Text-to-number conversion of one input cell, independent of locale and platform.
#pragma once

#include <cstddef>
#include <string_view>

namespace aerial {

// atoi semantics: leading white space, an optional sign, then decimal digits; the rest is
// ignored. No leading number gives 0; a number beyond the 32-bit range gives the nearest limit.
int convertInteger(std::string_view text);

// atof semantics with the point as decimal separator: leading white space, then the longest
// prefix that forms a decimal or hexadecimal floating-point number, an infinity or a NaN
// ("inf", "infinity", "nan", "nan(...)", any case, optional sign). No leading number gives 0.0;
// a magnitude beyond the double range gives an infinity, one below it a signed zero.
double convertReal(std::string_view text);

}  // namespace aerial
