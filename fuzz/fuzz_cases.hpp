// What the fuzz targets do with one input, shared with the test that replays found cases.
#pragma once

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <memory>
#include <string>

#include "engine/control/run.hpp"
#include "engine/input/input_layout.hpp"
#include "engine/input/input_table_reader.hpp"
#include "engine/input/number_conversion.hpp"
#include "engine/model/run_data.hpp"
#include "engine/output/result_table.hpp"

namespace aerial::fuzzing {

inline constexpr int kFuzzGridMax = 8;

// What the reader promises whatever the bytes hold, after fillCellGrid and convertCellGrid:
// row 1001 stays empty, the counts are capped, and every read edge is clamped. With a negative
// N the clamp limits swap over, so every edge becomes +-halfInt; hence the test on magnitudes.
inline bool readerInvariantsHold(const CellGrid& grid, const RunInput& input) {
    for (int column = 0; column < kCellColumns; ++column) {
        if (!grid.text(kCellRows - 1, column).empty()) {
            return false;
        }
    }
    const OpticalParams& p = input.params;
    if (p.gridSize > kGridMax || p.rectCount > kRectCountCap) {
        return false;
    }
    const double limit = std::abs(halfInt(p.gridSize));
    const MaskRectList& r = input.rects;
    for (int i = 0; i < p.rectCount; ++i) {
        for (double v : {r.x1[i], r.x2[i], r.y1[i], r.y2[i]}) {
            if (!std::isnan(v) && std::fabs(v) > limit) {
                return false;
            }
        }
    }
    return true;
}

// A whole run over a filled grid, with the grid size held to at most kFuzzGridMax by rewriting
// its cell before conversion: every edge is then clamped as the engine clamps it for that N, and
// a run stays fast enough to fuzz. Returns the three tables.
struct SmallRun {
    std::unique_ptr<Workspace> work = Workspace::create();
    std::unique_ptr<RunInput> input = std::make_unique<RunInput>();
    std::unique_ptr<RunResult> result = std::make_unique<RunResult>();
    std::string tables[3];
};

inline void runOnSmallGrid(CellGrid& grid, SmallRun& run) {
    const ParameterCell& size = kParameterCells[kGridSizeIndex];
    if (convertInteger(grid.text(size.row, size.column)) > kFuzzGridMax) {
        char* cell = grid.cell[size.column][size.row];
        std::memset(cell, 0, kCellBytes);
        cell[0] = static_cast<char>('0' + kFuzzGridMax);
    }
    convertCellGrid(grid, *run.input);
    runOnce(*run.input, *run.work, *run.result);
    for (int t = 0; t < 3; ++t) {
        renderResultTable(*kResultTables[t], run.input->params, *run.result, run.tables[t]);
    }
}

}  // namespace aerial::fuzzing
