#include "inputs/input_table.hpp"

#include <array>
#include <string_view>

#include "inputs/input_layout.hpp"

namespace aerial::tools {

namespace {

std::string unitText(const ParameterCell& cell, const InputTable& table) {
    return std::string_view(cell.unit) == "length" ? table.lengthUnit : cell.unit;
}

// The 21 value cells in row order; gridSize and rectCount as whole numbers.
std::array<std::string, kParameterCount> valueTexts(const InputTable& table) {
    std::array<std::string, kParameterCount> texts;
    std::size_t k = 0;
    texts[k++] = std::to_string(table.gridSize);
    for (double v : {table.pitch, table.wavelength, table.na, table.sigma, table.tiltX, table.tiltY,
                     table.defocus}) {
        texts[k++] = numberText(v);
    }
    for (double c : table.aberrX) {
        texts[k++] = numberText(c);
    }
    for (double c : table.aberrY) {
        texts[k++] = numberText(c);
    }
    texts[k] = std::to_string(table.rectCount.value_or(static_cast<int>(table.rectangles.size())));
    for (const auto& [index, text] : table.parameterText) {
        texts.at(static_cast<std::size_t>(index)) = text;
    }
    return texts;
}

}  // namespace

std::string formatInputTable(const InputTable& table) {
    std::string text;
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
