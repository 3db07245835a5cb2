/*
 * Represents evenly spaced samples of one period as a finite Fourier sum and evaluates that sum,
 * its derivatives, its extremes and its level crossings. The constructor computes the coefficients
 * once by a direct transform, and the const methods only read them. value(), slope() and
 * curvature() are the same sum differentiated zero, one and two times; the two root searches,
 * extremes() and crossing(), combine them in Newton steps guarded by bisection.
 */
#include "study/analysis/trig_interpolant.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace aerial::tools {

TrigInterpolant::TrigInterpolant(const std::vector<double>& values, double x0, double step)
    : n_(static_cast<int>(values.size())), x0_(x0), period_(step * static_cast<double>(n_)) {
    // The negated comparison also refuses a NaN step.
    if (n_ < 2 || !(step > 0.0)) {
        throw std::invalid_argument("trigonometric interpolation needs 2 samples and a step > 0");
    }
    const double w = 2.0 * std::numbers::pi / n_;
    // Gives c_m = (1/n) * sum of v_k e^(-i w m k), at a cost of n terms per coefficient, so the
    // constructor's work grows with the square of n.
    const auto coefficient = [&](int m) {
        std::complex<double> sum = 0.0;
        for (int k = 0; k < n_; ++k) {
            const double phase = -w * static_cast<double>(m) * static_cast<double>(k);
            sum += values[static_cast<std::size_t>(k)] *
                   std::complex<double>(std::cos(phase), std::sin(phase));
        }
        return sum / static_cast<double>(n_);
    };
    c0_ = coefficient(0).real();
    // Only positive m below n/2 are stored, since real samples make c_{-m} the conjugate of c_m.
    // For n = 8 that is m = 1, 2, 3 with m = 4 in nyquist_; for n = 7 it is 1, 2, 3 and nothing
    // more.
    for (int m = 1; 2 * m < n_; ++m) {
        coef_.push_back(coefficient(m));
    }
    if (n_ % 2 == 0) {
        // At m = n/2 each factor is +1 or -1, so the imaginary part is only rounding. Samples 3
        // and 1 give c0_ = 2 and nyquist_ = 1, and value() returns 2 + 1 = 3 and 2 - 1 = 1 at
        // them.
        nyquist_ = coefficient(n_ / 2).real();
    }
}

double TrigInterpolant::value(double x) const {
    const double t = 2.0 * std::numbers::pi * (x - x0_) / period_;
    double f = c0_;
    for (std::size_t k = 0; k < coef_.size(); ++k) {
        const double m = static_cast<double>(k + 1);
        // c_m e^{i m t} + c_{-m} e^{-i m t} = 2 Re(c_m e^{i m t}) for real samples.
        f += 2.0 * (coef_[k].real() * std::cos(m * t) - coef_[k].imag() * std::sin(m * t));
    }
    if (n_ % 2 == 0) {
        // Counted once, not doubled as above, because this harmonic has no separate conjugate
        // partner.
        f += nyquist_ * std::cos(0.5 * static_cast<double>(n_) * t);
    }
    return f;
}

double TrigInterpolant::slope(double x) const {
    const double scale = 2.0 * std::numbers::pi / period_;
    const double t = scale * (x - x0_);
    double d = 0.0;
    for (std::size_t k = 0; k < coef_.size(); ++k) {
        const double m = static_cast<double>(k + 1);
        d += -2.0 * m * (coef_[k].real() * std::sin(m * t) + coef_[k].imag() * std::cos(m * t));
    }
    if (n_ % 2 == 0) {
        const double half = 0.5 * static_cast<double>(n_);
        d += -nyquist_ * half * std::sin(half * t);
    }
    // The sum is the derivative in t; the chain rule brings in dt/dx = scale, and curvature()
    // needs it twice.
    return d * scale;
}

