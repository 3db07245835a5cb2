// Random masks for tests and benchmarks.
#pragma once

#include <vector>

#include "engine/model/run_data.hpp"

namespace aerial::reference {

enum class EdgeSteps {
    WholeSamples,  // integer edges
    Hundredths,    // edges on a grid of 0.01 samples, almost never whole
};

// `count` rectangles with edges inside -halfInt..halfInt of grid size n and transmittances in
// -1..1, the same for the same seed.
std::vector<MaskRect> randomRects(int count, int n, unsigned seed,
                                  EdgeSteps steps = EdgeSteps::WholeSamples);

}  // namespace aerial::reference
