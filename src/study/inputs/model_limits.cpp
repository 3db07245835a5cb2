#include "study/inputs/model_limits.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <utility>

#include "study/inputs/input_layout.hpp"
#include "engine/optics/optics_formulas.hpp"

namespace aerial::tools {

namespace {

// The file line (from 1) of a parameter, from the one table of cells.
int lineOf(std::string_view name) {
    for (const ParameterCell& cell : parameterCells()) {
        if (name == cell.name) {
            return cell.row + 1;
        }
    }
    return 0;
}

// Three significant digits for messages ("6.17", "0.649", "1.3e+03").
std::string figure(double value) {
    value += 0.0;  // -0 prints as 0
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.3g", value);  // at most 10 chars
    return text;
}

std::string percent(double fraction) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.1f %%", fraction * 100.0);  // bounded by the caller
    return text;
}

bool positive(double v) {
    return std::isfinite(v) && v > 0.0;
}

void addSourceWarnings(const LimitInput& in, const SourceSampling& s,
                       std::vector<LimitWarning>& out) {
    // Below one sample the pupil passes only the zero frequency: its own warning says so.
    if (!(in.params.sigma > 0.0) || !std::isfinite(in.params.sigma) || !(s.pupilRadius >= 1.0)) {
        return;
    }
    double worst = 0.0;
    for (int k = 0; k < 5; ++k) {
        if (k == 2) {
            continue;
        }
        const double off = std::fabs(s.effectiveSigma[k] - in.params.sigma) / in.params.sigma;
        worst = std::max(worst, off);
    }
    const int line = lineOf("sigma");
    std::string shifts;
    std::string sigmas;
    for (int k = 0; k < 5; ++k) {
        if (k > 0) {
            shifts += ' ';
        }
        shifts += numberText(s.shifts[k]);
        if (k != 2) {
            if (!sigmas.empty()) {
                sigmas += ' ';
            }
            sigmas += figure(s.effectiveSigma[k]);
        }
    }
    if (worst > kSigmaTolerance) {
        out.push_back(
            {"source-snapped", line,
             "sigma " + numberText(in.params.sigma) + ": the 13 source points are rounded to whole " +
                 "samples (shifts " + shifts + " for i = -2..2, ideal " + figure(s.ideal[3]) +
                 " per step), so the effective sigma is " + sigmas +
                 " for i = -2, -1, +1, +2: " + "up to " + percent(worst) +
                 " off; pick N x pitch so that sigma x R / 2 is near a whole number, or see "
                 "`aerial compare` for the size of the error"});
    }
    if (!s.symmetric) {
        for (int i = 1; i <= 2; ++i) {
            if (s.shifts[2 + i] != -s.shifts[2 - i]) {
                out.push_back(
                    {"source-asymmetric", line,
                     "the source shift for i = +" + std::to_string(i) + " is " +
                         numberText(s.shifts[2 + i]) + " but for i = -" + std::to_string(i) +
                         " it is " + numberText(s.shifts[2 - i]) +
                         " (i x sigma x R / 2 = " + numberText(s.ideal[2 + i]) +
                         " is exactly k + 1/2 and halves round up): the source is lopsided and "
                         "features move sideways with defocus (an 8-sample line moves +-2.0 nm "
                         "at +-100 nm defocus); change sigma or N x pitch slightly, or see the "
                         "symmetric source of `aerial compare`"});
                break;
            }
        }
    }
}

void addOpticsWarnings(const LimitInput& in, const SourceSampling& s,
                       std::vector<LimitWarning>& out) {
    const int n = in.params.gridSize;
    if (n >= 3 && n % 2 != 0) {
        out.push_back({"odd-grid", lineOf("gridSize"),
                       "gridSize " + std::to_string(n) +
                           " is odd: the image sits half a sample off its axis and walks with "
                           "defocus (-7.6 nm per 100 nm at N 127), and no clear field can be "
                           "entered (edges reach only +-" +
                           std::to_string(n / 2) + " of the " + std::to_string(n) +
                           " samples); use an even N"});
    }
    for (const auto& [name, tilt] : {std::pair{"tiltX", in.params.tiltX}, std::pair{"tiltY", in.params.tiltY}}) {
        if (tilt != 0.0 && !std::isnan(tilt)) {
            out.push_back(
                {"tilt", lineOf(name),
                 std::string(name) + " " + numberText(tilt) +
                     ": the spectrum's centre frequency keeps its untilted value while every "
                     "other frequency is tilted, so the image is wrong (a clear field with tiltX "
                     "0.3 images to 0.0003 ... 4.02 instead of 1); leave the tilt at 0 and "
                     "model an oblique source with `aerial compare`"});
        }
    }
    const bool optics = n >= 2 && positive(in.params.pitch) && positive(in.params.wavelength) && positive(in.params.na);
    if (!optics) {
        return;
    }
    const double r = s.pupilRadius;
    if (r >= 1.0 && r < kMinPupilSamples) {
        out.push_back(
            {"pupil-coarse", lineOf("na"),
             "pupil radius R = NA x N x pitch / wavelength = " + figure(r) + " samples is below " +
                 figure(kMinPupilSamples) +
                 ": NA and sigma act in steps of 1/R = " + percent(1.0 / r) +
                 " and the field repeats every N x pitch = " + numberText(n * in.params.pitch) +
                 ", so an isolated feature is a periodic one (a coherent 90 nm line's minimum is "
                 "31 % low at R = 6.2 against R = 24.7); make N x pitch larger"});
    }
    const double reach = (1.0 + std::max(in.params.sigma, 0.0)) * r;
    const double room = n * 0.5 - 1.0;
    if (reach > room) {
        const double maxPitch =
            in.params.wavelength * room / ((1.0 + std::max(in.params.sigma, 0.0)) * in.params.na * n);
        out.push_back(
            {"orders-truncated", lineOf("pitch"),
             "(1 + sigma) x R = " + figure(reach) + " samples exceeds N/2 - 1 = " + figure(room) +
                 ": diffraction orders past the grid's edge are dropped without a "
                 "word (80 nm samples, N 64, NA 1.35: intensity off by up to 0.04); use a "
                 "pitch of at most " +
                 figure(maxPitch) + ", or see `aerial compare`, which keeps every order"});
    }
    if (in.params.sigma > 1.0) {
        out.push_back({"sigma-above-one", lineOf("sigma"),
                       "sigma " + numberText(in.params.sigma) +
                           " is above 1: the outer source points lie outside the pupil and "
                           "light only the edge of the spectrum (a dark-field source); use "
                           "sigma <= 1 unless that is meant"});
    }
    if (in.params.na >= kWaterIndex) {
        out.push_back({"na-implausible", lineOf("na"),
                       "na " + numberText(in.params.na) +
                           ": no projection system has it: a dry one stays below 1 (NA = n sin "
                           "theta with n = 1 in air) and water immersion, n = " +
                           figure(kWaterIndex) +
                           " at 193 nm, below that (1.35 in practice); is it a typo?"});
    }
    if (in.params.na > kScalarNaLimit) {
        out.push_back({"high-na-scalar", lineOf("na"),
                       "na " + numberText(in.params.na) + " is above " + figure(kScalarNaLimit) +
                           ": the model is scalar and paraxial (no polarisation, no obliquity "
                           "factor, defocus as a parabola), so contrast, CD and above all depth "
                           "of focus are approximate; see `aerial compare` for this input"});
        // Dry, the parabola falls short of the true phase; immersed, the engine has no medium
        // and its phase is that of air, up to n times too strong on the low orders. The
        // figures: a 100 nm line (sigma 0.7, 10 nm samples), CD at threshold 0.3, here and in
        // `aerial compare`.
        if (in.params.defocus != 0.0 && std::isfinite(in.params.defocus)) {
            const std::string cause =
                "defocus " + numberText(in.params.defocus) + " at na " + numberText(in.params.na) + ": ";
            out.push_back(
                {"high-na-defocus", lineOf("defocus"),
                 in.params.na <= 1.0
                     ? cause + "the paraxial defocus phase understates the true one above NA " +
                           figure(kScalarNaLimit) +
                           ", so depth of focus is overstated (a 100 nm line at NA 0.93 and 150 "
                           "nm defocus prints 80.3 nm here against 38.8 nm in `aerial compare`); "
                           "check through-focus results with `aerial compare`"
                     : cause + "the engine has no immersion medium, so its defocus phase is that "
                               "of air, up to n times too strong, and the image blurs too fast "
                               "(a 100 nm line at NA 1.35 and 100 nm defocus prints 74.7 nm here "
                               "against 82.1 nm in `aerial compare` at n 1.44; at 150 nm none "
                               "against 15.0 nm); check through-focus results with `aerial "
                               "compare`"});
        }
    }
}

// A rectangle's extent, whichever way its edges are written.
struct Extent {
    double xMin, xMax, yMin, yMax;
};

Extent extentOf(const LimitRectangle& r) {
    return {std::min(r.x1, r.x2), std::max(r.x1, r.x2), std::min(r.y1, r.y2),
            std::max(r.y1, r.y2)};
}

// Whether two rectangles share an area (touching edges do not; a NaN edge shares nothing).
bool overlap(const Extent& p, const Extent& q) {
    const double w = std::min(p.xMax, q.xMax) - std::max(p.xMin, q.xMin);
    const double h = std::min(p.yMax, q.yMax) - std::max(p.yMin, q.yMin);
    return w > 0.0 && h > 0.0;
}

bool hasArea(const Extent& e) {
    return e.xMin < e.xMax && e.yMin < e.yMax;  // false for NaN edges too
}

// Counts over positions 1..n of a sorted set of values.
class FenwickTree {
  public:
    explicit FenwickTree(std::size_t n) : counts_(n + 1, 0) {}
    void add(std::size_t position, int delta) {
        for (; position < counts_.size(); position += position & (~position + 1)) {
            counts_[position] += delta;
        }
    }
    long long prefix(std::size_t position) const {  // positions 1..position
        long long sum = 0;
        for (; position > 0; position -= position & (~position + 1)) {
            sum += counts_[position];
        }
        return sum;
    }

