#include "aerial/tiled_opc_command.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "aerial/command.hpp"
#include "base/parallel/thread_pool.hpp"
#include "physical/socs/scene_kernels.hpp"
#include "study/fullchip/fullchip.hpp"
#include "study/image_io/contest_process.hpp"
#include "study/tiled_opc/tiled_opc.hpp"

namespace aerial::tools {

namespace {

// The nominal kernels on their own period: the contest's first corner, or the scene's for a
// period of twice the ambit (as aerial fullchip makes them).
void addNominal(TiledOpcRequest& r, fullchip::FullchipInputs& in) {
    if (!r.kernels.empty()) {
        try {
            const ContestProcess process =
                contestProcess(r.kernels, socs::iccadReadingNamed(r.reading));
            in.kernels.push_back(*process.corners.front().kernels);
            if (!r.thresholdGiven) {
                r.opc.threshold = process.resist.threshold;
            }
        } catch (const std::exception& e) {
            throw CommandFailure(e.what(), kExitUsage);
        }
        return;
    }
    const imaging::SceneFile file = readSceneOrFail(r.scene, r.overrides);
    in.kernels.push_back(tileKernels(file.scene, r.scene, r.socs, r.threads, r.ambit, r.quiet));
}

}  // namespace

opc::OpcResult correctLayoutInTiles(TiledOpcRequest request) {
    fullchip::FullchipInputs in;
    addNominal(request, in);
    in.polygons = request.drawn;
    in.corners = {{"nominal", 0, request.opc.dose}};
    in.threshold = request.opc.threshold;
    in.ambit = request.ambit;
    in.pixel = request.pixel;
    in.tile = request.tile;
    in.source = request.kernels.empty() ? request.scene : request.kernels;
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
    auto progress = [&](int done, int total) {
        if (!request.quiet) {
            (void)std::fprintf(stderr, "aerial opc: tile %d/%d\n", done, total);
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
    opc::OpcIteration drawn;
    double squares = 0.0;
    for (const opc::Fragment& f : out.fragments) {
        drawn.maxEpe = std::max(drawn.maxEpe, std::abs(f.epeBefore));
        squares += f.epeBefore * f.epeBefore;
    }
    drawn.rmsEpe = out.fragments.empty()
                       ? 0.0
                       : std::sqrt(squares / static_cast<double>(out.fragments.size()));
    opc::OpcIteration after;
    squares = 0.0;
    for (const opc::Fragment& f : out.fragments) {
        after.maxEpe = std::max(after.maxEpe, std::abs(f.epe));
        squares += f.epe * f.epe;
    }
    after.rmsEpe = out.fragments.empty()
                       ? 0.0
                       : std::sqrt(squares / static_cast<double>(out.fragments.size()));
    out.history = {drawn, after};  // each tile iterates on its own: the drawn and the stitched
    return out;
}

}  // namespace aerial::tools
