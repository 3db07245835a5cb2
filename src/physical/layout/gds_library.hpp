// A GDSII stream file as read: the library's units and its cells with their elements, in database
// units, before any transformation. Built by readGdsLibrary (gds_reader.hpp); flattened by
// flattenCell (flatten.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace aerial::layout {

struct IntPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

// BOUNDARY and BOX: a closed outline, the closing point not repeated (at least 3 points).
struct GdsBoundary {
    int layer = 0;
    int datatype = 0;
    std::vector<IntPoint> points;
    std::size_t offset = 0;  // byte offset of the element's first record, for messages
};

// PATH: a centre line of width `width`. Ends by `pathType`: 0 flush, 1 round (half a circle of
// the half width), 2 extended by half the width, 4 extended by `beginExtension` / `endExtension`.
// A negative width is absolute: not scaled by the magnification of references.
struct GdsPath {
    int layer = 0;
    int datatype = 0;
    int pathType = 0;
    std::int32_t width = 0;
    std::int32_t beginExtension = 0;
    std::int32_t endExtension = 0;
    std::vector<IntPoint> points;
    std::size_t offset = 0;
};

// SREF (columns = rows = 1) and AREF: instances of cell `cellName`. The transformation of the
// referenced cell's coordinates p is  origin + R(angle) · magnification · (reflect ? (x, −y) : p),
// angle in degrees counter-clockwise. An AREF's instance (c, r) sits at
// origin + c · (columnEnd − origin) / columns + r · (rowEnd − origin) / rows, in the parent's
// coordinates (the lattice is not transformed again).
struct GdsReference {
    std::string cellName;
    bool isArray = false;  // AREF
    bool reflect = false;
    double magnification = 1.0;
    double angle = 0.0;
    int columns = 1;
    int rows = 1;
    IntPoint origin;
    IntPoint columnEnd;
    IntPoint rowEnd;
    std::size_t offset = 0;
};

struct GdsCell {
    std::string name;
    std::vector<GdsBoundary> boundaries;  // BOUNDARY and BOX elements
    std::vector<GdsPath> paths;
    std::vector<GdsReference> references;
    std::size_t offset = 0;  // byte offset of BGNSTR
};

struct GdsLibrary {
    std::string name;
    double userUnitsPerDatabaseUnit = 1e-3;
    double metersPerDatabaseUnit = 1e-9;
    std::map<std::string, GdsCell> cells;

    double nanometersPerDatabaseUnit() const { return metersPerDatabaseUnit * 1e9; }
};

}  // namespace aerial::layout
