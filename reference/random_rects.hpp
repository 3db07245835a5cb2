// Random masks for tests and benchmarks.
#pragma once

#include <vector>

#include "inputs/input_table.hpp"

namespace aerial::reference {

// `count` rectangles with integer edges inside -halfInt..halfInt of grid size n and
// transmittances in -1..1, the same for the same seed.
std::vector<tools::InputRectangle> randomRects(int count, int n, unsigned seed);

}  // namespace aerial::reference
