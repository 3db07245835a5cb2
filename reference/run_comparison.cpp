/*
 * Runs one input through a chosen set of optical stages and compares two such runs. recordRun
 * keeps the raw grids and reads back the bytes of the written tables; firstDifference then looks
 * at the grids before the tables, so a numeric deviation is reported with its element and bits
 * rather than only as differing text. NaN signs are left out of the comparison on both levels, by
 * sameBits for values and by withoutNanSigns for text.
 */
#include "reference/run_comparison.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "engine/control/run.hpp"
#include "engine/model/protocol.hpp"
#include "engine/output/fixed_format.hpp"
#include "reference/optics.hpp"

namespace aerial::reference {

namespace {

// Binary mode keeps line endings as they are on disk, which a comparison byte for byte depends on.
std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error(path + ": cannot read the table the run should have written");
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Copying the bytes is the well-defined way to read a double's representation; a pointer cast
// would break the aliasing rules.
std::uint64_t bitsOf(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

std::string describeValue(double value) {
    char fixed[kFixedTextCapacity + 1];
    fixed[formatFixed6(value, fixed)] = '\0';
    // Besides the fixed text, the line needs at most 53 bytes: 24 for %.17g, 16 hex digits, 12 of
    // punctuation and words, and the terminator. Seventeen significant digits are enough to tell
    // any two doubles apart.
    char text[kFixedTextCapacity + 64];
    std::snprintf(text, sizeof text, "%s (%.17g, bits 0x%016llx)", fixed, value,
                  static_cast<unsigned long long>(bitsOf(value)));
    return text;
}

// Line and column (both from 1) of byte `pos`, and the tab-separated cell around it.
void locate(const std::string& table, std::size_t pos, int& line, int& column, std::size_t& begin,
            std::size_t& end) {
    line = 1;
    column = 1;
    begin = 0;
    for (std::size_t k = 0; k < pos && k < table.size(); ++k) {
        if (table[k] == '\n') {
            ++line;
            column = 1;
            begin = k + 1;
        } else if (table[k] == '\t') {
            ++column;
            begin = k + 1;
        }
    }
    end = begin;
    while (end < table.size() && table[end] != '\t' && table[end] != '\r' && table[end] != '\n') {
        ++end;
    }
}

// "OUT_MR.xls line 7 column 3"
std::string cellName(int table, int line, int column) {
    std::string name = kTableFileNames[table];
    name.append(" line ").append(std::to_string(line));
    name.append(" column ").append(std::to_string(column));
    return name;
}

std::string cellText(const std::string& table, std::size_t begin, std::size_t end) {
    // Reached when one table stops where the other goes on; an empty cell inside the table gives a
    // pair of quotes instead.
    if (begin >= table.size()) {
        return "<end of file>";
    }
    std::string text = "\"";
    text.append(table, begin, end - begin).append("\"");
    return text;
}

}  // namespace

std::string withoutNanSigns(const std::string& table) {
    std::string out;
    out.reserve(table.size());
    for (std::size_t k = 0; k < table.size(); ++k) {
        // Only a minus that opens a cell is dropped, so other text containing "-nan" stays as it
        // is. "1\t-nan" becomes "1\tnan".
        const bool cellStart = k == 0 || table[k - 1] == '\t' || table[k - 1] == '\n';
        if (cellStart && table.compare(k, 4, "-nan") == 0) {
            continue;  // the minus of "-nan"
        }
        out += table[k];
    }
    return out;
}

int nanSignDifferences(const RunRecord& engine, const RunRecord& reference) {
    int cells = 0;
    for (int t = 0; t < 3; ++t) {
        const std::string& a = engine.tables[t];
        const std::string& b = reference.tables[t];
        // Equal tables but for signs of NaN: count the cells where one says "-nan" and the other
        // "nan"; walk both, advancing over the one minus whenever they part there.
        std::size_t i = 0;
        std::size_t j = 0;
        while (i < a.size() && j < b.size()) {
            if (a[i] == b[j]) {
                ++i;
                // Only the side with the minus moves, after which both stand on the "n" of "nan"
                // and match again.
                ++j;
            } else if (a.compare(i, 4, "-nan") == 0 && b.compare(j, 3, "nan") == 0) {
                ++i;
                ++cells;
            } else if (b.compare(j, 4, "-nan") == 0 && a.compare(i, 3, "nan") == 0) {
                ++j;
                ++cells;
            } else {
                break;
            }
        }
    }
    return cells;
}

bool sameBits(double a, double b) {
    // Two NaNs count as equal whatever their sign or payload. Otherwise bits decide, so 0.0 and
    // -0.0 differ although == calls them equal.
    if (std::isnan(a) && std::isnan(b)) {
        return true;
    }
    return bitsOf(a) == bitsOf(b);
}

std::unique_ptr<RunRecord> recordRun(Stages stages, const std::string& inputPath,
                                     const std::string& outputDirectory, ThreadPool* pool) {
    const RunFiles files = RunFiles::at(inputPath, outputDirectory);
    const auto work = Workspace::create(laneCount(pool));
    const auto input = std::make_unique<RunInput>();
    const auto result = std::make_unique<RunResult>();
    // The input and the result are filled by this call, and the tables are on disk once it
    // returns, so the record can be assembled only afterwards.
    runFromFiles(files, *work, *input, *result, pool,
                 stages == Stages::Engine ? kEngineStages : kReferenceStages);

    auto record = std::make_unique<RunRecord>();
    record->gridSize = input->params.gridSize;
    record->spectrumRe = result->spectrum.re;
    record->spectrumIm = result->spectrum.im;
    record->intensity = result->intensity.values;
    for (int t = 0; t < 3; ++t) {
        record->tables[t] = readWholeFile(files.tablePaths[t]);
    }
    return record;
}

std::optional<RunDifference> firstDifference(const RunRecord& engine, const RunRecord& reference) {
    // With different grid sizes the elements do not correspond, so n = 0 skips the grid loops and
    // leaves the verdict to the tables.
    const int n = engine.gridSize == reference.gridSize ? engine.gridSize : 0;
    struct GridView {
        const FieldGrid RunRecord::*grid;
        const char* name;
        int table;
    };
    const GridView grids[] = {{&RunRecord::spectrumRe, "spectrum FieldRe", 0},
                              {&RunRecord::spectrumIm, "spectrum FieldIm", 1},
                              {&RunRecord::intensity, "intensity II", 2}};
    for (const GridView& view : grids) {
        const FieldGrid& a = engine.*view.grid;
        const FieldGrid& b = reference.*view.grid;
        // Table order: data line i holds the elements [j][i], j across the line.
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                if (!sameBits(a[j][i], b[j][i])) {
                    std::string where = cellName(view.table, i + 3, j + 2);
                    where.append(" (").append(view.name).append("[");
                    where.append(std::to_string(j)).append("][").append(std::to_string(i));
                    where.append("])");
                    return RunDifference{where, describeValue(a[j][i]), describeValue(b[j][i])};
                }
            }
        }
    }
    for (int t = 0; t < 3; ++t) {
        const std::string& a = engine.tables[t];
        const std::string& b = reference.tables[t];
        // The stripped copies are made only when the raw bytes differ.
        if (a == b || withoutNanSigns(a) == withoutNanSigns(b)) {
            continue;
        }
        std::size_t pos = 0;
        // If one table is a prefix of the other, this stops at the end of the shorter one.
        while (pos < a.size() && pos < b.size() && a[pos] == b[pos]) {
            ++pos;
        }
        int line = 0;
        int column = 0;
        std::size_t beginA = 0;
        std::size_t endA = 0;
        std::size_t beginB = 0;
        std::size_t endB = 0;
        locate(a, pos, line, column, beginA, endA);
        // The second call overwrites line and column with the same numbers, since both tables
        // agree in every byte before pos.
        locate(b, pos, line, column, beginB, endB);
        return RunDifference{cellName(t, line, column), cellText(a, beginA, endA),
                             cellText(b, beginB, endB)};
    }
    return std::nullopt;
}

}  // namespace aerial::reference
