// Composes IN_FM.txt files in the layout the input reader expects, for tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "control/sim_state.hpp"

namespace aerial::testing {

// The 21 parameters land in column 2 of rows 2..22, the rectangles in columns 1..6 from row 25
// (rows and columns counted from 0); the other cells hold labels the reader never looks at.
// Reals are written in the shortest text that reads back as the same double, so a table read
// by the engine holds exactly the values given here.
class InputTableBuilder {
  public:
    InputTableBuilder();

    InputTableBuilder& gridSize(int value);
    InputTableBuilder& pitch(double value);
    InputTableBuilder& wavelength(double value);
    InputTableBuilder& na(double value);
    InputTableBuilder& sigma(double value);
    InputTableBuilder& tilt(double x, double y);
    InputTableBuilder& defocus(double value);
    // Coefficient of `power` (1..6) along x or y.
    InputTableBuilder& aberrX(int power, double value);
    InputTableBuilder& aberrY(int power, double value);
    // All scalars at once; params.rectCount is ignored (see rectCount()).
    InputTableBuilder& params(const OpticalParams& value);

    InputTableBuilder& rect(const MaskRect& value);
    InputTableBuilder& rect(double transRe, double transIm, double x1, double x2, double y1,
                            double y2);
    // The count written into row 22; by default the number of rectangles added.
    InputTableBuilder& rectCount(int value);
    // Replaces the text of the column-2 cell of a parameter row (2..22) verbatim.
    InputTableBuilder& parameterText(int row, const std::string& text);
    // "\n" by default; "\r\n" as a Windows controller would write it.
    InputTableBuilder& lineEnd(const std::string& value);

    // The scalars as the reader will store them (before its caps).
    const OpticalParams& parameters() const { return params_; }
    std::string text() const;
    void write(const std::string& path) const;

  private:
    OpticalParams params_{};
    std::vector<MaskRect> rects_;
    std::optional<int> rectCount_;
    std::vector<std::pair<int, std::string>> overrides_;
    std::string lineEnd_ = "\n";
};

// The shortest decimal text that converts back to exactly `value` ("nan", "inf" for those).
std::string exactText(double value);

}  // namespace aerial::testing
