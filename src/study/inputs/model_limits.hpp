// Where the engine's fixed optical model gives an answer that differs from the physics by more
// than a user would guess: source points snapped to whole samples, tilt, a coarse pupil, orders
// cut off at the grid's edge, odd grids, the scalar paraxial model at high NA, and inputs that
// read as something else than they look (reversed edges, overlapping rectangles, |t| > 1).
//
// Pure computation on the values the engine stores; docs/model-limits.md gives the measured size
// of each error.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "engine/model/run_data.hpp"

namespace aerial::tools {

struct LimitRectangle {
    int line = 0;  // line of the file, from 1
    double transRe = 0.0;
    double transIm = 0.0;
    double x1 = 0.0;
    double x2 = 0.0;
    double y1 = 0.0;
    double y2 = 0.0;
};

// The values as the engine stores them (counts capped, edges clamped): its own parameters, and
// the rectangles with the lines they were read from.
struct LimitInput {
    OpticalParams params{};
    std::vector<LimitRectangle> rects;
};

struct LimitWarning {
    std::string code;  // stable name, e.g. "source-snapped"
    int line;          // line of the file, from 1; 0 when it concerns no one line
    std::string message;
    // Further warnings of this code, after the listed ones, counted but not worded: only the
    // first `listedPerCode` of a code are formatted (an input can hold 10^5 overlaps).
    long long unlisted = 0;
};

// The thresholds at which a limit is reported.
inline constexpr double kSigmaTolerance = 0.05;   // effective sigma off by more than 5 %
inline constexpr double kMinPupilSamples = 10.0;  // pupil radius in frequency samples
inline constexpr double kScalarNaLimit = 0.6;     // above it the scalar paraxial model misleads
inline constexpr double kWaterIndex = 1.44;       // water at 193 nm: no NA reaches it

// The 13 source points as the engine places them: shifts rounded to whole samples, halves up.
struct SourceSampling {
    double pupilRadius = 0.0;                // R = ((pitch * na) * N) / wavelength, in samples
    std::array<double, 5> shifts{};          // for i (or j) = -2 .. 2, in samples
    std::array<double, 5> ideal{};           // i * sigma * R / 2 before rounding
    std::array<double, 5> effectiveSigma{};  // shift / (i R / 2) for i != 0; sigma at i = 0
    bool symmetric = true;                   // shift(-i) == -shift(i) for i = 1, 2
};

SourceSampling sourceSampling(const LimitInput& input);

// Every limit that bites for this input, in line order of the cause; of each code the first
// `listedPerCode` in that order are worded and the last of them counts the rest.
std::vector<LimitWarning> modelLimitWarnings(const LimitInput& input,
                                             long long listedPerCode = 1LL << 62);

// Whether a warning code names a limit of the model (as opposed to a trap of the file format):
// source-snapped, source-asymmetric, tilt, pupil-coarse, orders-truncated, odd-grid,
// sigma-above-one, high-na-scalar, high-na-defocus.
bool isModelLimit(std::string_view code);

// Whether a cell's text starts with a number written with a decimal comma ("0,93"), which the
// engine reads only up to the comma.
bool hasDecimalComma(std::string_view text);

}  // namespace aerial::tools
