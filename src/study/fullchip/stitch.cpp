// The kept tiles assembled into the run's files.
#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

#include "base/platform/private_files.hpp"
#include "io/json/json.hpp"
#include "io/npy/npy.hpp"
#include "io/png/png_grey.hpp"
#include "study/fullchip/coverage.hpp"
#include "study/fullchip/fullchip.hpp"
#include "study/fullchip/outputs.hpp"

namespace aerial::fullchip {

namespace {

// Every output of the run goes through here, so a file that cannot be written becomes an exception
// carrying the platform's message, and stitchTiles stops before the files that follow it.
void write(const std::string& path, const std::string& bytes) {
    std::string error;
    if (!platform::writeFileAtomically(path, bytes, 0644, error)) {
        throw std::runtime_error(error);
    }
}

struct Rgb {
    unsigned char r, g, b;
};

// Kinds are matched by exact text. Anything unmatched, "epe" included, falls through to the blue
// at the end, so a new kind shows in that blue until it gets a line here.
Rgb kindColour(const std::string& kind) {
    if (kind == "pinch") return {230, 30, 30};
    if (kind == "bridge") return {240, 140, 0};
    if (kind == "missing") return {160, 0, 200};
    if (kind == "extra") return {0, 170, 0};
    return {0, 120, 255};
}

// Drawn layer grey, nominal print dark blue over it, EPE runs as blue dots and the other hotspots
// as coloured squares over them (at least 9 pixels across, so a 1 nm defect shows on a 30 µm
// picture); the first row is the top (y up).
std::string overview(const FullchipRun& run, const std::vector<double>& image, long long inx,
                     long long iny, const std::vector<Hotspot>& hotspots, int width) {
    const TilePlan& plan = run.plan();
    const double across = static_cast<double>(std::max(plan.region.nx, plan.region.ny));
    // A whole number of plan pixels, never below 1, so a small region is not enlarged. For 30000 ×
    // 12000 plan pixels and a width of 1600, 18.75 rounds up to 19 and the picture is 1579 × 632.
    const double scale = std::max(1.0, std::ceil(across / width));  // plan pixels per picture pixel
    const auto w = static_cast<int>(std::ceil(static_cast<double>(plan.region.nx) / scale));
    const auto h = static_cast<int>(std::ceil(static_cast<double>(plan.region.ny) / scale));
    const double px = scale * plan.pixel;
    const layout::Rect region = plan.rectOf(plan.region);
    std::vector<double> drawn;
    {
        // The drawn layer's share of each picture pixel, on a grid of px nm anchored at the region.
        std::vector<layout::Polygon> shifted;
        // The polygons are moved so that the region's lower left corner is at 0, because the box
        // given to coverage starts at pixel (0, 0) of a grid whose pitch is px rather than the
        // plan's pixel.
        for (const layout::Polygon& p : run.inputs().polygons) {
            layout::Polygon q;
            for (const layout::Point& v : p) {
                q.push_back({v.x - region.x1, v.y - region.y1});
            }
            shifted.push_back(std::move(q));
        }
        drawn = coverage(shifted, {0, 0, w, h}, px);
    }
    std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3, 255);
    const long long step = plan.imageStep;
    for (int j = 0; j < h; ++j) {
        for (int i = 0; i < w; ++i) {
            const double d = drawn[static_cast<std::size_t>(j) * w + i];
            // The stitched sample nearest the picture pixel's centre.
            const long long si = std::clamp<long long>(
                static_cast<long long>((i + 0.5) * scale / static_cast<double>(step)), 0, inx - 1);
            const long long sj = std::clamp<long long>(
                static_cast<long long>((j + 0.5) * scale / static_cast<double>(step)), 0, iny - 1);
            const bool printed = inx > 0 && iny > 0 &&
                                 image[static_cast<std::size_t>(sj * inx + si)] >=
                                     run.inputs().threshold;
            // Picture rows run downwards while j runs upwards, so j = 0 lands in the last row. The
            // markers below use the same flip and must stay in step with it.
            unsigned char* c = rgb.data() + (static_cast<std::size_t>(h - 1 - j) * w + i) * 3;
            // Bare area is 255 and fully drawn area 145. Where it prints, these become (85, 85,
            // 217) and (48, 48, 162), so the drawn shapes still show through the print.
            const auto grey = static_cast<unsigned char>(255 - std::lround(110 * d));
            c[0] = printed ? static_cast<unsigned char>(grey / 3) : grey;
            c[1] = printed ? static_cast<unsigned char>(grey / 3) : grey;
            c[2] = printed ? static_cast<unsigned char>(90 + grey / 2) : grey;
        }
    }
    // EPE runs (the many) first as small dots, the others over them as squares.
    std::vector<const Hotspot*> order;
    for (const Hotspot& s : hotspots) {
        if (s.kind == "epe") {
            order.push_back(&s);
        }
    }
    for (const Hotspot& s : hotspots) {
        if (s.kind != "epe") {
            order.push_back(&s);
        }
    }
    for (const Hotspot* hotspot : order) {
        const Hotspot& s = *hotspot;
        const Rgb colour = kindColour(s.kind);
        const int ci = static_cast<int>((s.x - region.x1) / px);
        const int cj = static_cast<int>((s.y - region.y1) / px);
        const bool dot = s.kind == "epe";
        // Half the marker's side in picture pixels. An EPE dot is 3 × 3; another hotspot follows
        // the longer side of its box, so 300 nm at 19 nm per picture pixel gives 7, a square 15
        // across, and small boxes stop at 9 across.
        const int half = dot ? 1 : std::max(4, static_cast<int>(0.5 * std::max(s.box.width(), s.box.height()) / px));
        for (int j = cj - half; j <= cj + half; ++j) {
            for (int i = ci - half; i <= ci + half; ++i) {
                // Dots are filled, while squares keep only a border two pixels thick, which leaves
                // the defect itself visible inside.
                const bool edge =
                    dot || std::abs(i - ci) >= half - 1 || std::abs(j - cj) >= half - 1;
                // A marker near the border is clipped pixel by pixel, since its square may reach
                // outside the picture and the index below has no bounds check.
                if (!edge || i < 0 || j < 0 || i >= w || j >= h) {
                    continue;
                }
                unsigned char* c = rgb.data() + (static_cast<std::size_t>(h - 1 - j) * w + i) * 3;
                c[0] = colour.r;
                c[1] = colour.g;
                c[2] = colour.b;
            }
        }
    }
    return png::encodeRgb(rgb, w, h);
}

// Collects the run's inputs, plan and results in one object. It reads the tile count, image size
// and contour count from s, so stitchTiles has to fill those in before calling it.
json::Json summaryJson(const FullchipRun& run, const StitchSummary& s, const StitchOptions& o,
                       long long printedPixels) {
    const TilePlan& plan = run.plan();
    const AmbitWindow& w = run.window();
    json::Json j;
    j["layout"] = json::string(o.layoutFile);
    j["cell"] = json::string(o.cell);
    j["layer"] = std::to_string(o.drawnLayer.first) + "/" + std::to_string(o.drawnLayer.second);
    j["kernels"] = json::string(run.inputs().source);
    j["digest"] = run.digest();
    // The plan's text is parsed back so that it nests as an object instead of a quoted string, and
    // the summary shows the same fields as planText.
    j["plan"] = json::parse(planText(plan), "plan");
    j["ambit"] = {{"ambit_nm", json::number(w.ambit)},
                  {"flat_nm", json::number(w.flat)},
                  {"soft_nm", json::number(w.soft)},
                  {"band_per_nm", json::number(w.band)},
                  {"native_band_per_nm", json::number(w.nativeBand)}};
    j["clear_field"] = json::number(run.clearField());
    j["threshold"] = json::number(run.inputs().threshold);
    const HotspotRules& r = run.inputs().rules;
    j["rules"] = {{"min_width_nm", json::number(r.minWidth)},
                  {"min_space_nm", json::number(r.minSpace)},
                  {"epe_tolerance_nm", json::number(r.epeTolerance)},
                  {"epe_spacing_nm", json::number(r.epeSpacing)},
                  {"corner_allowance_nm", json::number(r.cornerAllowance)},
                  {"epe", r.checkEpe}};
    for (const CornerInput& c : run.inputs().corners) {
        j["corners"].push_back({{"name", json::string(c.name)},
                                {"kernel_set", c.kernelSet},
                                {"dose", json::number(c.dose)}});
    }
    // Counts each listed kind at each corner by scanning all hotspots, so a pair with no hits is
    // written as 0 rather than left out.
    json::Json counts;
    for (const char* kind : kHotspotKinds) {
        json::Json perCorner;
        for (const CornerInput& c : run.inputs().corners) {
            perCorner[c.name] = std::count_if(s.hotspots.begin(), s.hotspots.end(),
                                              [&](const Hotspot& h) {
                                                  return h.kind == kind && h.corner == c.name;
                                              });
        }
        counts[kind] = perCorner;
    }
    j["hotspots"] = s.hotspots.size();
    j["hotspots_by_kind"] = counts;
    j["tiles"] = s.tiles;
    j["printed_pixels_nominal"] = printedPixels;
    j["contour_polygons"] = s.contourPolygons;
    // The shape is rows first, as in the array file. The pitch is that of the kept samples: a 1 nm
    // pixel with an image step of 4 gives 4 nm.
    j["image"] = {{"file", "intensity.npy"},
                  {"shape", {s.imageNy, s.imageNx}},
                  {"pixel_nm", json::number(plan.pixel * plan.imageStep)}};
    j["seconds"] = json::number(o.seconds);
    return j;
}

}  // namespace

