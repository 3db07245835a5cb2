// PNG pictures of transmittance, as ILT tools and data sets keep masks: decoded by libpng to
// 8-bit grey (other PNGs are converted by libpng), values / 255, row-major with the file's first
// row as row 0 (the array order the data sets store, no flip).
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace aerial::png {

class FormatError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct GreyImage {
    int width = 0;
    int height = 0;
    std::vector<double> values;  // height rows of width values in [0, 1]
};

// Throws FormatError naming the fault ("not a PNG file (…)"); refuses more than maxPixels.
GreyImage decodeGrey(const std::string& bytes, std::size_t maxPixels = std::size_t{1} << 28);

// The 8-bit grey PNG of values in [0, 1] (clamped, rounded to /255): for tests and round trips.
std::string encodeGrey(const std::vector<double>& values, int width, int height);

// The 8-bit RGB PNG of `rgb` (height rows of width (r, g, b) bytes, the first row on top): for
// pictures drawn in colour (the full-chip overview).
std::string encodeRgb(const std::vector<unsigned char>& rgb, int width, int height);

}  // namespace aerial::png
