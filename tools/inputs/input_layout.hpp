// Where aerial-engine finds each input in IN_FM.txt: row and column (from 0) of every cell it
// reads, with names and units for people. Nothing else in the file is read.
#pragma once

#include <array>
#include <string>

namespace aerial::tools {

enum class CellConversion {
    Integer,  // atoi: optional sign and digits, the rest ignored
    Real,     // atof: the longest leading floating-point number, the rest ignored
};

struct ParameterCell {
    int row;  // column is always kParameterColumn
    const char* name;
    const char* unit;
    const char* meaning;
    CellConversion conversion;
};

inline constexpr int kParameterCount = 21;
inline constexpr int kParameterColumn = 2;
inline constexpr int kFirstRectangleRow = 25;
// Rows from 1001 on never receive text: lines after the 1001st all land in row 1000.
inline constexpr int kLastFilledRow = 1000;
inline constexpr int kRectanglesInFile = kLastFilledRow - kFirstRectangleRow + 1;  // 976
inline constexpr int kGridSizeCap = 128;
inline constexpr int kRectCountCap = 1000;

// gridSize (row 2), pitch, wavelength, na, sigma, tiltX, tiltY, defocus, aberrX1..6,
// aberrY1..6, rectCount (row 22).
const std::array<ParameterCell, kParameterCount>& parameterCells();

inline constexpr int kGridSizeIndex = 0;
inline constexpr int kRectCountIndex = kParameterCount - 1;

struct RectangleCell {
    int column;
    const char* name;
    const char* meaning;
};

inline constexpr int kRectangleFields = 6;
// transRe (column 1), transIm, x1, x2, y1, y2 (column 6).
const std::array<RectangleCell, kRectangleFields>& rectangleCells();

// Shortest text that reads back as exactly `value` ("0.1", "128", "-0.244949", "nan", "inf").
std::string numberText(double value);

}  // namespace aerial::tools
