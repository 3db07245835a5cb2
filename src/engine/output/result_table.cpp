/*
 * Turns one run's spectrum and image grids into the bytes of three tab-separated tables. A layout
 * constant pairs a title with an axis rule and a cell rule; the rendering functions pick the
 * template instance for the cell rule, and renderTableText then calls back for each axis value and
 * cell as it writes. No state is kept between calls: the run result is only read, and the text
 * goes into the caller's string, which writeTableFile can put on disk.
 */
#include "engine/output/result_table.hpp"

#include <cmath>
#include <cstring>

#include "engine/model/protocol.hpp"
#include "engine/output/table_text.hpp"
#include "base/platform/file_stream.hpp"

namespace aerial {

namespace {

using namespace std::string_view_literals;

// Shift_JIS (code page 932) titles.
constexpr std::string_view kAmplitudeTitle =
    "\x83\x74\x81\x5B\x83\x8A\x83\x47\x95\xCF\x8A\xB7\x8C\xE3\x82\xCC\x94\x67\x93\xAE\x90\x55"
    "\x95\x9D\n\t"sv;
constexpr std::string_view kPhaseTitle =
    "\x83\x74\x81\x5B\x83\x8A\x83\x47\x95\xCF\x8A\xB7\x8C\xE3\x82\xCC\x8C\xF5\x82\xCC\x88\xCA"
    "\x91\x8A\n\t"sv;
constexpr std::string_view kIntensityTitle =
    "\x93\x8A\x89\x65\x91\x9C\x8C\xF5\x8B\xAD\x93\x78\x95\xAA\x95\x7A\x49\x49\x5B\x69\x5D\x5B"
    "\x6A\x5D\n\t"sv;

// Zero falls at k = halfInt(gridSize). On the frequency axis neighbours differ by wavelength /
// (gridSize * pitch): wavelength 0.5, gridSize 100 and pitch 0.05 give 0.5 / 5 = 0.1. The division
// never meets a gridSize of 0 here, because renderTableText asks for no axis value then.
double axisValue(AxisRule rule, int k, const OpticalParams& p) {
    const int half = halfInt(p.gridSize);
    const double offset = static_cast<double>(k - half);
    if (rule == AxisRule::SpatialFrequency) {
        const double spacing = static_cast<double>(p.gridSize) * p.pitch;
        return (offset * p.wavelength) / spacing;
    }
    return offset * p.pitch;
}

// i picks the data line and j runs along it, so writing one line walks the first index of the
// grids.
template <CellRule kRule>
double cellValue(int j, int i, const RunResult& s) {
    if constexpr (kRule == CellRule::SpectrumAmplitude) {
        const double re = s.spectrum.re[j][i];
        const double im = s.spectrum.im[j][i];
        return std::sqrt(re * re + im * im);
    } else if constexpr (kRule == CellRule::SpectrumPhase) {
        return phaseOf(s.spectrum.re[j][i], s.spectrum.im[j][i]);
    } else {
        return s.intensity.values[j][i];
    }
}

// The table with cells by kRule: the cell rule is fixed at compile time so the loop over the
// cells does not test it.
template <CellRule kRule>
void renderPart(const ResultTableLayout& layout, const OpticalParams& p, const RunResult& result,
                int part, int parts, std::string& text) {
    renderTableText(
        layout.title, p.gridSize, [&](int k) { return axisValue(layout.axis, k, p); },
        [&](int j, int i) { return cellValue<kRule>(j, i, result); }, part, parts, text);
}

}  // namespace

const ResultTableLayout kAmplitudeTable{kAmplitudeFileName, kAmplitudeTitle,
                                        AxisRule::SpatialFrequency, CellRule::SpectrumAmplitude};
const ResultTableLayout kPhaseTable{kPhaseFileName, kPhaseTitle, AxisRule::SpatialFrequency,
                                    CellRule::SpectrumPhase};
const ResultTableLayout kIntensityTable{kIntensityFileName, kIntensityTitle,
                                        AxisRule::ImagePosition, CellRule::Intensity};
const ResultTableLayout* const kResultTables[3] = {&kAmplitudeTable, &kPhaseTable,
                                                   &kIntensityTable};

// The quotient loses the quadrant, so the sign of re and im restores it: (-1, 1) gives atan(-1) +
// pi = 3 pi / 4.
double phaseOf(double re, double im) {
    if (re > 0.0) {
        return std::atan(im / re);
    }
    // Keeps the division below from meeting zero. std::atan2 would give pi / 2 for (0, 1), so it
    // is no drop-in replacement.
    if (re == 0.0) {
        return 0.0;
    }
    if (im > 0.0) {
        return std::atan(im / re) + kPi;
    }
    return std::atan(im / re) - kPi;
}

void renderResultTablePart(const ResultTableLayout& layout, const OpticalParams& p,
                           const RunResult& result, int part, int parts, std::string& text) {
    // A new CellRule needs its own case: without one nothing is rendered and text keeps its old
    // content.
    switch (layout.cell) {
        case CellRule::SpectrumAmplitude:
            renderPart<CellRule::SpectrumAmplitude>(layout, p, result, part, parts, text);
            break;
        case CellRule::SpectrumPhase:
            renderPart<CellRule::SpectrumPhase>(layout, p, result, part, parts, text);
            break;
        case CellRule::Intensity:
            renderPart<CellRule::Intensity>(layout, p, result, part, parts, text);
            break;
    }
}

void renderResultTable(const ResultTableLayout& layout, const OpticalParams& p,
                       const RunResult& result, std::string& text) {
    // Part 0 of 1 is both first and last, so it gets the title, the axis line and the closing
    // empty line.
    renderResultTablePart(layout, p, result, 0, 1, text);
}

std::string renderResultTable(const ResultTableLayout& layout, const OpticalParams& params,
                              const RunResult& result) {
    std::string text;
    renderResultTable(layout, params, result, text);
    return text;
}

bool writeTableFile(const std::string& path, std::string_view bytes) {
    return platform::replaceFile(path, bytes, false);
}

}  // namespace aerial
