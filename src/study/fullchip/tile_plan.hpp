// A layout region cut into tiles on one global pixel grid: each tile's core is kept, its halo
// (at least the optical ambit, plus the margin the hotspot checks look across) is imaged only so
// that the core is exact.
//
// Pixels: pixel (i, j) covers [i p, (i + 1) p) × [j p, (j + 1) p) nm in the layout's own
// coordinates (the grid is anchored at 0, so two runs over different windows share pixels), and
// the image is sampled at its centre. The region is a whole number of pixels. Every tile is
// imaged on the same window of W × W pixels (a fast FFT size ≥ core + 2 halo) with the core at
// (halo, halo) in it; the last column and row of tiles have smaller cores.
#pragma once

#include <string>
#include <vector>

#include "physical/layout/geometry.hpp"

namespace aerial::fullchip {

// Pixels [x0, x0 + nx) × [y0, y0 + ny) of the global grid.
struct PixelBox {
    long long x0 = 0;
    long long y0 = 0;
    long long nx = 0;
    long long ny = 0;
    bool contains(long long x, long long y) const {
        return x >= x0 && x < x0 + nx && y >= y0 && y < y0 + ny;
    }
};

struct Tile {
    int index = 0;  // row · columns + column
    int column = 0;
    int row = 0;
    PixelBox core;
    PixelBox window;  // the imaged window: core.x0 − halo, …, W × W pixels
};

struct TilePlan {
    double pixel = 1.0;  // nm
    PixelBox region;     // the imaged region
    int core = 0;        // a tile's core side, pixels
    int halo = 0;        // pixels: ⌈ambit / pixel⌉ + margin
    int margin = 0;      // pixels of the halo beyond the ambit, where the checks see context
    int window = 0;      // W, pixels
    double ambit = 0.0;  // nm
    int columns = 0;
    int rows = 0;
    int imageStep = 1;  // the stitched image keeps every imageStep-th pixel of each axis
    // The hotspot checks look at pixels of checkStep × pixel (the region, cores and margin are
    // whole numbers of them, anchored at 0 like the pixels).
    int checkStep = 1;
    std::vector<Tile> tiles;

    // nm rectangles of boxes of this grid.
    layout::Rect rectOf(const PixelBox& box) const;
};

// The plan for `region` (nm; widened to whole pixels), tiles of `tileNm` core (0: the largest
// core whose window is at most 4096 pixels, at least twice the halo), ambit and margin in nm.
// `maxImageSamples` bounds the stitched image (imageStep grows until it fits). Throws
// std::invalid_argument for an empty region, a pixel that is not positive, or a plan beyond
// 2^31 tiles or pixels per side.
TilePlan makeTilePlan(const layout::Rect& region, double pixel, double tileNm, double ambitNm,
                      double marginNm, long long maxImageSamples = 16'000'000, int checkStep = 1);

// The plan's every parameter as text (for the digest and plan.json).
std::string planText(const TilePlan& plan);

}  // namespace aerial::fullchip
