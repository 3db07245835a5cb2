// The hierarchy of a GDSII library flattened into polygons in nm.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "physical/layout/gds_library.hpp"
#include "physical/layout/gds_reader.hpp"
#include "physical/layout/geometry.hpp"

namespace aerial::layout {

struct LayerKey {
    int layer = 0;
    int datatype = 0;
    auto operator<=>(const LayerKey&) const = default;
};

struct FlatPolygon {
    LayerKey layer;
    Polygon outline;  // nm, as the element gave it (either orientation)
    std::size_t offset = 0;  // byte offset of the element (BOUNDARY, BOX or PATH), for messages
};

struct FlattenOptions {
    std::optional<LayerKey> only;  // keep one layer/datatype; all when unset
    // Instances the hierarchy holds (instanceCount: each element of an array, whether or not
    // `within` keeps it) and polygons made before the file is refused as too large.
    std::size_t maxInstances = 20'000'000;
    std::size_t maxPolygons = 5'000'000;
    int roundPathSegments = 32;  // straight pieces of a round path end's half circle
    // nm, the top cell's coordinates: instances of cells whose extent lies wholly outside are
    // skipped (their polygons could not reach it). Elements of a cell that is kept are all
    // kept, inside or not.
    std::optional<Rect> within;
};

// Cells no other cell references, in name order.
std::vector<std::string> topCells(const GdsLibrary& library);

// The cell `cell`, or the single top cell when `cell` is empty. Throws GdsError when the name is
// unknown, when there is no top cell or more than one (naming them).
std::string resolveCell(const GdsLibrary& library, const std::string& cell);

// Checks every reference below `cell`: a missing cell or a cycle is a GdsError at the byte
// offset of the offending SREF/AREF.
void checkReferences(const GdsLibrary& library, const std::string& cell);

// The instances of cells the hierarchy of `cell` holds, itself included, each element of an
// array counted (in double: it may pass 2^64). Checks references first; throws GdsError.
double instanceCount(const GdsLibrary& library, const std::string& cell);

// Every BOUNDARY, BOX and PATH of `cell` and of the cells it references, transformed into the
// top cell's coordinates and scaled to nm by the library's database unit. Paths become outlines:
// mitred joins, ends by path type (a round end as `roundPathSegments` straight pieces).
// Checks references first; throws GdsError (also for the limits of `options`).
std::vector<FlatPolygon> flattenCell(const GdsLibrary& library, const std::string& cell,
                                     const FlattenOptions& options = {});

// The layers that hold geometry in the flattened cell.
std::set<LayerKey> layersOf(const std::vector<FlatPolygon>& polygons);

// The outlines on one layer.
std::vector<Polygon> outlinesOn(const std::vector<FlatPolygon>& polygons, LayerKey layer);

// "L/D" → LayerKey; throws std::invalid_argument.
LayerKey parseLayerKey(const std::string& text);

// A path's outline in the coordinates of its points: half width `halfWidth`, the first point
// moved back by `beginExtension` and the last forward by `endExtension` along their segments,
// joins mitred; a round path (`round`) ends in half circles of `roundSegments` pieces.
Polygon pathOutline(const std::vector<Point>& points, double halfWidth, double beginExtension,
                    double endExtension, bool round, int roundSegments);

}  // namespace aerial::layout
