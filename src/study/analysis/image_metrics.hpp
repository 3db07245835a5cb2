// Measurements of an aerial-image profile: extremes, contrast, threshold crossings, the printed
// width of one feature and the image log-slope at its edges. Pure computation, no I/O.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "study/analysis/result_table_reader.hpp"

namespace aerial::tools {

// A line through the table: `y = value` is a data line of the table (a profile along x),
// `x = value` a column (a profile along y).
struct CutLine {
    char axis = 'y';  // the coordinate that is fixed: 'x' or 'y'
    double value = 0.0;
};

// Parses "x=VALUE" or "y=VALUE". Throws std::invalid_argument with a one-line message.
CutLine parseCut(const std::string& text);

// A number in a message: six significant digits, as a stream writes it by default.
std::string formatNumber(double v);

// Samples along a cut: positions in the table's axis units, ascending, and their values.
struct Profile {
    char alongAxis = 'x';      // the coordinate the positions run along
    double cutPosition = 0.0;  // the grid line actually taken
    int cutIndex = 0;          // its index on the fixed axis
    std::vector<double> position;
    std::vector<double> value;
};

class MetricsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A measurement the table cannot be asked for at all: a threshold that is not positive, a cut
// outside the grid, too few samples. The other MetricsErrors are answers about the image (no
// feature there, values that are not finite).
class MetricsRequestError : public MetricsError {
  public:
    using MetricsError::MetricsError;
};

// The profile of the grid line nearest to the requested position (on a tie, the lower index).
// Positions more than half an axis step outside the grid are refused (MetricsError).
Profile extractProfile(const ResultTable& table, const CutLine& cut);

// A sampled image: values[k * nx + j] at (x0 + px j, y0 + py k).
struct SampledImage {
    const std::vector<double>& values;
    int nx;
    int ny;
    double x0;
    double y0;
    double px;
    double py;
};

// The same for an image at full precision (the physical model's, a resist image), whose axes
// may differ in count and step.
Profile extractProfile(const SampledImage& image, const CutLine& cut);

enum class FeatureTone {
    Line,   // dark: intensity below the threshold between the two edges
    Space,  // bright: intensity at or above the threshold between the two edges
};

const char* featureToneName(FeatureTone tone);
// The --feature option: "line" or "space"; anything else ("auto") leaves the tone open.
std::optional<FeatureTone> parseFeatureTone(const std::string& text);

struct Crossing {
    double position;
    bool rising;  // below the threshold before, at or above it after
};

struct Edge {
    double position;
    double slope;     // dI/dx at the edge
    double logSlope;  // |dI/dx| / threshold: the image log-slope, 1 / length
    double nils;      // CD x log-slope
};

// How edges are placed between samples.
enum class EdgeMethod {
    Exact,   // on the trigonometric interpolant of the profile: the image itself, band permitting
    Linear,  // on straight lines between samples
};

const char* edgeMethodName(EdgeMethod method);  // "exact", "linear"
// "exact" or "linear"; throws std::invalid_argument otherwise.
EdgeMethod parseEdgeMethod(const std::string& text);

struct MeasureOptions {
    std::optional<FeatureTone> wanted;  // the tone to measure; either when empty
    bool requireFeature = true;         // throw MetricsError when no feature is found
    EdgeMethod method = EdgeMethod::Exact;
    // The pupil radius in frequency samples, when the run's input is known: the intensity then
    // holds frequencies up to 2 floor(R), and the band fits N samples when 2 (2 floor(R)) < N.
    // Without it the band is read from the profile's own spectrum.
    std::optional<double> pupilRadius;
    // The image's highest spatial frequency (cycles per unit of the profile's positions), when
    // the image is known to be periodic over the profile (the physical model's image of whole
    // periods: 2 NA / lambda): the band then fits when 2 floor(bandLimit x length) < N.
    std::optional<double> bandLimit;
    // The feature containing this position (else the one nearest it); the grid centre, 0, when
    // empty.
    std::optional<double> near;
    // Only a feature that contains `near` (tracking one feature through a sweep): none else.
    bool mustContain = false;
};

struct ProfileMetrics {
    // The method used. With Exact, Imax and Imin (and the contrast) are the extremes of the
    // interpolant too, not of the samples.
    EdgeMethod method = EdgeMethod::Linear;
    std::string methodNote;  // why exact was not used, when it was asked for
    double threshold = 0.0;
    double imax = 0.0;
    double imin = 0.0;
    double contrast = 0.0;  // (Imax - Imin) / (Imax + Imin); NaN when both are 0
    std::vector<Crossing> crossings;
    std::optional<FeatureTone> tone;  // empty when no feature is bounded by two crossings
    double cd = 0.0;
    Edge left{};
    Edge right{};
    // The feature is two or more of its tone joined at this threshold: between its edges the
    // samples dip (a space) or rise (a line) by more than 5 % of Imax − Imin and come back, as
    // where a contact merges with a printing background or its neighbour. Its CD is not that of
    // one feature.
    bool merged = false;
    double mergedAt = 0.0;  // the position of the deepest dip
};

// "the space at x=0 joins another at threshold 0.3 (a dip to 0.31 at x=62 between its edges):
// not one feature"
std::string mergedMessage(const ProfileMetrics& m, char axis);

// Measures a profile at `threshold` (> 0).
//
// A sample is above the threshold when value >= threshold; a crossing lies between two samples on
// different sides, placed by linear interpolation. Consecutive crossings bound features: a line
// when the profile is below the threshold between them, a space when above. The feature chosen
// is the one (of `wanted` tone, or either when none is given) that contains position 0, the grid
// centre; if none does, the one whose nearer edge is closest to 0; ties go to the feature whose
// middle is closer to 0, then to the one on the left.
//
// The slope at an edge is the derivative of the cubic through the four samples around it (the
// two on either side; shifted inward at the ends of the profile); at the edge the intensity is
// the threshold, so d ln I / dx = slope / threshold.
//
// Throws MetricsError for a threshold that is not positive, a profile value that is not finite,
// and (when `requireFeature`) a threshold that bounds no feature of the wanted tone.
ProfileMetrics measureProfile(const Profile& profile, double threshold,
                              std::optional<FeatureTone> wanted = std::nullopt,
                              bool requireFeature = true);

// The same with the edge method and the feature's position chosen. With EdgeMethod::Exact the
// crossings are the roots of the trigonometric interpolant between the samples that bracket them
// and the slopes its derivative; when the band does not fit the grid, the linear method is used
// and `methodNote` says why.
ProfileMetrics measureProfile(const Profile& profile, double threshold,
                              const MeasureOptions& options);

// Whether the trigonometric interpolant of this profile is the image: from the pupil radius when
// given, else from the profile's spectrum (nothing above rounding noise near the Nyquist index).
// The reason when it is not.
std::optional<std::string> bandProblem(const Profile& profile, std::optional<double> pupilRadius,
                                       std::optional<double> bandLimit = std::nullopt);

// The same from the run's figures alone: whether the image of a pupil `pupilRadius` samples
// across holds its band (2 x floor(R) frequency samples) within `samples` samples per axis.
std::optional<std::string> pupilBandProblem(int samples, double pupilRadius);

}  // namespace aerial::tools
