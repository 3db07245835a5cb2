/*
 * Builds the tab-separated text of an input table, with values on the rows and columns that the
 * layout tables name. formatInputTable writes the lines in order; its parameter values come from
 * valueTexts, which formats the stored numbers and then lets given texts replace them. Row
 * positions follow purely from the number of lines written before.
 */
#include "inputs/input_table.hpp"

#include <array>
#include <string_view>

#include "inputs/input_layout.hpp"

namespace aerial::tools {

namespace {

// The unit "length" is a placeholder for the table's own length unit; others, such as "samples",
// are kept. The string_view makes == compare characters instead of addresses.
std::string unitText(const ParameterCell& cell, const InputTable& table) {
    return std::string_view(cell.unit) == "length" ? table.lengthUnit : cell.unit;
}

// The parameters as the reader would store them (before its caps).
OpticalParams parametersOf(const InputTable& table) {
    OpticalParams p{};
    p.gridSize = table.gridSize;
    p.pitch = table.pitch;
    p.wavelength = table.wavelength;
    p.na = table.na;
    p.sigma = table.sigma;
    p.tiltX = table.tiltX;
    p.tiltY = table.tiltY;
    p.defocus = table.defocus;
    for (std::size_t k = 0; k < 6; ++k) {
        p.aberrX[k] = table.aberrX[k];
        p.aberrY[k] = table.aberrY[k];
    }
    // An explicit count wins even when it differs from the rows present: 3 rectangles with a count
    // of 5 write 5.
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
    // Given texts go last so that they override the formatted numbers. Index 0 is gridSize, so 1
    // replaces pitch; at() throws std::out_of_range for an index outside 0 to 20.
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
        rows.push_back({r.transRe, r.transIm, r.x1, r.x2, r.y1, r.y2, ""});
    }
    return rows;
}

std::string formatInputTable(const InputTable& table) {
    std::string text;
    // The views may point at temporaries such as a std::to_string result, which live until the
    // call ends. Cells are copied unescaped, so a tab or line break inside one shifts what
    // follows.
    auto line = [&text, &table](std::initializer_list<std::string_view> cells) {
        bool first = true;
        for (std::string_view cell : cells) {
            if (!first) {
                text += '\t';
            }
            text += cell;
            first = false;
        }
        text += table.lineEnd;
    };
    line({table.title});
    line({"parameter", "unit", "value", "meaning"});
    const auto values = valueTexts(table);
    const auto& cells = parameterCells();
    for (std::size_t k = 0; k < cells.size(); ++k) {
        line({cells[k].name, unitText(cells[k], table), values[k], cells[k].meaning});
    }
    // Title, header and 21 parameters fill rows 0 to 22; these two heading lines take 23 and 24,
    // so the first rectangle lands on row 25, kFirstRectangleRow.
    line({"rectangles",
          "transmittance t = transRe + i transIm; edges in samples (units of pitch) "
          "from the grid centre"});
    line({"#", "transRe", "transIm", "x1", "x2", "y1", "y2", "label"});
    int number = 1;
    for (const InputRectangle& r : table.rectangles) {
        line({std::to_string(number++), numberText(r.transRe), numberText(r.transIm),
              numberText(r.x1), numberText(r.x2), numberText(r.y1), numberText(r.y2), r.label});
    }
    return text;
}

}  // namespace aerial::tools
