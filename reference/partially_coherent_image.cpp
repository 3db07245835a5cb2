#include "reference/optics.hpp"

#include <cmath>
#include <cstdint>

#include "control/sim_state.hpp"

namespace aerial::reference {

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

            for (int r = 0; r < n; ++r) {
                for (int c = 0; c < n; ++c) {
                    s.FieldRe[r][c] = 0.0;
                    s.FieldIm[r][c] = 0.0;
                }
            }
            for (int r = 0; r < n; ++r) {
                for (int c = 0; c < n; ++c) {
                    const int d2 = (r - half) * (r - half) + (c - half) * (c - half);
                    if (shiftValid && pupilRadius * pupilRadius >= static_cast<double>(d2) &&
                        insideGrid(r, di, n) && insideGrid(c, dj, n)) {
                        s.FieldRe[r][c] = gSavedRe[r + di][c + dj];
                        s.FieldIm[r][c] = gSavedIm[r + di][c + dj];
                    }
                }
            }

            pupilTransform2D();

            for (int r = 0; r < n; ++r) {
                for (int c = 0; c < n; ++c) {
                    const double re = s.FieldRe[r][c];
                    const double im = s.FieldIm[r][c];
                    s.II[r][c] = (re * re + s.II[r][c]) + im * im;
                }
            }
        }
    }

    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
            s.II[r][c] = s.II[r][c] / static_cast<double>(sourceCount);
        }
    }
}

}  // namespace aerial::reference
