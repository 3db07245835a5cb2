// The Fourier transform of a mask shape's indicator, in closed form:
//   F(fx, fy) = ∫∫_shape exp(−2πi (fx·x + fy·y)) dx dy,
// lengths in nm, frequencies in cycles per nm; the same sign of the exponent as the engine's
// mask spectrum.
#pragma once

#include <complex>
#include <vector>

#include "physical/layout/geometry.hpp"

namespace aerial::layout {

// sin(x) / x, 1 at 0.
double sinc(double x);

// A rectangle: w·h · sinc(π fx w) · sinc(π fy h) · exp(−2πi (fx·xc + fy·yc)), centre (xc, yc).
std::complex<double> rectSpectrum(const Rect& rect, double fx, double fy);

// X(m) = ∫_a^b exp(−2πi m x / L) dx = (b − a) · sinc(π f (b − a)) · exp(−2πi f (a + b)/2),
// f = m / L, for |m| ≤ k, at [m + k]: on a period's orders a rectangle's spectrum is X(m) Y(n),
// so a band of (2M + 1)(2N + 1) orders costs 2(M + N) + 2 transcendental evaluations.
void intervalSpectrum(double a, double b, double length, int k,
                      std::vector<std::complex<double>>& out);

// A simple polygon of either orientation, by the divergence theorem as a sum over its edges.
// With q = 2π (fx, fy), the edge e from a to b, Δ = b − a, midpoint m:
//   F = (i / |q|²) · Σ_e (qx Δy − qy Δx) · exp(−i q·m) · sinc(q·Δ / 2)
// for a counter-clockwise outline (the field i q exp(−i q·r) / |q|² has divergence
// exp(−i q·r), and (Δy, −Δx) is the outward normal times the edge length); at q = 0 the area.
// Coordinates are taken relative to the first vertex, the phase of that vertex put back as a
// factor, and each term has the edge's share of Σ_e (qx Δy − qy Δx) = 0 taken off, so that at
// low frequency the sum does not cancel to the last digits: the relative rounding error stays
// near 1e-16 · diameter² / area at every frequency.
std::complex<double> polygonSpectrum(const Polygon& polygon, double fx, double fy);

}  // namespace aerial::layout
