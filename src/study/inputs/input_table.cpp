/*
 * Builds the text of an input table from an InputTable. formatInputTable first places strings in a
 * grid of rows and columns taken from the reader's own layout constants, then joins them with tabs
 * and line ends. valueTexts supplies the parameter column, where texts given in parameterText
 * replace the formatted numbers, so a table can hold cells that no number would produce.
 */
#include "study/inputs/input_table.hpp"

#include <array>
#include <string_view>
#include <vector>

#include "study/inputs/input_layout.hpp"

namespace aerial::tools {

namespace {

// Compares characters, not pointers. A unit of "length" stands for whatever length unit the table
// names; other units are written as they are.
std::string unitText(const ParameterCell& cell, const InputTable& table) {
    return std::string_view(cell.unit) == "length" ? table.lengthUnit : cell.unit;
}

// The parameters as the reader would store them (before its caps).
OpticalParams parametersOf(const InputTable& table) {
    OpticalParams p = table.params;
    // An explicit rectCount wins even if it differs from the number of rectangles; otherwise their
    // number is used.
    p.rectCount = table.rectCount.value_or(static_cast<int>(table.rectangles.size()));
    return p;
}

// The 21 value cells in row order: integers as whole numbers.
std::array<std::string, kParameterCount> valueTexts(const InputTable& table) {
    const OpticalParams p = parametersOf(table);
    std::array<std::string, kParameterCount> texts;
    for (int k = 0; k < kParameterCount; ++k) {
        const double value = parameterValue(p, k);
        texts[static_cast<std::size_t>(k)] =
            kParameterCells[static_cast<std::size_t>(k)].conversion == CellConversion::Integer
                ? std::to_string(static_cast<int>(value))
                : numberText(value);
    }
    // Comes last so that these texts replace the formatted values. An index outside the array
    // makes at() throw std::out_of_range.
    for (const auto& [index, text] : table.parameterText) {
        texts.at(static_cast<std::size_t>(index)) = text;
    }
    return texts;
}

}  // namespace

std::vector<InputRectangle> inputRectangles(const std::vector<MaskRect>& rects) {
    std::vector<InputRectangle> rows;
    rows.reserve(rects.size());
    for (const MaskRect& r : rects) {
        // The fields change from the stored order to the column order, and the label is left
        // empty.
        rows.push_back({r.transRe, r.transIm, r.x1, r.x2, r.y1, r.y2, ""});
    }
    return rows;
}

namespace {

// Field f of a rectangle, in the order of kRectangleCells.
double rectangleField(const InputRectangle& r, int f) {
    // Has to match kRectangleCells, or values would be written under the wrong headings. `f` is
    // not checked.
    const double fields[kRectangleFields] = {r.transRe, r.transIm, r.x1, r.x2, r.y1, r.y2};
    return fields[f];
}

}  // namespace

std::string formatInputTable(const InputTable& table) {
    // Every value goes to the row and column the reader takes it from; labels fill the cells it
    // does not read.
    const int rows = kFirstRectangleRow + static_cast<int>(table.rectangles.size());
    // One entry per line up to the last rectangle. The heading and parameter rows lie above
    // kFirstRectangleRow, so they exist even with no rectangles.
    std::vector<std::vector<std::string>> cells(static_cast<std::size_t>(rows));
    // Widens a row only when the column lies past its end; cells skipped on the way stay empty.
    // The row itself must already exist.
    auto put = [&cells](int row, int column, std::string text) {
        auto& line = cells[static_cast<std::size_t>(row)];
        if (line.size() <= static_cast<std::size_t>(column)) {
            line.resize(static_cast<std::size_t>(column) + 1);
        }
        line[static_cast<std::size_t>(column)] = std::move(text);
    };
    put(0, 0, table.title);
    put(1, 0, "parameter");
    put(1, 1, "unit");
    put(1, kParameterColumn, "value");
    put(1, kParameterColumn + 1, "meaning");
    const auto values = valueTexts(table);
    for (std::size_t k = 0; k < kParameterCells.size(); ++k) {
        const ParameterCell& cell = kParameterCells[k];
        put(cell.row, 0, cell.name);
        put(cell.row, 1, unitText(cell, table));
        put(cell.row, cell.column, values[k]);
        put(cell.row, cell.column + 1, cell.meaning);
    }
    // The label goes one column to the right of this, where it cannot displace a value.
    const int lastColumn = kRectangleCells.back().column;
    put(kFirstRectangleRow - 2, 0, "rectangles");
    put(kFirstRectangleRow - 2, 1,
        "transmittance t = transRe + i transIm; edges in samples (units of pitch) from the grid "
        "centre");
    put(kFirstRectangleRow - 1, 0, "#");
    for (const RectangleCell& cell : kRectangleCells) {
        put(kFirstRectangleRow - 1, cell.column, cell.name);
    }
    put(kFirstRectangleRow - 1, lastColumn + 1, "label");
    for (std::size_t i = 0; i < table.rectangles.size(); ++i) {
        const InputRectangle& r = table.rectangles[i];
        const int row = kFirstRectangleRow + static_cast<int>(i);
        put(row, 0, std::to_string(i + 1));
        for (int f = 0; f < kRectangleFields; ++f) {
            put(row, kRectangleCells[static_cast<std::size_t>(f)].column,
                numberText(rectangleField(r, f)));
        }
        put(row, lastColumn + 1, r.label);
    }

    std::string text;
    for (const auto& line : cells) {
        // Empty cells still get their tab, which keeps later cells in the column the reader looks
        // in.
        for (std::size_t c = 0; c < line.size(); ++c) {
            if (c > 0) {
                text += '\t';
            }
            text += line[c];
        }
        // Rows without cells are ended too, so every following row stays on its own line number.
        text += table.lineEnd;
    }
    return text;
}

}  // namespace aerial::tools
