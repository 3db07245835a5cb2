// Model-based OPC of a whole layout in the full-chip tiles (study/fullchip's TilePlan): each tile
// corrects the polygons that meet its window, cut to the window less a guard, with the imager of
// the tile's period, and keeps only the fragments it owns, those whose midpoint lies in its core.
// The corrected outlines are then made once from every fragment's bias over the whole drawn
// layer, so a polygon that crosses tile borders is one corrected polygon: its fragments on
// either side of a border are each corrected by their own tile, with the same context within
// the halo (no less than the kernels' ambit), and meet as any two fragments do.
#pragma once

#include <functional>
#include <vector>

#include "physical/layout/geometry.hpp"
#include "study/fullchip/fullchip.hpp"
#include "study/opc/opc.hpp"

namespace aerial {
class ThreadPool;
}

namespace aerial::tiledopc {

struct TiledOpcResult {
    std::vector<opc::Fragment> fragments;    // of the whole drawn layer, in fragmentPolygons' order
    std::vector<int> owner;                  // the tile of each fragment
    std::vector<layout::Polygon> corrected;  // the whole layer, corrected
    int tiles = 0;                           // tiles that held fragments
    double seconds = 0.0;
};

// The guard between the cut polygons and the window's edge, nm: the cut ends sit there, far
// from the core (the halo is at least the ambit), and their periodic copies stay apart.
double cutGuard(const opc::OpcOptions& options);

// The polygons of `drawn` that meet `rect`, cut to it (whole ones unchanged), as Clipper
// returns the pieces: rectilinear in, rectilinear out, no zero-width slivers.
std::vector<layout::Polygon> cutToRect(const std::vector<layout::Polygon>& drawn,
                                       const std::vector<layout::Rect>& boxes,
                                       const layout::Rect& rect);

// Corrects `drawn` tile by tile with the run's nominal imager (kernel set of corners[0]) and,
// with options.processWindow > 0, the run's other corners as the outer ones of the process-window
// weight; with at least two tiles per thread of `pool` the tiles run at once, one a thread, else
// one after another, each spread over the pool (the same biases either way). `progress(done, total)` after each tile.
// Throws std::invalid_argument for a polygon that cannot be corrected.
TiledOpcResult correctInTiles(const fullchip::FullchipRun& run,
                              const std::vector<layout::Polygon>& drawn,
                              const opc::OpcOptions& options, ThreadPool* pool,
                              const std::function<void(int, int)>& progress = {});

}  // namespace aerial::tiledopc
