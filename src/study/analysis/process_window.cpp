/*
 * Works out which focus and dose settings keep a printed width within tolerance, from a matrix of
 * widths indexed by focus, then dose. The constructor builds one curve of width over focus per
 * dose and then samples the allowed dose range at evenly spaced foci; the queries rest on these
 * two stored results. A window over a focus interval is the intersection of the dose ranges in it,
 * so it can only shrink as the interval grows, and the search for the widest window relies on
 * that. NaN stands for "no value" throughout and is tested before ranges are combined.
 */
#include "study/analysis/process_window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace aerial::tools {

namespace {

// NaN fails every ordered comparison, so results that may hold it are checked with std::isfinite.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// Least-squares polynomial in t = (x - centre) / scale, lowest power first. The coefficients
// belong to t, not x, so they must be evaluated with the same centre and scale, as bossung does.
// `scale` must not be 0.
std::vector<double> fitPolynomial(const std::vector<double>& x, const std::vector<double>& y,
                                  int degree, double centre, double scale) {
    const std::size_t terms = static_cast<std::size_t>(degree) + 1;
    if (x.size() < terms) {
        throw WindowError("a fit of degree " + std::to_string(degree) + " needs " +
                          std::to_string(terms) + " points");
    }
    // Normal equations in the scaled variable, solved by Gaussian elimination with pivoting;
    // for degree ≤ 6 on [−1, 1] their conditioning costs a few digits only.
    std::vector<std::vector<double>> a(terms, std::vector<double>(terms + 1, 0.0));
    for (std::size_t k = 0; k < x.size(); ++k) {
        const double t = (x[k] - centre) / scale;
        // Entry (r, c) sums t^(r + c), so the powers run up to twice the degree: degree 2 has 3
        // terms and needs t^0 to t^4, five values.
        std::vector<double> powers(2 * terms - 1, 1.0);
        for (std::size_t p = 1; p < powers.size(); ++p) {
            powers[p] = powers[p - 1] * t;
        }
        for (std::size_t r = 0; r < terms; ++r) {
            for (std::size_t c = 0; c < terms; ++c) {
                a[r][c] += powers[r + c];
            }
            a[r][terms] += powers[r] * y[k];
        }
    }
    for (std::size_t col = 0; col < terms; ++col) {
        std::size_t pivot = col;
        for (std::size_t r = col + 1; r < terms; ++r) {
            if (std::abs(a[r][col]) > std::abs(a[pivot][col])) {
                pivot = r;
            }
        }
        std::swap(a[col], a[pivot]);
        // The largest remaining entry of the column is 0, so the points cannot fix this many
        // terms, for example when too few of the x values differ.
        if (a[col][col] == 0.0) {
            throw WindowError("the focus values do not determine a fit of degree " +
                              std::to_string(degree));
        }
        // Clears the column above the pivot as well as below it. The matrix ends up diagonal, so
        // each coefficient is one division and no back substitution is needed.
        for (std::size_t r = 0; r < terms; ++r) {
            if (r == col) {
                continue;
            }
            const double factor = a[r][col] / a[col][col];
            for (std::size_t c = col; c <= terms; ++c) {
                a[r][c] -= factor * a[col][c];
            }
        }
    }
    std::vector<double> coefficients(terms);
    for (std::size_t r = 0; r < terms; ++r) {
        coefficients[r] = a[r][terms] / a[r][r];
    }
    return coefficients;
}

// Slope of the straight line fitted through the points, NaN for fewer than two points or when all
// x are equal. For x = 0, 1, 2 and y = 1, 3, 5 the sums are sxy = 4 and sxx = 2, giving 2.
double leastSquaresSlope(const std::vector<double>& x, const std::vector<double>& y) {
    if (x.size() < 2) {
        return kNaN;
    }
    double mx = 0.0;
    double my = 0.0;
    for (std::size_t k = 0; k < x.size(); ++k) {
        mx += x[k];
        my += y[k];
    }
    mx /= static_cast<double>(x.size());
    my /= static_cast<double>(x.size());
    double sxy = 0.0;
    double sxx = 0.0;
    for (std::size_t k = 0; k < x.size(); ++k) {
        sxy += (x[k] - mx) * (y[k] - my);
        sxx += (x[k] - mx) * (x[k] - mx);
    }
    return sxx > 0.0 ? sxy / sxx : kNaN;
}

ProcessWindow::ProcessWindow(FocusExposureMatrix matrix, const WindowSettings& settings)
    : matrix_(std::move(matrix)), settings_(settings) {
    const std::size_t nf = matrix_.focus.size();
    const std::size_t nd = matrix_.dose.size();
    if (nf < 2 || nd < 2) {
        throw WindowError("the matrix needs at least 2 focus and 2 dose values (it has " +
                          std::to_string(nf) + " × " + std::to_string(nd) + ")");
    }
    if (!(settings_.target > 0.0) || !(settings_.tolerance > 0.0) || settings_.fitDegree < 0 ||
        settings_.focusSamples < 2) {
        throw WindowError("the target and the tolerance must be positive");
    }
    double from = std::numeric_limits<double>::infinity();
    double to = -from;
    for (std::size_t j = 0; j < nd; ++j) {
        Fit fit;
        std::vector<double> x;
        std::vector<double> y;
        for (std::size_t i = 0; i < nf; ++i) {
            // Foci without a finite CD are left out of this dose's curve. The first and last kept
            // foci become its range, so matrix_.focus has to be in ascending order.
            if (std::isfinite(matrix_.cd[i][j])) {
                x.push_back(matrix_.focus[i]);
                y.push_back(matrix_.cd[i][j]);
            }
        }
        if (x.size() >= 2) {
            fit.from = x.front();
            fit.to = x.back();
            // Centre and half-width map the dose's own focus range onto [-1, 1], which keeps the
            // normal equations well conditioned.
            fit.centre = 0.5 * (fit.from + fit.to);
            fit.scale = 0.5 * (fit.to - fit.from);
            if (settings_.fitDegree > 0) {
                // A polynomial cannot have more terms than points: with 3 usable foci and
                // fitDegree 4 the degree drops to 2, which passes through all three.
                const int degree = std::min<int>(settings_.fitDegree, static_cast<int>(x.size()) - 1);
                fit.coefficients = fitPolynomial(x, y, degree, fit.centre, fit.scale);
            }
            fit.valid = true;
            from = std::min(from, fit.from);
            to = std::max(to, fit.to);
        }
        // Stored even when invalid, so that fits_[j] keeps matching dose j.
        fits_.push_back(std::move(fit));
    }
    // Still infinity and -infinity when no fit was valid, so this one test covers that case too.
    if (!(from < to)) {
        throw WindowError("no dose has a CD at two focus values or more");
    }
    // rangeAt reads fits_, so the sampling has to come after the loop over the doses.
    const int m = settings_.focusSamples;
    for (int k = 0; k < m; ++k) {
        // The last sample takes `to` itself, since a rounded sum could land just past it, where
        // bossung gives NaN. From -1 to 1 with 5 samples the foci are -1, -0.5, 0, 0.5 and 1.
        const double f = k == m - 1 ? to : from + (to - from) * k / (m - 1);
        ranges_.push_back(rangeAt(f));
    }
}

// The CD at dose index j for a focus between samples. It never extrapolates: outside the foci that
// dose was fitted on the answer is NaN.
double ProcessWindow::bossung(std::size_t j, double focus) const {
    const Fit& fit = fits_.at(j);
    if (!fit.valid || focus < fit.from || focus > fit.to) {
        return kNaN;
    }
    if (settings_.fitDegree == 0) {  // straight lines between the sampled foci
        const std::vector<double>& f = matrix_.focus;
        double previousF = kNaN;
        double previousCd = kNaN;
        for (std::size_t i = 0; i < f.size(); ++i) {
            const double c = matrix_.cd[i][j];
            if (!std::isfinite(c)) {
                continue;
            }
            if (f[i] == focus) {
                return c;
            }
            // Foci without a CD were skipped, so the line may span a gap. The range test above
            // ensures that an earlier finite point exists here.
            if (f[i] > focus) {
                return previousCd + (c - previousCd) * (focus - previousF) / (f[i] - previousF);
            }
            previousF = f[i];
            previousCd = c;
        }
        return previousCd;
    }
    const double t = (focus - fit.centre) / fit.scale;
    double value = 0.0;
    // Horner's scheme from the highest power down: coefficients 1, 2, 3 at t = 2 give 3, then 8,
    // then 17.
    for (std::size_t p = fit.coefficients.size(); p-- > 0;) {
        value = value * t + fit.coefficients[p];
    }
    return value;
}

double ProcessWindow::cd(double focus, double dose) const {
    const std::vector<double>& d = matrix_.dose;
    // Written as a negation so that a NaN dose is refused as well.
    if (!(dose >= d.front() && dose <= d.back())) {
        return kNaN;
    }
    std::size_t j = 0;
    // Finds the segment holding the dose and stops at the last one, so j + 1 stays a valid index.
    // With doses 10, 12, 14, a dose of 13 gives j = 1 and a dose of 12 stays at j = 0.
    while (j + 2 < d.size() && dose > d[j + 1]) {
        ++j;
    }
    const double c0 = bossung(j, focus);
    const double c1 = bossung(j + 1, focus);
    // A NaN from either neighbouring dose makes the result NaN, even when the dose equals the
    // other one.
    return c0 + (c1 - c0) * (dose - d[j]) / (d[j + 1] - d[j]);
}

namespace {

// The first dose segment, going up, in which the CD crosses `target`; the dose of the
// crossing. −1 when there is none.
std::ptrdiff_t crossingSegment(const std::vector<double>& cds, double target) {
    for (std::size_t j = 0; j + 1 < cds.size(); ++j) {
        const double a = cds[j] - target;
        const double b = cds[j + 1] - target;
        // Accepts a CD that rises or falls with dose, and an end lying exactly on the target. The
        // index returned is that of the segment's lower dose: CDs 110, 104, 97 with target 100
        // give 1.
        if (std::isfinite(a) && std::isfinite(b) && ((a <= 0.0 && b >= 0.0) || (a >= 0.0 && b <= 0.0))) {
            return static_cast<std::ptrdiff_t>(j);
        }
    }
    return -1;
}

}  // namespace

double ProcessWindow::doseToSize(double focus) const {
    const std::vector<double>& d = matrix_.dose;
    std::vector<double> cds(d.size());
    for (std::size_t j = 0; j < d.size(); ++j) {
        cds[j] = bossung(j, focus);
    }
    const std::ptrdiff_t s = crossingSegment(cds, settings_.target);
    if (s < 0) {
        return kNaN;
    }
    const auto j = static_cast<std::size_t>(s);
    // Equal ends in a crossing segment both sit on the target, so the lower dose is returned
    // instead of dividing by zero.
    if (cds[j + 1] == cds[j]) {
        return d[j];
    }
    return d[j] + (settings_.target - cds[j]) / (cds[j + 1] - cds[j]) * (d[j + 1] - d[j]);
}

// The dose interval around the target crossing in which the CD stays in tolerance. With target
// 100, tolerance 0.1, doses 20, 22, 24, 26 and CDs 120, 104, 97, 85 the crossing is between 22 and
// 24; the CD meets 110 at 21.25 and 90 at about 25.17. Both ends are finite or both are NaN, so
// callers test `low` alone.
DoseRange ProcessWindow::rangeAt(double focus) const {
    const std::vector<double>& d = matrix_.dose;
    const std::size_t n = d.size();
    std::vector<double> cds(n);
    for (std::size_t j = 0; j < n; ++j) {
        cds[j] = bossung(j, focus);
    }
    DoseRange range{focus, kNaN, kNaN};
    const std::ptrdiff_t s = crossingSegment(cds, settings_.target);
    if (s < 0) {
        return range;
    }
    const double lower = settings_.target * (1.0 - settings_.tolerance);
    const double upper = settings_.target * (1.0 + settings_.tolerance);
    const auto inBand = [&](double c) { return c >= lower && c <= upper; };
    // Where the line through segment (k, k+1) meets the band edge that `outside` lies beyond.
    const auto edge = [&](std::size_t k, double outside) {
        const double bound = outside > upper ? upper : lower;
        // The two CDs cannot be equal here: the segment either leaves the band or holds the target
        // between its ends.
        return d[k] + (bound - cds[k]) / (cds[k + 1] - cds[k]) * (d[k + 1] - d[k]);
    };
    auto k = static_cast<std::size_t>(s);
    for (;;) {  // down from the crossing
        if (!inBand(cds[k])) {
            range.low = edge(k, cds[k]);
            break;
        }
        // Where the doses end or the next CD is missing, the range stops at the last known dose,
        // even though the band edge was not reached.
        if (k == 0 || !std::isfinite(cds[k - 1])) {
            range.low = d[k];
            break;
        }
        --k;
    }
    k = static_cast<std::size_t>(s) + 1;
    for (;;) {  // and up
        if (!inBand(cds[k])) {
            range.high = edge(k - 1, cds[k]);
            break;
        }
        if (k + 1 == n || !std::isfinite(cds[k + 1])) {
            range.high = d[k];
            break;
        }
        ++k;
    }
    return range;
}

// Intersects the dose ranges at both ends with those of the sampled foci strictly between them.
// One focus without a range makes the whole window NaN; ranges that do not overlap give doseHigh
// below doseLow, which `reaches` turns down.
Window ProcessWindow::windowOver(double f1, double f2) const {
    const DoseRange a = rangeAt(f1);
    const DoseRange b = rangeAt(f2);
    double low = std::max(a.low, b.low);
    double high = std::min(a.high, b.high);
    if (!std::isfinite(a.low) || !std::isfinite(b.low)) {
        return {f1, f2, kNaN, kNaN};
    }
    for (const DoseRange& r : ranges_) {
        if (r.focus <= f1 || r.focus >= f2) {
            continue;
        }
        if (!std::isfinite(r.low)) {
            return {f1, f2, kNaN, kNaN};
        }
        low = std::max(low, r.low);
        high = std::min(high, r.high);
    }
    return {f1, f2, low, high};
}

namespace {

bool reaches(const Window& w, double latitude) {
    return std::isfinite(w.doseLow) && w.doseHigh > w.doseLow && w.latitude() >= latitude;
}

}  // namespace

// The longest focus interval whose common dose range still has the given latitude. Each sampled
// focus is tried as a start and extended upwards; since the intersection only shrinks, the first
// failing step ends that start. Equal lengths keep the lower focus.
std::optional<Window> ProcessWindow::atLatitude(double latitude) const {
    const std::size_t m = ranges_.size();
    std::optional<std::pair<std::size_t, std::size_t>> best;
    for (std::size_t i = 0; i < m; ++i) {
        double low = ranges_[i].low;
        double high = ranges_[i].high;
        if (!reaches({ranges_[i].focus, ranges_[i].focus, low, high}, latitude)) {
            continue;
        }
        std::size_t j = i;
        while (j + 1 < m) {
            const DoseRange& r = ranges_[j + 1];
            const double nextLow = std::max(low, r.low);
            const double nextHigh = std::min(high, r.high);
            if (!std::isfinite(r.low) || !reaches({0, 0, nextLow, nextHigh}, latitude)) {
                break;
            }
            low = nextLow;
            high = nextHigh;
            ++j;
        }
        if (!best || ranges_[j].focus - ranges_[i].focus >
                         ranges_[best->second].focus - ranges_[best->first].focus) {
            best = std::make_pair(i, j);
        }
    }
    if (!best) {
        return std::nullopt;
    }
    // The ends refined between samples: the latitude only falls as the interval grows.
    double f1 = ranges_[best->first].focus;
    double f2 = ranges_[best->second].focus;
    // The next sample is known to fail, so the limit lies between it and f2. `in` moves only to
    // points that pass, so the end taken from it still has the latitude.
    if (best->second + 1 < m) {
        double in = f2;
        double out = ranges_[best->second + 1].focus;
        for (int k = 0; k < 60; ++k) {
            const double mid = 0.5 * (in + out);
            (reaches(windowOver(f1, mid), latitude) ? in : out) = mid;
        }
        f2 = in;
    }
    // The sample below must fail with this upper end, or the scan would have found a longer
    // interval starting there. The refined f2 is used, so this end is fitted to the final
    // interval.
    if (best->first > 0) {
        double in = f1;
        double out = ranges_[best->first - 1].focus;
        for (int k = 0; k < 60; ++k) {
            const double mid = 0.5 * (in + out);
            (reaches(windowOver(mid, f2), latitude) ? in : out) = mid;
        }
        f1 = in;
    }
    return windowOver(f1, f2);
}

// The window of fixed focus depth `dof` with the largest latitude. Sampled foci are tried as
// starts first and the best is then refined; the result is empty when `dof` exceeds the sampled
// focus range or no start leaves a common dose range.
std::optional<Window> ProcessWindow::atDepthOfFocus(double dof) const {
    std::optional<Window> best;
    const double first = ranges_.front().focus;
    const double last = ranges_.back().focus;
    for (const DoseRange& r : ranges_) {
        if (r.focus + dof > last) {
            break;
        }
        const Window w = windowOver(r.focus, r.focus + dof);
        if (reaches(w, 0.0) && (!best || w.latitude() > best->latitude())) {
            best = w;
        }
    }
    if (!best) {
        return best;
    }
    // The start refined between its neighbouring samples by golden-section search: near its
    // best the latitude rises and falls once with the start.
    const double step = (last - first) / static_cast<double>(ranges_.size() - 1);
    const auto latitudeFrom = [&](double f1) {
        const Window w = windowOver(f1, f1 + dof);
        // -1 ranks below each usable window, so the search moves away from starts that have none.
        return reaches(w, 0.0) ? w.latitude() : -1.0;
    };
    // Clamped so that the interval from start to start + dof stays inside the sampled foci.
    double a = std::max(first, best->focusLow - step);
    double b = std::min(last - dof, best->focusLow + step);
    const double g = 0.5 * (std::sqrt(5.0) - 1.0);
    double c = b - g * (b - a);
    double d = a + g * (b - a);
    double lc = latitudeFrom(c);
    double ld = latitudeFrom(d);
    for (int k = 0; k < 80 && b - a > 1e-12 * std::max(1.0, std::abs(a)); ++k) {
        // Keeps the side with the better inner point. With the golden ratio the other inner point
        // of the new bracket is one already evaluated, so each step costs a single new window.
        if (lc >= ld) {
            b = d;
            d = c;
            ld = lc;
            c = b - g * (b - a);
            lc = latitudeFrom(c);
        } else {
            a = c;
            c = d;
            lc = ld;
            d = a + g * (b - a);
            ld = latitudeFrom(d);
        }
    }
    const double start = 0.5 * (a + b);
    const Window refined = windowOver(start, start + dof);
    // The sampled window stays unless the refined one is better, because the latitude may have
    // more than one peak within the bracket.
    if (reaches(refined, 0.0) && refined.latitude() > best->latitude()) {
        best = refined;
    }
    return best;
}

// Pairs of latitude and largest depth of focus, from latitude 0 upwards in even steps. Latitudes
// for which atLatitude finds no window are left out, so the curve may hold fewer than `count`
// points.
std::vector<std::pair<double, double>> ProcessWindow::latitudeCurve(int count) const {
    double largest = 0.0;
    for (const DoseRange& r : ranges_) {
        if (std::isfinite(r.low) && r.high > r.low) {
            // Width over middle dose: a range from 21 to 23 gives 2 / 22, about 0.091. The best
            // single focus bounds the axis, since wider intervals cannot have more.
            largest = std::max(largest, (r.high - r.low) / (0.5 * (r.low + r.high)));
        }
    }
    std::vector<std::pair<double, double>> curve;
    for (int k = 0; k < count; ++k) {
        const double latitude = largest * k / (count - 1);
        const std::optional<Window> w = atLatitude(latitude);
        if (w) {
            curve.emplace_back(latitude, w->dof());
        }
    }
    return curve;
}

}  // namespace aerial::tools
