#include "reference/optics.hpp"

#include <cmath>

#include "control/sim_state.hpp"

namespace aerial::reference {

namespace {

constexpr int kLineCapacity = 1024;

struct LineConstants {
    double gridN;
    double h;
    double halfExact;
    double zl;
    double d2;
    double twoPi;
    double coefficient[7];  // C_1..C_6 at index 1..6
};

LineConstants lineConstants(AxisSet axis) {
    const SimState& s = simState();
    const OpticalParams& p = s.params;
    const int n = p.gridSize;
    LineConstants k{};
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

// theta(x) for output position xj.
double phase(const LineConstants& k, double x, double xj) {
    const double rho = x * k.h;
    const double* c = k.coefficient;
    const double t1 = c[1] * rho;
    const double t2 = (c[2] * rho) * rho;
    const double t3 = ((c[3] * rho) * rho) * rho;
    const double t4 = (((c[4] * rho) * rho) * rho) * rho;
    const double t5 = ((((c[5] * rho) * rho) * rho) * rho) * rho;
    const double t6 = (((((c[6] * rho) * rho) * rho) * rho) * rho) * rho;
    double sum = (x * xj) - ((k.zl * x) * x) / k.d2;
    sum = sum + t3;
    sum = sum + t4;
    sum = sum + t1;
    sum = sum + t2;
    sum = sum + (t6 + t5);
    return (k.twoPi * sum) / k.gridN;
}

FieldGrid gScratchRe;
FieldGrid gScratchIm;

}  // namespace

void pupilTransform1D(double* lineRe, double* lineIm, AxisSet axis) {
    const int n = simState().params.gridSize;
    if (n <= 0) {
        return;
    }
    const LineConstants k = lineConstants(axis);
    double accRe[kLineCapacity];
    double accIm[kLineCapacity];
    for (int j = 0; j < n; ++j) {
        const double xj = static_cast<double>(j) - k.halfExact;
        accRe[j] = 0.0;
        accIm[j] = 0.0;
        for (int m = 0; m + 1 < n; ++m) {
            const double x0 = static_cast<double>(m) - k.halfExact;
            const double x1 = x0 + 1;
            const double theta0 = phase(k, x0, xj);
            const double theta1 = phase(k, x1, xj);
            const double cos0 = std::cos(theta0);
            const double sin0 = std::sin(theta0);
            const double cos1 = std::cos(theta1);
            const double sin1 = std::sin(theta1);
            const double re0 = lineRe[m] * cos0 - lineIm[m] * sin0;
            const double im0 = lineRe[m] * sin0 + lineIm[m] * cos0;
            const double re1 = lineRe[m + 1] * cos1 - lineIm[m + 1] * sin1;
            const double im1 = lineRe[m + 1] * sin1 + lineIm[m + 1] * cos1;
            accRe[j] = 0.5 * (re1 + re0) + accRe[j];
            accIm[j] = 0.5 * (im1 + im0) + accIm[j];
        }
    }
    for (int j = 0; j < n; ++j) {
        lineRe[j] = accRe[j];
        lineIm[j] = accIm[j];
    }
}

void pupilTransform2D() {
    SimState& s = simState();
    const int n = s.params.gridSize;
    if (n <= 0) {
        return;
    }
    for (int r = 0; r < n; ++r) {
        reference::pupilTransform1D(s.FieldRe[r].data(), s.FieldIm[r].data(), AxisSet::Y);
    }
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < n; ++k) {
            gScratchRe[i][k] = s.FieldRe[k][i];
            gScratchIm[i][k] = s.FieldIm[k][i];
        }
    }
    for (int i = 0; i < n; ++i) {
        reference::pupilTransform1D(gScratchRe[i].data(), gScratchIm[i].data(), AxisSet::X);
    }
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < n; ++k) {
            s.FieldRe[i][k] = gScratchRe[k][i];
            s.FieldIm[i][k] = gScratchIm[k][i];
        }
    }
}

}  // namespace aerial::reference
