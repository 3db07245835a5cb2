// A mask feature from a layout: the pieces of one layer's union inside the window (layout/),
// rectangles by the closed form of RectFeature, other pieces by the exact transform of a
// polygon (a sum over its edges), never a raster.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "physical/imaging/mask.hpp"
#include "physical/imaging/scene.hpp"
#include "physical/layout/geometry.hpp"

namespace aerial::imaging {

// The keys of the scene's [mask.gds] a layout feature was read from, as given (the file relative
// to the scene's directory when it was), so that the scene can be written back.
struct LayoutOrigin {
    std::string file;
    std::string cell;  // "" when not given (the layout's one top cell)
    int layer = 0;
    int datatype = 0;
    layout::Rect window;
    double bias = 0.0;
};

class LayoutFeature final : public MaskFeature {
  public:
    // `pieces` in the cell's coordinates (nm), disjoint; `t` their transmittance; `outlines`
    // the layout's own polygons, for drawing only; `origin` the scene keys it was read from.
    LayoutFeature(layout::Decomposition&& pieces, Complex t, std::string source,
                  std::vector<layout::Polygon> outlines = {},
                  std::optional<LayoutOrigin> origin = std::nullopt);

    Complex transmittance() const override { return t_; }
    // Σ rectangles' coefficients + Σ polygons' transforms at (m / Lx, n / Ly) / (Lx Ly).
    Complex indicatorCoefficient(int m, int n, const Period& period) const override;
    void addIndicatorSpectrum(const Period& period, int mMin, int mMax, int nMin, int nMax,
                              Complex weight, std::vector<Complex>& out) const override;
    // The rectangles, when every piece is one; nothing otherwise.
    std::optional<std::vector<Box>> footprint(const Period& period) const override;
    std::string kind() const override { return "gds"; }

    const std::vector<RectFeature>& rects() const { return rects_; }
    const std::vector<layout::Polygon>& polygons() const { return polygons_; }
    const std::string& source() const { return source_; }
    const std::vector<layout::Polygon>& outlines() const { return outlines_; }
    const std::optional<LayoutOrigin>& origin() const { return origin_; }

  private:
    std::vector<RectFeature> rects_;
    std::vector<layout::Rect> boxes_;
    std::vector<layout::Polygon> polygons_;
    Complex t_;
    std::string source_;  // "FILE cell C layer L/D", for messages
    std::vector<layout::Polygon> outlines_;
    std::optional<LayoutOrigin> origin_;
};

}  // namespace aerial::imaging
