/*
 * Evaluates Fourier transforms of intervals, rectangles and polygons from closed formulas, without
 * sampling the shape. The functions keep no state and share the sinc helper, which stays finite at
 * zero frequency. The polygon sum also needs sinc minus one as a separate helper, because its
 * terms are small differences that plain subtraction would round away.
 */
#include "physical/layout/polygon_spectrum.hpp"

#include <cmath>
#include <complex>
#include <numbers>

namespace aerial::layout {

double sinc(double x) {
    if (std::abs(x) < 1e-4) {
        return 1.0 - x * x / 6.0;  // the next term, x⁴/120, is below 1e-18
    }
    return std::sin(x) / x;
}

namespace {

// sin(x) / x − 1 without the cancellation near 0.
double sincMinusOne(double x) {
    if (std::abs(x) < 0.1) {
        const double x2 = x * x;
        // Taylor series in nested form; the first term dropped, x^10/39916800, is below 3e-18 for
        // |x| < 0.1.
        return x2 * (-1.0 / 6.0 + x2 * (1.0 / 120.0 + x2 * (-1.0 / 5040.0 + x2 / 362880.0)));
    }
    return std::sin(x) / x - 1.0;
}

}  // namespace

void intervalSpectrum(double a, double b, double length, int k,
                      std::vector<std::complex<double>>& out) {
    constexpr double kPi = std::numbers::pi;
    // Slot j holds order j - k, so k = 2 gives slots 0 to 4 for orders -2 to 2, and slot k holds
    // the plain width b - a.
    out.resize(2 * static_cast<std::size_t>(k) + 1);
    const double width = b - a;
    const double centre = 0.5 * (a + b);
    for (int j = 0; j <= 2 * k; ++j) {
        const double f = (j - k) / length;
        out[static_cast<std::size_t>(j)] =
            width * sinc(kPi * f * width) * std::polar(1.0, -2.0 * kPi * f * centre);
    }
}

std::complex<double> rectSpectrum(const Rect& rect, double fx, double fy) {
    constexpr double kPi = std::numbers::pi;
    const double w = rect.width();
    const double h = rect.height();
    const double xc = 0.5 * (rect.x1 + rect.x2);
    const double yc = 0.5 * (rect.y1 + rect.y2);
    const double magnitude = w * h * sinc(kPi * fx * w) * sinc(kPi * fy * h);
    const double phase = -2.0 * kPi * (fx * xc + fy * yc);
    // The magnitude turns negative where one sinc does, and std::polar is undefined for a negative
    // radius, so the phase factor is built from cosine and sine.
    return magnitude * std::complex<double>(std::cos(phase), std::sin(phase));
}

std::complex<double> polygonSpectrum(const Polygon& polygon, double fx, double fy) {
    constexpr double kPi = std::numbers::pi;
    const std::size_t n = polygon.size();
    if (n < 3) {
        return {0.0, 0.0};
    }
    const double orientation = signedArea(polygon) < 0.0 ? -1.0 : 1.0;
    // Zero frequency is answered before the sum, which ends in a division by |q|².
    if (fx == 0.0 && fy == 0.0) {
        return {std::abs(signedArea(polygon)), 0.0};
    }
    const double qx = 2.0 * kPi * fx;
    const double qy = 2.0 * kPi * fy;
    const Point origin = polygon[0];
    std::complex<double> sum{0.0, 0.0};
    for (std::size_t k = 0; k < n; ++k) {
        const Point& a = polygon[k];
        // The index wraps to close the outline; a repeated vertex gives a zero edge, whose cross
        // factor removes it from the sum.
        const Point& b = polygon[(k + 1) % n];
        const double ax = a.x - origin.x;
        const double ay = a.y - origin.y;
        const double dx = b.x - a.x;
        const double dy = b.y - a.y;
        const double mx = ax + 0.5 * dx;
        const double my = ay + 0.5 * dy;
        // Σ_e (q×Δ) = 0 for a closed outline, so each term's exp(−i q·m)·sinc − 1 is summed:
        // terms of size (q·D)² instead of q·D, which keeps the digits at low frequency.
        const double cross = qx * dy - qy * dx;
        const double theta = qx * mx + qy * my;
        const double s = sinc(0.5 * (qx * dx + qy * dy));
        const double sm1 = sincMinusOne(0.5 * (qx * dx + qy * dy));
        const double half = std::sin(0.5 * theta);
        // The real part is cos(θ)·s - 1 rewritten as (cos(θ) - 1)·s + (s - 1), with cos(θ) - 1 =
        // -2 sin²(θ/2), so no two numbers near 1 are subtracted.
        sum += cross * std::complex<double>(-2.0 * half * half * s + sm1, -std::sin(theta) * s);
    }
    const double q2 = qx * qx + qy * qy;
    const std::complex<double> shift = std::polar(1.0, -(qx * origin.x + qy * origin.y));
    return orientation * std::complex<double>(0.0, 1.0) * sum / q2 * shift;
}

}  // namespace aerial::layout
