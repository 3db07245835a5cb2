/*
 * Runs inverse lithography over a layout cut into tiles, from the request to the final score line.
 * The layer and corners become a tile plan, which is written to plan.json with a digest of the run
 * and its options before any tile is optimised. The chosen tiles are then optimised into the
 * output directory, and a last step blends and scores them from there. A single-tile run stops
 * before that last step, and a stitch-only run goes straight to it. Library exceptions caught on
 * the way become CommandFailure with a usage or output status.
 */
#include "aerial/tiled_ilt_command.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <unistd.h>
#include <utility>
#include <vector>

#include "aerial/command.hpp"
#include "base/parallel/thread_pool.hpp"
#include "base/platform/private_files.hpp"
#include "io/json/json.hpp"
#include "physical/fft/fftw_memory.hpp"

namespace aerial::tools {

namespace {

// The run, its window widened when needed to a fast size the coarse start divides (otherwise
// the optimisation would skip its coarse start on every tile).
std::unique_ptr<fullchip::FullchipRun> planRun(fullchip::FullchipInputs in,
                                               const layout::Rect& region, int coarsen) {
    // in is copied here, not moved, because a second plan may be built from it below.
    auto run = std::make_unique<fullchip::FullchipRun>(in, region);
    const fullchip::TilePlan& plan = run->plan();
    // Nothing to widen without a coarse start, when the window already divides evenly, or when one
    // tile covers the region.
    if (coarsen <= 1 || plan.window % coarsen == 0 || plan.tiles.size() == 1) {
        return run;
    }
    // Searches upwards for a size that is both a multiple of coarsen and left unchanged by
    // fastSize. With coarsen 4 and a window of 250, the sizes 250 and 251 fail the first test and
    // 252 is the first candidate.
    int w = plan.window;
    while (w % coarsen != 0 || fft::fastSize(w) != w) {
        ++w;
    }
    // The window is the core plus a halo on both sides, so the core follows from the new window.
    // For 256 px, a halo of 40 px and 4 nm pixels the tile is (256 - 80) * 4 = 704 nm.
    in.tile = (w - 2 * plan.halo) * plan.pixel;
    return std::make_unique<fullchip::FullchipRun>(std::move(in), region);
}

}  // namespace

void runTiledIlt(const TiledIltRequest& r) {
    const auto start = std::chrono::steady_clock::now();
    fullchip::FullchipInputs in;
    std::string cell;
    in.polygons = readLayer(r.layout, r.layer, r.cell, cell);
    const layout::LayerKey key = layerOrFail(r.layer, "--layer");
    in.pixel = r.pixel;
    in.tile = r.tile;
    in.ambit = r.corners.ambit;
    in.threshold = r.options.ilt.resist.threshold;
    addCorners(r.corners, r.threads, in);
    // Taken before in is moved into planRun, since the bounding box needs its polygons.
    const layout::Rect region =
        r.window.empty() ? layout::boundingBox(in.polygons) : parseWindow(r.window);
    std::unique_ptr<fullchip::FullchipRun> run;
    std::string digest;
    // The pixel count from blendPixels is discarded: calling it inside this try lets a blend it
    // refuses end as a usage failure before a directory is made.
    try {
        run = planRun(std::move(in), region, r.options.ilt.coarsen);
        (void)tiledilt::blendPixels(run->plan(), r.options.blend);
        digest = tiledilt::iltDigest(*run, r.options);
    } catch (const std::invalid_argument& e) {
        throw CommandFailure(e.what(), kExitUsage);
    }
    const fullchip::TilePlan& plan = run->plan();
    std::string error;
    if (!platform::makeDirectories(r.output, false, error)) {
        throw CommandFailure(error, kExitOutput);
    }
    // The plan's text is parsed again only to add the digest and the blend to it.
    json::Json planJson = json::parse(fullchip::planText(plan), "plan");
    planJson["digest"] = digest;
    planJson["blend_nm"] = json::number(r.options.blend);
    if (!platform::writeFileAtomically(r.output + "/plan.json", json::text(planJson), 0644,
                                       error)) {
        throw CommandFailure(error, kExitOutput);
    }
    if (!r.quiet) {
        (void)std::fprintf(stderr,
                           "aerial ilt: %zu tiles (%d x %d) of %d px cores, halo %d px (ambit "
                           "%.0f nm), window %d px at %.4g nm, blend ±%d px\n",
                           plan.tiles.size(), plan.columns, plan.rows, plan.core, plan.halo,
                           run->window().ambit, plan.window, plan.pixel,
                           tiledilt::blendPixels(plan, r.options.blend));
    }
    // Can be checked only now, because the tile count comes from the plan. Indices start at 0, so
    // a plan of 12 tiles takes 0 to 11; a negative value selects all tiles.
    if (r.onlyTile >= static_cast<int>(plan.tiles.size())) {
        throw CommandFailure("--only-tile " + std::to_string(r.onlyTile) + ": the plan has " +
                                 std::to_string(plan.tiles.size()) + " tiles",
                             kExitUsage);
    }
    ThreadPool pool(r.threads);
    const bool terminal = ::isatty(STDERR_FILENO) != 0;
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    if (!r.stitchOnly) {
        std::vector<int> indices;
        for (const fullchip::Tile& t : plan.tiles) {
            if (r.onlyTile < 0 || t.index == r.onlyTile) {
                indices.push_back(t.index);
            }
        }
        auto progress = [&](int done, int total, const tiledilt::IltTile& t) {
            if (!r.quiet) {
                (void)std::fprintf(stderr, "aerial ilt: tile %d/%d (#%d)  loss %.6g  %.1f s  %.1f s\n",
                                   done, total, t.index, t.loss, t.seconds, elapsed());
            }
        };
        try {
            tiledilt::runIltTiles(*run, r.options, r.output, indices, &pool, progress);
        } catch (const std::runtime_error& e) {
            throw CommandFailure(e.what(), kExitOutput);
        }
        // The other tiles may not exist yet, so blending is left to a later run, such as one with
        // --stitch-only.
        if (r.onlyTile >= 0) {
            return;
        }
    }
    tiledilt::IltWriteOptions write;
    write.layer = key.layer;
    write.datatype = key.datatype;
    // Taken before blending and scoring, so the recorded time leaves them out; the closing line
    // calls elapsed() again and includes them.
    write.seconds = elapsed();
    write.source = r.layout;
    // On a terminal the line is redrawn in place with a carriage return and gets its line break at
    // the last tile. Elsewhere only the last count is written, which keeps a log to one line.
    auto scoring = [&](int done, int total) {
        if (!r.quiet && (terminal || done == total)) {
            (void)std::fprintf(stderr, "%saerial ilt: scored %d/%d tiles  %.1f s%s",
                               terminal ? "\r" : "", done, total, elapsed(),
                               terminal && done != total ? "" : "\n");
        }
    };
    tiledilt::TiledIltSummary s;
    try {
        s = tiledilt::writeIltResult(*run, r.options, r.output, write, &pool, scoring);
    } catch (const std::runtime_error& e) {
        // A tile that is missing (--stitch-only before every tile ran) or a file not written.
        throw CommandFailure(e.what(), kExitOutput);
    } catch (const std::invalid_argument& e) {
        throw CommandFailure(e.what(), kExitUsage);
    }
    std::printf("%d tiles: L2 %lld  PVB %lld  EPE %lld of %lld  %lld shots  %.2f s: %s\n", s.tiles,
                s.scores.l2, s.scores.pvb, s.scores.epe, s.scores.checkpoints, s.shots, elapsed(),
                r.output.c_str());
}

}  // namespace aerial::tools
