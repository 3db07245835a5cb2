// `aerial ilt LAYOUT --layer L/D --tile NM`: inverse lithography of a whole layout in the
// full-chip tiles (study/tiled_ilt), for layouts larger than one imaging window.
#pragma once

#include <string>

#include "aerial/fullchip_inputs.hpp"
#include "study/tiled_ilt/tiled_ilt.hpp"

namespace aerial::tools {

struct TiledIltRequest {
    std::string layout;
    std::string layer;  // L/D: the drawn layer, and the layer of mask.gds
    std::string cell;
    std::string output;
    std::string window;  // X1,Y1,X2,Y2 nm, or empty: the layer's extent
    CornerRequest corners;
    double pixel = 1.0;
    double tile = 0.0;  // nm, a tile's core (0: a window of at most 4096 pixels)
    tiledilt::TiledIltOptions options;
    int onlyTile = -1;
    bool stitchOnly = false;
    int threads = 1;
    bool quiet = false;
};

// Plans, optimises the tiles not kept yet, blends and scores them, writes DIR/plan.json,
// DIR/ilt-tiles/…, mask.gds, mask.npy (a small region), score.json. Throws CommandFailure.
void runTiledIlt(const TiledIltRequest& request);

}  // namespace aerial::tools
