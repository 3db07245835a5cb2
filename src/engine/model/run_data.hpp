// The data of one run: its input, its results and the constants and types they are made of.
// Plain values owned by the caller; no stage keeps any of them between calls.
//
// Index convention for every grid: element [r][c]; the first index r runs along x (rectangle
// edges x1/x2, tiltX, aberrX), the second index c along y (y1/y2, tiltY, aberrY). The zero
// frequency of a spectrum sits at [halfInt(N)][halfInt(N)]. Every grid keeps its row stride of
// kGridMax whatever N is; only the top-left N x N block is read or written.
#pragma once

#include <array>
#include <cstdint>

namespace aerial {

inline constexpr int kGridMax = 128;
inline constexpr int kRectCapacity = 1280;
inline constexpr int kRectCountCap = 1000;
// Deliberately not the full double pi: bit pattern 0x400921FB54442D11. Every use of pi in the
// system is this value.
inline constexpr double kPi = 3.14159265358979;

// The 21 scalar inputs of a run, in the order of the input table. Lengths (pitch, wavelength,
// defocus, aberration coefficients) share the one unit the input is written in.
struct OpticalParams {
    int gridSize;       // N, samples per axis; never above kGridMax once read
    double pitch;       // sample spacing in the mask and image planes (length)
    double wavelength;  // lambda (length)
    double na;          // numerical aperture: pupil radius in direction sines
    double sigma;       // source radius relative to na
    double tiltX;       // direction sine of the illumination along x
    double tiltY;       // direction sine of the illumination along y
    double defocus;     // defocus distance (length)
    double aberrX[6];   // entry k-1 multiplies the k-th power of the pupil coordinate along x
    double aberrY[6];   // the same along y
    int rectCount;      // current entries of the rectangle list; <= 0 means no rectangles
};

// One rectangle of the mask: complex amplitude transmittance and edges in samples (multiples of
// pitch) measured from the grid centre. x1/x2 run along the first grid index, y1/y2 the second.
struct MaskRect {
    double transRe;
    double transIm;
    double x1;
    double x2;
    double y1;
    double y2;
};

// The rectangle list, held as six parallel arrays: entry i is element i of every array.
struct MaskRectList {
    double transRe[kRectCapacity];
    double transIm[kRectCapacity];
    double x1[kRectCapacity];
    double x2[kRectCapacity];
    double y1[kRectCapacity];
    double y2[kRectCapacity];

    MaskRect at(int i) const { return {transRe[i], transIm[i], x1[i], x2[i], y1[i], y2[i]}; }
    void set(int i, const MaskRect& r) {
        transRe[i] = r.transRe;
        transIm[i] = r.transIm;
        x1[i] = r.x1;
        x2[i] = r.x2;
        y1[i] = r.y1;
        y2[i] = r.y2;
    }
};

// kGridMax x kGridMax doubles, row-major: element [r][c] is at r * kGridMax + c.
using FieldRow = std::array<double, kGridMax>;
using FieldGrid = std::array<FieldRow, kGridMax>;

// What a run reads: the scalar inputs and the rectangles 0 .. rectCount - 1 of the list.
struct RunInput {
    OpticalParams params;
    MaskRectList rects;
};

// The mask spectrum: zero frequency at [halfInt(N)][halfInt(N)].
struct Spectrum {
    alignas(64) FieldGrid re;
    alignas(64) FieldGrid im;
};

// The aerial image.
struct Intensity {
    alignas(64) FieldGrid values;
};

// What a run computes; the three tables are rendered from it (output/result_table.hpp).
struct RunResult {
    Spectrum spectrum;
    Intensity intensity;
};

// N / 2 in integer arithmetic, truncated toward zero: the spectrum's centre index, the reader's
// edge limits, the pupil test and the table axes.
constexpr int halfInt(int n) {
    return n / 2;
}

// N * 0.5 as a double: the line centre of the pupil transform (differs from halfInt for odd N).
constexpr double halfExact(int n) {
    return n * 0.5;
}

}  // namespace aerial
