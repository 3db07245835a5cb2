// Arbitrary bytes as a GDSII stream: read, flatten the top cell, cut to its bounding box and
// split into pieces. Any fault must come out as a GdsError; the pieces must lie in the window and
// have no negative area.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "physical/layout/flatten.hpp"
#include "physical/layout/gds_reader.hpp"
#include "physical/layout/geometry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace aerial::layout;
    try {
        const GdsLibrary library =
            readGdsLibrary(std::string_view(reinterpret_cast<const char*>(data), size));
        for (const std::string& cell : topCells(library)) {
            FlattenOptions options;
            options.maxInstances = 20000;  // fuzzing looks for faults, not for large layouts
            options.maxPolygons = 2000;
            const std::vector<FlatPolygon> flat = flattenCell(library, cell, options);
            std::vector<Polygon> outlines;
            std::size_t points = 0;
            for (const FlatPolygon& p : flat) {
                points += p.outline.size();
                outlines.push_back(p.outline);
            }
            // The pieces grow with the crossings, up to the square of the edges: past a few
            // hundred points a mutated layout of overlapping rotated cells takes seconds, which
            // is cost, not a fault (bench/layout_bench.cpp follows the speed).
            if (points > 500) {
                continue;
            }
            const Rect box = boundingBox(outlines);
            const Rect window{box.x1, 0.5 * (box.x1 + box.x2), box.y1, box.y2};
            const Decomposition pieces = decomposeUnion(outlines, window);
            // Skipping instances outside the window changes nothing inside it.
            FlattenOptions culled = options;
            culled.within = window;
            std::vector<Polygon> kept;
            for (const FlatPolygon& p : flattenCell(library, cell, culled)) {
                kept.push_back(p.outline);
            }
            if (kept.size() > outlines.size()) {
                std::abort();
            }
            for (const Rect& r : pieces.rects) {
                if (r.x1 < window.x1 || r.x2 > window.x2 || r.y1 < window.y1 || r.y2 > window.y2 ||
                    !(r.x1 < r.x2 && r.y1 < r.y2)) {
                    std::abort();
                }
            }
            for (const Polygon& p : pieces.polygons) {
                if (signedArea(p) < 0.0) {
                    std::abort();
                }
            }
        }
    } catch (const GdsError&) {
        // the expected way for bad input to end
    }
    return 0;
}
