/*
 * Computes the Fourier coefficients of a periodic mask from closed forms, and finds features that
 * overlap. maskSpectrum starts from the background, which has only a zero order, and lets each
 * feature add its indicator's coefficients times the difference between its transmittance and the
 * background. Because features are added independently, an area covered by two of them counts both
 * differences, which is what the overlap check reports. That check asks features for their boxes,
 * wraps these into the cell and compares pairs of features over the neighbouring periods.
 */
#include "physical/imaging/mask.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/parallel/thread_pool.hpp"

namespace aerial::imaging {

namespace {

// Position of order (m, n) in a row-major window, one row per n. For m from -2 to 2 and n from -1
// to 1, order (0, 0) is at 1 * 5 + 2 = 7. The order must lie inside the window, since a negative
// difference would wrap in the unsigned cast.
std::size_t windowIndex(int m, int n, int mMin, int mMax, int nMin) {
    return static_cast<std::size_t>(n - nMin) * static_cast<std::size_t>(mMax - mMin + 1) +
           static_cast<std::size_t>(m - mMin);
}

// (1 / L) * integral over [c - w/2, c + w/2] of exp(-2 pi i k u / L) du, with w / L and c / L
// given: (w / L) sinc(k w / L) exp(-2 pi i k c / L).
Complex intervalCoefficient(int k, double widthOverL, double centreOverL) {
    // The centre only turns the phase and the width sets the size. With k = 1, width 0.5 and
    // centre 0.25 the phase is -pi/2 and the result about -0.318i; for k = 0 it is just the
    // covered fraction, 0.5.
    const double phase = -2.0 * kPi * static_cast<double>(k) * centreOverL;
    return widthOverL * sinc(static_cast<double>(k) * widthOverL) *
           Complex(std::cos(phase), std::sin(phase));
}

// Turns the 0 of wholePeriods into an exception, so that callers can divide by the result and take
// remainders with it.
int periodsOrThrow(double length, double pitch, const char* what) {
    const int k = wholePeriods(length, pitch);
    if (k == 0) {
        throw std::invalid_argument(std::string(what) +
                                    ": the period does not hold a whole number of pitches");
    }
    return k;
}

}  // namespace

double sinc(double u) {
    // Only an exact zero needs this branch, as it would give 0 / 0; the quotient is well behaved
    // for tiny nonzero u.
    if (u == 0.0) {
        return 1.0;
    }
    const double a = kPi * u;
    return std::sin(a) / a;
}

int wholePeriods(double length, double pitch) {
    // Written as negated comparisons so that a NaN length or pitch also gives 0.
    if (!(length > 0.0) || !(pitch > 0.0)) {
        return 0;
    }
    const double ratio = length / pitch;
    const double k = std::round(ratio);
    // The upper bound keeps the cast to int in range, and the lower one rejects a pitch too large
    // to fit once. A length of 1000 with pitch 100 gives 10, while pitch 90 gives a ratio of
    // 11.11, too far from 11, and so 0.
    if (k < 1.0 || k > 1e9 || std::abs(ratio - k) > 1e-9 * ratio) {
        return 0;
    }
    return static_cast<int>(k);
}

void MaskFeature::addIndicatorSpectrum(const Period& period, int mMin, int mMax, int nMin, int nMax,
                                       Complex weight, std::vector<Complex>& out) const {
    // General path, one indicatorCoefficient call per order. Lines and holes use it; RectFeature
    // overrides it.
    for (int n = nMin; n <= nMax; ++n) {
        for (int m = mMin; m <= mMax; ++m) {
            out[windowIndex(m, n, mMin, mMax, nMin)] += weight * indicatorCoefficient(m, n, period);
        }
    }
}

// ---- rect

RectFeature::RectFeature(double x1, double x2, double y1, double y2, Complex t)
    : x1_(x1), x2_(x2), y1_(y1), y2_(y2), t_(t) {}

Complex RectFeature::indicatorCoefficient(int m, int n, const Period& period) const {
    // The indicator of a rectangle is a product of an x and a y interval, so its coefficient is
    // the product of the two interval coefficients.
    return intervalCoefficient(m, (x2_ - x1_) / period.x, 0.5 * (x1_ + x2_) / period.x) *
           intervalCoefficient(n, (y2_ - y1_) / period.y, 0.5 * (y1_ + y2_) / period.y);
}

void RectFeature::addIndicatorSpectrum(const Period& period, int mMin, int mMax, int nMin, int nMax,
                                       Complex weight, std::vector<Complex>& out) const {
    // The x factors do not depend on n, so they are computed once and reused in each row. A window
    // of 101 x 101 orders then needs 202 interval coefficients instead of 20402.
    std::vector<Complex> gx(static_cast<std::size_t>(mMax - mMin + 1));
    for (int m = mMin; m <= mMax; ++m) {
        gx[static_cast<std::size_t>(m - mMin)] =
            intervalCoefficient(m, (x2_ - x1_) / period.x, 0.5 * (x1_ + x2_) / period.x);
    }
    for (int n = nMin; n <= nMax; ++n) {
        // The weight goes into the row's y factor, so the inner loop has a single product per
        // order.
        const Complex gy =
            weight * intervalCoefficient(n, (y2_ - y1_) / period.y, 0.5 * (y1_ + y2_) / period.y);
        for (int m = mMin; m <= mMax; ++m) {
            out[windowIndex(m, n, mMin, mMax, nMin)] += gx[static_cast<std::size_t>(m - mMin)] * gy;
        }
    }
}

std::optional<std::vector<Box>> RectFeature::footprint(const Period&) const {
    return std::vector<Box>{Box{x1_, x2_, y1_, y2_}};
}

// ---- lines

LinesFeature::LinesFeature(double pitch, double width, LineOrientation orientation, double offset,
                           Complex t)
    : pitch_(pitch), width_(width), orientation_(orientation), offset_(offset), t_(t) {}

// Across the lines the indicator has period p = L / K: only every K-th order of the cell is
// present, order m = K k carrying the k-th coefficient of one line per pitch. Along the lines it
// is constant: only n = 0.
Complex LinesFeature::indicatorCoefficient(int m, int n, const Period& period) const {
    // Vertical lines vary along x, so m is the order across them and x the period that must hold
    // whole pitches; horizontal lines swap both roles.
    const bool vertical = orientation_ == LineOrientation::Vertical;
    const int across = vertical ? m : n;
    const int along = vertical ? n : m;
    const int k = periodsOrThrow(vertical ? period.x : period.y, pitch_, "mask.lines");
    // The remainder also works for negative orders: with k = 3, order -6 passes and order -5 gives
    // -2 and is zero. The division below is therefore exact and keeps the sign, so -6 becomes
    // coefficient -2 of a single pitch.
    if (along != 0 || across % k != 0) {
        return {0.0, 0.0};
    }
    return intervalCoefficient(across / k, width_ / pitch_, offset_ / pitch_);
}

std::optional<std::vector<Box>> LinesFeature::footprint(const Period& period) const {
    const bool vertical = orientation_ == LineOrientation::Vertical;
    const int k = periodsOrThrow(vertical ? period.x : period.y, pitch_, "mask.lines");
    std::vector<Box> boxes;
    for (int i = 0; i < k; ++i) {
        // Centres start at the offset and may run past the cell's edge; featureFootprints wraps
        // them back. Along the lines a box spans the whole period.
        const double c = offset_ + pitch_ * static_cast<double>(i);
        if (vertical) {
            boxes.push_back({c - 0.5 * width_, c + 0.5 * width_, -0.5 * period.y, 0.5 * period.y});
        } else {
            boxes.push_back({-0.5 * period.x, 0.5 * period.x, c - 0.5 * width_, c + 0.5 * width_});
        }
    }
    return boxes;
}

// ---- holes

HolesFeature::HolesFeature(std::array<double, 2> pitch, std::array<double, 2> size,
                           std::array<double, 2> offset, Complex t)
    : pitch_(pitch), size_(size), offset_(offset), t_(t) {}

Complex HolesFeature::indicatorCoefficient(int m, int n, const Period& period) const {
    const int kx = periodsOrThrow(period.x, pitch_[0], "mask.holes");
    const int ky = periodsOrThrow(period.y, pitch_[1], "mask.holes");
    // Holes repeat kx times along x and ky times along y, so an order survives only if it is a
    // multiple on both axes. With kx = 2 and ky = 3, order (4, 3) uses coefficients 2 and 1 of one
    // lattice cell, and (3, 3) vanishes.
    if (m % kx != 0 || n % ky != 0) {
        return {0.0, 0.0};
    }
    return intervalCoefficient(m / kx, size_[0] / pitch_[0], offset_[0] / pitch_[0]) *
           intervalCoefficient(n / ky, size_[1] / pitch_[1], offset_[1] / pitch_[1]);
}

std::optional<std::vector<Box>> HolesFeature::footprint(const Period& period) const {
    const int kx = periodsOrThrow(period.x, pitch_[0], "mask.holes");
    const int ky = periodsOrThrow(period.y, pitch_[1], "mask.holes");
    // One box per hole in the cell, kx * ky in all, with centres not yet wrapped.
    std::vector<Box> boxes;
    for (int j = 0; j < ky; ++j) {
        for (int i = 0; i < kx; ++i) {
            const double cx = offset_[0] + pitch_[0] * static_cast<double>(i);
            const double cy = offset_[1] + pitch_[1] * static_cast<double>(j);
            boxes.push_back({cx - 0.5 * size_[0], cx + 0.5 * size_[0], cy - 0.5 * size_[1],
                             cy + 0.5 * size_[1]});
        }
    }
    return boxes;
}

// ---- the mask

MaskSpectrum maskSpectrum(const Mask& mask, int mMin, int mMax, int nMin, int nMax,
                          ThreadPool* pool) {
    MaskSpectrum s;
    s.mMin = mMin;
    s.mMax = mMax;
    s.nMin = nMin;
    s.nMax = nMax;
    const auto columns = static_cast<std::size_t>(s.columns());
    s.values.assign(columns * static_cast<std::size_t>(s.rows()), Complex(0.0, 0.0));
    // A constant background contributes to order (0, 0) alone, so it is set only when the window
    // contains that order. With background 1 and an opaque rectangle over a quarter of the cell,
    // this coefficient ends at 1 - 0.25 = 0.75.
    if (mMin <= 0 && 0 <= mMax && nMin <= 0 && 0 <= nMax) {
        s.values[windowIndex(0, 0, mMin, mMax, nMin)] = mask.background;
    }
    // Rows [n0, n1] of the window: every feature adds into them in turn, as over the whole
    // window (a feature's value at an order does not depend on which others it computes).
    const auto addRows = [&](int n0, int n1) {
        const auto from = static_cast<std::ptrdiff_t>(static_cast<std::size_t>(n0 - nMin) * columns);
        const auto to = static_cast<std::ptrdiff_t>(static_cast<std::size_t>(n1 - nMin + 1) * columns);
        // The block works on its own copy, which already holds the background. Features index
        // their output from the first row they are given, so the copy has to start at row n0.
        std::vector<Complex> rows(s.values.begin() + from, s.values.begin() + to);
        for (const auto& feature : mask.features) {
            feature->addIndicatorSpectrum(mask.period, mMin, mMax, n0, n1,
                                          feature->transmittance() - mask.background, rows);
        }
        // Blocks cover disjoint rows, so lanes write back to separate parts of values without a
        // lock.
        std::copy(rows.begin(), rows.end(), s.values.begin() + from);
    };
    if (pool == nullptr || pool->size() == 1 || s.rows() == 1) {
        addRows(nMin, nMax);
        return s;
    }
    // A few blocks a lane, so that a lane with slower rows does not hold the others up.
    const int blocks = std::min(s.rows(), 4 * pool->size());
    pool->forEach(blocks, [&](int b, int) {
        // Neighbouring blocks share the same rounded boundary, so no row is skipped or done twice.
        // Ten rows in 8 blocks give block 3 the rows 3 to 4 and block 4 starts at 5. The product
        // is formed in long long so that it cannot overflow int.
        const int n0 = nMin + static_cast<int>(static_cast<long long>(s.rows()) * b / blocks);
        const int n1 = nMin + static_cast<int>(static_cast<long long>(s.rows()) * (b + 1) / blocks) - 1;
        if (n0 <= n1) {
            addRows(n0, n1);
        }
    });
    return s;
}

namespace {

// The box moved by whole periods so that its centre lies in [-L/2, L/2).
Box wrapped(Box b, const Period& p) {
    // For a period of 100, a centre at 130 gives floor(1.8) = 1 and moves to 30; a centre at
    // exactly 50 moves to -50.
    const double sx = std::floor((0.5 * (b.x1 + b.x2) + 0.5 * p.x) / p.x) * p.x;
    const double sy = std::floor((0.5 * (b.y1 + b.y2) + 0.5 * p.y) / p.y) * p.y;
    return {b.x1 - sx, b.x2 - sx, b.y1 - sy, b.y2 - sy};
}

bool overlapPeriodic(const Box& a, const Box& b, const Period& p) {
    // Boxes that merely share an edge, or overlap by rounding error, do not count. In a 1000 x
    // 1000 cell the threshold is 2e-6 in each direction.
    const double tol = 1e-9 * (p.x + p.y);
    // Shifts of one period either way suffice for wrapped boxes no wider than the period: their
    // centres differ by less than a period, so an image two periods off cannot reach.
    for (int i = -1; i <= 1; ++i) {
        for (int j = -1; j <= 1; ++j) {
            const double sx = p.x * i;
            const double sy = p.y * j;
            const double w = std::min(a.x2, b.x2 + sx) - std::max(a.x1, b.x1 + sx);
            const double h = std::min(a.y2, b.y2 + sy) - std::max(a.y1, b.y1 + sy);
            if (w > tol && h > tol) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

std::vector<FeatureFootprint> featureFootprints(const Mask& mask) {
    std::vector<FeatureFootprint> out;
    std::vector<std::pair<std::string, int>> counts;
    for (std::size_t i = 0; i < mask.features.size(); ++i) {
        const auto& feature = mask.features[i];
        const std::string kind = feature->kind();
        // The number is settled before the footprint is looked at, so features without one still
        // use up a number and names match the mask's list.
        int number = 1;
        for (auto& c : counts) {
            if (c.first == kind) {
                number = ++c.second;
            }
        }
        if (number == 1) {
            counts.emplace_back(kind, 1);
        }
        auto boxes = feature->footprint(mask.period);
        if (!boxes || boxes->empty()) {
            continue;
        }
        // Bounds start inside out, so the first box replaces all four limits.
        FeatureFootprint f{
            i, kind + " " + std::to_string(number), {}, {1e300, -1e300, 1e300, -1e300}};
        for (Box& b : *boxes) {
            // Wrapping comes before the bounds are widened, because footprintsOverlap tests bounds
            // and boxes with the same period shifts.
            b = wrapped(b, mask.period);
            f.bounds = {std::min(f.bounds.x1, b.x1), std::max(f.bounds.x2, b.x2),
                        std::min(f.bounds.y1, b.y1), std::max(f.bounds.y2, b.y2)};
        }
        f.boxes = std::move(*boxes);
        out.push_back(std::move(f));
    }
    return out;
}

bool footprintsOverlap(const FeatureFootprint& a, const FeatureFootprint& b, const Period& period) {
    // Cheap rejection: the bounds enclose all boxes, so if they miss each other at the tested
    // shifts, no pair of boxes can overlap.
    if (!overlapPeriodic(a.bounds, b.bounds, period)) {
        return false;
    }
    for (const Box& ba : a.boxes) {
        for (const Box& bb : b.boxes) {
            if (overlapPeriodic(ba, bb, period)) {
                return true;
            }
        }
    }
    return false;
}

std::vector<std::string> overlappingFeatures(const Mask& mask, std::size_t limit) {
    const std::vector<FeatureFootprint> entries = featureFootprints(mask);
    std::size_t totalBoxes = 0;
    for (const FeatureFootprint& e : entries) {
        totalBoxes += e.boxes.size();
    }
    std::vector<std::string> found;
    // The pairwise test can grow with the square of the box count; two features of 10000 boxes
    // each could need 10^8 box comparisons. Above the cap the caller gets a message rather than an
    // empty list, which would read as no overlaps.
    if (totalBoxes > 20000) {
        found.push_back("overlap check skipped: " + std::to_string(totalBoxes) +
                        " rectangles in the features");
        return found;
    }
    for (std::size_t a = 0; a < entries.size() && found.size() < limit; ++a) {
        // Starting at a + 1 visits each pair once and never compares a feature with itself, so
        // overlaps between boxes of one feature are not reported.
        for (std::size_t b = a + 1; b < entries.size() && found.size() < limit; ++b) {
            if (footprintsOverlap(entries[a], entries[b], mask.period)) {
                found.push_back(entries[a].name + " and " + entries[b].name + " overlap");
            }
        }
    }
    return found;
}

}  // namespace aerial::imaging