  private:
    std::vector<long long> counts_;
};

// The number of pairs of rectangles that share an area, by a sweep over x: at each left edge,
// the rectangles still open in x are those the new one meets in x, and of them it misses in y
// those that end below it or start above it, counted in two Fenwick trees over the y edges.
// O(n log n) however many pairs overlap.
long long countOverlaps(const std::vector<Extent>& extents) {
    std::vector<Extent> open;
    for (const Extent& e : extents) {
        if (hasArea(e)) {
            open.push_back(e);
        }
    }
    std::vector<double> ys;
    for (const Extent& e : open) {
        ys.push_back(e.yMin);
        ys.push_back(e.yMax);
    }
    std::sort(ys.begin(), ys.end());
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
    // Position from 1 of a y value among them.
    const auto at = [&](double y) {
        return static_cast<std::size_t>(std::lower_bound(ys.begin(), ys.end(), y) - ys.begin()) +
               1;
    };
    std::sort(open.begin(), open.end(),
              [](const Extent& a, const Extent& b) { return a.xMin < b.xMin; });
    FenwickTree byTop(ys.size());     // the open rectangles' yMax
    FenwickTree byBottom(ys.size());  // the open rectangles' yMin
    // Open rectangles, the one that closes first on top.
    const auto closesLater = [](const Extent& a, const Extent& b) { return a.xMax > b.xMax; };
    std::vector<Extent> active;
    long long pairs = 0;
    for (const Extent& e : open) {
        while (!active.empty() && !(active.front().xMax > e.xMin)) {
            byTop.add(at(active.front().yMax), -1);
            byBottom.add(at(active.front().yMin), -1);
            std::pop_heap(active.begin(), active.end(), closesLater);
            active.pop_back();
        }
        const auto count = static_cast<long long>(active.size());
        const long long below = byTop.prefix(at(e.yMin));                  // yMax <= e.yMin
        const long long above = count - byBottom.prefix(at(e.yMax) - 1);  // yMin >= e.yMax
        pairs += count - below - above;
        byTop.add(at(e.yMax), 1);
        byBottom.add(at(e.yMin), 1);
        active.push_back(e);
        std::push_heap(active.begin(), active.end(), closesLater);
    }
    return pairs;
}

void addRectangleWarnings(const LimitInput& in, long long listedPerCode,
                          std::vector<LimitWarning>& out) {
    // Of each per-rectangle code, the first `listedPerCode` are worded; the last of those
    // carries the count of the rest.
    const auto addListed = [&](const char* code, long long total, long long index, int line,
                               const auto& message) {
        if (index < listedPerCode) {
            const bool last = index + 1 == std::min(total, listedPerCode);
            out.push_back({code, line, message(),
                           last ? std::max(total - listedPerCode, 0LL) : 0LL});
        }
    };
    const auto reversedOnOneAxis = [](const LimitRectangle& r) {
        return (r.x1 > r.x2) != (r.y1 > r.y2);
    };
    long long reversed = 0;
    for (const LimitRectangle& r : in.rects) {
        reversed += reversedOnOneAxis(r) ? 1 : 0;
    }
    long long reversedSeen = 0;
    for (std::size_t k = 0; k < in.rects.size(); ++k) {
        const LimitRectangle& r = in.rects[k];
        if (!reversedOnOneAxis(r)) {
            continue;
        }
        addListed("edges-reversed", reversed, reversedSeen++, r.line, [&] {
            const bool xReversed = r.x1 > r.x2;
            const char* axis = xReversed ? "x" : "y";
            const double a = xReversed ? r.x1 : r.y1;
            const double b = xReversed ? r.x2 : r.y2;
            return "rectangle " + std::to_string(k + 1) + ": " + axis + "1 " + numberText(a) +
                   " > " + axis + "2 " + numberText(b) +
                   ": the rectangle's transmittance counts negated (" + numberText(-r.transRe) +
                   (r.transIm != 0.0 ? " + i..." : "") + " instead of " + numberText(r.transRe) +
                   "); swap the edges";
        });
    }

    std::vector<Extent> extents;
    extents.reserve(in.rects.size());
    for (const LimitRectangle& r : in.rects) {
        extents.push_back(extentOf(r));
    }
    // Counted by the sweep; only the first few, in line order of the later rectangle and then
    // of the earlier, are looked for pair by pair (they are near the top in a dense mask, and
    // the search stops once all are found in a sparse one).
    const long long overlapCount = countOverlaps(extents);
    std::vector<std::pair<std::size_t, std::size_t>> listedPairs;
    const auto wanted = static_cast<std::size_t>(std::min(overlapCount, listedPerCode));
    for (std::size_t b = 1; b < extents.size() && listedPairs.size() < wanted; ++b) {
        for (std::size_t a = 0; a < b && listedPairs.size() < wanted; ++a) {
            if (overlap(extents[a], extents[b])) {
                listedPairs.emplace_back(a, b);
            }
        }
    }
    // What a rectangle adds, with the sign its edges give it (reversed on one axis: negated).
    const auto counted = [&](const LimitRectangle& r) {
        const double sign = reversedOnOneAxis(r) ? -1.0 : 1.0;
        return std::pair{sign * r.transRe, sign * r.transIm};
    };
    // Appended, not "(" + text: GCC 12 warns falsely on a literal prepended to a temporary.
    const auto term = [](double v) {
        if (!(v < 0.0)) {
            return numberText(v);
        }
        std::string text(1, '(');
        text += numberText(v);
        text += ')';
        return text;
    };
    // Transmittances add where rectangles overlap: a clear field with a line drawn on top is
    // t = 1 + (-1) = 0 there, which is meant; two holes drawn twice are t = 2, which is not.
    for (std::size_t k = 0; k < listedPairs.size(); ++k) {
        const auto [a, b] = listedPairs[k];
        const LimitRectangle& q = in.rects[b];
        addListed("rectangles-overlap", overlapCount, static_cast<long long>(k), q.line, [&] {
            const auto [pRe, pIm] = counted(in.rects[a]);
            const auto [qRe, qIm] = counted(q);
            const Extent& p = extents[a];
            const Extent& e = extents[b];
            const double w = std::min(p.xMax, e.xMax) - std::max(p.xMin, e.xMin);
            const double h = std::min(p.yMax, e.yMax) - std::max(p.yMin, e.yMin);
            const double sum = std::hypot(pRe + qRe, pIm + qIm);
            return "rectangles " + std::to_string(a + 1) + " and " + std::to_string(b + 1) +
                   " overlap on " + numberText(w) + " x " + numberText(h) +
                   " samples: their transmittances add there (" + numberText(pRe) + " + " +
                   term(qRe) + " = " + numberText(pRe + qRe) + " in the real part" +
                   (sum > 1.0 + 1e-12 ? ", |t| = " + figure(sum) + " above 1" : "") + ")";
        });
    }
    // Alone, a rectangle's own |t| is what the mask transmits there (overlapped, the overlap's
    // warning tells the sum): the few with |t| > 1 are compared with the others one by one.
    const auto bright = [&](std::size_t k) {
        const double magnitude = std::hypot(in.rects[k].transRe, in.rects[k].transIm);
        if (!(magnitude > 1.0 + 1e-12 && std::isfinite(magnitude))) {
            return false;
        }
        for (std::size_t j = 0; j < extents.size(); ++j) {
            if (j != k && overlap(extents[k], extents[j])) {
                return false;
            }
        }
        return true;
    };
    std::vector<std::size_t> brightOnes;
    for (std::size_t k = 0; k < in.rects.size(); ++k) {
        if (bright(k)) {
            brightOnes.push_back(k);
        }
    }
    const auto brightCount = static_cast<long long>(brightOnes.size());
    long long brightSeen = 0;
    for (const std::size_t k : brightOnes) {
        const LimitRectangle& r = in.rects[k];
        addListed("transmittance-above-one", brightCount, brightSeen++, r.line, [&] {
            return "rectangle " + std::to_string(k + 1) +
                   ": |t| = " + figure(std::hypot(r.transRe, r.transIm)) +
                   " is above 1: it passes more light than an open mask";
        });
    }
}

}  // namespace

