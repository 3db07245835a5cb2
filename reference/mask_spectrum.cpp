/*
 * Computes the mask's spectrum as a sum over rectangles, each the product of an x factor and a y
 * factor, weighted by its complex transmittance. The factors depend on one axis only, so they are
 * tabulated per rectangle before the grid loop combines them. The output is cleared first and then
 * accumulated into, so it is complete only after the last rectangle.
 */
#include "reference/optics.hpp"

#include <cmath>

#include "base/parallel/interruption.hpp"
#include "engine/model/run_data.hpp"

namespace aerial::reference {

namespace {

// One axis' factor pair (S + i C) for frequency index n, edges e1..e2.
void axisFactor(int n, double shift, double e1, double e2, double gridN, double twoPi, double& sOut,
                double& cOut) {
    const double a = twoPi * (static_cast<double>(n) + shift);
    // The quotients below would divide by zero at a == 0. For small a, sin(e * a / N) / a tends to
    // e / N, so edges -8 and 8 on a grid of 64 give 16 / 64 = 0.25.
    if (n == 0 || a == 0.0) {  // zero-frequency limit
        sOut = (e2 - e1) / gridN;
        cOut = 0.0;
        return;
    }
    sOut = (std::sin((e2 * a) / gridN) - std::sin((e1 * a) / gridN)) / a;
    cOut = (std::cos((e2 * a) / gridN) - std::cos((e1 * a) / gridN)) / a;
}

}  // namespace

void computeMaskSpectrum(const RunInput& input, Spectrum& out) {
    const OpticalParams& p = input.params;
    const int n = p.gridSize;
    const double gridN = static_cast<double>(n);
    const int half = halfInt(n);
    const double fx = tiltShiftX(p);
    const double fy = tiltShiftY(p);
    const double twoPi = kPi * 2.0;

    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
            out.re[r][c] = 0.0;
            out.im[r][c] = 0.0;
        }
    }

    double sx[kGridMax];
    double cx[kGridMax];
    double sy[kGridMax];
    double cy[kGridMax];
    for (int q = 0; q < p.rectCount; ++q) {
        interruptionPoint();  // between rectangles, for a caller that can be interrupted
        const MaskRect rect = input.rects.at(q);
        for (int k = 0; k < n; ++k) {
            axisFactor(k - half, fx, rect.x1, rect.x2, gridN, twoPi, sx[k], cx[k]);
            axisFactor(k - half, fy, rect.y1, rect.y2, gridN, twoPi, sy[k], cy[k]);
        }
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) {
                // Complex product (sx + i cx)(sy + i cy): a is its real part, b its imaginary
                // part. The first grid index is x, the second y.
                const double a = sx[r] * sy[c] - cx[r] * cy[c];
                const double b = sx[r] * cy[c] + cx[r] * sy[c];
                out.re[r][c] = (out.re[r][c] + a * rect.transRe) - b * rect.transIm;
                out.im[r][c] = (out.im[r][c] + b * rect.transRe) + a * rect.transIm;
            }
        }
    }
}

}  // namespace aerial::reference
