#include "optics/pupil_transform.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "control/sim_state.hpp"
#include "optics/pupil_kernel.hpp"
#include "optics/simd.hpp"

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

constexpr int kLineCapacity = 1024;

struct PhaseConstants {
    double gridN;
    double h;
    double halfExact;
    double zl;
    double d2;
    double twoPi;
    double coefficient[7];  // C_1..C_6 at index 1..6
};

PhaseConstants phaseConstants(AxisSet axis) {
    const SimState& s = simState();
    const OpticalParams& p = s.params;
    const int n = p.gridSize;
    PhaseConstants k{};
    k.gridN = static_cast<double>(n);
    const double scale = k.gridN / p.wavelength;
    k.h = p.wavelength / ((k.gridN * p.pitch) * p.na);
    k.halfExact = halfExact(n);
    k.zl = p.defocus * p.wavelength;
    k.d2 = (static_cast<double>(2 * n) * p.pitch) * p.pitch;
    k.twoPi = s.pi * 2;
    const double* set = axis == AxisSet::Y ? p.aberrY : p.aberrX;
    for (int power = 1; power <= 6; ++power) {
        k.coefficient[power] = set[power - 1] * scale;
    }
    return k;
}

// theta(x_m, x_j) for j = 0 .. count - 1: the literal phase with its terms summed in the same
// order; the terms that do not depend on j are formed once.
void phaseRow(const PhaseConstants& k, int m, int count, double* out) {
    const double x = static_cast<double>(m) - k.halfExact;
    const double rho = x * k.h;
    const double* c = k.coefficient;
    const double t1 = c[1] * rho;
    const double t2 = (c[2] * rho) * rho;
    const double t3 = ((c[3] * rho) * rho) * rho;
    const double t4 = (((c[4] * rho) * rho) * rho) * rho;
    const double t5 = ((((c[5] * rho) * rho) * rho) * rho) * rho;
    const double t6 = (((((c[6] * rho) * rho) * rho) * rho) * rho) * rho;
    const double t65 = t6 + t5;
    const double defocusTerm = ((k.zl * x) * x) / k.d2;
    for (int j = 0; j < count; ++j) {
        const double xj = static_cast<double>(j) - k.halfExact;
        double sum = (x * xj) - defocusTerm;
        sum = sum + t3;
        sum = sum + t4;
        sum = sum + t1;
        sum = sum + t2;
        sum = sum + t65;
        out[j] = (k.twoPi * sum) / k.gridN;
    }
}

// ---- one line, any length up to kLineCapacity ----

alignas(64) double gLineTheta[kLineCapacity];
alignas(64) double gLineAccRe[kLineCapacity];
alignas(64) double gLineAccIm[kLineCapacity];
alignas(64) double gLinePrevRe[kLineCapacity];
alignas(64) double gLinePrevIm[kLineCapacity];

// ---- the tabulated two-dimensional transform ----

struct AxisTable {
    alignas(64) double theta[kGridMax][kGridMax];
    alignas(64) double cosT[kGridMax][kGridMax];  // [m][j]
    alignas(64) double sinT[kGridMax][kGridMax];
    bool ready[kGridMax];
    bool finite;
};

AxisTable gTableX;
AxisTable gTableY;
AxisTable* gUseX = &gTableX;
AxisTable* gUseY = &gTableY;
int gTableN = 0;
int gTableColumns = 0;  // table columns filled: N rounded up to whole vectors

alignas(64) FieldGrid gInRe;
alignas(64) FieldGrid gInIm;
alignas(64) FieldGrid gYRe;  // the field after the y pass
alignas(64) FieldGrid gYIm;

void buildTable(AxisTable& t, AxisSet axis, int n, int columns) {
    const PhaseConstants k = phaseConstants(axis);
    t.finite = true;
    for (int m = 0; m < n; ++m) {
        phaseRow(k, m, columns, t.theta[m]);
        for (int j = 0; j < n; ++j) {
            t.finite = t.finite && std::isfinite(t.theta[m][j]);
        }
        t.ready[m] = false;
    }
}

void ensureRows(AxisTable& t, int lo, int hi) {
    for (int m = lo; m <= hi; ++m) {
        if (t.ready[m]) {
            continue;
        }
        for (int j = 0; j < gTableColumns; ++j) {
            t.cosT[m][j] = std::cos(t.theta[m][j]);
            t.sinT[m][j] = std::sin(t.theta[m][j]);
        }
        t.ready[m] = true;
    }
}

