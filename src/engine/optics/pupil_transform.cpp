#include "engine/optics/pupil_transform.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/optics/simd.hpp"

// The phase of a term depends only on the sample index m, the output index j, the axis and the
// parameters, and the factor z_m e^(i theta) of an interior sample is the same for both of its
// segments. Both are therefore computed once and reused, with the literal expressions, and the
// sums are formed per output in segment order exactly as the literal form forms them.
//
// Skipping zero segments. Each accumulator starts at +0 and is only ever updated as
// acc = t + acc. In round-to-nearest a sum is -0 only when both addends are -0, so acc is never
// -0; and t + acc = acc for every t = +0 or -0 when acc is not -0 (NaN stays NaN). A segment
// whose two samples are zero (either sign) has t = 0.5 * (0 * cos - 0 * sin + ...) = +-0 as long
// as cos and sin are finite, i.e. the phase is finite (sin and cos of a finite double are
// finite). So with every phase finite such a segment leaves its accumulator unchanged and may be
// skipped, and an all-zero line becomes all +0. When some phase is not finite, 0 * NaN is NaN,
// and every segment is evaluated.

namespace aerial {

namespace {

using simd::Vec4;
using Axis = PupilTables::Axis;

constexpr int kLineCapacity = 1024;

// A slab's y field: eight columns of every row, contiguous.
constexpr int kSlabWidth = kSlabColumns;
using SlabRows = double[kGridMax][kSlabWidth];

// theta(x_m, x_j) for j = 0 .. count - 1; the terms that do not depend on j are formed once.
void phaseRow(const PhaseConstants& k, int m, int count, double* out) {
    const PhaseTerms terms = phaseTerms(k, static_cast<double>(m) - k.halfExact);
    for (int j = 0; j < count; ++j) {
        out[j] = phaseAt(k, terms, static_cast<double>(j) - k.halfExact);
    }
}

// Row m of a table's phases; true when its first n are finite.
bool buildRow(Axis& t, const PhaseConstants& k, int m, int n, int columns) {
    phaseRow(k, m, columns, t.theta[m]);
    t.ready[m] = false;
    bool finite = true;
    for (int j = 0; j < n; ++j) {
        finite = finite && std::isfinite(t.theta[m][j]);
    }
    return finite;
}

// The y pass of one row: out[j - jFirst] = sum over segments lo..hi-1, samples z[lo..hi], for
// j in [jFirst, jEnd), four outputs j at a time (the table rows are contiguous in j).
AERIAL_SIMD_CLONES
void linePass(const double* zr, const double* zi, int lo, int hi, const Axis& t, double* outRe,
              double* outIm, int jFirst, int jEnd) {
    for (int j = jFirst; j < jEnd; j += 4) {
        Vec4 cs = simd::load(t.cosT[lo] + j);
        Vec4 sn = simd::load(t.sinT[lo] + j);
        Vec4 prevRe = zr[lo] * cs - zi[lo] * sn;
        Vec4 prevIm = zr[lo] * sn + zi[lo] * cs;
        Vec4 accRe = simd::splat(0.0);
        Vec4 accIm = simd::splat(0.0);
        for (int m = lo; m < hi; ++m) {
            cs = simd::load(t.cosT[m + 1] + j);
            sn = simd::load(t.sinT[m + 1] + j);
            const Vec4 nextRe = zr[m + 1] * cs - zi[m + 1] * sn;
            const Vec4 nextIm = zr[m + 1] * sn + zi[m + 1] * cs;
            accRe = 0.5 * (nextRe + prevRe) + accRe;
            accIm = 0.5 * (nextIm + prevIm) + accIm;
            prevRe = nextRe;
            prevIm = nextIm;
        }
        simd::store(outRe + (j - jFirst), accRe);
        simd::store(outIm + (j - jFirst), accIm);
    }
}

// Eight outputs of the x pass: the sum over segments lo..hi-1 of eight columns whose sample m
// is at re + m * stride and im + m * stride, with the factors cm[m], sm[m]; out[0..7].
[[gnu::always_inline]] inline void eightColumnSums(int lo, int hi, const double* cm,
                                                   const double* sm, const double* re,
                                                   const double* im, std::ptrdiff_t stride,
                                                   double* outRe, double* outIm) {
    Vec4 accRe0 = simd::splat(0.0);
    Vec4 accIm0 = simd::splat(0.0);
    Vec4 accRe1 = simd::splat(0.0);
    Vec4 accIm1 = simd::splat(0.0);
    if (lo < hi) {
        const double* r = re + lo * stride;
        const double* i = im + lo * stride;
        Vec4 yr0 = simd::load(r);
        Vec4 yi0 = simd::load(i);
        Vec4 yr1 = simd::load(r + 4);
        Vec4 yi1 = simd::load(i + 4);
        Vec4 prevRe0 = yr0 * cm[lo] - yi0 * sm[lo];
        Vec4 prevIm0 = yr0 * sm[lo] + yi0 * cm[lo];
        Vec4 prevRe1 = yr1 * cm[lo] - yi1 * sm[lo];
        Vec4 prevIm1 = yr1 * sm[lo] + yi1 * cm[lo];
        for (int m = lo; m < hi; ++m) {
            const double cs = cm[m + 1];
            const double sn = sm[m + 1];
            r += stride;
            i += stride;
            yr0 = simd::load(r);
            yi0 = simd::load(i);
            yr1 = simd::load(r + 4);
            yi1 = simd::load(i + 4);
            const Vec4 nextRe0 = yr0 * cs - yi0 * sn;
            const Vec4 nextIm0 = yr0 * sn + yi0 * cs;
            const Vec4 nextRe1 = yr1 * cs - yi1 * sn;
            const Vec4 nextIm1 = yr1 * sn + yi1 * cs;
            accRe0 = 0.5 * (nextRe0 + prevRe0) + accRe0;
            accIm0 = 0.5 * (nextIm0 + prevIm0) + accIm0;
            accRe1 = 0.5 * (nextRe1 + prevRe1) + accRe1;
            accIm1 = 0.5 * (nextIm1 + prevIm1) + accIm1;
            prevRe0 = nextRe0;
            prevIm0 = nextIm0;
            prevRe1 = nextRe1;
            prevIm1 = nextIm1;
        }
    }
    simd::store(outRe, accRe0);
    simd::store(outIm, accIm0);
    simd::store(outRe + 4, accRe1);
    simd::store(outIm + 4, accIm1);
}

// The x pass: every column c is one line along the first index, eight columns at a time; the
// output j of all columns is row j of the result. Samples are rows lo..hi of the y-pass field.
AERIAL_SIMD_CLONES
void columnPass(int lo, int hi, const Axis& t, int n, const PupilLane& lane, FieldGrid& outGridRe,
                FieldGrid& outGridIm, FieldGrid* intensity) {
    alignas(64) double cm[kGridMax];
    alignas(64) double sm[kGridMax];
    alignas(64) double outRe[kGridMax];
    alignas(64) double outIm[kGridMax];
    const FieldGrid& yRe = lane.yRe;
    const FieldGrid& yIm = lane.yIm;
    const int columns = (n + 7) / 8 * 8;
    for (int j = 0; j < n; ++j) {
        for (int m = lo; m <= hi; ++m) {
            cm[m] = t.cosT[m][j];
            sm[m] = t.sinT[m][j];
        }
        for (int c = 0; c < columns; c += 8) {
            eightColumnSums(lo, hi, cm, sm, yRe[0].data() + c, yIm[0].data() + c, kGridMax,
                            outRe + c, outIm + c);
        }
        double* fieldRe = outGridRe[j].data();
        double* fieldIm = outGridIm[j].data();
        for (int c = 0; c < n; ++c) {
            fieldRe[c] = outRe[c];
            fieldIm[c] = outIm[c];
        }
        if (intensity != nullptr) {
            double* ii = (*intensity)[j].data();
            for (int c = 0; c < n; ++c) {
                ii[c] = (outRe[c] * outRe[c] + ii[c]) + outIm[c] * outIm[c];
            }
        }
    }
}

// columnPass for the eight columns [c0, c0 + 8) alone, every output row, the y field of those
// columns held compactly (row m at y[m]): the same operations per element.
AERIAL_SIMD_CLONES
void slabColumnPass(int lo, int hi, const PupilTables& t, int n, int c0, const SlabRows& yRe,
                    const SlabRows& yIm, FieldGrid& outGridRe, FieldGrid& outGridIm) {
    alignas(64) double outRe[kSlabWidth];
    alignas(64) double outIm[kSlabWidth];
    const int width = std::min(kSlabWidth, n - c0);
    for (int j = 0; j < n; ++j) {
        double* fieldRe = outGridRe[j].data() + c0;
        double* fieldIm = outGridIm[j].data() + c0;
        // A slab past the grid's last column goes through a buffer, so that the grid beyond
        // column n - 1 is not written.
        const bool whole = width == kSlabWidth;
        eightColumnSums(lo, hi, t.cosXT[j], t.sinXT[j], yRe[0], yIm[0], kSlabWidth,
                        whole ? fieldRe : outRe, whole ? fieldIm : outIm);
        if (!whole) {
            std::copy(outRe, outRe + width, fieldRe);
            std::copy(outIm, outIm + width, fieldIm);
        }
    }
}

void zeroRow(FieldGrid& re, FieldGrid& im, int r) {
    std::fill(re[r].begin(), re[r].end(), 0.0);
    std::fill(im[r].begin(), im[r].end(), 0.0);
}

bool isEmpty(const RowExtent& e) {
    return e.first > e.last;
}

}  // namespace

std::unique_ptr<PupilWorkspace> PupilWorkspace::create() {
    return std::unique_ptr<PupilWorkspace>(new PupilWorkspace);
}

namespace pupil {

TableBuilder::TableBuilder(PupilTables& tables, const OpticalParams& params) : tables_(tables) {
    const int n = params.gridSize;
    tables.n = n;
    if (n <= 0) {
        return;
    }
    kx_ = phaseConstants(params, AxisSet::X);
    ky_ = phaseConstants(params, AxisSet::Y);
    tables.columns = std::min((n + 7) / 8 * 8, kGridMax);
    // Identical coefficient sets give identical tables: tabulate once. Bitwise identity is the
    // condition (it tells -0.0 from 0.0 and accepts a NaN only against the same NaN bits).
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison,cert-exp42-c,cert-flp37-c)
    tables.sameSets = std::memcmp(params.aberrX, params.aberrY, sizeof params.aberrX) == 0;
    rows_ = (tables.sameSets ? 1 : 2) * n;
}

void TableBuilder::buildRows(int first, int end) {
    const int n = tables_.n;
    for (int row = first; row < end; ++row) {
        const bool isX = row < n;
        const int m = isX ? row : row - n;
        finite_[isX ? 0 : 1][m] =
            buildRow(isX ? tables_.x : tables_.y, isX ? kx_ : ky_, m, n, tables_.columns);
    }
}

void TableBuilder::finish() {
    const int n = tables_.n;
    if (n <= 0) {
        return;
    }
    std::fill(tables_.transposed, tables_.transposed + n, false);
    tables_.x.finite = std::all_of(finite_[0], finite_[0] + n, [](bool f) { return f; });
    if (!tables_.sameSets) {
        tables_.y.finite = std::all_of(finite_[1], finite_[1] + n, [](bool f) { return f; });
    }
}

void prepareTables(PupilTables& tables, const OpticalParams& params) {
    TableBuilder builder(tables, params);
    builder.buildRows(0, builder.rowCount());
    builder.finish();
}

void planTransform(const PupilTables& tables, const RowExtent* extents, TransformPlan& plan) {
    const int n = tables.n;
    const bool sparse = tables.finite();
    int bandFirst = n;
    int bandLast = -1;
    for (int r = 0; r < n; ++r) {
        const RowExtent e = sparse ? extents[r] : RowExtent{0, n - 1};
        if (isEmpty(e)) {
            plan.yRows[r] = {n, -1};
            continue;
        }
        plan.yRows[r] = {sparse ? std::max(0, e.first - 1) : 0,
                         sparse ? std::min(n - 1, e.last + 1) : n - 1};
        bandFirst = std::min(bandFirst, r);
        bandLast = r;
    }
    plan.band = {0, -1};
    if (bandFirst <= bandLast) {
        plan.band = {std::max(0, bandFirst - 1), std::min(n - 1, bandLast + 1)};
    }
}

void takeRow(int columns, Axis& t, int m) {
    if (t.ready[m]) {
        return;
    }
    for (int j = 0; j < columns; ++j) {
        t.cosT[m][j] = std::cos(t.theta[m][j]);
        t.sinT[m][j] = std::sin(t.theta[m][j]);
    }
    t.ready[m] = true;
}

void transposeRow(PupilTables& tables, int m) {
    if (tables.transposed[m]) {
        return;
    }
    for (int j = 0; j < tables.n; ++j) {
        tables.cosXT[j][m] = tables.x.cosT[m][j];
        tables.sinXT[j][m] = tables.x.sinT[m][j];
    }
    tables.transposed[m] = true;
}

void takePlannedRows(PupilTables& tables, const TransformPlan& plan) {
    for (int r = 0; r < tables.n; ++r) {
        for (int m = plan.yRows[r].first; m <= plan.yRows[r].last; ++m) {
            takeRow(tables.columns, tables.tableY(), m);
        }
    }
    for (int m = plan.band.first; m <= plan.band.last; ++m) {
        takeRow(tables.columns, tables.x, m);
    }
}

void transformField(const PupilTables& tables, const TransformPlan& plan, const FieldGrid& inRe,
                    const FieldGrid& inIm, PupilLane& lane, FieldGrid& outRe, FieldGrid& outIm,
                    FieldGrid* intensity) {
    const int n = tables.n;
    if (n <= 0) {
        return;
    }
    // y pass, row by row (the rows of the x pass that no y pass fills are zero); then the x pass
    // over the rows that can be non-zero, the rest of every column being zero.
    for (int r = 0; r < n; ++r) {
        const RowExtent rows = plan.yRows[r];
        if (!isEmpty(rows)) {
            linePass(inRe[r].data(), inIm[r].data(), rows.first, rows.last, tables.tableY(),
                     lane.yRe[r].data(), lane.yIm[r].data(), 0, tables.columns);
        } else if (r >= plan.band.first && r <= plan.band.last) {
            zeroRow(lane.yRe, lane.yIm, r);
        }
    }
    columnPass(plan.band.first, plan.band.last, tables.tableX(), n, lane, outRe, outIm, intensity);
}

void columnSlab(const PupilTables& tables, const TransformPlan& plan, const FieldGrid& inRe,
                const FieldGrid& inIm, int c0, PupilLane& lane, FieldGrid& outRe,
                FieldGrid& outIm) {
    SlabRows& yRe = lane.slabRe;
    SlabRows& yIm = lane.slabIm;
    const RowExtent band = plan.band;
    for (int r = band.first; r <= band.last; ++r) {
        const RowExtent rows = plan.yRows[r];
        if (!isEmpty(rows)) {
            linePass(inRe[r].data(), inIm[r].data(), rows.first, rows.last, tables.tableY(), yRe[r],
                     yIm[r], c0, c0 + kSlabWidth);
        } else {
            std::fill(yRe[r], yRe[r] + kSlabWidth, 0.0);
            std::fill(yIm[r], yIm[r] + kSlabWidth, 0.0);
        }
    }
    slabColumnPass(band.first, band.last, tables, tables.n, c0, yRe, yIm, outRe, outIm);
}

}  // namespace pupil

