// Thin-mask (Kirchhoff) spectrum: the features of the scene file and the Fourier coefficients of
// the periodic transmittance at the exact diffraction orders (m / Lx, n / Ly).
//
// Convention: c(m, n) = (1 / (Lx Ly)) * integral over one cell of t(x, y) exp(-2 pi i (m x / Lx +
// n y / Ly)) dx dy, so t(x, y) = sum c(m, n) exp(+2 pi i (m x / Lx + n y / Ly)) and a clear mask
// has c(0, 0) = 1.
#pragma once

#include <string>
#include <vector>

#include "physical/imaging/scene.hpp"

namespace aerial {
class ThreadPool;
}  // namespace aerial

namespace aerial::imaging {

// sin(pi u) / (pi u), 1 at u = 0.
double sinc(double u);

// The rectangle [x1, x2] x [y1, y2] (nm) of transmittance t, repeated with the period.
class RectFeature final : public MaskFeature {
  public:
    RectFeature(double x1, double x2, double y1, double y2, Complex t);
    Complex transmittance() const override { return t_; }
    Complex indicatorCoefficient(int m, int n, const Period& period) const override;
    void addIndicatorSpectrum(const Period& period, int mMin, int mMax, int nMin, int nMax,
                              Complex weight, std::vector<Complex>& out) const override;
    std::optional<std::vector<Box>> footprint(const Period& period) const override;
    std::string kind() const override { return "rect"; }

  private:
    double x1_, x2_, y1_, y2_;
    Complex t_;
};

enum class LineOrientation {
    Vertical,    // lines run along y; the transmittance varies along x
    Horizontal,  // lines run along x; it varies along y
};

// Lines of `width` every `pitch`, one centred at `offset` (nm, across the lines), filling the
// period, which must hold a whole number of pitches across the lines.
class LinesFeature final : public MaskFeature {
  public:
    LinesFeature(double pitch, double width, LineOrientation orientation, double offset, Complex t);
    Complex transmittance() const override { return t_; }
    Complex indicatorCoefficient(int m, int n, const Period& period) const override;
    std::optional<std::vector<Box>> footprint(const Period& period) const override;
    std::string kind() const override { return "lines"; }

    double pitch() const { return pitch_; }
    double width() const { return width_; }
    double offset() const { return offset_; }
    LineOrientation orientation() const { return orientation_; }

  private:
    double pitch_, width_;
    LineOrientation orientation_;
    double offset_;
    Complex t_;
};

// Rectangular holes of size (wx, wy) on a (px, py) lattice, one centred at `offset`, filling the
// period, which must hold a whole number of pitches along each axis.
class HolesFeature final : public MaskFeature {
  public:
    HolesFeature(std::array<double, 2> pitch, std::array<double, 2> size,
                 std::array<double, 2> offset, Complex t);
    Complex transmittance() const override { return t_; }
    Complex indicatorCoefficient(int m, int n, const Period& period) const override;
    std::optional<std::vector<Box>> footprint(const Period& period) const override;
    std::string kind() const override { return "holes"; }

    std::array<double, 2> pitch() const { return pitch_; }
    std::array<double, 2> size() const { return size_; }
    std::array<double, 2> offset() const { return offset_; }

  private:
    std::array<double, 2> pitch_, size_, offset_;
    Complex t_;
};

// How many periods of `pitch` fit in `length`, when it is a whole number (relative 1e-9), else 0.
int wholePeriods(double length, double pitch);

// The spectrum over the window of orders m in [mMin, mMax], n in [nMin, nMax]:
// at(m, n) = values[(n - nMin) * columns() + (m - mMin)].
struct MaskSpectrum {
    int mMin = 0, mMax = -1, nMin = 0, nMax = -1;
    std::vector<Complex> values;

    int columns() const { return mMax - mMin + 1; }
    int rows() const { return nMax - nMin + 1; }
    Complex at(int m, int n) const {
        return values[static_cast<std::size_t>(n - nMin) * static_cast<std::size_t>(columns()) +
                      static_cast<std::size_t>(m - mMin)];
    }
};

// c(m, n) over the window, with the sum rule of MaskFeature. With a pool, blocks of rows of the
// window on its lanes: each order gets the same terms added in the same order as on one thread,
// so the values are the same bits for any number of threads.
MaskSpectrum maskSpectrum(const Mask& mask, int mMin, int mMax, int nMin, int nMax,
                          ThreadPool* pool = nullptr);

// A feature's footprint with its boxes moved by whole periods to centres inside the cell, for
// the overlap checks. `name` numbers features from 1 within their kind, in list order.
struct FeatureFootprint {
    std::size_t feature = 0;  // index in Mask::features
    std::string name;         // "rect 2"
    std::vector<Box> boxes;
    Box bounds{};
};

// The footprints of the features that have one, in list order.
std::vector<FeatureFootprint> featureFootprints(const Mask& mask);

// True when the two footprints overlap with positive area, periodic images included.
bool footprintsOverlap(const FeatureFootprint& a, const FeatureFootprint& b, const Period& period);

// Pairs of features whose footprints overlap with positive area, as messages ("rect 2 and lines
// 1 overlap"); features without a footprint are left out. Features are numbered from 1 within
// their kind, in list order. Stops after `limit` messages.
std::vector<std::string> overlappingFeatures(const Mask& mask, std::size_t limit = 10);

}  // namespace aerial::imaging