// The y pass of one row: out[j] = sum over segments lo..hi-1, samples z[lo..hi], four outputs
// j at a time (the table rows are contiguous in j).
AERIAL_SIMD_CLONES
void linePass(const double* zr, const double* zi, int lo, int hi, const AxisTable& t, double* outRe,
              double* outIm, int columns) {
    for (int j = 0; j < columns; j += 4) {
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
        simd::store(outRe + j, accRe);
        simd::store(outIm + j, accIm);
    }
}

// The x pass: every column c is one line along the first index, eight columns at a time; the
// output j of all columns is row j of the result. Samples are rows lo..hi of the y-pass field.
AERIAL_SIMD_CLONES
void columnPass(int lo, int hi, const AxisTable& t, int n, bool addIntensity) {
    SimState& s = simState();
    alignas(64) double cm[kGridMax];
    alignas(64) double sm[kGridMax];
    alignas(64) double outRe[kGridMax];
    alignas(64) double outIm[kGridMax];
    const int columns = (n + 7) / 8 * 8;
    for (int j = 0; j < n; ++j) {
        for (int m = lo; m <= hi; ++m) {
            cm[m] = t.cosT[m][j];
            sm[m] = t.sinT[m][j];
        }
        for (int c = 0; c < columns; c += 8) {
            Vec4 accRe0 = simd::splat(0.0);
            Vec4 accIm0 = simd::splat(0.0);
            Vec4 accRe1 = simd::splat(0.0);
            Vec4 accIm1 = simd::splat(0.0);
            if (lo < hi) {
                Vec4 yr0 = simd::load(gYRe[lo].data() + c);
                Vec4 yi0 = simd::load(gYIm[lo].data() + c);
                Vec4 yr1 = simd::load(gYRe[lo].data() + c + 4);
                Vec4 yi1 = simd::load(gYIm[lo].data() + c + 4);
                Vec4 prevRe0 = yr0 * cm[lo] - yi0 * sm[lo];
                Vec4 prevIm0 = yr0 * sm[lo] + yi0 * cm[lo];
                Vec4 prevRe1 = yr1 * cm[lo] - yi1 * sm[lo];
                Vec4 prevIm1 = yr1 * sm[lo] + yi1 * cm[lo];
                for (int m = lo; m < hi; ++m) {
                    const double cs = cm[m + 1];
                    const double sn = sm[m + 1];
                    yr0 = simd::load(gYRe[m + 1].data() + c);
                    yi0 = simd::load(gYIm[m + 1].data() + c);
                    yr1 = simd::load(gYRe[m + 1].data() + c + 4);
                    yi1 = simd::load(gYIm[m + 1].data() + c + 4);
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
            simd::store(outRe + c, accRe0);
            simd::store(outIm + c, accIm0);
            simd::store(outRe + c + 4, accRe1);
            simd::store(outIm + c + 4, accIm1);
        }
        double* fieldRe = s.FieldRe[j].data();
        double* fieldIm = s.FieldIm[j].data();
        for (int c = 0; c < n; ++c) {
            fieldRe[c] = outRe[c];
            fieldIm[c] = outIm[c];
        }
        if (addIntensity) {
            double* ii = s.II[j].data();
            for (int c = 0; c < n; ++c) {
                ii[c] = (outRe[c] * outRe[c] + ii[c]) + outIm[c] * outIm[c];
            }
        }
    }
}

void zeroRow(FieldGrid& re, FieldGrid& im, int r) {
    std::fill(re[r].begin(), re[r].end(), 0.0);
    std::fill(im[r].begin(), im[r].end(), 0.0);
}

}  // namespace

namespace pupil {

FieldGrid& inputRe() {
    return gInRe;
}
FieldGrid& inputIm() {
    return gInIm;
}

void prepareTables() {
    const OpticalParams& p = simState().params;
    const int n = p.gridSize;
    gTableN = n;
    if (n <= 0) {
        return;
    }
    gTableColumns = std::min((n + 7) / 8 * 8, kGridMax);
    buildTable(gTableX, AxisSet::X, n, gTableColumns);
    gUseX = &gTableX;
    // Identical coefficient sets give identical tables: tabulate once. Bitwise identity is the
    // condition (it tells -0.0 from 0.0 and accepts a NaN only against the same NaN bits).
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison,cert-exp42-c,cert-flp37-c)
    if (std::memcmp(p.aberrX, p.aberrY, sizeof p.aberrX) == 0) {
        gUseY = &gTableX;
    } else {
        buildTable(gTableY, AxisSet::Y, n, gTableColumns);
        gUseY = &gTableY;
    }
}

bool tablesFinite() {
    return gUseX->finite && gUseY->finite;
}

void transformField(const RowExtent* extents, bool addIntensity) {
    const int n = gTableN;
    if (n <= 0) {
        return;
    }
    const bool sparse = tablesFinite();
    AxisTable& tableY = *gUseY;
    AxisTable& tableX = *gUseX;

    // y pass, row by row.
    int bandFirst = n;
    int bandLast = -1;
    static bool rowEmpty[kGridMax];
    for (int r = 0; r < n; ++r) {
        const RowExtent e = sparse ? extents[r] : RowExtent{0, n - 1};
        rowEmpty[r] = e.first > e.last;
        if (rowEmpty[r]) {
            continue;
        }
        const int lo = sparse ? std::max(0, e.first - 1) : 0;
        const int hi = sparse ? std::min(n - 1, e.last + 1) : n - 1;
        ensureRows(tableY, lo, hi);
        linePass(gInRe[r].data(), gInIm[r].data(), lo, hi, tableY, gYRe[r].data(), gYIm[r].data(),
                 gTableColumns);
        bandFirst = std::min(bandFirst, r);
        bandLast = r;
    }

    // x pass over the rows that can be non-zero; the rest of every column is zero.
    int lo = 0;
    int hi = -1;
    if (bandFirst <= bandLast) {
        lo = std::max(0, bandFirst - 1);
        hi = std::min(n - 1, bandLast + 1);
        for (int r = lo; r <= hi; ++r) {
            if (rowEmpty[r]) {
                zeroRow(gYRe, gYIm, r);
            }
        }
        ensureRows(tableX, lo, hi);
    }
    columnPass(lo, hi, tableX, n, addIntensity);
}

}  // namespace pupil

