// Formula pieces that the engine's optics and the literal reference evaluation share, each with
// the grouping of its operations fixed here once.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

#include "engine/model/run_data.hpp"

namespace aerial {

// Which wavefront coefficient set a line uses. The transform tests for Y; every other value
// selects aberrX.
enum class AxisSet : int { Y = 1, X = 2 };

// The tilt of the illumination as a shift of the spectrum along the first (x) and second (y)
// index, in frequency samples.
inline double tiltShiftX(const OpticalParams& p) {
    return ((p.pitch * p.tiltX) * static_cast<double>(p.gridSize)) / p.wavelength;
}
inline double tiltShiftY(const OpticalParams& p) {
    return ((p.tiltY * p.pitch) * static_cast<double>(p.gridSize)) / p.wavelength;
}

// The pupil's radius in frequency samples: ((pitch * na) * N) / wavelength.
inline double pupilRadius(const OpticalParams& p) {
    return ((p.pitch * p.na) * static_cast<double>(p.gridSize)) / p.wavelength;
}

// The 13 source points (i, j), i outer and j inner from -2 to 2, with i*i + j*j <= 4: the order
// in which their images are added.
struct SourcePoint {
    int i;
    int j;
};
inline constexpr int kSourceCount = 13;
inline constexpr std::array<SourcePoint, kSourceCount> kSourcePoints = [] {
    std::array<SourcePoint, kSourceCount> points{};
    int k = 0;
    for (int i = -2; i <= 2; ++i) {
        for (int j = -2; j <= 2; ++j) {
            if (i * i + j * j <= 4) {
                points[static_cast<std::size_t>(k++)] = {i, j};
            }
        }
    }
    return points;
}();

// The spectrum shift of lattice index i (or j), before rounding:
// ((((((i * na) * sigma) * 0.5) * pitch) * N) / wavelength.
inline double sourceShift(int i, const OpticalParams& p) {
    return (((((static_cast<double>(i) * p.na) * p.sigma) * 0.5) * p.pitch) *
            static_cast<double>(p.gridSize)) /
           p.wavelength;
}

// floor(value + 0.5) as a 32-bit shift; false when it is not finite or out of range.
inline bool roundedShift(double value, int& shift) {
    const double rounded = std::floor(value + 0.5);
    if (!(rounded >= -2147483648.0 && rounded <= 2147483647.0)) {
        return false;
    }
    shift = static_cast<int>(rounded);
    return true;
}

// 0 <= index + shift <= n - 1, without overflow.
inline bool insideGrid(int index, int shift, int n) {
    const std::int64_t shifted = std::int64_t{index} + shift;
    return shifted >= 0 && shifted <= n - 1;
}

// The constants of the pupil transform's phase along one axis:
//   theta(x, xj) = (2 pi * P(x, xj)) / N,
//   P = x xj - ((zl x) x) / D2 + C3 rho^3 + C4 rho^4 + C1 rho + C2 rho^2 + (C6 rho^6 + C5 rho^5)
// summed in that order, rho = x h, h = wavelength / ((N pitch) na), zl = defocus * wavelength,
// D2 = ((2N) pitch) pitch with 2N an integer, C_k = c_k * (N / wavelength), 2 pi = kPi * 2.
struct PhaseConstants {
    double gridN;
    double h;
    double halfExact;
    double zl;
    double d2;
    double twoPi;
    double coefficient[7];  // C_1..C_6 at index 1..6
};

inline PhaseConstants phaseConstants(const OpticalParams& p, AxisSet axis) {
    const int n = p.gridSize;
    PhaseConstants k{};
    k.gridN = static_cast<double>(n);
    const double scale = k.gridN / p.wavelength;
    k.h = p.wavelength / ((k.gridN * p.pitch) * p.na);
    k.halfExact = halfExact(n);
    k.zl = p.defocus * p.wavelength;
    k.d2 = (static_cast<double>(2 * n) * p.pitch) * p.pitch;
    k.twoPi = kPi * 2;
    const double* set = axis == AxisSet::Y ? p.aberrY : p.aberrX;
    for (int power = 1; power <= 6; ++power) {
        k.coefficient[power] = set[power - 1] * scale;
    }
    return k;
}

// The terms of P that depend on the sample position x alone; each power formed as
// ((C_k rho) rho)...
struct PhaseTerms {
    double x;
    double defocus;  // ((zl x) x) / D2
    double t1, t2, t3, t4;
    double t65;  // t6 + t5
};

inline PhaseTerms phaseTerms(const PhaseConstants& k, double x) {
    const double rho = x * k.h;
    const double* c = k.coefficient;
    PhaseTerms t{};
    t.x = x;
    t.t1 = c[1] * rho;
    t.t2 = (c[2] * rho) * rho;
    t.t3 = ((c[3] * rho) * rho) * rho;
    t.t4 = (((c[4] * rho) * rho) * rho) * rho;
    const double t5 = ((((c[5] * rho) * rho) * rho) * rho) * rho;
    const double t6 = (((((c[6] * rho) * rho) * rho) * rho) * rho) * rho;
    t.t65 = t6 + t5;
    t.defocus = ((k.zl * x) * x) / k.d2;
    return t;
}

// theta(x, xj) from the terms of x.
inline double phaseAt(const PhaseConstants& k, const PhaseTerms& t, double xj) {
    double sum = (t.x * xj) - t.defocus;
    sum = sum + t.t3;
    sum = sum + t.t4;
    sum = sum + t.t1;
    sum = sum + t.t2;
    sum = sum + t.t65;
    return (k.twoPi * sum) / k.gridN;
}

}  // namespace aerial
