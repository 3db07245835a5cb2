/*
 * Makes overlapping openings count once in a spectrum formed by summing features. Footprints that
 * overlap are linked pairwise into groups through a parent array, and each group gets one extra
 * feature whose indicator is the union minus the sum of its parts. The features themselves stay in
 * the mask, and the correction shares ownership of them so that it can subtract their spectra
 * later. The mask is altered in one step at the end, after the checks that can throw. Because the
 * parts keep their footprints, a second run on the same mask would subtract the same excess again.
 */
#include "physical/imaging/mask_union.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <sstream>

#include "physical/imaging/layout_feature.hpp"
#include "physical/imaging/mask.hpp"
#include "physical/layout/geometry.hpp"

namespace aerial::imaging {

namespace {

// chi_union - sum of the parts' chi: with the parts' own terms, the group's transmittance is
// (t - b) chi_union, each point once.
class UnionCorrection final : public MaskFeature {
  public:
    // The parts must all have transmittance t, since the sum rule weights the whole correction by
    // t - b. Where two parts with t = 1 overlap on b = 0 they add up to 2, and the correction adds
    // 1 - 2 = -1, leaving 1.
    UnionCorrection(LayoutFeature united, std::vector<std::shared_ptr<const MaskFeature>> parts,
                    Complex t)
        : united_(std::move(united)), parts_(std::move(parts)), t_(t) {}

    Complex transmittance() const override { return t_; }

    Complex indicatorCoefficient(int m, int n, const Period& period) const override {
        Complex c = united_.indicatorCoefficient(m, n, period);
        for (const auto& part : parts_) {
            c -= part->indicatorCoefficient(m, n, period);
        }
        return c;
    }

    void addIndicatorSpectrum(const Period& period, int mMin, int mMax, int nMin, int nMax,
                              Complex weight, std::vector<Complex>& out) const override {
        united_.addIndicatorSpectrum(period, mMin, mMax, nMin, nMax, weight, out);
        for (const auto& part : parts_) {
            // The negated weight subtracts straight into the caller's window, so no temporary
            // spectrum is needed.
            part->addIndicatorSpectrum(period, mMin, mMax, nMin, nMax, -weight, out);
        }
    }

    // Not an opening of its own: the parts carry the footprints.
    std::optional<std::vector<Box>> footprint(const Period&) const override { return std::nullopt; }
    std::string kind() const override { return "union"; }

  private:
    LayoutFeature united_;
    std::vector<std::shared_ptr<const MaskFeature>> parts_;
    Complex t_;
};

std::string transmittanceText(Complex t) {
    std::ostringstream s;
    s.precision(6);
    if (t.imag() == 0.0) {
        s << t.real();
    } else {
        s << "[" << t.real() << ", " << t.imag() << "]";
    }
    return s.str();
}

// Finds the representative of i's group, halving the path on the way, which is why parent is not
// const.
std::size_t root(std::vector<std::size_t>& parent, std::size_t i) {
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

}  // namespace

std::size_t uniteOverlappingFeatures(Mask& mask) {
    const std::vector<FeatureFootprint> entries = featureFootprints(mask);
    std::vector<std::size_t> parent(entries.size());
    std::iota(parent.begin(), parent.end(), std::size_t{0});
    bool any = false;
    for (std::size_t a = 0; a < entries.size(); ++a) {
        for (std::size_t b = a + 1; b < entries.size(); ++b) {
            if (!footprintsOverlap(entries[a], entries[b], mask.period)) {
                continue;
            }
            const Complex ta = mask.features[entries[a].feature]->transmittance();
            const Complex tb = mask.features[entries[b].feature]->transmittance();
            if (ta != tb) {
                throw MaskOverlapError(entries[a].name + " (t = " + transmittanceText(ta) +
                                       ") and " + entries[b].name +
                                       " (t = " + transmittanceText(tb) +
                                       ") overlap: a mask has one transmittance at each point; "
                                       "let them meet edge to edge");
            }
            // Linking roots makes groups transitive: if A overlaps B and B overlaps C, all three
            // join even when A and C are apart. Each link needs equal transmittances, so a whole
            // group shares one.
            parent[root(parent, b)] = root(parent, a);
            any = true;
        }
    }
    if (!any) {
        return 0;
    }

    // Each group's union over one cell: the boxes and those of their periodic images that reach
    // into the cell, united and cut to it.
    const layout::Rect cell{-0.5 * mask.period.x, 0.5 * mask.period.x, -0.5 * mask.period.y,
                            0.5 * mask.period.y};
    std::vector<std::vector<std::size_t>> groups(entries.size());
    for (std::size_t e = 0; e < entries.size(); ++e) {
        groups[root(parent, e)].push_back(e);
    }
    std::size_t united = 0;
    std::vector<std::shared_ptr<const MaskFeature>> corrections;
    for (const std::vector<std::size_t>& group : groups) {
        std::vector<std::shared_ptr<const MaskFeature>> parts;
        std::vector<layout::Polygon> outlines;
        for (const std::size_t e : group) {
            parts.push_back(mask.features[entries[e].feature]);
            for (const Box& b : entries[e].boxes) {
                // One image each way is enough for a box that reaches less than a period beyond
                // the cell. With a period of 100, a box from 40 to 60 shifted by -1 lies at -60 to
                // -40 and fills -50 to -40 after the cut.
                for (int i = -1; i <= 1; ++i) {
                    for (int j = -1; j <= 1; ++j) {
                        const double x1 = b.x1 + i * mask.period.x;
                        const double x2 = b.x2 + i * mask.period.x;
                        const double y1 = b.y1 + j * mask.period.y;
                        const double y2 = b.y2 + j * mask.period.y;
                        if (x2 <= cell.x1 || x1 >= cell.x2 || y2 <= cell.y1 || y1 >= cell.y2) {
                            continue;
                        }
                        outlines.push_back({{x1, y1}, {x2, y1}, {x2, y2}, {x1, y2}});
                    }
                }
            }
        }
        // Slots of entries that are not roots are empty, and a lone feature needs no correction.
        if (parts.size() < 2) {
            continue;
        }
        // The count and t are read before parts is moved into the correction.
        united += parts.size();
        const Complex t = parts.front()->transmittance();
        corrections.push_back(std::make_shared<UnionCorrection>(
            LayoutFeature(layout::decomposeUnion(outlines, cell), t, "union"), std::move(parts),
            t));
    }
    mask.features.insert(mask.features.end(), corrections.begin(), corrections.end());
    return united;
}

}  // namespace aerial::imaging
