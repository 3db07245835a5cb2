/*
 * Cuts a one-dimensional intensity profile out of a square result table and measures the printed
 * feature on it. A cut given as text becomes an axis and a value, the nearest grid line supplies
 * the samples, and the points where they cross a threshold become feature edges. The feature
 * nearest coordinate 0 is chosen, and its width, edge slopes and NILS are derived from the two
 * crossings that bound it. Unusable tables, cuts, thresholds and samples end in MetricsError,
 * while malformed cut text ends in std::invalid_argument.
 */
#include "analysis/image_metrics.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

namespace aerial::tools {

namespace {

// Default stream formatting gives six significant digits, so 0.123456789 shows as 0.123457. That
// suits the error messages it is used for, not values to be read back.
std::string formatNumber(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

// dI/dx at `at`: the derivative of the cubic through the four samples around the interval
// [k, k+1] (shifted inward at the ends of the profile; the secant when there are fewer samples).
double slopeAt(const Profile& p, std::size_t k, double at) {
    const std::size_t n = p.value.size();
    if (n < 4) {
        return (p.value[k + 1] - p.value[k]) / (p.position[k + 1] - p.position[k]);
    }
    // Puts the crossing's interval in the middle of the four samples where possible. With n = 10,
    // k = 4 starts at 3 and uses samples 3 to 6; k = 8 would start at 7 and need sample 10, so it
    // is moved back to 6.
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
            // The positions must differ pairwise or this divides by zero; extractProfile ensures
            // that by rejecting an axis that does not ascend.
            double term = 1.0 / (p.position[i] - p.position[m]);
            for (std::size_t l = first; l < first + 4; ++l) {
                if (l != i && l != m) {
                    term *= (at - p.position[l]) / (p.position[i] - p.position[l]);
                }
            }
            derivative += term;
        }
        slope += p.value[i] * derivative;
    }
    return slope;
}

// A stretch between two neighbouring crossings, with lo the left one. Its right edge is the
// crossing at first + 1.
struct Interval {
    std::size_t first;  // index of the left crossing
    FeatureTone tone;
    double lo;
    double hi;
};

// Measured from coordinate 0 to the nearest point of the interval: -0.1 to 0.3 gives 0, and 0.2 to
// 0.5 gives 0.2.
double distanceToCentre(const Interval& f) {
    if (f.lo <= 0.0 && 0.0 <= f.hi) {
        return 0.0;
    }
    return std::min(std::fabs(f.lo), std::fabs(f.hi));
}

}  // namespace

CutLine parseCut(const std::string& text) {
    const auto bad = [&]() {
        return std::invalid_argument("cut '" + text + "' is not x=VALUE or y=VALUE");
    };
    // Three characters are the minimum, which guarantees that there is one after the equals sign
    // to look at below.
    if (text.size() < 3 || (text[0] != 'x' && text[0] != 'y') || text[1] != '=') {
        throw bad();
    }
    CutLine cut;
    cut.axis = text[0];
    const char* first = text.data() + 2;
    // std::from_chars takes a minus sign but no plus sign, so the plus is skipped by hand to let
    // x=+0.5 through.
    if (*first == '+') {
        ++first;
    }
    const char* last = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(first, last, cut.value);
    // The end pointer test rejects trailing text such as x=1.5um. The finite test is needed
    // because from_chars also accepts inf and nan.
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
    return std::nullopt;
}

Profile extractProfile(const ResultTable& table, const CutLine& cut) {
    const int n = table.size;
    if (n < 2) {
        throw MetricsError("the table has " + std::to_string(n) +
                           " samples per axis; a profile needs at least 2");
    }
    const std::vector<double>& a = table.axis;
    for (int k = 1; k < n; ++k) {
        // Written as a negation so that a NaN on the axis fails too.
        if (!(a[static_cast<std::size_t>(k)] > a[static_cast<std::size_t>(k) - 1])) {
            throw MetricsError("the table's axis does not ascend (pitch not positive?)");
        }
    }
    // The cut may lie up to half a step outside the axis, where the end sample is still the
    // nearest. Five samples from -1 to 1 have a step of 0.5, so cuts from -1.25 to 1.25 are
    // accepted.
    const double step = (a.back() - a.front()) / (n - 1);
    if (!(cut.value >= a.front() - 0.5 * step && cut.value <= a.back() + 0.5 * step)) {
        throw MetricsError("cut " + std::string(1, cut.axis) + "=" + formatNumber(cut.value) +
                           " lies outside the grid, which spans " + formatNumber(a.front()) +
                           " to " + formatNumber(a.back()));
    }
    int nearest = 0;
    for (int k = 1; k < n; ++k) {
        // The strict comparison gives a tie to the lower index: a cut at 0.25 between samples at 0
        // and 0.5 uses the one at 0.
        if (std::fabs(a[static_cast<std::size_t>(k)] - cut.value) <
            std::fabs(a[static_cast<std::size_t>(nearest)] - cut.value)) {
            nearest = k;
        }
    }

    Profile p;
    // The cut fixes one coordinate and the profile runs along the other, so y=0 yields a profile
    // over x.
    p.alongAxis = cut.axis == 'y' ? 'x' : 'y';
    p.cutIndex = nearest;
    p.cutPosition = a[static_cast<std::size_t>(nearest)];
    p.position = a;
    for (int k = 0; k < n; ++k) {
        p.value.push_back(cut.axis == 'y' ? table.value(k, nearest) : table.value(nearest, k));
    }
    return p;
}