// Reads each tile's file in plan order, copies its samples into one image, gathers contours and
// hotspot parts, then joins the hotspots and writes the outputs. Every tile of the plan must
// already be computed: the first that is absent, unreadable or foreign throws before any output is
// written.
StitchSummary stitchTiles(const FullchipRun& run, const std::string& directory,
                          const StitchOptions& options) {
    const TilePlan& plan = run.plan();
    const long long step = plan.imageStep;
    // The smallest multiple of step that is not below v. Integer division truncates towards zero,
    // so the signs need separate formulas: with step 4, 10 gives 13 / 4 = 3 and so 12, while −10
    // gives −(10 / 4) = −2 and so −8.
    auto firstMultiple = [step](long long v) {
        const long long q = v >= 0 ? (v + step - 1) / step : -((-v) / step);
        return q * step;
    };
    const long long sx0 = firstMultiple(plan.region.x0);
    const long long sy0 = firstMultiple(plan.region.y0);
    StitchSummary s;
    // The number of multiples of step inside the region. From pixel 10, 20 pixels wide, with step
    // 4, the first is 12 and (30 − 12 + 3) / 4 = 5: pixels 12, 16, 20, 24 and 28.
    s.imageNx = (plan.region.x0 + plan.region.nx - sx0 + step - 1) / step;
    s.imageNy = (plan.region.y0 + plan.region.ny - sy0 + step - 1) / step;
    std::vector<double> image(static_cast<std::size_t>(s.imageNx * s.imageNy), 0.0);
    std::vector<layout::Polygon> contours;
    std::vector<std::vector<CornerParts>> parts;
    long long printed = 0;
    for (const Tile& tile : plan.tiles) {
        const std::string path = tilePath(run, directory, tile.index);
        // The read is capped at 2 GiB per tile.
        const auto bytes = platform::readRegularFile(path, std::size_t{1} << 31);
        if (!bytes) {
            throw std::runtime_error(path + ": tile " + std::to_string(tile.index) +
                                     " has not been computed");
        }
        TileResult t;
        // A decoding failure is rethrown with the path in front, so the user learns which tile
        // file to compute again.
        try {
            t = decodeTile(*bytes);
        } catch (const std::invalid_argument& e) {
            throw std::runtime_error(path + ": " + e.what());
        }
        // The digest ties the file to this run's inputs and the index to its place in the plan.
        // Both are checked before the copy below, which takes its positions in the image from the
        // tile's own sample box.
        if (t.digest != run.digest() || t.index != tile.index) {
            throw std::runtime_error(path + ": the tile belongs to another run");
        }
        for (long long j = 0; j < t.samples.ny; ++j) {
            for (long long i = 0; i < t.samples.nx; ++i) {
                // samples.x0 is a pixel of the global grid, while samples.nx counts samples. With
                // sx0 = 12 and step 4, a tile whose samples start at pixel 20 begins at image
                // column 2.
                const long long gi = (t.samples.x0 - sx0) / step + i;
                const long long gj = (t.samples.y0 - sy0) / step + j;
                image[static_cast<std::size_t>(gj * s.imageNx + gi)] =
                    t.image[static_cast<std::size_t>(j * t.samples.nx + i)];
            }
        }
        std::move(t.contours.begin(), t.contours.end(), std::back_inserter(contours));
        parts.push_back(std::move(t.parts));
        // The first count is the one reported as nominal; a tile without counts adds nothing.
        printed += t.printedPixels.empty() ? 0 : t.printedPixels.front();
        ++s.tiles;
    }
    std::vector<std::string> corners;
    for (const CornerInput& c : run.inputs().corners) {
        corners.push_back(c.name);
    }
    // Joining needs the parts of all tiles together, so it waits for the loop to end. The last
    // argument is the side of a check pixel in nm, not of an image pixel.
    s.hotspots = joinHotspotParts(parts, run.inputs().rules, plan.pixel * plan.checkStep);
    // The parts are not read again, so their contents are released before the output files are
    // built in memory.
    parts = {};
    // Sorted before anything is written, so the CSV, the marker database and the picture all
    // receive the hotspots in one order.
    sortHotspots(s.hotspots, corners);
    write(directory + "/intensity.npy",
          npy::encode(image.data(), {static_cast<std::size_t>(s.imageNy),
                                     static_cast<std::size_t>(s.imageNx)}));
    // Counts the polygons as the tiles supplied them; nothing here merges pieces across tile
    // borders.
    s.contourPolygons = contours.size();
    write(directory + "/contours.gds", contoursGds(run.inputs().polygons, contours, options.cell,
                                                   options.drawnLayer, options.printLayer));
    write(directory + "/hotspots.csv", hotspotsCsv(s.hotspots));
    write(directory + "/hotspots.lyrdb",
          hotspotsLyrdb(s.hotspots, corners, options.cell, options.layoutFile));
    write(directory + "/overview.png",
          overview(run, image, s.imageNx, s.imageNy, s.hotspots, options.overviewWidth));
    // Written last: if an earlier write throws, this call leaves no new summary behind.
    write(directory + "/summary.json", json::text(summaryJson(run, s, options, printed)));
    return s;
}

}  // namespace aerial::fullchip
