// The text layout of the ICCAD-2013 contest clips (.glp), read into the same library type as a
// GDSII stream, so every command that takes a layout takes either.
//
//   EQUIV 1 1000 MICRON +X,+Y      1000 database units per micron (1 unit = 1 nm)
//   CELL name PRIME                the cell the shapes belong to
//   RECT N M1 x y w h              a rectangle: lower-left corner, width, height
//   PGON N M1 x1 y1 x2 y2 ...      a polygon, the first point not repeated at the end
//   ENDMSG                         the end
//
// Other lines (BEGIN, CNAME, LEVEL, comments) carry no shapes and are skipped, as is every line
// of fewer than seven fields. Layers are named (M1); they are numbered 1, 2, … in the order they
// first appear, datatype 0, so that "M1" of every contest clip is layer 1/0.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "physical/layout/gds_library.hpp"
#include "physical/layout/gds_reader.hpp"

namespace aerial::layout {

struct GlpLayout {
    GdsLibrary library;
    std::vector<std::string> layerNames;  // layerNames[k] is layer k + 1
};

// Parses the text; a malformed shape line is a GdsError "line N: RECT: ..." (coordinates must
// be integers of at most 2^31 − 1 in magnitude, widths and heights positive, a PGON needs at
// least 3 points). A file with no CELL line gets one cell named after `fallbackCell`.
GlpLayout parseGlp(std::string_view text, const std::string& fallbackCell = "TOP");

// True when the path names a .glp file (by its extension, any case).
bool isGlpPath(const std::string& path);

// Reads a layout file of either kind: .glp by its extension, GDSII otherwise. Throws GdsError.
GdsLibrary readLayoutFile(const std::string& path);

}  // namespace aerial::layout
