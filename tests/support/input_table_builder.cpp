/*
 * Collects optical parameters and mask rectangles through chained setters and renders them as a
 * tab-separated table. Nothing is rendered before text() runs: it lists the parameter values in
 * label order, puts the overriding texts in place, and then appends the rectangles. Apart from
 * powers and row numbers the setters check nothing, so a test can compose tables with extreme or
 * contradictory values.
 */
#include "support/input_table_builder.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "support/file_bytes.hpp"

namespace aerial::testing {

namespace {

// Rows count from 0, after a title and a heading row, so value k stands in row k + 2; rows 2 to 22
// match the 21 labels.
constexpr int kFirstParamRow = 2;
constexpr int kLastParamRow = 22;

// Must keep the order in which text() pushes the values, since both are indexed by the same k.
const char* const kParamLabels[] = {
    "gridSize", "pitch",   "wavelength", "na",      "sigma",   "tiltX",   "tiltY",
    "defocus",  "aberrX1", "aberrX2",    "aberrX3", "aberrX4", "aberrX5", "aberrX6",
    "aberrY1",  "aberrY2", "aberrY3",    "aberrY4", "aberrY5", "aberrY6", "rectCount"};

void checkPower(int power) {
    // Power p is stored at index p - 1, so 0 or 7 would write outside the six coefficients.
    if (power < 1 || power > 6) {
        throw std::invalid_argument("wavefront power must be 1..6");
    }
}

}  // namespace

std::string exactText(double value) {
    // Spelled out here so that the text is the same on each library and the sign survives.
    if (std::isnan(value)) {
        return std::signbit(value) ? "-nan" : "nan";
    }
    char buffer[64];
    // Without a precision, to_chars picks the shortest text that reads back the same and ignores
    // the locale. Such a text has at most 24 characters, so the buffer is large enough; no
    // terminating zero is written, hence the end pointer.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

InputTableBuilder::InputTableBuilder() = default;

InputTableBuilder& InputTableBuilder::gridSize(int value) {
    params_.gridSize = value;
    return *this;
}
InputTableBuilder& InputTableBuilder::pitch(double value) {
    params_.pitch = value;
    return *this;
}
InputTableBuilder& InputTableBuilder::wavelength(double value) {
    params_.wavelength = value;
    return *this;
}
InputTableBuilder& InputTableBuilder::na(double value) {
    params_.na = value;
    return *this;
}
InputTableBuilder& InputTableBuilder::sigma(double value) {
    params_.sigma = value;
    return *this;
}
InputTableBuilder& InputTableBuilder::tilt(double x, double y) {
    params_.tiltX = x;
    params_.tiltY = y;
    return *this;
}
InputTableBuilder& InputTableBuilder::defocus(double value) {
    params_.defocus = value;
    return *this;
}
InputTableBuilder& InputTableBuilder::aberrX(int power, double value) {
    checkPower(power);
    params_.aberrX[power - 1] = value;
    return *this;
}
InputTableBuilder& InputTableBuilder::aberrY(int power, double value) {
    checkPower(power);
    params_.aberrY[power - 1] = value;
    return *this;
}
InputTableBuilder& InputTableBuilder::params(const OpticalParams& value) {
    // Replaces all scalars set so far, so single setters meant to differ from `value` must come
    // after this call.
    params_ = value;
    return *this;
}
InputTableBuilder& InputTableBuilder::rect(const MaskRect& value) {
    rects_.push_back(value);
    return *this;
}
InputTableBuilder& InputTableBuilder::rect(double transRe, double transIm, double x1, double x2,
                                           double y1, double y2) {
    return rect(MaskRect{transRe, transIm, x1, x2, y1, y2});
}
InputTableBuilder& InputTableBuilder::rectCount(int value) {
    rectCount_ = value;
    return *this;
}
InputTableBuilder& InputTableBuilder::parameterText(int row, const std::string& text) {
    if (row < kFirstParamRow || row > kLastParamRow) {
        throw std::invalid_argument("parameter rows are 2..22");
    }
    // Applied last in text(), so an override beats the typed setter of that row even when the
    // setter is called later; of two overrides for one row the later wins.
    overrides_.emplace_back(row, text);
    return *this;
}
InputTableBuilder& InputTableBuilder::lineEnd(const std::string& value) {
    lineEnd_ = value;
    return *this;
}

std::string InputTableBuilder::text() const {
    std::vector<std::string> values;
    values.push_back(std::to_string(params_.gridSize));
    for (double v : {params_.pitch, params_.wavelength, params_.na, params_.sigma, params_.tiltX,
                     params_.tiltY, params_.defocus}) {
        values.push_back(exactText(v));
    }
    for (double v : params_.aberrX) {
        values.push_back(exactText(v));
    }
    for (double v : params_.aberrY) {
        values.push_back(exactText(v));
    }
    // A count that was set need not match the rows: rectCount(5) with three rectangles writes 5
    // above three rows.
    values.push_back(std::to_string(rectCount_.value_or(static_cast<int>(rects_.size()))));
    for (const auto& [row, text] : overrides_) {
        values[row - kFirstParamRow] = text;
    }

    std::string out = "aerial input table" + lineEnd_ + "\tparameter\tvalue" + lineEnd_;
    for (std::size_t k = 0; k < values.size(); ++k) {
        out += std::to_string(k + 1) + "\t" + kParamLabels[k] + "\t" + values[k] + lineEnd_;
    }
    out += lineEnd_;  // row 23
    // Row 24, which puts the first rectangle in row 25.
    out += "\ttransRe\ttransIm\tx1\tx2\ty1\ty2" + lineEnd_;
    for (std::size_t i = 0; i < rects_.size(); ++i) {
        const MaskRect& r = rects_[i];
        out += std::to_string(i) + "\t" + exactText(r.transRe) + "\t" + exactText(r.transIm) +
               "\t" + exactText(r.x1) + "\t" + exactText(r.x2) + "\t" + exactText(r.y1) + "\t" +
               exactText(r.y2) + lineEnd_;
    }
    return out;
}

void InputTableBuilder::write(const std::string& path) const {
    writeBytes(path, text());
}

}  // namespace aerial::testing
