// Litho hotspots: where a print departs from the drawn layout, found on binary pictures of one
// region (drawn = pixel covered at least half, printed = intensity ≥ the threshold).
//
// Kinds (sizes in nm, areas in nm²):
//  - missing: a drawn shape (8-connected) of which nothing prints; size = its drawn area.
//  - extra:   a printed shape that touches no drawn one; size = its printed area.
//  - bridge:  two drawn shapes joined by one print (located where the print crosses the line of
//             points equally near both, size 0), or a printed space narrower than minSpace where
//             the drawn space is at least minSpace (size = the narrowest printed space there).
//  - pinch:   one drawn shape printed in pieces (located where the pieces' fronts meet, size 0),
//             or a printed width below minWidth where the drawn width is at least minWidth
//             (size = the narrowest printed width there).
//  - epe:     a run of checkpoints (every epeSpacing along the drawn edges, none within
//             cornerAllowance of a corner; an edge shorter than twice that, a line end, at its
//             middle) whose printed edge is more than epeTolerance from the
//             drawn edge along its normal; size = the largest |EPE| of the run (epeSearch when no
//             printed edge is found that near).
// "Narrower than w" uses the opening by a disk of diameter w: the printed pixels no such disk
// inside the print covers; only pieces of at least max(4, (w/p)²/4) pixels count, so that the
// staircase of a rounded corner is not a hotspot.
#pragma once

#include <string>
#include <vector>

#include "physical/layout/geometry.hpp"

namespace aerial {
class ThreadPool;
}

namespace aerial::fullchip {

struct HotspotRules {
    double minWidth = 30.0;      // nm
    double minSpace = 30.0;      // nm
    double epeTolerance = 15.0;  // nm
    double epeSpacing = 40.0;    // nm
    double cornerAllowance = 30.0;  // nm
    bool checkEpe = true;
    // nm beyond the tolerance searched for the printed edge.
    double epeSearch() const { return 2.0 * epeTolerance; }
};

struct Hotspot {
    std::string kind;    // "pinch", "bridge", "missing", "extra", "epe"
    std::string corner;  // the process corner's name
    double x = 0.0;      // nm: the location
    double y = 0.0;
    layout::Rect box;    // nm: what it covers
    double size = 0.0;   // nm or nm², by kind (above)
};

inline const char* const kHotspotKinds[] = {"pinch", "bridge", "missing", "extra", "epe"};

// A region of nx × ny pixels of `pixel` nm, pixel (i, j) covering [x0 + i p, x0 + (i + 1) p) ×
// [y0 + j p, …): drawn and printed (1/0, row-major along y) and the intensity whose crossing of
// `threshold` is the printed edge. Hotspots in a fixed order (kind, then position).
struct Pictures {
    int nx = 0;
    int ny = 0;
    double x0 = 0.0;
    double y0 = 0.0;
    double pixel = 1.0;
    const std::vector<unsigned char>* drawn = nullptr;
    const std::vector<unsigned char>* printed = nullptr;
    const std::vector<double>* intensity = nullptr;
    double threshold = 0.225;
};

// The openings of the drawn layer by the width and the space rule, and its shapes: the same for
// every corner of a region, so computed once.
struct DrawnOpenings {
    std::vector<unsigned char> width;  // drawn pixels a minWidth disk inside the drawn covers
    std::vector<unsigned char> space;  // the same for the space between drawn shapes
    std::vector<int> labels;           // the drawn shapes (8-connected), numbered in raster order
    int shapes = 0;
};
DrawnOpenings drawnOpenings(const Pictures& pictures, const HotspotRules& rules,
                            ThreadPool* pool);

// `pool` spreads the distance transforms (null: the calling thread); the result is the same.
// `drawn` the openings of drawnOpenings for these pictures, or null to compute them here.
std::vector<Hotspot> findHotspots(const Pictures& pictures, const HotspotRules& rules,
                                  const std::string& corner, ThreadPool* pool = nullptr,
                                  const DrawnOpenings* drawn = nullptr);

// Throws std::invalid_argument for a rule that is not a positive number.
void checkRules(const HotspotRules& rules);

}  // namespace aerial::fullchip
