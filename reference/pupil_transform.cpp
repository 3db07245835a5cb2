/*
 * Evaluates the pupil transform directly as a trapezoid sum over unit steps, turning each sample
 * by its phase. The 2D transform applies the 1D one along every row with the Y constants,
 * transposes, repeats with the X constants and transposes back.
 */
#include <cmath>
#include <memory>

#include "reference/optics.hpp"

namespace aerial::reference {

namespace {

// The accumulators live on the stack, so the grid size must not exceed this.
constexpr int kLineCapacity = 1024;

// theta(x) for output position xj.
double phase(const PhaseConstants& k, double x, double xj) {
    return phaseAt(k, phaseTerms(k, x), xj);
}

}  // namespace

void pupilTransform1D(const OpticalParams& params, double* lineRe, double* lineIm, AxisSet axis) {
    const int n = params.gridSize;
    if (n <= 0) {
        return;
    }
    const PhaseConstants k = phaseConstants(params, axis);
    // Every output needs the whole input line, so results gather here and are copied back only
    // after the last one.
    double accRe[kLineCapacity];
    double accIm[kLineCapacity];
    for (int j = 0; j < n; ++j) {
        const double xj = static_cast<double>(j) - k.halfExact;
        accRe[j] = 0.0;
        accIm[j] = 0.0;
        // One pass per interval between neighbours, so end samples count half and inner ones
        // fully: n = 3 gives 0.5*g0 + g1 + 0.5*g2. With n = 1 there is no interval and the result
        // is 0.
        for (int m = 0; m + 1 < n; ++m) {
            const double x0 = static_cast<double>(m) - k.halfExact;
            const double x1 = x0 + 1;
            const double theta0 = phase(k, x0, xj);
            const double theta1 = phase(k, x1, xj);
            const double cos0 = std::cos(theta0);
            const double sin0 = std::sin(theta0);
            const double cos1 = std::cos(theta1);
            const double sin1 = std::sin(theta1);
            // Complex multiplication of the sample by exp(i*theta).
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

void pupilTransform2D(const OpticalParams& params, FieldGrid& re, FieldGrid& im) {
    const int n = params.gridSize;
    if (n <= 0) {
        return;
    }
    auto scratch = std::make_unique<Spectrum>();
    FieldGrid& scratchRe = scratch->re;
    FieldGrid& scratchIm = scratch->im;
    for (int r = 0; r < n; ++r) {
        // The qualified name keeps argument-dependent lookup from also considering the engine's
        // function of the same name in namespace aerial.
        reference::pupilTransform1D(params, re[r].data(), im[r].data(), AxisSet::Y);
    }
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < n; ++k) {
            // The 1D transform needs contiguous data, so columns are turned into rows first.
            scratchRe[i][k] = re[k][i];
            scratchIm[i][k] = im[k][i];
        }
    }
    for (int i = 0; i < n; ++i) {
        reference::pupilTransform1D(params, scratchRe[i].data(), scratchIm[i].data(), AxisSet::X);
    }
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < n; ++k) {
            re[i][k] = scratchRe[k][i];
            im[i][k] = scratchIm[k][i];
        }
    }
}

}  // namespace aerial::reference
