// The engine's model as the Python module calls it: an input table held as values, one run of
// it, and the run's grids. The run is the engine's own code path, so the grids are the engine's
// doubles and the tables its bytes.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/model/run_data.hpp"

namespace aerial::python {

// The stored form of an input table: the parameters and the rectangle list as the reader leaves
// them. rects.size() is the rectangle count; params.rectCount is ignored.
struct EngineTable {
    OpticalParams params{};
    std::vector<MaskRect> rects;
};

// A file that cannot serve as input, or a directory that cannot take the tables. The message
// is the one `aerial run` prints ("PATH: no such file").
class FileProblem : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Reads a table with the engine's reader: caps on gridSize and rectCount, edges clamped to the
// grid. Throws FileProblem for a path the engine would read as an empty table (missing, a
// directory, unreadable).
EngineTable readEngineTable(const std::string& path);

// The largest values the reader stores; a table set from Python above them is refused.
inline constexpr int kLargestGridSize = kGridMax;
inline constexpr int kLargestRectCount = kRectCountCap;

// The edges the run will use: clamped to [-halfInt(N), halfInt(N)] as the reader clamps them.
// Returns how many edges moved.
int clampEdges(EngineTable& table);

// One run's input as run (edges clamped) and its grids.
struct EngineResult {
    EngineTable table;
    int edgesClamped = 0;  // edges the clamp moved (once: it is not idempotent for N < 0)
    int gridSize = 0;      // max(N, 0)
    std::unique_ptr<RunResult> grids;
};

// One run of `table` as given (edges not yet clamped): the mask spectrum, then the partially
// coherent image, by the engine's stages or by
// the literal evaluation of the same formulas (`reference`). `threads`: 0 shares one pool of the
// machine's cores between every run of the process (a run that finds it busy runs on its own
// thread), 1 runs on the calling thread, more makes a pool of that size for this run. The bits
// are the same for any choice. Safe to call from several threads at once.
EngineResult runEngine(const EngineTable& table, bool reference, int threads);

// The three tables of a result, written into `directory` (which must exist) under the engine's
// file names, byte for byte as the engine writes them. Throws FileProblem naming the table that
// could not be written.
void writeEngineTables(const EngineResult& result, const std::string& directory);

// The table text of `table` (the layout `aerial template` writes), which reads back as the same
// values.
std::string engineTableText(const EngineTable& table, const std::string& title);

}  // namespace aerial::python
