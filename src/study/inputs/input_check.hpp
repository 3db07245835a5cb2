// What aerial-engine will read from an input table, read by the engine's own reader, and what in
// it deserves a warning: caps, clamps, cells that hold no number, rectangles that are missing or
// out of reach, values that turn the tables into NaN or into nothing worth looking at.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "study/inputs/input_layout.hpp"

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

// The path that stands for the standard input; a pipe there is copied to a temporary file (a
// block at a time, at most kStandardInputLimit bytes) and checked from it.
inline constexpr const char* kStandardInputPath = "/dev/stdin";
inline constexpr unsigned long long kStandardInputLimit = 1ULL << 30;

// Nothing when the file cannot be read, or is no regular file (a FIFO or a device might never
// end): inputFileProblem() says why. Throws std::runtime_error for a standard input that cannot
// be copied or is larger than the limit.
std::optional<InputCheck> checkInputTable(const std::string& path);

// The same check of an input table's text in memory (a sweep's planned run); `name` stands for
// the path in the messages.
InputCheck checkInputText(const std::string& text, const std::string& name);

// The pupil radius (frequency samples) of the run whose result table is at `tablePath`, from the
// IN_FM.txt beside it; none when there is no readable input there or its gridSize is not
// positive.
std::optional<double> pupilRadiusBeside(const std::string& tablePath);

}  // namespace aerial::tools
