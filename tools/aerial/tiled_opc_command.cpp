/*
 * Corrects a drawn layout tile by tile and returns the result in the form of the untiled
 * correction. The request is first turned into process corners and a threshold, then into a tile
 * plan, and the correction runs over that plan on a thread pool. The error figures before and
 * after are computed here from the returned fragments. The request is taken by value because
 * settling the corners may change its threshold, which both the imaging inputs and the correction
 * then read.
 */
#include "aerial/tiled_opc_command.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "aerial/command.hpp"
#include "aerial/fullchip_inputs.hpp"
#include "base/parallel/thread_pool.hpp"
#include "physical/socs/scene_kernels.hpp"
#include "study/fullchip/fullchip.hpp"
#include "study/image_io/contest_process.hpp"
#include "study/tiled_opc/tiled_opc.hpp"

namespace aerial::tools {

namespace {

// The corners (the contest's, or nominal/max/min of the scene's optics for a period of twice
// the ambit, as aerial fullchip makes them); the nominal alone without the process window.
void addProcess(TiledOpcRequest& r, fullchip::FullchipInputs& in) {
    // May change r.opc.threshold, so it has to run before the caller copies that value into the
    // inputs.
    CornerRequest c;
    c.kernels = r.kernels;
    c.scene = r.scene;
    c.reading = r.reading;
    c.overrides = r.overrides;
    c.socs = r.socs;
    c.ambit = r.ambit;
    c.defocus = r.defocus;
    c.quiet = r.quiet;
    // addCorners can replace this value through the pointer. It is adopted only for kernel files
    // without a threshold from the user; otherwise the request's own stays.
    double threshold = r.opc.threshold;
    addCorners(c, r.threads, in, &threshold);
    if (!r.thresholdGiven && !r.kernels.empty()) {
        r.opc.threshold = threshold;
    }
    // The correction's dose scales each corner's own: a corner at 1.02 with a dose of 1.1 is
    // imaged at 1.122.
    for (fullchip::CornerInput& corner : in.corners) {
        corner.dose *= r.opc.dose;
    }
    // Relies on the nominal corner being the first one.
    if (r.opc.processWindow <= 0.0) {
        in.corners.resize(1);
    }
}

}  // namespace

opc::OpcResult correctLayoutInTiles(TiledOpcRequest request) {
    fullchip::FullchipInputs in;
    addProcess(request, in);
    // Copied, since the drawn polygons are needed again for the region and the correction after in
    // has been moved away.
    in.polygons = request.drawn;
    in.threshold = request.opc.threshold;
    in.ambit = request.ambit;
    in.pixel = request.pixel;
    in.tile = request.tile;
    const layout::Rect region = layout::boundingBox(request.drawn);
    std::unique_ptr<fullchip::FullchipRun> run;
    try {
        run = std::make_unique<fullchip::FullchipRun>(std::move(in), region);
    } catch (const std::invalid_argument& e) {
        throw CommandFailure(e.what(), kExitUsage);
    }
    const fullchip::TilePlan& plan = run->plan();
    if (!request.quiet) {
        (void)std::fprintf(stderr,
                           "aerial opc: %zu tiles (%d x %d) of %d px cores, halo %d px (ambit "
                           "%.0f nm), window %d px at %.4g nm\n",
                           plan.tiles.size(), plan.columns, plan.rows, plan.core, plan.halo,
                           plan.ambit, plan.window, plan.pixel);
    }
    ThreadPool pool(request.threads);
    // Started after planning, so the progress times cover the correction alone.
    const auto start = std::chrono::steady_clock::now();
    auto progress = [&](int iteration, int most) {
        if (!request.quiet) {
            const double s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            (void)std::fprintf(stderr, "aerial opc: iteration %d (at most %d) over %zu tiles  %.1f s\n",
                               iteration, most, plan.tiles.size(), s);
        }
    };
    tiledopc::TiledOpcResult tiled;
    try {
        tiled = tiledopc::correctInTiles(*run, request.drawn, request.opc, &pool, progress);
    } catch (const std::invalid_argument& e) {
        throw CommandFailure(e.what(), kExitUsage);
    }
    opc::OpcResult out;
    out.corrected = std::move(tiled.corrected);
    out.fragments = std::move(tiled.fragments);
    out.seconds = tiled.seconds;
    // The error of the drawn layer, over all fragments: errors of 3 and -4 give a maximum of 4 and
    // an RMS of sqrt((9 + 16) / 2), about 3.54.
    opc::OpcIteration drawn;
    double squares = 0.0;
    for (const opc::Fragment& f : out.fragments) {
        drawn.maxEpe = std::max(drawn.maxEpe, std::abs(f.epeBefore));
        squares += f.epeBefore * f.epeBefore;
    }
    // Without fragments the mean would be 0 / 0, so the RMS is set to 0.
    drawn.rmsEpe = out.fragments.empty()
                       ? 0.0
                       : std::sqrt(squares / static_cast<double>(out.fragments.size()));
    opc::OpcIteration after;
    // The sum is shared with the first loop and must start from 0 again.
    squares = 0.0;
    for (const opc::Fragment& f : out.fragments) {
        after.maxEpe = std::max(after.maxEpe, std::abs(f.epe));
        squares += f.epe * f.epe;
    }
    after.rmsEpe = out.fragments.empty()
                       ? 0.0
                       : std::sqrt(squares / static_cast<double>(out.fragments.size()));
    out.history = {drawn, after};  // the nominal EPE, drawn and corrected
    return out;
}

}  // namespace aerial::tools