ProfileMetrics measureProfile(const Profile& profile, double threshold,
                              std::optional<FeatureTone> wanted, bool requireFeature) {
    if (!(threshold > 0.0) || !std::isfinite(threshold)) {
        throw MetricsError("threshold " + formatNumber(threshold) + " is not a positive number");
    }
    const std::vector<double>& x = profile.position;
    const std::vector<double>& v = profile.value;
    const std::size_t n = v.size();
    for (std::size_t k = 0; k < n; ++k) {
        // Checked before the threshold is applied, because a NaN compares false and would pass for
        // a dark sample, creating false crossings.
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
    const double sum = m.imax + m.imin;
    m.contrast = sum != 0.0 ? (m.imax - m.imin) / sum : std::numeric_limits<double>::quiet_NaN();

    std::vector<std::size_t> segment;  // the crossing lies between samples k and k+1
    for (std::size_t k = 0; k + 1 < n; ++k) {
        // A sample equal to the threshold counts as above. Two neighbours on different sides
        // therefore have different values, and the division below cannot be by zero.
        const bool above0 = v[k] >= threshold;
        const bool above1 = v[k + 1] >= threshold;
        if (above0 == above1) {
            continue;
        }
        // Linear interpolation: with threshold 0.3 and samples 0.2 and 0.6, f = 0.1 / 0.4 = 0.25,
        // a quarter of the way along the interval.
        const double f = (threshold - v[k]) / (v[k + 1] - v[k]);
        m.crossings.push_back({x[k] + f * (x[k + 1] - x[k]), above1});
        segment.push_back(k);
    }

    std::optional<Interval> best;
    for (std::size_t c = 0; c + 1 < m.crossings.size(); ++c) {
        // Crossings alternate in direction, so a rising one opens a stretch above the threshold, a
        // space, and a falling one opens a line. A stretch that runs off the end of the profile
        // has one crossing only and is not a candidate.
        const Interval f{c, m.crossings[c].rising ? FeatureTone::Space : FeatureTone::Line,
                         m.crossings[c].position, m.crossings[c + 1].position};
        if (wanted && f.tone != *wanted) {
            continue;
        }
        if (!best) {
            best = f;
            continue;
        }
        const double d = distanceToCentre(f);
        const double bestD = distanceToCentre(*best);
        const double mid = std::fabs(0.5 * (f.lo + f.hi));
        const double bestMid = std::fabs(0.5 * (best->lo + best->hi));
        // Equal distances are settled by the centre nearer 0: -0.3 to -0.1 and 0.1 to 0.5 are both
        // 0.1 away, but their centres lie at 0.2 and 0.3, so the first wins. On a full tie the
        // left one stays.
        if (d < bestD || (d == bestD && mid < bestMid)) {
            best = f;
        }
    }
    if (!best) {
        if (requireFeature) {
            std::string what = wanted ? std::string(featureToneName(*wanted)) : "feature";
            throw MetricsError("threshold " + formatNumber(threshold) + " bounds no " + what +
                               ": " + std::to_string(m.crossings.size()) +
                               " crossing(s) in a profile from " + formatNumber(m.imin) + " to " +
                               formatNumber(m.imax));
        }
        // Without a feature the extremes, contrast and crossings are still filled in; tone, cd and
        // edges keep their initial values.
        return m;
    }

    const auto edgeAt = [&](std::size_t c) {
        Edge e{};
        e.position = m.crossings[c].position;
        e.slope = slopeAt(profile, segment[c], e.position);
        // The intensity at an edge is the threshold, so dividing the slope by it gives the size of
        // the logarithmic slope. A slope of 6 at threshold 0.3 gives 20, and a cd of 0.1 then
        // makes the NILS 2.
        e.logSlope = std::fabs(e.slope) / threshold;
        return e;
    };
    m.tone = best->tone;
    m.cd = best->hi - best->lo;
    m.left = edgeAt(best->first);
    m.right = edgeAt(best->first + 1);
    m.left.nils = m.cd * m.left.logSlope;
    m.right.nils = m.cd * m.right.logSlope;
    return m;
}

}  // namespace aerial::tools
