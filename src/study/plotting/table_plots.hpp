// gnuplot scripts for the result tables: heat maps, profiles, Bossung curves. Pure text
// generation, without terminal and output, which runGnuplot adds.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "study/analysis/image_metrics.hpp"
#include "study/analysis/input_table_edit.hpp"
#include "study/analysis/result_table_reader.hpp"
#include "study/plotting/gnuplot.hpp"

namespace aerial::tools {

struct HeatMapOptions {
    std::string title;                       // first title line; the second is `subtitle`
    std::string subtitle;                    // e.g. the run's key parameters
    std::vector<double> contourLevels;       // intensity tables only
    std::optional<double> pupilRadius;       // spectrum tables: draw the pupil circle (NA)
    std::optional<double> halfRange;         // limit both axes to [-r, r]
    bool logScale = false;                   // logarithmic colour scale (values <= 0 hidden)
    std::string unit = "input length unit";  // of the intensity table's axes
    // Rectangles drawn over the map (the mask): x1, x2, y1, y2 in the table's units.
    std::vector<std::array<double, 4>> outline;
};

// A colour map of the whole table with a colour bar; axes in the table's units.
std::string heatMapScript(const ResultTable& table, const HeatMapOptions& options);

struct ProfileOptions {
    std::string title;
    std::string subtitle;
    std::optional<ProfileMetrics> metrics;  // draws the threshold, the edges and the CD
    std::string unit = "input length unit";
};

// The values along one cut against position.
std::string profileScript(TableKind kind, const Profile& profile, const ProfileOptions& options);

// One curve of a family: (x, y) points; points with NaN y are left out.
struct Curve {
    std::string label;
    std::vector<double> x;
    std::vector<double> y;
    bool dashed = false;  // e.g. the negative defocus values, which else hide under the positive
};

// The length unit an input table names beside its wavelength ("nm", "um", "µm", "mm", "m"), else
// "input length unit".
std::string inputLengthUnit(const InputTableText& input);

// A number for a legend or a label: six significant digits ("0.3", not "0.30000000000000004").
std::string legendNumber(double value);

struct CurvesOptions {
    std::string title;
    std::string subtitle;
    std::string xLabel;
    std::string yLabel;
    bool points = true;
    std::optional<double> horizontalLine;  // e.g. the threshold, dashed
    std::string horizontalLabel;
};

// Several curves on one pair of axes (Bossung curves, profiles through focus).
std::string curvesScript(const std::vector<Curve>& curves, const CurvesOptions& options);

// Axis label of a table kind: lengths for the image, direction sines for the spectrum.
std::string axisLabel(TableKind kind, char axis, const std::string& unit = "input length unit");
std::string valueLabel(TableKind kind);

}  // namespace aerial::tools
