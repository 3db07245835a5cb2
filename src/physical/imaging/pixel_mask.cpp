/*
 * Computes Fourier coefficients of a pixel picture for a rectangular window of orders. The
 * constructor rejects sizes and values the transform cannot use, so the spectrum code indexes the
 * pixels without further checks. The transform runs in two passes, first along x for each row and
 * then along y, with phase tables built up front, and adds its results to the caller's array. A
 * single coefficient takes the same path as a window of one order.
 */
#include "physical/imaging/pixel_mask.hpp"

#include <cmath>
#include <stdexcept>

#include "physical/imaging/mask.hpp"

namespace aerial::imaging {

namespace {

Complex unitPhase(double turns) {
    const double a = -2.0 * kPi * turns;
    return {std::cos(a), std::sin(a)};
}

}  // namespace

PixelMaskFeature::PixelMaskFeature(int nx, int ny, std::vector<double> values, double pixelX,
                                   double pixelY, std::string source, std::string file)
    : nx_(nx), ny_(ny), values_(std::move(values)), pixelX_(pixelX), pixelY_(pixelY),
      source_(std::move(source)), file_(std::move(file)) {
    // values_ is checked because values has been moved from. Testing nx and ny first keeps
    // negative sizes out of the conversion to size_t.
    if (nx < 1 || ny < 1 || values_.size() != static_cast<std::size_t>(nx) * ny) {
        throw std::invalid_argument("the picture needs nx · ny values");
    }
    // The negated comparison also rejects NaN, for which > is false.
    if (!(pixelX > 0.0) || !(pixelY > 0.0) || !std::isfinite(pixelX) || !std::isfinite(pixelY)) {
        throw std::invalid_argument("the pixel must be positive (nm)");
    }
    for (double v : values_) {
        if (!std::isfinite(v)) {
            throw std::invalid_argument("the picture holds a value that is not finite");
        }
    }
}

Complex PixelMaskFeature::indicatorCoefficient(int m, int n, const Period& period) const {
    std::vector<Complex> one(1);
    addIndicatorSpectrum(period, m, m, n, n, {1.0, 0.0}, one);
    return one[0];
}

void PixelMaskFeature::addIndicatorSpectrum(const Period& period, int mMin, int mMax, int nMin,
                                            int nMax, Complex weight,
                                            std::vector<Complex>& out) const {
    // The picture repeats with its own period; the scene reader makes it the mask's.
    (void)period;
    const int wm = mMax - mMin + 1;
    const int wn = nMax - nMin + 1;
    if (wm < 1 || wn < 1) {
        return;
    }
    // Pixel centres in turns of the period: (j + 1/2)/nx − 1/2.
    std::vector<Complex> ex(static_cast<std::size_t>(wm) * nx_);
    // For nx = 4 the centres lie at -3/8, -1/8, 1/8 and 3/8 of the period, symmetric about the
    // middle of the cell, where the mask's coordinates have their origin.
    for (int i = 0; i < wm; ++i) {
        for (int j = 0; j < nx_; ++j) {
            ex[static_cast<std::size_t>(i) * nx_ + j] =
                unitPhase((mMin + i) * ((j + 0.5) / nx_ - 0.5));
        }
    }
    std::vector<Complex> ey(static_cast<std::size_t>(wn) * ny_);
    for (int i = 0; i < wn; ++i) {
        for (int k = 0; k < ny_; ++k) {
            ey[static_cast<std::size_t>(i) * ny_ + k] =
                unitPhase((nMin + i) * ((k + 0.5) / ny_ - 0.5));
        }
    }
    // Along x for every row, then along y: nx ny wm + ny wm wn operations.
    std::vector<Complex> rows(static_cast<std::size_t>(ny_) * wm);
    for (int k = 0; k < ny_; ++k) {
        const double* v = values_.data() + static_cast<std::size_t>(k) * nx_;
        for (int i = 0; i < wm; ++i) {
            const Complex* e = ex.data() + static_cast<std::size_t>(i) * nx_;
            Complex acc(0.0, 0.0);
            for (int j = 0; j < nx_; ++j) {
                acc += v[j] * e[j];
            }
            rows[static_cast<std::size_t>(k) * wm + i] = acc;
        }
    }
    // Converting before the product keeps nx · ny out of int arithmetic, where a large picture
    // could overflow.
    const double scale = 1.0 / (static_cast<double>(nx_) * ny_);
    for (int b = 0; b < wn; ++b) {
        const Complex* e = ey.data() + static_cast<std::size_t>(b) * ny_;
        // The sum over pixels repeats, up to a sign, every ny orders. This factor does not, and so
        // tells the orders beyond the pixel grid apart.
        const double sy = sinc(static_cast<double>(nMin + b) / ny_);
        for (int i = 0; i < wm; ++i) {
            Complex acc(0.0, 0.0);
            for (int k = 0; k < ny_; ++k) {
                acc += rows[static_cast<std::size_t>(k) * wm + i] * e[k];
            }
            const double sx = sinc(static_cast<double>(mMin + i) / nx_);
            out[static_cast<std::size_t>(b) * wm + i] += weight * acc * (scale * sx * sy);
        }
    }
}

}  // namespace aerial::imaging