double TrigInterpolant::curvature(double x) const {
    const double scale = 2.0 * std::numbers::pi / period_;
    const double t = scale * (x - x0_);
    double d = 0.0;
    for (std::size_t k = 0; k < coef_.size(); ++k) {
        const double m = static_cast<double>(k + 1);
        d += -2.0 * m * m * (coef_[k].real() * std::cos(m * t) - coef_[k].imag() * std::sin(m * t));
    }
    if (n_ % 2 == 0) {
        const double half = 0.5 * static_cast<double>(n_);
        d += -nyquist_ * half * half * std::cos(half * t);
    }
    return d * scale * scale;
}

// Scans one period at half the sample step, then refines each interval where the slope changes
// sign. The scanned values count too, so the result covers at least the samples themselves.
TrigInterpolant::Extremes TrigInterpolant::extremes() const {
    Extremes e{value(x0_), value(x0_)};
    const int points = 2 * n_;
    const double h = period_ / points;
    double xa = x0_;
    double da = slope(xa);
    for (int k = 1; k <= points; ++k) {
        const double xb = x0_ + h * k;
        const double db = slope(xb);
        const double v = value(xb);
        e.min = std::min(e.min, v);
        e.max = std::max(e.max, v);
        // A slope of exactly zero at the left end is skipped: its value has already been counted,
        // and it gives no sign to bracket with.
        if ((da < 0.0) != (db < 0.0) && da != 0.0) {
            // A root of df/dx in [a, b]: Newton on df/dx while it stays inside, else bisection.
            double a = xa;
            double b = xb;
            double fa = da;
            double x = 0.5 * (a + b);
            for (int iteration = 0; iteration < 100 && b - a > 1e-12 * period_; ++iteration) {
                const double fx = slope(x);
                if (fx == 0.0) {
                    break;
                }
                if ((fx < 0.0) == (fa < 0.0)) {
                    a = x;
                    fa = fx;
                } else {
                    b = x;
                }
                const double c = curvature(x);
                // A zero curvature yields a, which fails the strict inside test below and so
                // selects bisection.
                const double newton = c != 0.0 ? x - fx / c : a;
                const double next = newton > a && newton < b ? newton : 0.5 * (a + b);
                if (std::fabs(next - x) < 1e-12 * period_) {
                    x = next;
                    break;
                }
                x = next;
            }
            const double stationary = value(x);
            e.min = std::min(e.min, stationary);
            e.max = std::max(e.max, stationary);
        }
        xa = xb;
        da = db;
    }
    return e;
}

// Returns the highest harmonic whose coefficient exceeds noise, or 0 if none does. A cosine of
// amplitude A has |c_m| = A/2 below n/2, but its full A in nyquist_.
int TrigInterpolant::band(double noise) const {
    if (n_ % 2 == 0 && std::fabs(nyquist_) > noise) {
        return n_ / 2;
    }
    for (int k = static_cast<int>(coef_.size()); k >= 1; --k) {
        if (std::abs(coef_[static_cast<std::size_t>(k) - 1]) > noise) {
            return k;
        }
    }
    return 0;
}

// Needs a < b with the level crossed between them; value(b) is never evaluated, so the caller has
// to ensure this. The side where the sign matches that at a is dropped on each pass.
double TrigInterpolant::crossing(double level, double a, double b, double tolerance) const {
    double fa = value(a) - level;
    if (fa == 0.0) {
        return a;
    }
    double x = 0.5 * (a + b);
    for (int iteration = 0; iteration < 200; ++iteration) {
        const double fx = value(x) - level;
        if (fx == 0.0) {
            return x;
        }
        if ((fx < 0.0) == (fa < 0.0)) {
            a = x;
            fa = fx;
        } else {
            b = x;
        }
        // Newton while it stays inside the bracket, else bisection.
        const double d = slope(x);
        const double newton = d != 0.0 ? x - fx / d : a;
        if (newton > a && newton < b) {
            // A Newton step shorter than tolerance ends the search, even while the bracket is
            // still wide; the bisection path below tests the bracket's width instead.
            if (std::fabs(newton - x) < tolerance) {
                return newton;
            }
            x = newton;
            continue;
        }
        x = 0.5 * (a + b);
        if (b - a < tolerance) {
            return x;
        }
    }
    return x;
}

}  // namespace aerial::tools
