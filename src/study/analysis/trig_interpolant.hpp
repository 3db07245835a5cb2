// The band-limited periodic function through N equally spaced samples: trigonometric
// interpolation. An aerial image is exactly such a function (the field passes a pupil of R
// frequency samples, the intensity holds frequencies up to 2R), so as long as that band fits the
// grid, the interpolant gives the image between the samples, not an approximation of it.
//
// With samples v_k at x_k = x0 + k h, k = 0 .. N-1, period L = N h:
//   c_m = (1/N) sum_k v_k exp(-2 pi i m k / N),  m = -floor((N-1)/2) .. floor(N/2)
//   f(x) = sum_m c_m exp(+2 pi i m (x - x0) / L)
// For even N the Nyquist term m = N/2 enters as c_{N/2} cos(pi N (x - x0) / L), so that f is real
// and passes through every sample. Pure computation, no I/O.
#pragma once

#include <complex>
#include <vector>

namespace aerial::tools {

class TrigInterpolant {
  public:
    // `values` sampled at x0, x0 + step, ...; needs at least 2 samples and step > 0.
    TrigInterpolant(const std::vector<double>& values, double x0, double step);

    double value(double x) const;
    double slope(double x) const;      // df/dx
    double curvature(double x) const;  // d2f/dx2

    // The smallest and largest value of f over one period: the samples and the stationary points
    // between them (sign changes of df/dx on a grid of half steps, each refined by safeguarded
    // Newton steps on df/dx). Exact for the band-limited image, where the samples' extremes fall
    // short of the image's between the samples.
    struct Extremes {
        double min;
        double max;
    };
    Extremes extremes() const;

    // The highest frequency index m whose coefficient exceeds `noise` in modulus.
    int band(double noise) const;
    int sampleCount() const { return n_; }

    // A root of f(x) = level in [a, b], where f(a) - level and f(b) - level differ in sign:
    // Newton steps kept inside a shrinking bracket, to within `tolerance` in x.
    double crossing(double level, double a, double b, double tolerance) const;

  private:
    int n_;
    double x0_;
    double period_;
    double c0_ = 0.0;                         // the mean
    std::vector<std::complex<double>> coef_;  // c_m for m = 1 .. floor((N-1)/2)
    double nyquist_ = 0.0;                    // c_{N/2}, even N only
};

}  // namespace aerial::tools
