// The input table IN_FM.txt as bytes: finding a parameter by name, reading its cell the way the
// engine does, and replacing that one cell while every other byte stays as it was.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace aerial::tools {

// A parameter that lives in column 2 of one row of the input table.
struct InputParameter {
    const char* name;  // as written on the command line: "defocus", "aberrX3", ...
    int row;           // 0-based line of the table
};

// gridSize, pitch, wavelength, na, sigma, tiltX, tiltY, defocus, aberrX1..6, aberrY1..6,
// rectCount (rows 2 to 22).
const std::vector<InputParameter>& inputParameters();

// The parameter of that name (case-sensitive), or nothing.
std::optional<InputParameter> findInputParameter(std::string_view name);

class InputTableText {
  public:
    explicit InputTableText(std::string bytes) : bytes_(std::move(bytes)) {}

    const std::string& bytes() const { return bytes_; }

    // The text of cell (row, column) as the engine reads it: bytes from the start of the cell to
    // the next tab or line feed, carriage returns dropped. Missing cells read as "".
    std::string cellText(int row, int column) const;

    // The real value of column 2 of `row`, with the engine's conversion.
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

    std::string bytes_;
};

}  // namespace aerial::tools

namespace aerial::tools {

// The key parameters of a run in one line, e.g.
// "λ = 0.193  NA = 0.85  σ = 0.5  defocus = 0  N = 128  pitch = 0.02" (UTF-8), with the tilt and
// the aberration coefficients added when they are not zero. Parameters named in `omit` (e.g. the
// swept ones) are left out.
std::string runDescription(const InputTableText& table, const std::vector<std::string>& omit = {});

}  // namespace aerial::tools
