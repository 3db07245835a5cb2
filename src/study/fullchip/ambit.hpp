// The optical ambit of a kernel set and its kernels on any tile's period.
//
// Kernels come on their own period P (the contest's 2048 nm, or the period a scene's kernels were
// computed for): each is a periodic function k_P(x) = (1/(Px Py)) Σ_o φ(o) e^{+2πi f_o·x}, and a
// periodic model cannot image a layout larger than P. The full-chip model gives each kernel a
// finite reach, the ambit R: k(x) = k_P(x) w(x) w(y), with the window
//
//   w(x) = ½ [erf((x + a)/(s√2)) − erf((x − a)/(s√2))],   the box |x| ≤ a blurred by a Gaussian s,
//
// whose transform is Ŵ(f) = 2a sinc(2af) e^{−2π² s² f²} (sinc u = sin πu / πu). Beyond
// R = a + 6s the window is below 1e-9, so a point of the image depends on the mask within R only.
// The kernel's spectrum K(f) = (1/(Px Py)) Σ_o φ(o) Ŵ(fx − fx_o) Ŵ(fy − fy_o) then reaches past
// the kernels' band B by the Gaussian's width: with s = 1.0245 / ((β − 1) B), e^{−2π²s²Δ²} is
// 1e-9 at Δ = (β − 1) B, so the band βB holds it to that level. On a tile of period W the kernel's
// orders are φ_W(o) = K(o/W) for |o| ≤ βB W: the same kernel on every tile, whatever W.
//
// With the window ≡ 1 over the period (a = P/2, s → 0) and W = P this is the periodic model
// itself. The ambit is at most P/2 (the window must not reach the kernel's next period); the
// default takes P/2 and β = 3.
#pragma once

#include "physical/hopkins/kernel_set.hpp"

namespace aerial::fullchip {

struct AmbitWindow {
    double flat = 0.0;  // a, nm: the box's half width
    double soft = 0.0;  // s, nm: the Gaussian's deviation
    double ambit = 0.0;  // R = a + 6s, nm
    double band = 0.0;   // βB, 1/nm: the kernels' orders on any period are those up to this
    double nativeBand = 0.0;  // B, 1/nm
};

inline constexpr double kDefaultBandFactor = 3.0;

// The window for kernels on `orders`' period: ambit R (nm; 0 takes P/2, P the smaller period)
// and band factor β > 1. Throws std::invalid_argument when R passes P/2 or leaves no flat part
// (a ≤ 0: a larger β or ambit is needed).
AmbitWindow ambitWindow(const hopkins::OrderSet& orders, double ambit = 0.0,
                        double bandFactor = kDefaultBandFactor);

// w(x) and its transform Ŵ(f).
double windowValue(const AmbitWindow& window, double x);
double windowSpectrum(const AmbitWindow& window, double f);

// The windowed kernels on the period Wx × Wy (nm): every order |m| ≤ ⌊βB Wx⌋, |n| ≤ ⌊βB Wy⌋,
// the weights unchanged.
hopkins::KernelSet kernelsOnPeriod(const hopkins::KernelSet& native, const AmbitWindow& window,
                                   double periodX, double periodY);

}  // namespace aerial::fullchip
