// Runs the engine's stages and the literal stages on one input and finds where their results
// part: the raw grids bit for bit, the three tables byte for byte. Used by `aerial verify` and by
// the exactness tests.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/model/protocol.hpp"
#include "engine/model/run_data.hpp"
#include "base/parallel/thread_pool.hpp"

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
// order), then the tables; nothing when every double that is not NaN has the same bits, NaN
// stands in the same elements, and the tables are equal byte for byte but for the sign of a NaN
// cell ("-nan" against "nan").
//
// What the identity covers, exactly: every bit of every value that is not NaN, and where the
// NaNs are; not the sign or the payload of a NaN. IEEE 754 leaves the sign of a NaN result
// unspecified; on x86 an operation on two NaNs returns its first operand, and the compiler is
// free to swap the operands of a multiplication or an addition, in the engine's vector kernels
// and in the literal loops alike. So "-nan" against "nan" follows from the machine code, not
// from the formulas, and no grouping of the source can fix it for every build.
std::optional<RunDifference> firstDifference(const RunRecord& engine, const RunRecord& reference);

// The table cells where one run prints "-nan" and the other "nan" (0 when the tables differ
// otherwise as well, or not at all).
int nanSignDifferences(const RunRecord& engine, const RunRecord& reference);

// The table text with the minus of every "-nan" cell removed.
std::string withoutNanSigns(const std::string& table);

// "a and b have the same bits", NaN payload aside.
bool sameBits(double a, double b);

}  // namespace aerial::reference
