// Model-based OPC of a whole layout in the full-chip tiles (study/fullchip's TilePlan), one
// iteration for the whole layer (opc::correctWith): the fragments are cut once and each belongs
// to the tile whose core holds its midpoint; at every iteration each tile images the corrected
// layout's outlines that meet its window (cut to the window less a guard) with the imager of the
// tile's period and measures its own fragments' EPE there; the steps, the width and space rules,
// the best iteration and the stop are then the layer's. The halo is no less than the kernels'
// ambit, so a fragment's EPE is that of the whole corrected layout whatever the tiling, and the
// corrected outlines are made once over the whole drawn layer: a polygon that crosses tile
// borders is one corrected polygon.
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
    std::vector<opc::OpcIteration> history;  // the drawn layer, then each iteration's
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
// weight; with at least two tiles per thread of `pool` the tiles are measured at once, one a
// thread, else one after another, each spread over the pool (the same biases either way).
// `progress(iteration, iterations)` after the drawn layer's measure (0) and each iteration.
// Throws std::invalid_argument for a polygon that cannot be corrected.
TiledOpcResult correctInTiles(const fullchip::FullchipRun& run,
                              const std::vector<layout::Polygon>& drawn,
                              const opc::OpcOptions& options, ThreadPool* pool,
                              const std::function<void(int, int)>& progress = {});

}  // namespace aerial::tiledopc
