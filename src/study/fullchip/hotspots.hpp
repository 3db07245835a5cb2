// Litho hotspots: where a print departs from the drawn layout, found on binary pictures of one
// region (drawn = pixel covered at least half, printed = intensity ≥ the threshold).
//
// Kinds (sizes in nm, areas in nm²):
//  - missing: a drawn shape (8-connected) of which nothing prints; size = its drawn area.
//  - extra:   a printed shape that touches no drawn one; size = its printed area.
//  - bridge:  two drawn shapes joined by one print: a connected print beyond the drawn layer that
//             touches the printed pixels of two drawn shapes (located at its first pixel, its
//             box; size 0), or a printed space narrower than minSpace where the drawn space is at
//             least minSpace (size = the narrowest printed space there).
//  - pinch:   one drawn shape printed in pieces: a connected drawn part that does not print and
//             touches two of the shape's printed pieces (size 0), or a printed width below
//             minWidth where the drawn width is at least minWidth (size = the narrowest printed
//             width there).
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
#include <utility>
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

// The openings of the drawn layer by the width and the space rule: the same for every corner
// of a region, so computed once.
struct DrawnOpenings {
    std::vector<unsigned char> width;  // drawn pixels a minWidth disk inside the drawn covers
    std::vector<unsigned char> space;  // the same for the space between drawn shapes
};
DrawnOpenings drawnOpenings(const Pictures& pictures, const HotspotRules& rules,
                            ThreadPool* pool);

// Pixels [i0, i0 + nx) × [j0, j0 + ny) of a region's pictures.
struct PixelRect {
    int i0 = 0;
    int j0 = 0;
    int nx = 0;
    int ny = 0;
};

// A run of a part's pixels along an edge of its core, on the global grid of check pixels
// (pixel (x, y) covers [x p, (x + 1) p) × [y p, (y + 1) p)): column `line`, rows a … b (vertical)
// or row `line`, columns a … b.
struct EdgeRun {
    bool vertical = false;
    long long line = 0;
    long long a = 0;
    long long b = 0;
};

// What one core sees of an 8-connected set of check pixels that may be a hotspot: its part in
// the core. Parts of neighbouring cores whose pixels are 8-neighbours across the cores' edges
// are one set (joinHotspotParts), so a set is judged whole whatever the tiling.
// Sets: 0 drawn shapes (missing when no part prints), 1 printed shapes (extra when no part
// touches a drawn pixel), 2 print beyond the drawn (a bridge when it touches the printed pixels
// of two drawn shapes), 3 drawn pixels that do not print (a pinch when they touch two printed
// shapes on the drawn shape), 4 and 5 printed widths and spaces below the rules where the drawn
// ones are not (a pinch and a bridge when large enough; depth = the largest squared distance to
// the print's outside, in pixels).
struct HotspotPart {
    int set = 0;
    long long firstX = 0;  // global check pixel: the lowest row, then column
    long long firstY = 0;
    long long x1 = 0;  // the box, inclusive
    long long y1 = 0;
    long long x2 = 0;
    long long y2 = 0;
    long long pixels = 0;
    double deepest = 0.0;
    bool flag = false;  // drawn: prints somewhere; printed: touches a drawn pixel
    std::vector<EdgeRun> runs;
    std::vector<int> touches;  // parts (indices in the same list) of the shapes it touches
    std::vector<std::pair<long long, long long>> touchesOutside;  // such pixels beyond the core
};

// A checkpoint whose |EPE| is above the tolerance: the drawn edge between rows (horizontal) or
// columns line − 1 and line, its drawn side up (+1) or down, at global pixel `along`;
// `linked`: the checkpoint one spacing on is of the same edge.
struct EpePoint {
    bool horizontal = true;
    long long line = 0;
    int in = 1;
    long long along = 0;
    double epe = 0.0;
    bool linked = false;
};

struct CornerParts {
    std::string corner;
    std::vector<HotspotPart> parts;
    std::vector<EpePoint> epe;
};

// The parts of `core` (pixels of the pictures, which must lie on the global grid of check
// pixels and reach far enough beyond the core for the checks: the margin) at one corner.
CornerParts hotspotParts(const Pictures& pictures, const HotspotRules& rules,
                         const std::string& corner, const PixelRect& core, ThreadPool* pool,
                         const DrawnOpenings* drawn);

// The hotspots of every region's parts (regions[r]: region r's corners), joined across the
// regions' edges; sorted by kind, corner, y, x. `pixel`: the check pixel, nm.
std::vector<Hotspot> joinHotspotParts(const std::vector<std::vector<CornerParts>>& regions,
                                      const HotspotRules& rules, double pixel);

// One region's hotspots, its whole pictures as its core.
// `pool` spreads the distance transforms (null: the calling thread); the result is the same.
// `drawn` the openings of drawnOpenings for these pictures, or null to compute them here.
std::vector<Hotspot> findHotspots(const Pictures& pictures, const HotspotRules& rules,
                                  const std::string& corner, ThreadPool* pool = nullptr,
                                  const DrawnOpenings* drawn = nullptr);

// Throws std::invalid_argument for a rule that is not a positive number.
void checkRules(const HotspotRules& rules);

}  // namespace aerial::fullchip
