// `aerial opc LAYOUT ... --tile NM`: the correction of a whole layout in the full-chip tiles
// (study/tiled_opc), for layouts larger than one imaging window.
#pragma once

#include <string>
#include <vector>

#include "aerial/socs_method.hpp"
#include "physical/layout/geometry.hpp"
#include "study/opc/opc.hpp"

namespace aerial::tools {

struct TiledOpcRequest {
    std::vector<layout::Polygon> drawn;
    std::string scene;  // or
    std::string kernels;
    std::string reading = "byte20";
    std::vector<std::string> overrides;
    SocsOptions socs;
    double pixel = 4.0;
    double tile = 0.0;   // nm, a tile's core
    double ambit = 0.0;  // nm; 0: half the kernels' period (scene kernels: 1024)
    double defocus = 25.0;  // nm, the min corner's with a scene and the process window
    opc::OpcOptions opc;
    bool thresholdGiven = false;  // else the contest's resist threshold with --kernels
    int threads = 1;
    bool quiet = false;
};

// Corrects in tiles at the nominal corner (and the outer ones with opc.processWindow > 0); the result as opc::correct gives it, its history the
// drawn and the stitched corrected layer (each tile iterates on its own). Throws CommandFailure.
opc::OpcResult correctLayoutInTiles(TiledOpcRequest request);

}  // namespace aerial::tools
