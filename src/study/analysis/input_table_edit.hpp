// The input table IN_FM.txt as bytes: finding a parameter by name, reading its cell the way the
// engine does, and replacing that one cell while every other byte stays as it was.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/input/input_table_reader.hpp"

namespace aerial::tools {

// A parameter of the input table, where the reader finds it (input/input_layout.hpp).
struct InputParameter {
    const char* name;  // as written on the command line: "defocus", "aberrX3", ...
    int row;           // 0-based line of the table
    int column;
};

// The reader's parameters in row order: gridSize, pitch, wavelength, na, sigma, tiltX, tiltY,
// defocus, aberrX1..6, aberrY1..6, rectCount.
const std::vector<InputParameter>& inputParameters();

// The parameter of that name (case-sensitive), or nothing.
std::optional<InputParameter> findInputParameter(std::string_view name);

class InputTableText {
  public:
    explicit InputTableText(std::string bytes);

    const std::string& bytes() const { return bytes_; }

    // The text of cell (row, column) as the engine's reader holds it, with its caps (a cell
    // keeps at most 99 bytes, CR dropped, lines from the 1002nd on land in row 1000). Missing
    // cells read as "".
    std::string cellText(int row, int column) const;

    // The value of the parameter cell in `row`, with the engine's conversion.
    double realParameter(int row) const;
    int integerParameter(int row) const;

    // Replaces the content of cell (row, column) with `text`. A carriage return that ends the
    // line stays; a line with too few cells gets the missing tabs before its end. Returns false
    // when the table has no such line.
    bool replaceCell(int row, int column, std::string_view text);

  private:
    struct Span {
        std::size_t begin;
        std::size_t end;  // one past the last byte of the cell
        bool found;
    };
    // The byte range of a line (without its LF), or found = false.
    Span lineSpan(int row) const;

    void readCells();

    std::string bytes_;
    std::shared_ptr<const CellGrid> cells_;  // the reader's grid of bytes_, shared by copies
};

}  // namespace aerial::tools

namespace aerial::tools {

// The key parameters of a run in one line, e.g.
// "λ = 0.193  NA = 0.85  σ = 0.5  defocus = 0  N = 128  pitch = 0.02" (UTF-8), with the tilt and
// the aberration coefficients added when they are not zero. Parameters named in `omit` (e.g. the
// swept ones) are left out.
std::string runDescription(const InputTableText& table, const std::vector<std::string>& omit = {});

}  // namespace aerial::tools
