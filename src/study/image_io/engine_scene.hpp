// The scene equivalent to an engine input table: the same mask in nm (period N x pitch, the
// rectangles' edges times pitch, transmittances summed on a dark background, as the engine sums
// them), a conventional source of the same sigma, the same wavelength, NA and defocus, and the
// engine's wavefront polynomial as the axis polynomial. The image grid is the engine's: N x N
// pixels of `pitch`, x = (k - N / 2) * pitch.
#pragma once

#include <string>
#include <vector>

#include "physical/imaging/scene.hpp"
#include "study/inputs/input_check.hpp"

namespace aerial::tools {

struct EngineScene {
    imaging::Scene scene;
    std::vector<std::string> warnings;  // what does not carry over, and why
};

// Index of the immersion medium assumed for an engine input with NA above 1 (water at 193 nm).
inline constexpr double kWaterIndex = 1.44;

// Throws std::invalid_argument when the input has no image to make (N <= 0, a pitch, wavelength
// or NA that is not positive).
EngineScene sceneFromInputTable(const InputCheck& input);

}  // namespace aerial::tools
