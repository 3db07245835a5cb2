// What the full-chip commands (fullchip, ilt and opc with --tile) read alike: the drawn layer of
// a layout, a --window, and the process corners from a kernel folder or a scene's optics.
#pragma once

#include <string>
#include <vector>

#include "aerial/socs_method.hpp"
#include "physical/layout/flatten.hpp"
#include "physical/layout/geometry.hpp"
#include "study/fullchip/fullchip.hpp"

namespace aerial::tools {

// L/D of `option`. Throws CommandFailure (usage) naming the option.
layout::LayerKey layerOrFail(const std::string& text, const char* option);

// X1,Y1,X2,Y2 in nm. Throws CommandFailure (usage) naming the option.
layout::Rect parseWindow(const std::string& text);

// The drawn layer `layer` (L/D) of the layout's cell (empty: the single top cell), flattened;
// `cell` is set to the cell read. Throws CommandFailure naming the file.
std::vector<layout::Polygon> readLayer(const std::string& path, const std::string& layer,
                                       const std::string& cellName, std::string& cell);

struct CornerRequest {
    std::string kernels;  // a contest kernel folder, or
    std::string scene;    // a scene file: nominal/max/min from its optics
    std::string reading = "byte20";
    std::vector<std::string> overrides;
    SocsOptions socs;
    double ambit = 0.0;     // nm: scene kernels are made for a period of twice it (0: 1024)
    double defocus = 25.0;  // nm, the min corner's with a scene
    bool quiet = false;
};

// The corners into `in` (kernels, corners, source): the contest's from a kernel folder (its
// resist threshold into `threshold` when given), or nominal (dose 1), max (1.02) and min
// (defocus, 0.98) from the scene. Throws CommandFailure.
void addCorners(const CornerRequest& request, int threads, fullchip::FullchipInputs& in,
                double* threshold = nullptr);

}  // namespace aerial::tools
