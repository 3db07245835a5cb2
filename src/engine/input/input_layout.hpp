// The input table's one definition: where each value stands in IN_FM.txt (row and column from
// 0), its name, unit, conversion, cap and clamp. The reader reads by it; the toolbox's checker,
// templates, table editor and sweep take their names and positions from it, and a test holds the
// documentation to it. Nothing else in the file is read.
#pragma once

#include <array>
#include <string_view>

#include "engine/model/run_data.hpp"

namespace aerial {

enum class CellConversion {
    Integer,  // atoi: optional sign and digits, the rest ignored
    Real,     // atof: the longest leading floating-point number, the rest ignored
};

struct ParameterCell {
    int row;
    int column;
    const char* name;
    const char* unit;  // "length": the unit the whole input is written in
    const char* meaning;
    CellConversion conversion;
    int cap;  // the largest value stored (a larger one is stored as this); 0: no cap
};

inline constexpr int kParameterCount = 21;
inline constexpr int kParameterColumn = 2;
inline constexpr int kFirstParameterRow = 2;
inline constexpr int kFirstRectangleRow = 25;
// Rows from 1001 on never receive text: lines after the 1001st all land in row 1000.
inline constexpr int kLastFilledRow = 1000;
inline constexpr int kRectanglesInFile = kLastFilledRow - kFirstRectangleRow + 1;  // 976

inline constexpr int kGridSizeIndex = 0;
inline constexpr int kRectCountIndex = kParameterCount - 1;

// In row order, one per line: gridSize (row 2) .. rectCount (row 22), all in column 2.
inline constexpr std::array<ParameterCell, kParameterCount> kParameterCells{{
    {2, 2, "gridSize", "samples", "N: samples per axis, at most 128", CellConversion::Integer,
     kGridMax},
    {3, 2, "pitch", "length", "sample spacing in the mask and image planes", CellConversion::Real,
     0},
    {4, 2, "wavelength", "length", "wavelength of the light", CellConversion::Real, 0},
    {5, 2, "na", "-", "numerical aperture: pupil radius in direction sines", CellConversion::Real,
     0},
    {6, 2, "sigma", "-", "partial coherence: source radius relative to na", CellConversion::Real,
     0},
    {7, 2, "tiltX", "-", "direction sine of the illumination along x", CellConversion::Real, 0},
    {8, 2, "tiltY", "-", "direction sine of the illumination along y", CellConversion::Real, 0},
    {9, 2, "defocus", "length", "defocus distance", CellConversion::Real, 0},
    {10, 2, "aberrX1", "length", "wavefront along x, coefficient of power 1", CellConversion::Real,
     0},
    {11, 2, "aberrX2", "length", "wavefront along x, coefficient of power 2", CellConversion::Real,
     0},
    {12, 2, "aberrX3", "length", "wavefront along x, coefficient of power 3", CellConversion::Real,
     0},
    {13, 2, "aberrX4", "length", "wavefront along x, coefficient of power 4", CellConversion::Real,
     0},
    {14, 2, "aberrX5", "length", "wavefront along x, coefficient of power 5", CellConversion::Real,
     0},
    {15, 2, "aberrX6", "length", "wavefront along x, coefficient of power 6", CellConversion::Real,
     0},
    {16, 2, "aberrY1", "length", "wavefront along y, coefficient of power 1", CellConversion::Real,
     0},
    {17, 2, "aberrY2", "length", "wavefront along y, coefficient of power 2", CellConversion::Real,
     0},
    {18, 2, "aberrY3", "length", "wavefront along y, coefficient of power 3", CellConversion::Real,
     0},
    {19, 2, "aberrY4", "length", "wavefront along y, coefficient of power 4", CellConversion::Real,
     0},
    {20, 2, "aberrY5", "length", "wavefront along y, coefficient of power 5", CellConversion::Real,
     0},
    {21, 2, "aberrY6", "length", "wavefront along y, coefficient of power 6", CellConversion::Real,
     0},
    {22, 2, "rectCount", "-", "rectangles in the rows from line 26 on, at most 1000",
     CellConversion::Integer, kRectCountCap},
}};

struct RectangleCell {
    int column;
    const char* name;
    const char* meaning;
    bool clampedToGrid;  // stored limited to -halfInt(N) .. halfInt(N); NaN is kept
};

inline constexpr int kRectangleFields = 6;
// One rectangle per row from kFirstRectangleRow on: transRe (column 1) .. y2 (column 6).
inline constexpr std::array<RectangleCell, kRectangleFields> kRectangleCells{{
    {1, "transRe", "real part of the amplitude transmittance", false},
    {2, "transIm", "imaginary part of the amplitude transmittance", false},
    {3, "x1", "start along x, samples from the grid centre", true},
    {4, "x2", "end along x, samples from the grid centre", true},
    {5, "y1", "start along y, samples from the grid centre", true},
    {6, "y2", "end along y, samples from the grid centre", true},
}};

inline const std::array<ParameterCell, kParameterCount>& parameterCells() {
    return kParameterCells;
}
inline const std::array<RectangleCell, kRectangleFields>& rectangleCells() {
    return kRectangleCells;
}

// A rectangle edge as stored when its cell is clampedToGrid: limited to -half .. half, half =
// halfInt(N); NaN fails both tests and is kept.
inline double clampEdgeToGrid(double value, int half) {
    if (value > half) {
        return half;
    }
    if (value < -half) {
        return -half;
    }
    return value;
}

// The index of the parameter called `name` in kParameterCells, or -1.
int parameterIndex(std::string_view name);

// The value of parameter `index` as stored (integers as doubles).
double parameterValue(const OpticalParams& params, int index);

// Converts `text` by the cell's conversion and stores it as parameter `index`, with its cap.
void storeParameter(OpticalParams& params, int index, std::string_view text);

// Field `field` (0 .. kRectangleFields - 1, in kRectangleCells order) of rectangle `i`.
double rectangleValue(const MaskRectList& rects, int i, int field);
void setRectangleValue(MaskRectList& rects, int i, int field, double value);

}  // namespace aerial
