/*
 * Reduces an image to a profile along one row or column and measures the features a threshold cuts
 * out of it. A cut is parsed from text, extractProfile takes the nearest line of samples, and
 * measureProfile finds the threshold crossings, picks one interval between neighbouring crossings
 * as the feature and derives its width, edge slopes and merge flag. bandProblem decides whether
 * edges may come from the trigonometric interpolant; if not, linear interpolation is used and the
 * reason is kept in the result. The functions share no state and pass everything through their
 * arguments and results.
 */
#include "study/analysis/image_metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

#include "study/analysis/trig_interpolant.hpp"

namespace aerial::tools {

// Uses the stream's default of six significant digits, so 1234567 reads 1.23457e+06; meant for
// messages, not for values that are read back.
std::string formatNumber(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

namespace {

// dI/dx at `at`: the derivative of the cubic through the four samples around the interval
// [k, k+1] (shifted inward at the ends of the profile; the secant when there are fewer samples).
double slopeAt(const Profile& p, std::size_t k, double at) {
    // Expects k + 1 to be a valid index, which holds for the segments recorded in measureProfile.
    const std::size_t n = p.value.size();
    if (n < 4) {
        return (p.value[k + 1] - p.value[k]) / (p.position[k + 1] - p.position[k]);
    }
    // Picks the window of four samples: with n = 10, k = 4 uses samples 3 to 6, k = 0 uses 0 to 3,
    // and k = 8 would reach sample 10 and is moved back to 6 to 9.
    std::size_t first = k == 0 ? 0 : k - 1;
    if (first + 3 > n - 1) {
        first = n - 4;
    }
    double slope = 0.0;
    for (std::size_t i = first; i < first + 4; ++i) {
        // L_i'(at) = sum over m != i of 1/(x_i - x_m) * prod over l != i, m of (at - x_l)/(x_i -
        // x_l)
        double derivative = 0.0;
        for (std::size_t m = first; m < first + 4; ++m) {
            if (m == i) {
                continue;
            }
            double term = 1.0 / (p.position[i] - p.position[m]);
            for (std::size_t l = first; l < first + 4; ++l) {
                if (l != i && l != m) {
                    term *= (at - p.position[l]) / (p.position[i] - p.position[l]);
                }
            }
            derivative += term;
        }
        // The cubic is a sum of sample values times basis polynomials, so its slope is the same
        // sum over their derivatives.
        slope += p.value[i] * derivative;
    }
    return slope;
}

// A candidate feature between two neighbouring crossings; the right one has index first + 1.
struct Interval {
    std::size_t first;  // index of the left crossing
    FeatureTone tone;
    double lo;
    double hi;
};

// Zero anywhere inside, ends included, otherwise the gap to the nearer end: for an interval from
// 10 to 20, position 26 is 6 away.
double distanceTo(const Interval& f, double at) {
    if (f.lo <= at && at <= f.hi) {
        return 0.0;
    }
    return std::min(std::fabs(f.lo - at), std::fabs(f.hi - at));
}

// The tables print six decimals: a coefficient below this is rounding.
constexpr double kSpectrumNoise = 1e-6;

double sampleStep(const Profile& p) {
    // Divides by the number of intervals, so it needs at least two samples; bandProblem rejects
    // shorter profiles before this is reached.
    return (p.position.back() - p.position.front()) / static_cast<double>(p.position.size() - 1);
}

}  // namespace

CutLine parseCut(const std::string& text) {
    const auto bad = [&]() {
        return std::invalid_argument("cut '" + text + "' is not x=VALUE or y=VALUE");
    };
    // Requiring three characters guarantees that there is something to read after the equals sign,
    // so "x=" fails here.
    if (text.size() < 3 || (text[0] != 'x' && text[0] != 'y') || text[1] != '=') {
        throw bad();
    }
    CutLine cut;
    cut.axis = text[0];
    const char* first = text.data() + 2;
    // std::from_chars does not accept a leading plus sign, so it is skipped by hand.
    if (*first == '+') {
        ++first;
    }
    const char* last = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(first, last, cut.value);
    // The pointer test refuses trailing text, as in "x=5nm", and the finiteness test is needed
    // because std::from_chars also reads "inf" and "nan".
    if (ec != std::errc() || ptr != last || !std::isfinite(cut.value)) {
        throw bad();
    }
    return cut;
}

const char* featureToneName(FeatureTone tone) {
    return tone == FeatureTone::Line ? "line" : "space";
}

std::optional<FeatureTone> parseFeatureTone(const std::string& text) {
    if (text == "line") {
        return FeatureTone::Line;
    }
    if (text == "space") {
        return FeatureTone::Space;
    }
    // Unknown text is left to the caller to handle, whereas parseEdgeMethod throws.
    return std::nullopt;
}

Profile extractProfile(const ResultTable& table, const CutLine& cut) {
    const int n = table.size;
    if (n < 2) {
        throw MetricsRequestError("the table has " + std::to_string(n) +
                                  " samples per axis; a profile needs at least 2");
    }
    const std::vector<double>& a = table.axis;
    for (int k = 1; k < n; ++k) {
        // The negated comparison refuses equal neighbours and NaN as well as descending positions.
        if (!(a[static_cast<std::size_t>(k)] > a[static_cast<std::size_t>(k) - 1])) {
            throw MetricsRequestError("the table's axis does not ascend (pitch not positive?)");
        }
    }
    const double step = (a.back() - a.front()) / (n - 1);
    // A cut may lie up to half a step beyond the outer samples, where the edge sample is still the
    // nearest: an axis from 0 to 90 in steps of 10 accepts -5 to 95. The negated form also refuses
    // NaN.
    if (!(cut.value >= a.front() - 0.5 * step && cut.value <= a.back() + 0.5 * step)) {
        throw MetricsRequestError("cut " + std::string(1, cut.axis) + "=" +
                                  formatNumber(cut.value) + " lies outside the grid, which spans " +
                                  formatNumber(a.front()) + " to " + formatNumber(a.back()));
    }
    int nearest = 0;
    for (int k = 1; k < n; ++k) {
        // Strictly nearer, so a tie keeps the lower sample: a cut at 15 between samples at 10 and
        // 20 uses the one at 10.
        if (std::fabs(a[static_cast<std::size_t>(k)] - cut.value) <
            std::fabs(a[static_cast<std::size_t>(nearest)] - cut.value)) {
            nearest = k;
        }
    }

    Profile p;
    p.alongAxis = cut.axis == 'y' ? 'x' : 'y';
    p.cutIndex = nearest;
    // The profile is not interpolated to the requested cut, so the position of the line really
    // used is reported.
    p.cutPosition = a[static_cast<std::size_t>(nearest)];
    p.position = a;
    for (int k = 0; k < n; ++k) {
        p.value.push_back(cut.axis == 'y' ? table.value(k, nearest) : table.value(nearest, k));
    }
    return p;
}

Profile extractProfile(const SampledImage& image, const CutLine& cut) {
    // The fixed coordinate's axis, and the one the profile runs along.
    const bool alongX = cut.axis == 'y';
    const int fixedCount = alongX ? image.ny : image.nx;
    const int alongCount = alongX ? image.nx : image.ny;
    const double fixed0 = alongX ? image.y0 : image.x0;
    const double fixedStep = alongX ? image.py : image.px;
    // The first two tests establish that both counts are positive before they are cast to an
    // unsigned type; the third keeps the indexing below within the values.
    if (alongCount < 2 || fixedCount < 1 ||
        image.values.size() !=
            static_cast<std::size_t>(image.nx) * static_cast<std::size_t>(image.ny)) {
        throw MetricsRequestError("the image has " + std::to_string(alongCount) +
                                  " samples along the cut; a profile needs at least 2");
    }
    const double last = fixed0 + fixedStep * (fixedCount - 1);
    if (!(cut.value >= fixed0 - 0.5 * fixedStep && cut.value <= last + 0.5 * fixedStep)) {
        throw MetricsRequestError("cut " + std::string(1, cut.axis) + "=" +
                                  formatNumber(cut.value) + " lies outside the grid, which spans " +
                                  formatNumber(fixed0) + " to " + formatNumber(last));
    }
    int nearest = 0;
    for (int k = 1; k < fixedCount; ++k) {
        if (std::fabs(fixed0 + fixedStep * k - cut.value) <
            std::fabs(fixed0 + fixedStep * nearest - cut.value)) {
            nearest = k;
        }
    }
    Profile p;
    p.alongAxis = alongX ? 'x' : 'y';
    p.cutIndex = nearest;
    p.cutPosition = fixed0 + fixedStep * nearest;
    const double along0 = alongX ? image.x0 : image.y0;
    const double alongStep = alongX ? image.px : image.py;
    const auto nx = static_cast<std::size_t>(image.nx);
    for (int k = 0; k < alongCount; ++k) {
        p.position.push_back(along0 + alongStep * k);
        const auto j = static_cast<std::size_t>(k);
        const auto n = static_cast<std::size_t>(nearest);
        // Values are stored row by row: a profile along x reads consecutive values of row n, one
        // along y reads column n in strides of nx.
        p.value.push_back(alongX ? image.values[n * nx + j] : image.values[j * nx + n]);
    }
    return p;
}

const char* edgeMethodName(EdgeMethod method) {
    return method == EdgeMethod::Exact ? "exact" : "linear";
}

EdgeMethod parseEdgeMethod(const std::string& text) {
    if (text == "exact") {
        return EdgeMethod::Exact;
    }
    if (text == "linear") {
        return EdgeMethod::Linear;
    }
    throw std::invalid_argument("edge method '" + text + "' is not exact or linear");
}

std::optional<std::string> pupilBandProblem(int samples, double pupilRadius) {
    const double r = std::fabs(pupilRadius);
    if (!std::isfinite(r)) {
        return std::string("the pupil radius is not finite");
    }
    // The image's band is twice the whole frequency samples within the radius. A radius of 10.7
    // gives 2 * 10 = 20, which needs more than 40 samples: 41 pass, 40 do not. Equality is refused
    // because a component at exactly half the sampling rate is not determined by its samples.
    const double band = 2.0 * std::floor(r);
    if (!(2.0 * band < samples)) {
        return "the image's band (2 x " + formatNumber(std::floor(r)) +
               " frequency samples) does not fit " + std::to_string(samples) + " samples";
    }
    return std::nullopt;
}

// The most direct knowledge decides: a band limit first, then a pupil radius, and only without
// either the spectrum of the samples. In the first two cases the values themselves are not looked
// at.
std::optional<std::string> bandProblem(const Profile& profile, std::optional<double> pupilRadius,
                                       std::optional<double> bandLimit) {
    const int n = static_cast<int>(profile.value.size());
    if (n < 4) {
        return std::to_string(n) + " samples are too few for an interpolant";
    }
    if (bandLimit) {
        // The period is n steps, one more than the distance between the first and last sample: 100
        // samples at step 10 span 990 but repeat after 1000.
        const double length = sampleStep(profile) * n;
        // The tiny factor keeps a product that rounding left just below a whole number from losing
        // a full frequency: a limit of 0.01 over a length of 1000 has to count as 10, not 9.
        const double band = std::floor(*bandLimit * length * (1.0 + 1e-12));
        if (!(2.0 * band < n)) {
            return "the image's band (" + formatNumber(band) + " frequency samples over " +
                   formatNumber(length) + ") does not fit " + std::to_string(n) + " samples";
        }
        return std::nullopt;
    }
    if (pupilRadius) {
        return pupilBandProblem(n, *pupilRadius);
    }
    for (double v : profile.value) {
        if (!std::isfinite(v)) {
            return std::string("the profile holds values that are not finite");
        }
    }
    const TrigInterpolant f(profile.value, profile.position.front(), sampleStep(profile));
    const int band = f.band(kSpectrumNoise);
    // A margin is kept below half the sample count, since a spectrum that reaches almost to the
    // top may continue beyond it. With 64 samples a band of 30 passes and 31 is refused.
    if (band > n / 2 - 2) {
        return "the profile's spectrum reaches frequency " + std::to_string(band) + " of " +
               std::to_string(n / 2) + ": the band may not fit the grid";
    }
    return std::nullopt;
}

ProfileMetrics measureProfile(const Profile& profile, double threshold,
                              std::optional<FeatureTone> wanted, bool requireFeature) {
    MeasureOptions options;
    options.wanted = wanted;
    options.requireFeature = requireFeature;
    options.method = EdgeMethod::Linear;
    return measureProfile(profile, threshold, options);
}

namespace {

// Sets m.merged when the samples strictly inside `f` hold a dip (a space) or a rise (a line)
// deeper than 5 % of Imax − Imin below the higher sample on each side of it within `f`: two
// features of the tone joined. (A dark line whose amplitude changes sign inside it has a small
// bump between two zeros, 2 % of the range for a coherent two-beam line: not a join.)
void markMerged(const std::vector<double>& x, const std::vector<double>& v, const Interval& f,
                ProfileMetrics& m) {
    // Flipping the sign of a line's values turns its rises into dips, so one search serves both
    // tones.
    const double sign = f.tone == FeatureTone::Space ? 1.0 : -1.0;
    std::vector<std::size_t> inside;
    for (std::size_t k = 0; k < x.size(); ++k) {
        if (x[k] > f.lo && x[k] < f.hi) {
            inside.push_back(k);
        }
    }
    // A dip needs a higher sample on each side, so fewer than three samples cannot show one.
    if (inside.size() < 3) {
        return;
    }
    // The highest value up to each sample is stored in a first pass; the second pass, from the
    // right, keeps the highest value on the other side, so the whole search takes linear time.
    std::vector<double> leftMax(inside.size());
    double run = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < inside.size(); ++i) {
        run = std::max(run, sign * v[inside[i]]);
        leftMax[i] = run;
    }
    run = -std::numeric_limits<double>::infinity();
    double deepest = 0.0;
    for (std::size_t i = inside.size(); i-- > 0;) {
        run = std::max(run, sign * v[inside[i]]);
        // Both maxima include the sample itself, so a dip is never negative. For a space with
        // samples 0.8, 0.5, 0.9 the middle one gives min(0.8, 0.9) - 0.5 = 0.3, which counts as a
        // join if the image's range is 1.
        const double dip = std::min(leftMax[i], run) - sign * v[inside[i]];
        if (dip > deepest) {
            deepest = dip;
            // Set for any dip, even one too shallow to count, so it has meaning only together with
            // m.merged.
            m.mergedAt = x[inside[i]];
        }
    }
    // Relies on the caller having settled imax and imin, including the interpolant's extremes.
    m.merged = deepest > 0.05 * (m.imax - m.imin);
}

}  // namespace

// Reads the dip position and both edges, so it describes only metrics whose merged flag is set.
std::string mergedMessage(const ProfileMetrics& m, char axis) {
    const bool space = m.tone == FeatureTone::Space;
    return std::string("the ") + (space ? "space" : "line") + " joins another at threshold " +
           formatNumber(m.threshold) + " (the image " + (space ? "dips" : "rises") +
           " and comes back at " + std::string(1, axis) + "=" + formatNumber(m.mergedAt) +
           " between its edges " + formatNumber(m.left.position) + " and " +
           formatNumber(m.right.position) + "): not one feature";
}

ProfileMetrics measureProfile(const Profile& profile, double threshold,
                              const MeasureOptions& options) {
    const std::optional<FeatureTone> wanted = options.wanted;
    const bool requireFeature = options.requireFeature;
    const double at = options.near.value_or(0.0);
    if (!(threshold > 0.0) || !std::isfinite(threshold)) {
        throw MetricsRequestError("threshold " + formatNumber(threshold) +
                                  " is not a positive number");
    }
    const std::vector<double>& x = profile.position;
    const std::vector<double>& v = profile.value;
    const std::size_t n = v.size();
    for (std::size_t k = 0; k < n; ++k) {
        // Checked up front because NaN would slip through the comparisons below, both in the
        // extremes and in the crossings.
        if (!std::isfinite(v[k])) {
            throw MetricsError("intensity is not finite (" + formatNumber(v[k]) + ") at " +
                               std::string(1, profile.alongAxis) + "=" + formatNumber(x[k]));
        }
    }
    ProfileMetrics m;
    m.threshold = threshold;
    m.imax = -std::numeric_limits<double>::infinity();
    m.imin = std::numeric_limits<double>::infinity();
    for (double value : v) {
        m.imax = std::max(m.imax, value);
        m.imin = std::min(m.imin, value);
    }
    std::optional<TrigInterpolant> exact;
    if (options.method == EdgeMethod::Exact) {
        if (auto problem = bandProblem(profile, options.pupilRadius, options.bandLimit)) {
            m.methodNote = *problem + ": edges and extremes placed by linear interpolation";
        } else {
            exact.emplace(v, x.front(), sampleStep(profile));
            m.method = EdgeMethod::Exact;
            // The image's extremes lie between the samples as its edges do.
            const TrigInterpolant::Extremes e = exact->extremes();
            // Combined with the samples' own extremes, so the range can only widen.
            m.imax = std::max(m.imax, e.max);
            m.imin = std::min(m.imin, e.min);
        }
    }
    const double sum = m.imax + m.imin;
    // Extremes of 0.9 and 0.1 give 0.8 / 1.0 = 0.8; a zero sum yields NaN instead of a division by
    // zero.
    m.contrast = sum != 0.0 ? (m.imax - m.imin) / sum : std::numeric_limits<double>::quiet_NaN();

    // Grows in step with m.crossings, so one index serves both; edgeAt depends on that.
    std::vector<std::size_t> segment;  // the crossing lies between samples k and k+1
    for (std::size_t k = 0; k + 1 < n; ++k) {
        // A value equal to the threshold counts as above it, so samples 0.4, 0.3, 0.4 at threshold
        // 0.3 give no crossing and the feature is not split.
        const bool above0 = v[k] >= threshold;
        const bool above1 = v[k + 1] >= threshold;
        if (above0 == above1) {
            continue;
        }
        const double f = (threshold - v[k]) / (v[k + 1] - v[k]);
        double position = x[k] + f * (x[k + 1] - x[k]);
        // Crossings are detected from the samples in either method; the interpolant only refines
        // the position, so the number of crossings does not depend on the method.
        if (exact) {
            position = exact->crossing(threshold, x[k], x[k + 1], 1e-9 * (x[k + 1] - x[k]));
        }
        m.crossings.push_back({position, above1});
        segment.push_back(k);
    }

    std::optional<Interval> best;
    // Three crossings give two candidates. The stretches before the first crossing and after the
    // last have only one edge and are not considered.
    for (std::size_t c = 0; c + 1 < m.crossings.size(); ++c) {
        // A rising left edge means the values inside lie above the threshold, hence a space.
        const Interval f{c, m.crossings[c].rising ? FeatureTone::Space : FeatureTone::Line,
                         m.crossings[c].position, m.crossings[c + 1].position};
        if (wanted && f.tone != *wanted) {
            continue;
        }
        if (options.mustContain && distanceTo(f, at) > 0.0) {
            continue;
        }
        if (!best) {
            best = f;
            continue;
        }
        const double d = distanceTo(f, at);
        const double bestD = distanceTo(*best, at);
        const double mid = std::fabs(0.5 * (f.lo + f.hi) - at);
        const double bestMid = std::fabs(0.5 * (best->lo + best->hi) - at);
        // The nearest interval wins, and equal distances are settled by the nearer midpoint: for
        // position 10, intervals 0 to 10 and 10 to 14 are both at distance 0, and the second wins
        // with its midpoint 2 away instead of 5. A full tie keeps the left one.
        if (d < bestD || (d == bestD && mid < bestMid)) {
            best = f;
        }
    }
    if (!best) {
        if (requireFeature) {
            std::string what = wanted ? std::string(featureToneName(*wanted)) : "feature";
            if (options.mustContain) {
                throw MetricsError("threshold " + formatNumber(threshold) + " bounds no " + what +
                                   " at " + std::string(1, profile.alongAxis) + "=" +
                                   formatNumber(at));
            }
            throw MetricsError("threshold " + formatNumber(threshold) + " bounds no " + what +
                               ": " + std::to_string(m.crossings.size()) +
                               " crossing(s) in a profile from " + formatNumber(m.imin) + " to " +
                               formatNumber(m.imax));
        }
        // Without a feature the result still carries the extremes, contrast and crossings; the
        // feature's own fields keep their defaults.
        return m;
    }

    const auto edgeAt = [&](std::size_t c) {
        Edge e{};
        e.position = m.crossings[c].position;
        e.slope = exact ? exact->slope(e.position) : slopeAt(profile, segment[c], e.position);
        // The intensity at an edge is the threshold, so this is the relative slope: 0.006 at
        // threshold 0.3 gives 0.02, and a width of 50 then gives a nils of 1.
        e.logSlope = std::fabs(e.slope) / threshold;
        return e;
    };
    m.tone = best->tone;
    m.cd = best->hi - best->lo;
    // Has to follow the computation of imax and imin, which set the scale for the merge test.
    markMerged(x, v, *best, m);
    m.left = edgeAt(best->first);
    m.right = edgeAt(best->first + 1);
    m.left.nils = m.cd * m.left.logSlope;
    m.right.nils = m.cd * m.right.logSlope;
    return m;
}

}  // namespace aerial::tools