SourceSampling sourceSampling(const LimitInput& in) {
    SourceSampling s;
    // The engine's own formulas, so that halves round the way the run rounds them.
    const OpticalParams& p = in.params;
    s.pupilRadius = pupilRadius(p);
    for (int i = -2; i <= 2; ++i) {
        const double exact = sourceShift(i, p);
        s.ideal[i + 2] = exact;
        s.shifts[i + 2] = std::floor(exact + 0.5);
        s.effectiveSigma[i + 2] =
            i == 0 ? in.params.sigma : s.shifts[i + 2] / (static_cast<double>(i) * s.pupilRadius * 0.5);
    }
    s.symmetric = s.shifts[3] == -s.shifts[1] && s.shifts[4] == -s.shifts[0];
    return s;
}

std::vector<LimitWarning> modelLimitWarnings(const LimitInput& input, long long listedPerCode) {
    std::vector<LimitWarning> out;
    const SourceSampling s = sourceSampling(input);
    if (input.params.gridSize >= 2 && positive(input.params.pitch) && positive(input.params.wavelength) &&
        positive(input.params.na)) {
        addSourceWarnings(input, s, out);
    }
    addOpticsWarnings(input, s, out);
    addRectangleWarnings(input, listedPerCode, out);
    std::stable_sort(out.begin(), out.end(),
                     [](const LimitWarning& a, const LimitWarning& b) { return a.line < b.line; });
    return out;
}

bool isModelLimit(std::string_view code) {
    for (const char* limit :
         {"source-snapped", "source-asymmetric", "tilt", "pupil-coarse", "orders-truncated",
          "odd-grid", "sigma-above-one", "high-na-scalar", "high-na-defocus"}) {
        if (code == limit) {
            return true;
        }
    }
    return false;
}

bool hasDecimalComma(std::string_view text) {
    std::size_t k = 0;
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) {
        ++k;
    }
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) {
        ++k;
    }
    const std::size_t digits = k;
    while (k < text.size() && text[k] >= '0' && text[k] <= '9') {
        ++k;
    }
    return k > digits && k + 1 < text.size() && text[k] == ',' && text[k + 1] >= '0' &&
           text[k + 1] <= '9';
}

}  // namespace aerial::tools
