// What aerial-engine will read from an input table, read by the engine's own reader, and what in
// it deserves a warning: caps, clamps, cells that hold no number, rectangles that are missing or
// out of reach, values that turn the tables into NaN or into nothing worth looking at.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "inputs/input_layout.hpp"

namespace aerial::tools {

struct CheckedParameter {
    const ParameterCell* cell;
    std::string text;  // the cell's text as the reader holds it
    double value;      // as converted, after the caps of gridSize and rectCount
};

struct CheckedRectangle {
    int number;  // from 1
    int line;    // line of the file, from 1
    std::array<std::string, kRectangleFields> text;
    std::array<double, kRectangleFields> value;  // as stored: edges clamped
};

struct CheckWarning {
    std::string code;  // stable name for machines, e.g. "edge-clamped"
    int line;          // line of the file, from 1; 0 when it concerns no one line
    std::string message;
};

struct InputCheck {
    std::string path;
    int fileLines = 0;
    int gridSizeRead = 0;   // before the cap
    int rectCountRead = 0;  // before the cap
    std::array<CheckedParameter, kParameterCount> parameters{};
    std::vector<CheckedRectangle> rectangles;  // the rectCount rectangles the engine stores
    double fieldSize = 0.0;                    // N x pitch
    double pupilRadius = 0.0;                  // in frequency samples
    std::array<double, 5> sourceShifts{};      // for i (or j) = -2 .. 2, in samples
    std::array<double, 5> effectiveSigma{};    // shift / (i R / 2): sigma after the rounding
    std::vector<CheckWarning> warnings;
};

// Nothing when the file cannot be read: inputFileProblem() says why.
std::optional<InputCheck> checkInputTable(const std::string& path);

}  // namespace aerial::tools
