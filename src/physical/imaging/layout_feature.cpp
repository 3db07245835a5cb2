/*
 * Adds up the Fourier coefficients of a mask feature made of rectangles and polygons. The
 * constructor takes over the disjoint pieces and builds one RectFeature for each rectangle. Both
 * spectrum methods let those objects do the rectangles and then add polygonSpectrum of the
 * remaining polygons, divided by the cell area. Since the pieces are disjoint, their coefficients
 * simply add.
 */
#include "physical/imaging/layout_feature.hpp"

#include "physical/layout/polygon_spectrum.hpp"

namespace aerial::imaging {

LayoutFeature::LayoutFeature(layout::Decomposition&& pieces, Complex t, std::string source,
                             std::vector<layout::Polygon> outlines,
                             std::optional<LayoutOrigin> origin)
    : boxes_(std::move(pieces.rects)),
      polygons_(std::move(pieces.polygons)),
      t_(t),
      source_(std::move(source)),
      outlines_(std::move(outlines)),
      origin_(std::move(origin)) {
    // Reads boxes_ because pieces.rects has already been moved from by the initialiser list.
    rects_.reserve(boxes_.size());
    for (const layout::Rect& r : boxes_) {
        rects_.emplace_back(r.x1, r.x2, r.y1, r.y2, t);
    }
}

Complex LayoutFeature::indicatorCoefficient(int m, int n, const Period& period) const {
    Complex sum{0.0, 0.0};
    for (const RectFeature& r : rects_) {
        sum += r.indicatorCoefficient(m, n, period);
    }
    const double fx = m / period.x;
    const double fy = n / period.y;
    // The rectangles' coefficients are already per cell area, while the polygon transforms still
    // need this division.
    const double cell = period.x * period.y;
    for (const layout::Polygon& p : polygons_) {
        sum += layout::polygonSpectrum(p, fx, fy) / cell;
    }
    return sum;
}

void LayoutFeature::addIndicatorSpectrum(const Period& period, int mMin, int mMax, int nMin,
                                         int nMax, Complex weight,
                                         std::vector<Complex>& out) const {
    for (const RectFeature& r : rects_) {
        r.addIndicatorSpectrum(period, mMin, mMax, nMin, nMax, weight, out);
    }
    // With rectangles alone the loop over orders times polygons is avoided.
    if (polygons_.empty()) {
        return;
    }
    const double cell = period.x * period.y;
    const int columnCount = mMax - mMin + 1;
    const auto columns = static_cast<std::size_t>(columnCount);
    for (int n = nMin; n <= nMax; ++n) {
        for (int m = mMin; m <= mMax; ++m) {
            Complex sum{0.0, 0.0};
            for (const layout::Polygon& p : polygons_) {
                sum += layout::polygonSpectrum(p, m / period.x, n / period.y);
            }
            // Adds to out, which already holds the rectangles' share and that of earlier features.
            out[static_cast<std::size_t>(n - nMin) * columns + static_cast<std::size_t>(m - mMin)] +=
                weight * sum / cell;
        }
    }
}

std::optional<std::vector<Box>> LayoutFeature::footprint(const Period&) const {
    // Giving the rectangles alone would describe only part of the feature, so featureFootprints
    // leaves all of it out.
    if (!polygons_.empty()) {
        return std::nullopt;
    }
    std::vector<Box> boxes;
    boxes.reserve(boxes_.size());
    for (const layout::Rect& r : boxes_) {
        boxes.push_back({r.x1, r.x2, r.y1, r.y2});
    }
    return boxes;
}

}  // namespace aerial::imaging
