// Runs the engine's stages and the literal stages on one input and finds where their results
// part: the raw grids bit for bit, the three tables byte for byte. Used by `aerial verify` and by
// the exactness tests.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "model/protocol.hpp"
#include "model/run_data.hpp"
#include "parallel/thread_pool.hpp"

namespace aerial::reference {

enum class Stages { Engine, Reference };

// What one run leaves behind.
struct RunRecord {
    int gridSize = 0;
    FieldGrid spectrumRe{};  // the spectrum
    FieldGrid spectrumIm{};
    FieldGrid intensity{};  // the image
    std::string tables[3];  // bytes of OUT_MR.xls, OUT_MI.xls, OUT_M.xls
};

// One whole run of `inputPath` with the engine's or the literal stages, tables written into
// `outputDirectory` (which must exist) and read back (RunRecord::tables in the order of
// kTableFileNames). The engine's stages use `pool` when given. Throws std::runtime_error when a
// table cannot be read.
std::unique_ptr<RunRecord> recordRun(Stages stages, const std::string& inputPath,
                                     const std::string& outputDirectory,
                                     ThreadPool* pool = nullptr);

struct RunDifference {
    std::string where;        // e.g. "OUT_MR.xls line 7 column 3 (spectrum FieldRe[1][4])"
    std::string engineValue;  // cell text, with the bits for a grid value
    std::string referenceValue;
};

// The first difference: grids first (spectrum, then intensity, element by element in table
// order), then the tables; nothing when every double has the same bits (any two NaN count as
// equal here, their text is checked with the tables) and every byte is equal.
std::optional<RunDifference> firstDifference(const RunRecord& engine, const RunRecord& reference);

// "a and b have the same bits", NaN payload aside.
bool sameBits(double a, double b);

}  // namespace aerial::reference
