/*
 * Turns a region in nm into integer pixel boxes and cuts it into tiles for imaging. Sizes are
 * settled in a fixed order, since each rests on the one before: region, margin, halo, core, FFT
 * window, then the grid of tiles. The step of the stitched image is chosen last, from the region's
 * size alone. Limits are tested on doubles or wide integers before values are narrowed. The text
 * form lists the parameters the tiles follow from, not the tiles themselves.
 */
#include "study/fullchip/tile_plan.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "io/json/json.hpp"
#include "physical/fft/fftw_memory.hpp"

namespace aerial::fullchip {

// The rectangle takes both x edges, then both y edges. The upper edges are those of the first
// pixel outside the box, so neighbouring boxes share an edge exactly.
layout::Rect TilePlan::rectOf(const PixelBox& box) const {
    return {static_cast<double>(box.x0) * pixel, static_cast<double>(box.x0 + box.nx) * pixel,
            static_cast<double>(box.y0) * pixel, static_cast<double>(box.y0 + box.ny) * pixel};
}

TilePlan makeTilePlan(const layout::Rect& region, double pixel, double tileNm, double ambitNm,
                      double marginNm, long long maxImageSamples, int checkStep) {
    checkStep = std::max(checkStep, 1);
    // Written as a negation so that NaN is refused too.
    if (!(pixel > 0.0) || !std::isfinite(pixel)) {
        throw std::invalid_argument("the pixel must be a positive number of nm");
    }
    if (region.empty() || !std::isfinite(region.x1) || !std::isfinite(region.x2) ||
        !std::isfinite(region.y1) || !std::isfinite(region.y2)) {
        throw std::invalid_argument("the region to image is empty");
    }
    const double limit = 2147483647.0;
    // The lower corner goes down to a multiple of checkStep, which keeps check pixels anchored at
    // 0. With 2 nm pixels and checkStep 4, an edge at 13 nm gives floor(13 / 8) · 4 = pixel 4, at
    // 8 nm.
    const double x0 = std::floor(region.x1 / (pixel * checkStep)) * checkStep;
    const double y0 = std::floor(region.y1 / (pixel * checkStep)) * checkStep;
    const double x1 = std::ceil(region.x2 / pixel);
    const double y1 = std::ceil(region.y2 / pixel);
    if (std::abs(x0) > limit * 1024 || std::abs(y0) > limit * 1024 || x1 - x0 > limit ||
        y1 - y0 > limit) {
        throw std::invalid_argument("the region is too many pixels across");
    }
    TilePlan plan;
    plan.pixel = pixel;
    plan.region = {static_cast<long long>(x0), static_cast<long long>(y0),
                   static_cast<long long>(x1 - x0), static_cast<long long>(y1 - y0)};
    plan.ambit = ambitNm;
    plan.checkStep = checkStep;
    // Rounded up to whole check pixels, a negative margin counting as 0: 30 nm at 2 nm and
    // checkStep 4 gives 4 · 4 = 16 pixels. An ambit of 1001 nm then makes the halo 501 + 16 = 517.
    plan.margin = static_cast<int>(std::ceil(std::max(marginNm, 0.0) / (pixel * checkStep))) *
                  checkStep;
    plan.halo = static_cast<int>(std::ceil(ambitNm / pixel)) + plan.margin;
    if (tileNm > 0.0) {
        if (tileNm / pixel > 1e6) {
            throw std::invalid_argument("--tile is more than a million pixels");
        }
        // Rounded to the nearest whole number of check pixels, but at least one.
        plan.core = std::max(1, static_cast<int>(std::lround(tileNm / (pixel * checkStep)))) *
                    checkStep;
    } else {
        // With a halo of 517 this is 4096 − 1034 = 3062, cut to 3060 for checkStep 4. With a halo
        // of 1200, twice the halo wins and the core is 2400, so the window exceeds 4096.
        plan.core = std::max(4096 - 2 * plan.halo, 2 * plan.halo);
        plan.core = std::max(plan.core, 16) / checkStep * checkStep;
    }
    plan.window = fft::fastSize(plan.core + 2 * plan.halo);
    const long long columns = (plan.region.nx + plan.core - 1) / plan.core;
    const long long rows = (plan.region.ny + plan.core - 1) / plan.core;
    if (columns * rows > 2147483647LL) {
        throw std::invalid_argument("the plan has more than 2^31 tiles");
    }
    plan.columns = static_cast<int>(columns);
    plan.rows = static_cast<int>(rows);
    for (int r = 0; r < plan.rows; ++r) {
        for (int c = 0; c < plan.columns; ++c) {
            Tile t;
            // Row by row, so a tile's index is also its position in plan.tiles.
            t.index = r * plan.columns + c;
            t.column = c;
            t.row = r;
            t.core.x0 = plan.region.x0 + static_cast<long long>(c) * plan.core;
            t.core.y0 = plan.region.y0 + static_cast<long long>(r) * plan.core;
            // The last column keeps what is left: 7000 pixels with a core of 3060 make three
            // columns, the last 880 wide.
            t.core.nx = std::min<long long>(plan.core, plan.region.x0 + plan.region.nx - t.core.x0);
            t.core.ny = std::min<long long>(plan.core, plan.region.y0 + plan.region.ny - t.core.y0);
            t.window = {t.core.x0 - plan.halo, t.core.y0 - plan.halo, plan.window, plan.window};
            plan.tiles.push_back(t);
        }
    }
    // n / step + 1 bounds the multiples of step among n pixels wherever they start. For 7000 ×
    // 7000 and 16 million samples, step 2 gives 3501², about 12.3 million, and fits. The floor of
    // 1 on the limit guarantees that the loop ends.
    while ((plan.region.nx / plan.imageStep + 1) * (plan.region.ny / plan.imageStep + 1) >
           std::max(maxImageSamples, 1LL)) {
        ++plan.imageStep;
    }
    return plan;
}

// The text feeds the digest that stitchTiles compares, so changing a key or a number's format here
// changes the digest of an otherwise equal plan.
std::string planText(const TilePlan& plan) {
    json::Json j;
    j["pixel"] = json::number(plan.pixel);
    // Origin and size here, but two opposite corners in region_nm below.
    j["region_pixels"] = {plan.region.x0, plan.region.y0, plan.region.nx, plan.region.ny};
    const layout::Rect r = plan.rectOf(plan.region);
    j["region_nm"] = {json::number(r.x1), json::number(r.y1), json::number(r.x2),
                      json::number(r.y2)};
    j["core"] = plan.core;
    j["halo"] = plan.halo;
    j["margin"] = plan.margin;
    j["window"] = plan.window;
    j["ambit_nm"] = json::number(plan.ambit);
    j["columns"] = plan.columns;
    j["rows"] = plan.rows;
    j["tiles"] = plan.tiles.size();
    j["image_step"] = plan.imageStep;
    j["check_step"] = plan.checkStep;
    return json::text(j);
}

}  // namespace aerial::fullchip
