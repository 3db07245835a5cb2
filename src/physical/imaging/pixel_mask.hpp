// A mask given as a picture: nx × ny pixels of transmittance, each a little square of constant
// transmittance px × py nm, filling the period (Lx, Ly) = (nx px, ny py). This is what ILT
// produces and what LithoBench-style data sets hold. Pixel (j, k), row k along y, row 0 the
// lowest, covers [−Lx/2 + j px, −Lx/2 + (j + 1) px) × [−Ly/2 + k py, −Ly/2 + (k + 1) py).
//
// Its Fourier coefficient at the order (m, n), exactly, is
//   c_mn = (1/(nx ny)) sinc(m/nx) sinc(n/ny) Σ_jk v_jk e^{−2πi (m x_j / Lx + n y_k / Ly)},
// x_j, y_k the pixel centres: the DFT of the pixels times the little square's transform. (The
// contest's scores instead take the pixels as samples of a band-limited mask, FFT / N² without
// the sinc factors: `aerial score` does that; a scene images the pixels as drawn.)
#pragma once

#include <string>
#include <vector>

#include "physical/imaging/scene.hpp"

namespace aerial::imaging {

class PixelMaskFeature final : public MaskFeature {
  public:
    // values: ny rows of nx transmittances (real). Throws std::invalid_argument for an empty
    // picture, a value that is not finite, or a pixel that is not positive.
    // `file`: the scene's mask.image.file it was read from, as given ("" when not read from a
    // file), so that the scene can be written back.
    PixelMaskFeature(int nx, int ny, std::vector<double> values, double pixelX, double pixelY,
                     std::string source, std::string file = {});

    Complex transmittance() const override { return {1.0, 0.0}; }
    Complex indicatorCoefficient(int m, int n, const Period& period) const override;
    void addIndicatorSpectrum(const Period& period, int mMin, int mMax, int nMin, int nMax,
                              Complex weight, std::vector<Complex>& out) const override;
    std::optional<std::vector<Box>> footprint(const Period&) const override { return std::nullopt; }
    std::string kind() const override { return "image"; }

    int nx() const { return nx_; }
    int ny() const { return ny_; }
    Period period() const { return {nx_ * pixelX_, ny_ * pixelY_}; }
    const std::string& source() const { return source_; }
    const std::string& file() const { return file_; }
    double pixelX() const { return pixelX_; }
    double pixelY() const { return pixelY_; }

  private:
    int nx_, ny_;
    std::vector<double> values_;
    double pixelX_, pixelY_;
    std::string source_;
    std::string file_;
};

}  // namespace aerial::imaging
