// An input table as a person writes it: the parameters, the rectangles and the labels around
// them, and its text in the layout aerial-engine reads (the way a spreadsheet exports it).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/model/run_data.hpp"

namespace aerial::tools {

struct InputRectangle {
    double transRe = 1.0;
    double transIm = 0.0;
    double x1 = 0.0;
    double x2 = 0.0;
    double y1 = 0.0;
    double y2 = 0.0;
    std::string label;  // column 7, not read by the engine
};

// The rectangles of a mask as table rows, without labels.
std::vector<InputRectangle> inputRectangles(const std::vector<MaskRect>& rects);

// The values a new table starts from (its rectCount is not read: see InputTable).
inline constexpr OpticalParams kInputTableDefaults{
    64, 20.0, 193.0, 0.93, 0.7, 0.0, 0.0, 0.0, {}, {}, 0};

struct InputTable {
    std::string title;              // line 1, not read by the engine
    std::string lengthUnit = "nm";  // shown beside pitch, wavelength, defocus, aberrations
    // The parameters in the engine's own form. Its rectCount is not written: the count a table
    // states is rectCount below, or else the number of rectangles.
    OpticalParams params = kInputTableDefaults;
    std::vector<InputRectangle> rectangles;
    // The files a reader must also take: a rectCount other than the number of rectangles (rows
    // missing or left unread), value cells in verbatim text (by index into parameterCells()),
    // and LF line ends.
    std::optional<int> rectCount;
    std::map<int, std::string> parameterText;
    std::string lineEnd = "\r\n";
};

// The table as tab-separated text: title on line 1, a header on line 2, one parameter per line
// 3..23 (name, unit, value in column 2, meaning), a header for the rectangles on lines 24 and
// 25, one rectangle per line from line 26 (number in column 0, transRe..y2 in columns 1..6, label
// in column 7).
std::string formatInputTable(const InputTable& table);

}  // namespace aerial::tools