void pupilTransform1D(const OpticalParams& params, double* lineRe, double* lineIm, AxisSet axis) {
    const int n = params.gridSize;
    if (n <= 0) {
        return;
    }
    const PhaseConstants k = phaseConstants(params, axis);
    double theta[kLineCapacity];
    double accRe[kLineCapacity];
    double accIm[kLineCapacity];
    double prevRe[kLineCapacity];
    double prevIm[kLineCapacity];
    for (int j = 0; j < n; ++j) {
        accRe[j] = 0.0;
        accIm[j] = 0.0;
    }
    for (int m = 0; m < n; ++m) {
        phaseRow(k, m, n, theta);
        const double re = lineRe[m];
        const double im = lineIm[m];
        for (int j = 0; j < n; ++j) {
            const double cs = std::cos(theta[j]);
            const double sn = std::sin(theta[j]);
            const double wRe = re * cs - im * sn;
            const double wIm = re * sn + im * cs;
            if (m > 0) {
                accRe[j] = 0.5 * (wRe + prevRe[j]) + accRe[j];
                accIm[j] = 0.5 * (wIm + prevIm[j]) + accIm[j];
            }
            prevRe[j] = wRe;
            prevIm[j] = wIm;
        }
    }
    for (int j = 0; j < n; ++j) {
        lineRe[j] = accRe[j];
        lineIm[j] = accIm[j];
    }
}

void pupilTransform2D(const OpticalParams& params, FieldGrid& re, FieldGrid& im,
                      PupilWorkspace& work) {
    const int n = params.gridSize;
    if (n <= 0) {
        return;
    }
    pupil::prepareTables(work.tables, params);
    for (int r = 0; r < n; ++r) {
        work.extents[r] = {n, -1};
        for (int c = 0; c < n; ++c) {
            if (re[r][c] != 0.0 || im[r][c] != 0.0) {
                work.extents[r].first = std::min(work.extents[r].first, c);
                work.extents[r].last = c;
            }
        }
    }
    pupil::planTransform(work.tables, work.extents, work.plan);
    pupil::takePlannedRows(work.tables, work.plan);
    pupil::transformField(work.tables, work.plan, re, im, work.lane, re, im);
}

}  // namespace aerial
