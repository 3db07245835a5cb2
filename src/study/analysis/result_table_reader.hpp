// Reading the engine's result tables (OUT_MR.xls, OUT_MI.xls, OUT_M.xls) back into numbers.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace aerial::tools {

enum class TableKind {
    SpectrumAmplitude,  // OUT_MR.xls: axes in direction sines
    SpectrumPhase,      // OUT_MI.xls: axes in direction sines, values in radians
    Intensity,          // OUT_M.xls: axes in length
};

// "intensity", "spectrum amplitude", "spectrum phase".
const char* tableKindName(TableKind kind);

// The table as it stands in the file. Position j of data line i is value(j, i): the first index
// runs along x (across a line), the second along y (down the lines); both use the one axis.
struct ResultTable {
    TableKind kind;
    int size = 0;              // N
    std::vector<double> axis;  // a(0) .. a(N-1), the same for x and y
    std::vector<double> values;

    double value(int j, int i) const {
        return values[static_cast<std::size_t>(i) * static_cast<std::size_t>(size) +
                      static_cast<std::size_t>(j)];
    }
};

// A file that is not a result table, or one whose layout is broken. The message names the line.
class TableFormatError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Parses the bytes of one table. The kind comes from the 24 Shift_JIS title bytes. Lines may end
// in CR LF (as written) or LF alone; every number must be one "%f"-style decimal (nan and inf in
// their printf spellings included). Throws TableFormatError.
ResultTable parseResultTable(std::string_view bytes);

// Reads and parses a file; errors carry the path ("PATH: line 3: ...").
ResultTable readResultTable(const std::string& path);

}  // namespace aerial::tools
