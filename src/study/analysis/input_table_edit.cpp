/*
 * Looks up parameter cells by name, edits single cells in the raw bytes of a tab-separated table,
 * and sums up a run in one line. Reads go through a cell grid parsed from the bytes, while edits
 * work on the bytes themselves and then parse the grid again, so the two agree after each edit.
 * The summary finds its cells by name and reads them with the same conversions as other callers.
 */
#include "study/analysis/input_table_edit.hpp"

#include <cstdio>

#include "engine/input/input_layout.hpp"
#include "engine/input/number_conversion.hpp"

namespace aerial::tools {

const std::vector<InputParameter>& inputParameters() {
    // Built on the first call and kept for the program's life, so the returned reference stays
    // valid.
    static const std::vector<InputParameter> params = [] {
        std::vector<InputParameter> list;
        list.reserve(kParameterCells.size());
        for (const ParameterCell& cell : kParameterCells) {
            list.push_back({cell.name, cell.row, cell.column});
        }
        return list;
    }();
    return params;
}

std::optional<InputParameter> findInputParameter(std::string_view name) {
    for (const InputParameter& p : inputParameters()) {
        if (name == p.name) {
            return p;
        }
    }
    return std::nullopt;
}

// Steps over `row` line feeds from the start, so the cost grows with the row; a table with fewer
// lines gives found = false.
InputTableText::Span InputTableText::lineSpan(int row) const {
    std::size_t begin = 0;
    for (int r = 0; r < row; ++r) {
        const std::size_t lf = bytes_.find('\n', begin);
        if (lf == std::string::npos) {
            return {0, 0, false};
        }
        begin = lf + 1;
    }
    // "a\n" has row 0 only, yet an empty text still has an empty row 0, hence the test on `row`.
    if (begin == bytes_.size() && row > 0) {
        return {0, 0, false};  // the file ends with the previous line's LF
    }
    const std::size_t lf = bytes_.find('\n', begin);
    return {begin, lf == std::string::npos ? bytes_.size() : lf, true};
}

InputTableText::InputTableText(std::string bytes) : bytes_(std::move(bytes)) {
    readCells();
}

// Must run after each change to bytes_. It points cells_ at a new grid instead of refilling the
// old one, which copies of this object may still share.
void InputTableText::readCells() {
    auto grid = std::make_shared<CellGrid>();
    fillCellGrid(bytes_, *grid);
    cells_ = std::move(grid);
}

std::string InputTableText::cellText(int row, int column) const {
    return std::string(cells_->text(row, column));
}

double InputTableText::realParameter(int row) const {
    return convertReal(cells_->text(row, kParameterColumn));
}

int InputTableText::integerParameter(int row) const {
    return convertInteger(cells_->text(row, kParameterColumn));
}

bool InputTableText::replaceCell(int row, int column, std::string_view text) {
    const Span line = lineSpan(row);
    if (!line.found) {
        return false;
    }
    // The line's content without a CR directly before its LF.
    std::size_t lineEnd = line.end;
    if (lineEnd > line.begin && bytes_[lineEnd - 1] == '\r') {
        --lineEnd;
    }
    std::size_t begin = line.begin;
    int c = 0;
    for (; c < column; ++c) {
        const std::size_t tab = bytes_.find('\t', begin);
        // A tab at or past lineEnd belongs to a later line and must not count as a separator of
        // this one.
        if (tab == std::string::npos || tab >= lineEnd) {
            break;
        }
        begin = tab + 1;
    }
    // With "5\t6" and column 3 the loop stops at c = 1, so two tabs go in and the line becomes
    // "5\t6\t\tX".
    if (c < column) {
        // Too few cells: append the missing tabs, then the value, before the line end.
        bytes_.insert(lineEnd,
                      std::string(static_cast<std::size_t>(column - c), '\t') + std::string(text));
        readCells();
        return true;
    }
    std::size_t end = bytes_.find('\t', begin);
    if (end == std::string::npos || end > lineEnd) {
        end = lineEnd;
    }
    bytes_.replace(begin, end - begin, text);
    readCells();
    return true;
}

}  // namespace aerial::tools

namespace aerial::tools {

std::string runDescription(const InputTableText& table, const std::vector<std::string>& omit) {
    const auto g = [](double v) {
        char buffer[40];
        (void)std::snprintf(buffer, sizeof buffer, "%g", v);  // at most 13 chars, fits
        return std::string(buffer);
    };
    std::string text;
    const auto add = [&](const char* name, const std::string& label) {
        for (const std::string& o : omit) {
            if (o == name) {
                return;
            }
        }
        // Dereferenced without a test, so `name` must be one that inputParameters() lists.
        const InputParameter p = *findInputParameter(name);
        const std::string value = std::string(name) == "gridSize"
                                      ? std::to_string(table.integerParameter(p.row))
                                      : g(table.realParameter(p.row));
        text += (text.empty() ? "" : "  ") + label + " = " + value;
    };
    add("wavelength", "\xCE\xBB");
    add("na", "NA");
    add("sigma", "\xCF\x83");
    add("defocus", "defocus");
    add("gridSize", "N");
    add("pitch", "pitch");
    for (const InputParameter& p : inputParameters()) {
        const std::string name = p.name;
        // Tilts and aberrations are recognised by the start of their name, so a new parameter with
        // such a prefix joins the summary by itself.
        const bool optional = name.rfind("aberr", 0) == 0 || name.rfind("tilt", 0) == 0;
        if (optional && table.realParameter(p.row) != 0.0) {
            add(p.name, name);
        }
    }
    return text;
}

}  // namespace aerial::tools
