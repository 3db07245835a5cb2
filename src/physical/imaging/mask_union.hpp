// Openings as regions: where features of a scene's mask overlap, the mask has their
// transmittance once, as on a real mask and in a layout's layer (whose polygons are united
// before their spectrum is taken). The sum rule of MaskFeature stays the engine's rule; a scene
// keeps its features as read and gains, per group of overlapping features, a correction
// chi_union - sum chi_f that makes the sum count each point once.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "physical/imaging/scene.hpp"

namespace aerial::imaging {

// A mask that overlapping features of different transmittances would leave ambiguous.
class MaskOverlapError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// Adds one union correction per group of features of equal transmittance whose footprints
// overlap with positive area (periodic images included; features without a footprint are left
// out) and returns how many features were united, 0 when none overlap. Throws MaskOverlapError
// naming the first two features of different transmittances that overlap.
std::size_t uniteOverlappingFeatures(Mask& mask);

}  // namespace aerial::imaging
