#include "inputs/input_table.hpp"

#include <string_view>

#include "inputs/input_layout.hpp"

namespace aerial::tools {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

std::string unitText(const ParameterCell& cell, const InputTable& table) {
    return std::string_view(cell.unit) == "length" ? table.lengthUnit : cell.unit;
}

}  // namespace

std::array<double, 21> InputTable::parameterValues() const {
    std::array<double, 21> values{};
    std::size_t k = 0;
    values[k++] = gridSize;
    values[k++] = pitch;
    values[k++] = wavelength;
    values[k++] = na;
    values[k++] = sigma;
    values[k++] = tiltX;
    values[k++] = tiltY;
    values[k++] = defocus;
    for (double c : aberrX) {
        values[k++] = c;
    }
    for (double c : aberrY) {
        values[k++] = c;
    }
    values[k] = static_cast<double>(rectangles.size());
    return values;
}

std::string formatInputTable(const InputTable& table) {
    std::string text;
    auto line = [&text](std::initializer_list<std::string_view> cells) {
        bool first = true;
        for (std::string_view cell : cells) {
            if (!first) {
                text += '\t';
            }
            text += cell;
            first = false;
        }
        text += kLineEnd;
    };
    line({table.title});
    line({"parameter", "unit", "value", "meaning"});
    const auto values = table.parameterValues();
    const auto& cells = parameterCells();
    for (std::size_t k = 0; k < cells.size(); ++k) {
        line({cells[k].name, unitText(cells[k], table), numberText(values[k]), cells[k].meaning});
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
