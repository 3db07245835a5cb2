#include "optics/partially_coherent_image.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "control/sim_state.hpp"
#include "optics/pupil_kernel.hpp"
#include "optics/pupil_transform.hpp"

// The 13 transforms share one set of parameters, so the phase tables are built once per call
// (pupil::prepareTables). The pupil cut writes only the rows it can fill: the pupil is a fixed
// disc, so for every row the filled columns form one interval, found once per call; rows outside
// the disc, or shifted out of the grid, stay zero and the transform skips them (see
// pupil_transform.cpp for why that keeps every bit).

namespace aerial {

namespace {

FieldGrid gSavedRe;
FieldGrid gSavedIm;

// floor(value + 0.5) as a 32-bit shift; false when it is not finite or out of range.
bool roundedShift(double value, int& shift) {
    const double rounded = std::floor(value + 0.5);
    if (!(rounded >= -2147483648.0 && rounded <= 2147483647.0)) {
        return false;
    }
    shift = static_cast<int>(rounded);
    return true;
}

// 0 <= index + shift <= n - 1, without overflow.
bool insideGrid(int index, int shift, int n) {
    const std::int64_t shifted = std::int64_t{index} + shift;
    return shifted >= 0 && shifted <= n - 1;
}

// Columns of row r inside the pupil: pupilRadius^2 >= d^2 holds on one interval of c, since d^2
// grows with |c - halfInt|. Empty (first > last) when no column passes, e.g. a NaN radius.
pupil::RowExtent gPupilColumns[kGridMax];
pupil::RowExtent gExtents[kGridMax];

void findPupilColumns(int n, int half, double pupilRadius) {
    for (int r = 0; r < n; ++r) {
        gPupilColumns[r] = {n, -1};
        for (int c = 0; c < n; ++c) {
            const int d2 = (r - half) * (r - half) + (c - half) * (c - half);
            if (pupilRadius * pupilRadius >= static_cast<double>(d2)) {
                gPupilColumns[r].first = std::min(gPupilColumns[r].first, c);
                gPupilColumns[r].last = c;
            }
        }
    }
}

// The pupil-cut, shifted spectrum into the transform's input; the extent of every row's
// non-zero samples into gExtents. Rows left empty are written (as zeros) only when
// `writeEmptyRows`.
void cutSpectrum(int n, bool shiftValid, int di, int dj, bool writeEmptyRows) {
    FieldGrid& inRe = pupil::inputRe();
    FieldGrid& inIm = pupil::inputIm();
    for (int r = 0; r < n; ++r) {
        pupil::RowExtent& extent = gExtents[r];
        extent = {n, -1};
        std::int64_t first = gPupilColumns[r].first;
        std::int64_t last = gPupilColumns[r].last;
        first = std::max<std::int64_t>(first, -std::int64_t{dj});
        last = std::min<std::int64_t>(last, std::int64_t{n} - 1 - dj);
        const bool filled = shiftValid && first <= last && insideGrid(r, di, n);
        if (!filled && !writeEmptyRows) {
            continue;
        }
        for (int c = 0; c < n; ++c) {
            inRe[r][c] = 0.0;
            inIm[r][c] = 0.0;
        }
        if (!filled) {
            continue;
        }
        for (int c = static_cast<int>(first); c <= static_cast<int>(last); ++c) {
            const double re = gSavedRe[r + di][c + dj];
            const double im = gSavedIm[r + di][c + dj];
            inRe[r][c] = re;
            inIm[r][c] = im;
            if (re != 0.0 || im != 0.0) {
                extent.first = std::min(extent.first, c);
                extent.last = c;
            }
        }
    }
}

}  // namespace

void imagePartiallyCoherent() {
    SimState& s = simState();
    const OpticalParams& p = s.params;
    const int n = p.gridSize;
    const double gridN = static_cast<double>(n);
    const int half = halfInt(n);
    const double pupilRadius = ((p.pitch * p.na) * gridN) / p.wavelength;

    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
            s.II[r][c] = 0.0;
            gSavedIm[r][c] = s.FieldIm[r][c];
            gSavedRe[r][c] = s.FieldRe[r][c];
        }
    }
    if (n <= 0) {
        return;
    }
    pupil::prepareTables();
    const bool sparse = pupil::tablesFinite();
    findPupilColumns(n, half, pupilRadius);

    int sourceCount = 0;
    for (int i = -2; i <= 2; ++i) {
        for (int j = -2; j <= 2; ++j) {
            if (i * i + j * j > 4) {
                continue;
            }
            ++sourceCount;
            int di = 0;
            int dj = 0;
            const bool shiftIValid = roundedShift(
                ((((((static_cast<double>(i) * p.na) * p.sigma) * 0.5) * p.pitch) * gridN) /
                 p.wavelength),
                di);
            const bool shiftJValid = roundedShift(
                ((((((static_cast<double>(j) * p.na) * p.sigma) * 0.5) * p.pitch) * gridN) /
                 p.wavelength),
                dj);
            const bool shiftValid = shiftIValid && shiftJValid;
            cutSpectrum(n, shiftValid, di, dj, !sparse);
            pupil::transformField(gExtents, true);
        }
    }

    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
            s.II[r][c] = s.II[r][c] / static_cast<double>(sourceCount);
        }
    }
}

}  // namespace aerial
