// The ICCAD-2013 contest's resist and scores, on square size × size grids of 1 nm pixels,
// [row = y][column = x], row-major, as the community computes them.
//
// Resist: printed = sigmoid(steepness · (I − threshold)), a pixel prints where printed ≥ 0.5
// (steepness 50, threshold 0.225 in the contest). The dose multiplies the mask, so the intensity
// of a corner is dose² · I of the same kernels.
//
// Scores (binary images; lower is better):
//  - L2: Σ (nominal print − target)², a pixel count.
//  - PVB: pixels where the max-corner print differs from the min-corner print.
//  - EPE: edge checkpoints that violate. Boundary pixels are target pixels with at least one of
//    their 8 neighbours outside the target (off the grid counts as outside). A boundary pixel
//    belongs to the vertical edges unless both its left and right neighbours are boundary pixels,
//    to the horizontal edges unless both its upper and lower neighbours are. A run is a maximal
//    sequence of such pixels consecutive in one column (vertical) or one row (horizontal). On
//    each run [start, end], checkpoints every `spacing` (40) px starting `spacing` px in from
//    each end, each series up to the run's middle: start + k·spacing while ≤ (start + end)/2 and
//    end − k·spacing while > (start + end)/2 (k ≥ 1); a run of 2·spacing px or less has one
//    checkpoint at its middle (start + length div 2). Of the readings of "every 40 px from each
//    end" this is the one that gives the published calibration (clip 1's target as its own
//    mask: EPE 86; a single series from the start gives 70). The inside of the edge is the side where
//    the target is 1 next to the run's first checkpoint (the + side when both or neither are),
//    for the whole run. A checkpoint violates inward when the nominal print is 0 at `distance`
//    (15) px inside, outward when it is 1 at `distance` px outside (off the grid: 0); a
//    checkpoint violating either way counts once.
#pragma once

#include <cstddef>
#include <vector>

namespace aerial::resist {

struct SigmoidResist {
    double steepness = 50.0;
    double threshold = 0.225;
};

// 1 where sigmoid(steepness · (scale · I − threshold)) ≥ 0.5, else 0 (scale: dose²).
std::vector<unsigned char> sigmoidPrint(const std::vector<double>& intensity, double scale,
                                        const SigmoidResist& resist);

// 1 where value ≥ 0.5: a mask or target binarised.
std::vector<unsigned char> binarize(const std::vector<double>& values);

struct EpeRules {
    int spacing = 40;
    int distance = 15;
};

struct EpeCheckpoint {
    int x = 0;
    int y = 0;
    int inwardX = 0;  // the unit step towards the inside
    int inwardY = 0;
    bool violates = false;
};

// Σ (a − b)² of two binary images: the pixels where they differ.
std::size_t differingPixels(const std::vector<unsigned char>& a,
                            const std::vector<unsigned char>& b);

// The checkpoints of a target and whether the nominal print violates each.
std::vector<EpeCheckpoint> epeCheckpoints(const std::vector<unsigned char>& target,
                                          const std::vector<unsigned char>& nominal, int size,
                                          const EpeRules& rules = {});

std::size_t epeViolations(const std::vector<unsigned char>& target,
                          const std::vector<unsigned char>& nominal, int size,
                          const EpeRules& rules = {});

}  // namespace aerial::resist