void pupilTransform1D(double* lineRe, double* lineIm, AxisSet axis) {
    const int n = simState().params.gridSize;
    if (n <= 0) {
        return;
    }
    const PhaseConstants k = phaseConstants(axis);
    for (int j = 0; j < n; ++j) {
        gLineAccRe[j] = 0.0;
        gLineAccIm[j] = 0.0;
    }
    for (int m = 0; m < n; ++m) {
        phaseRow(k, m, n, gLineTheta);
        const double re = lineRe[m];
        const double im = lineIm[m];
        for (int j = 0; j < n; ++j) {
            const double cs = std::cos(gLineTheta[j]);
            const double sn = std::sin(gLineTheta[j]);
            const double wRe = re * cs - im * sn;
            const double wIm = re * sn + im * cs;
            if (m > 0) {
                gLineAccRe[j] = 0.5 * (wRe + gLinePrevRe[j]) + gLineAccRe[j];
                gLineAccIm[j] = 0.5 * (wIm + gLinePrevIm[j]) + gLineAccIm[j];
            }
            gLinePrevRe[j] = wRe;
            gLinePrevIm[j] = wIm;
        }
    }
    for (int j = 0; j < n; ++j) {
        lineRe[j] = gLineAccRe[j];
        lineIm[j] = gLineAccIm[j];
    }
}

void pupilTransform2D() {
    SimState& s = simState();
    const int n = s.params.gridSize;
    if (n <= 0) {
        return;
    }
    pupil::prepareTables();
    static pupil::RowExtent extents[kGridMax];
    for (int r = 0; r < n; ++r) {
        extents[r] = {n, -1};
        for (int c = 0; c < n; ++c) {
            gInRe[r][c] = s.FieldRe[r][c];
            gInIm[r][c] = s.FieldIm[r][c];
            if (s.FieldRe[r][c] != 0.0 || s.FieldIm[r][c] != 0.0) {
                extents[r].first = std::min(extents[r].first, c);
                extents[r].last = c;
            }
        }
    }
    pupil::transformField(extents, false);
}

}  // namespace aerial
