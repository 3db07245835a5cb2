// The process window of a focus × dose matrix of CDs: where the CD stays within a tolerance of
// its target, the depth of focus at an exposure latitude and the latitude at a depth of focus.
//
// Conventions. Focus and CD are in the units of the matrix (the sweep's input unit). Dose is
// relative (1 = nominal). At each dose the CD through focus is interpolated linearly between
// the sampled foci (`fitDegree` 0, the default: no model, converges as the sampling gets finer)
// or fitted by a least-squares polynomial in focus (the Bossung fit, degree `fitDegree`,
// lowered to the points there are minus one: exact for a polynomial Bossung, biased for a flat
// top with steep sides); between doses the CD is interpolated linearly in dose. At focus f the in-tolerance
// dose range [low(f), high(f)] is the interval around the dose to size (the first dose, going
// up, where the CD crosses the target) where |CD − target| ≤ tolerance · target; at the ends of
// the sampled doses it is cut there. A window is a rectangle [f1, f2] × [e1, e2] inside every
// range of its focus interval: its depth of focus is f2 − f1 and its exposure latitude
// (e2 − e1) / ((e1 + e2) / 2). Ranges are evaluated on `focusSamples` evenly spaced focus
// values over the fitted focus range; the window's ends are then refined by bisection between
// samples.
#pragma once

#include <optional>
#include <stdexcept>
#include <vector>

namespace aerial::tools {

class WindowError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct FocusExposureMatrix {
    std::vector<double> focus;          // ascending, distinct
    std::vector<double> dose;           // ascending, distinct, positive
    std::vector<std::vector<double>> cd;  // cd[focus][dose]; NaN where nothing printed
};

struct WindowSettings {
    double target = 0.0;
    double tolerance = 0.1;  // fraction of the target
    int fitDegree = 0;
    int focusSamples = 2001;
};

struct DoseRange {
    double focus = 0.0;
    double low = 0.0;   // NaN when no dose prints within tolerance
    double high = 0.0;
};

struct Window {
    double focusLow = 0.0, focusHigh = 0.0;
    double doseLow = 0.0, doseHigh = 0.0;
    double dof() const { return focusHigh - focusLow; }
    double latitude() const { return (doseHigh - doseLow) / (0.5 * (doseLow + doseHigh)); }
};

// The fitted surface and the in-tolerance dose ranges; everything else is computed from these.
class ProcessWindow {
  public:
    ProcessWindow(FocusExposureMatrix matrix, const WindowSettings& settings);

    // The fitted CD at (focus, dose); NaN outside the fitted focus range of the doses around it.
    double cd(double focus, double dose) const;
    // The fitted CD through focus at sampled dose index j (its Bossung curve).
    double bossung(std::size_t doseIndex, double focus) const;
    DoseRange rangeAt(double focus) const;
    const std::vector<DoseRange>& ranges() const { return ranges_; }
    const FocusExposureMatrix& matrix() const { return matrix_; }
    const WindowSettings& settings() const { return settings_; }

    // The window of largest depth of focus whose latitude is at least `latitude` (a fraction);
    // none when even a single focus has less.
    std::optional<Window> atLatitude(double latitude) const;
    // The window of largest latitude whose depth of focus is at least `dof`; none when the
    // in-tolerance focus range is shorter.
    std::optional<Window> atDepthOfFocus(double dof) const;
    // The dose where the fitted CD crosses the target at `focus` (NaN if it does not).
    double doseToSize(double focus) const;
    // (latitude, depth of focus) pairs of the largest windows, for latitudes from 0 up to the
    // largest there is, in `count` steps.
    std::vector<std::pair<double, double>> latitudeCurve(int count) const;
    // The largest window over exactly [f1, f2]: the common part of the ranges there.
    Window windowOver(double f1, double f2) const;

  private:
    struct Fit {
        std::vector<double> coefficients;  // in (f − centre) / scale, lowest power first
        double centre = 0.0, scale = 1.0, from = 0.0, to = 0.0;
        bool valid = false;
    };

    FocusExposureMatrix matrix_;
    WindowSettings settings_;
    std::vector<Fit> fits_;  // per dose
    std::vector<DoseRange> ranges_;
};

// Least-squares polynomial of degree `degree` through (x, y), lowest power first, in the
// variable (x − centre) / scale with centre and scale from the x range. Throws WindowError
// for fewer than degree + 1 points.
std::vector<double> fitPolynomial(const std::vector<double>& x, const std::vector<double>& y,
                                  int degree, double centre, double scale);

// Slope of y against x by least squares (MEEF: wafer CD against mask CD).
double leastSquaresSlope(const std::vector<double>& x, const std::vector<double>& y);

}  // namespace aerial::tools
