// What the fuzz targets do with one input, shared with the test that replays found cases.
#pragma once

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "control/run_simulation.hpp"
#include "control/sim_state.hpp"
#include "input/input_table_reader.hpp"
#include "input/number_conversion.hpp"
#include "optics/mask_spectrum.hpp"
#include "optics/partially_coherent_image.hpp"

namespace aerial::fuzzing {

inline constexpr int kFuzzGridMax = 8;

// What the reader promises whatever the file holds, after fillCellGrid and convertCellGrid:
// row 1001 stays empty, the counts are capped, and every read edge is clamped. With a negative
// N the clamp limits swap over, so every edge becomes +-halfInt; hence the test on magnitudes.
inline bool readerInvariantsHold(const CellGrid& grid) {
    for (int column = 0; column < kCellColumns; ++column) {
        if (!grid.text(kCellRows - 1, column).empty()) {
            return false;
        }
    }
    const OpticalParams& p = simState().params;
    if (p.gridSize > kGridMax || p.rectCount > kRectCountCap) {
        return false;
    }
    const double limit = std::abs(halfInt(p.gridSize));
    const MaskRectList& r = simState().rects;
    for (int i = 0; i < p.rectCount; ++i) {
        for (double v : {r.x1[i], r.x2[i], r.y1[i], r.y2[i]}) {
            if (!std::isnan(v) && std::fabs(v) > limit) {
                return false;
            }
        }
    }
    return true;
}

// A whole run over a filled grid, the stages in the order of runSimulation(), with the grid size
// held to at most kFuzzGridMax by rewriting its cell before conversion: every edge is then
// clamped as the engine clamps it for that N, and a run stays fast enough to fuzz.
inline void runOnSmallGrid(CellGrid& grid) {
    if (convertInteger(grid.text(kFirstParamRow, kParamColumn)) > kFuzzGridMax) {
        char* cell = grid.cell[kParamColumn][kFirstParamRow];
        std::memset(cell, 0, kCellBytes);
        cell[0] = static_cast<char>('0' + kFuzzGridMax);
    }
    convertCellGrid(grid);
    runStepsAfterInput({computeMaskSpectrum, imagePartiallyCoherent});
}

}  // namespace aerial::fuzzing
