/*
 * Holds the two fixed tables that say where each input cell sits, and turns doubles into text.
 * Position in the parameter table and position in the file are tied: entry k describes row k + 2,
 * so code can walk the table by index and reach the matching row. Both tables are built on first
 * use and handed out by reference.
 */
#include "inputs/input_layout.hpp"

#include <charconv>
#include <cmath>

namespace aerial::tools {

// The order matters: index 0 must stay gridSize (kGridSizeIndex) and index 20 must stay rectCount
// (kRectCountIndex). With fewer than 21 entries the array would still compile, leaving null names
// at its end.
const std::array<ParameterCell, kParameterCount>& parameterCells() {
    using enum CellConversion;
    static const std::array<ParameterCell, kParameterCount> cells{{
        {2, "gridSize", "samples", "N: samples per axis, at most 128", Integer},
        {3, "pitch", "length", "sample spacing in the mask and image planes", Real},
        {4, "wavelength", "length", "wavelength of the light", Real},
        {5, "na", "-", "numerical aperture: pupil radius in direction sines", Real},
        {6, "sigma", "-", "partial coherence: source radius relative to na", Real},
        {7, "tiltX", "-", "direction sine of the illumination along x", Real},
        {8, "tiltY", "-", "direction sine of the illumination along y", Real},
        {9, "defocus", "length", "defocus distance", Real},
        {10, "aberrX1", "length", "wavefront along x, coefficient of power 1", Real},
        {11, "aberrX2", "length", "wavefront along x, coefficient of power 2", Real},
        {12, "aberrX3", "length", "wavefront along x, coefficient of power 3", Real},
        {13, "aberrX4", "length", "wavefront along x, coefficient of power 4", Real},
        {14, "aberrX5", "length", "wavefront along x, coefficient of power 5", Real},
        {15, "aberrX6", "length", "wavefront along x, coefficient of power 6", Real},
        {16, "aberrY1", "length", "wavefront along y, coefficient of power 1", Real},
        {17, "aberrY2", "length", "wavefront along y, coefficient of power 2", Real},
        {18, "aberrY3", "length", "wavefront along y, coefficient of power 3", Real},
        {19, "aberrY4", "length", "wavefront along y, coefficient of power 4", Real},
        {20, "aberrY5", "length", "wavefront along y, coefficient of power 5", Real},
        {21, "aberrY6", "length", "wavefront along y, coefficient of power 6", Real},
        {22, "rectCount", "-", "rectangles in the rows from line 26 on, at most 1000", Integer},
    }};
    return cells;
}

// Entry i describes column i + 1, because column 0 of a rectangle row holds its running number.
const std::array<RectangleCell, kRectangleFields>& rectangleCells() {
    static const std::array<RectangleCell, kRectangleFields> cells{{
        {1, "transRe", "real part of the amplitude transmittance"},
        {2, "transIm", "imaginary part of the amplitude transmittance"},
        {3, "x1", "start along x, samples from the grid centre"},
        {4, "x2", "end along x, samples from the grid centre"},
        {5, "y1", "start along y, samples from the grid centre"},
        {6, "y2", "end along y, samples from the grid centre"},
    }};
    return cells;
}

std::string numberText(double value) {
    // NaN is handled apart because to_chars may add a payload to it; here just the sign is kept.
    if (std::isnan(value)) {
        return std::signbit(value) ? "-nan" : "nan";
    }
    char text[64];
    // Without a precision, to_chars picks the shortest digits that read back as the same double,
    // at most 24 characters, so 64 is ample. It writes no terminator, hence the end pointer below.
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

}  // namespace aerial::tools
