// Text of an input table IN_FM.txt for given parameters and rectangles, for tests and
// benchmarks. Numbers are written with "%.17g", so every double (NaN and infinities included)
// reads back as the same value.
#pragma once

#include <string>
#include <vector>

#include "control/sim_state.hpp"

namespace aerial::reference {

struct InputTable {
    OpticalParams params{};  // rectCount is written as given, whatever rects holds
    std::vector<MaskRect> rects;
};

std::string inputTableText(const InputTable& content);

// `count` rectangles with integer edges inside -halfInt..halfInt of grid size n and
// transmittances in -1..1, the same for the same seed.
std::vector<MaskRect> randomRects(int count, int n, unsigned seed);

}  // namespace aerial::reference
