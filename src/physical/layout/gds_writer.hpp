// A GDSII stream file from a library as gds_library.hpp holds it: what the mask optimisers write
// (the corrected layout, a pixel mask as rectangles) and KLayout or readGdsLibrary read back.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "physical/layout/gds_library.hpp"

namespace aerial::layout {

// The stream: HEADER 600, BGNLIB, LIBNAME, UNITS, every cell in name order (BOUNDARY with the
// closing point repeated, PATH, SREF, AREF), ENDLIB. Dates are 1 January 2000, so the bytes
// depend on the library alone. Throws std::invalid_argument for what the format cannot hold: a
// boundary of fewer than 3 or more than 8,190 points, a name longer than 32,000 bytes, a layer
// or datatype outside 0 … 65,535.
std::string writeGdsLibrary(const GdsLibrary& library);

// Rectangles covering the set pixels of a binary image exactly, without overlap: runs along each
// row, merged down the rows while a run repeats. Pixel (row r, column c) spans
// [x0 + c·pixel, x0 + (c+1)·pixel] × [y0 + r·pixel, y0 + (r+1)·pixel] in database units.
std::vector<GdsBoundary> pixelRectangles(const std::vector<double>& image, int nx, int ny,
                                         std::int32_t pixel, std::int32_t x0, std::int32_t y0,
                                         int layer, int datatype);

// The same rectangles with the rows given one at a time, from the lowest up: an image too large
// to hold whole (a full-chip mask) is written band by band and its rectangles still run on
// across the bands. A row is nx values, 1 where the pixel is set.
class PixelRectangleMerger {
  public:
    PixelRectangleMerger(std::int32_t pixel, std::int32_t x0, std::int32_t y0, int layer,
                         int datatype);
    void addRow(std::span<const unsigned char> row);
    // Closes the open rectangles; the result in the order they were closed.
    std::vector<GdsBoundary> finish();

  private:
    void close(std::pair<int, int> run, long long firstRow, long long endRow);
    std::int32_t pixel_;
    std::int32_t x0_;
    std::int32_t y0_;
    int layer_;
    int datatype_;
    long long row_ = 0;
    // Open rectangles keyed by their run (first column, end column): the row they started on.
    std::map<std::pair<int, int>, long long> open_;
    std::vector<GdsBoundary> out_;
};

}  // namespace aerial::layout
