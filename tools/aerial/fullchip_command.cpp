// aerial fullchip: a layout imaged in tiles with a halo of the optical ambit, its printed
// contours and its litho hotspots at the process corners.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "aerial/command.hpp"
#include "aerial/fullchip_inputs.hpp"
#include "aerial/fullchip_scheduler.hpp"
#include "aerial/socs_method.hpp"
#include "base/parallel/thread_pool.hpp"
#include "base/platform/private_files.hpp"
#include "physical/layout/flatten.hpp"
#include "physical/layout/glp_reader.hpp"
#include "physical/socs/scene_kernels.hpp"
#include "study/fullchip/fullchip.hpp"
#include "study/image_io/contest_process.hpp"
#include "study/image_io/layout_input.hpp"
#include "io/json/json.hpp"
#include "study/support/single_run.hpp"

namespace aerial::tools {

namespace {

// What the command line fills in and runFullchip reads. The initializers are the values that hold
// when an option is left out, and several of them (0, -1, an empty string) mark "not given" and
// select a different path later.
struct FullchipOptions {
    std::string layout;
    std::string layer;
    std::string cell;
    std::string scene;
    std::string kernels;
    std::string reading = "byte20";
    std::vector<std::string> overrides;
    SocsOptions socs;
    std::string output;
    std::string window;
    std::string printLayer = "100/0";
    double pixel = 1.0;
    // 0 means no --tile was given, the only case in which runFullchip may shrink the tiles to fit
    // the memory.
    double tile = 0.0;
    double ambit = 0.0;
    double defocus = 25.0;
    double threshold = 0.225;
    double memory = 1.5;  // GiB
    fullchip::HotspotRules rules;
    bool noEpe = false;
    // -1 selects all tiles; an index of 0 or more computes that tile alone and skips the stitch.
    int onlyTile = -1;
    bool stitchOnly = false;
    bool planOnly = false;
    int threads = 0;
    bool quiet = false;
    std::string scheduler;  // tcp://HOST:PORT: the tiles as tasks on a Dask cluster
};

int runFullchip(const FullchipOptions& o) {
    // The two emptiness tests are equal when both options are missing and also when both are
    // given, so this one comparison refuses either mistake.
    if (o.scene.empty() == o.kernels.empty()) {
        throw CommandFailure("fullchip needs the optics: --scene SCENE or --kernels DIR (one of "
                             "them)",
                             kExitUsage);
    }
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of one thread.
    const int threads = o.threads > 0
                            ? o.threads
                            : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    fullchip::FullchipInputs in;
    std::string cell;
    // The name in `cell` is kept for the stitch; it is separate from o.cell, which is empty when
    // the user leaves the choice of cell open.
    in.polygons = readLayer(o.layout, o.layer, o.cell, cell);
    in.pixel = o.pixel;
    in.tile = o.tile;
    in.ambit = o.ambit;
    in.threshold = o.threshold;
    in.rules = o.rules;
    // Set after the rules are copied, because --no-epe is held in its own flag and not in o.rules.
    in.rules.checkEpe = !o.noEpe;
    const layout::Rect region =
        o.window.empty() ? layout::boundingBox(in.polygons) : parseWindow(o.window);
    // Both layer keys are needed only at the stitch, but they are parsed here so that a bad one
    // ends the command before kernels and tiles are computed.
    const layout::LayerKey printLayer = layerOrFail(o.printLayer, "--print-layer");
    const layout::LayerKey drawnLayer = layerOrFail(o.layer, "--layer");
    CornerRequest corners;
    corners.kernels = o.kernels;
    corners.scene = o.scene;
    corners.reading = o.reading;
    corners.overrides = o.overrides;
    corners.socs = o.socs;
    corners.ambit = o.ambit;
    corners.defocus = o.defocus;
    corners.quiet = o.quiet;
    // Has to run before the first FullchipRun is built, since that is constructed from `in` with
    // its corners.
    addCorners(corners, threads, in);
    std::unique_ptr<fullchip::FullchipRun> run;
    try {
        // An invalid_argument from planning, here or in the loop below, is reported as a usage
        // error because it stems from the given values.
        run = std::make_unique<fullchip::FullchipRun>(in, region);
        // Without --tile: smaller cores until 15 tiles fit the memory, so that each thread of a
        // machine like this one works on its own tile, down to 1024 pixels (below, the halo's
        // work dominates). Not by this process's --threads: every process of a run (a plan, its
        // tiles as tasks with their own --threads, the stitch) must make the same plan.
        const double budget = o.memory * 1073741824.0;
        constexpr int kTilesInMemory = 15;
        int core = run->plan().core;
        // An explicit --tile never enters the loop. Each pass cuts the core by an eighth or
        // slightly more, so it ends even if 15 tiles never fit: below 1171 pixels, seven eighths
        // is under 1024 and the loop stops.
        while (o.tile <= 0.0 && fullchip::tilesAtOnce(*run, budget) < kTilesInMemory &&
               core * 7 / 8 >= 1024) {
            // Integer arithmetic rounds down to a multiple of 64: 3072 gives 2688, then 2688 gives
            // 2352, which becomes 2304. As 1024 is itself such a multiple, the rounding cannot
            // take the core below that limit.
            core = core * 7 / 8 / 64 * 64;
            // `core` counts pixels while the tile side is in nm: 2304 pixels at 0.5 nm make a tile
            // of 1152 nm.
            in.tile = core * o.pixel;
            // The plan is rebuilt on each pass because tilesAtOnce in the loop condition judges
            // the run, not the number in `core`.
            run = std::make_unique<fullchip::FullchipRun>(in, region);
        }
    } catch (const std::invalid_argument& e) {
        throw CommandFailure(e.what(), kExitUsage);
    }
    // Taken only now, since the loop above replaces `run` and a plan taken earlier would describe
    // a discarded one.
    const fullchip::TilePlan& plan = run->plan();
    std::string error;
    if (!platform::makeDirectories(o.output, false, error)) {
        throw CommandFailure(error, kExitOutput);
    }
    // The plan with the run's digest: a driver elsewhere (Dask, Slurm) finds the kept tiles by it.
    json::Json planJson = json::parse(fullchip::planText(plan), "plan");
    planJson["digest"] = run->digest();
    const std::string planFile = json::text(planJson);
    // Written on every path, also with --only-tile and --stitch-only, so processes sharing one
    // output directory may each replace this file; the atomic write keeps a reader from seeing
    // half of it.
    if (!platform::writeFileAtomically(o.output + "/plan.json", planFile, 0644, error)) {
        throw CommandFailure(error, kExitOutput);
    }
    if (!o.quiet) {
        (void)std::fprintf(stderr,
                     "aerial fullchip: %zu tiles (%d x %d) of %d px cores, halo %d px (ambit %.0f "
                     "nm), window %d px at %.4g nm\n",
                     plan.tiles.size(), plan.columns, plan.rows, plan.core, plan.halo,
                     run->window().ambit, plan.window, plan.pixel);
    }
    // Stdout receives exactly the text of plan.json, and the summary above goes to stderr, so a
    // script can parse the output directly.
    if (o.planOnly) {
        (void)std::fputs(planFile.c_str(), stdout);
        return kExitSuccess;
    }
    // Only the upper end needs a check: the option parser refuses negative numbers, and the
    // default of -1 passes. With 12 tiles, 0 to 11 are accepted.
    if (o.onlyTile >= static_cast<int>(plan.tiles.size())) {
        throw CommandFailure("--only-tile " + std::to_string(o.onlyTile) + ": the plan has " +
                                 std::to_string(plan.tiles.size()) + " tiles (0 … " +
                                 std::to_string(plan.tiles.size() - 1) + ")",
                             kExitUsage);
    }
    ThreadPool pool(threads);
    // The clock starts after the kernels and the plan are made, so the times reported below leave
    // them out.
    const auto start = std::chrono::steady_clock::now();
    if (!o.stitchOnly) {
        std::vector<int> indices;
        if (o.onlyTile >= 0) {
            indices.push_back(o.onlyTile);
        } else {
            for (const fullchip::Tile& t : plan.tiles) {
                indices.push_back(t.index);
            }
        }
        const bool terminal = ::isatty(STDERR_FILENO) != 0;
        // About ten progress lines for a log: 200 tiles report every 20th, and fewer than 10 tiles
        // give 0, raised to 1 because it is used as a divisor.
        const int every = std::max(1, static_cast<int>(indices.size()) / 10);
        auto progress = [&](int done, int total) {
            if (o.quiet || (done % every != 0 && done != total && !terminal)) {
                return;
            }
            // On a terminal each report starts with a carriage return and only the last ends the
            // line, so the count updates in place; elsewhere each report is a line of its own.
            const double s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            (void)std::fprintf(stderr, "%saerial fullchip: tile %d/%d  %.1f s%s", terminal ? "\r" : "",
                         done, total, s, terminal && done != total ? "" : "\n");
        };
        try {
            // Both limits apply: with 16 threads and memory for 5 tiles, 5 run at once, while the
            // pool keeps its 16 threads.
            const int atOnce = std::min(threads, fullchip::tilesAtOnce(*run, o.memory * 1073741824.0));
            fullchip::runTiles(*run, o.output, indices, &pool, atOnce, progress);
        } catch (const std::runtime_error& e) {
            throw CommandFailure(e.what(), kExitOutput);
        }
        // A single tile is one task among several, and the others may not be finished, so
        // stitching is left to a later --stitch-only run.
        if (o.onlyTile >= 0) {
            return kExitSuccess;
        }
    }
    fullchip::StitchOptions stitch;
    stitch.layoutFile = o.layout;
    stitch.cell = cell;
    stitch.drawnLayer = {drawnLayer.layer, drawnLayer.datatype};
    stitch.printLayer = {printLayer.layer, printLayer.datatype};
    // Read before stitchTiles, so it covers the tiles only and is close to zero with
    // --stitch-only.
    stitch.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fullchip::StitchSummary s;
    try {
        s = fullchip::stitchTiles(*run, o.output, stitch);
    } catch (const std::runtime_error& e) {
        throw CommandFailure(e.what(), kExitOutput);
    }
    // Printed even with --quiet, which silences stderr only.
    std::printf("%d tiles, %zu hotspots, %.2f s: %s\n", s.tiles, s.hotspots.size(), stitch.seconds,
                o.output.c_str());
    return kExitSuccess;
}

}  // namespace

Command addFullchipCommand(CLI::App& app) {
    // Shared ownership is needed because the parser writes into these fields, and the returned
    // callback reads them, after this function has returned.
    auto o = std::make_shared<FullchipOptions>();
    CLI::App* command = app.add_subcommand(
        "fullchip", "Image a whole layout in tiles and find its litho hotspots at the corners");
    command->add_option("layout", o->layout, "the layout: GDSII, a .glp clip or OASIS (through KLayout)")
        ->required()
        ->type_name("LAYOUT");
    command->add_option("--layer", o->layer, "the drawn layer, L/D")->required()->type_name("L/D");
    command->add_option("--cell", o->cell, "the cell to image (default: the single top cell)")
        ->type_name("NAME");
    command->add_option("-o,--output", o->output, "directory of the results and the kept tiles")
        ->required()
        ->type_name("DIR");
    command->add_option("--scene", o->scene, "the optics and source (a scene file)")
        ->type_name("SCENE");
    command
        ->add_option("--kernels", o->kernels,
                     "a kernel folder instead: the contest's (focus/ and defocus/ as its three "
                     "corners), aerial kernels output, or a .npy stack")
        ->type_name("DIR");
    command->add_option("--reading", o->reading, "the contest files' reading: byte20 or byte24")
        ->type_name("R");
    command->add_option("--set", o->overrides, "override a scene value, e.g. optics.na=1.2")
        ->type_name("KEY=VALUE");
    addSceneKernelOptions(command, o->socs);
    // Set after addSceneKernelOptions, so that 24 is the value left standing, and before parsing,
    // so that --kernel-count can still replace it.
    o->socs.kernels = 24;
    command->add_option("--kernel-count", o->socs.kernels,
                        "with --scene: at most this many kernels per corner (default 24, as the "
                        "contest's)")
        ->type_name("K")
        ->check(CLI::PositiveNumber);
    command->add_option("--pixel", o->pixel, "the pixel, nm (default 1)")
        ->type_name("NM")
        ->check(CLI::PositiveNumber);
    // PositiveNumber refuses a typed 0, which keeps 0 free to mean "not given".
    command->add_option("--tile", o->tile, "a tile's core side, nm (default: a 4096-pixel window)")
        ->type_name("NM")
        ->check(CLI::PositiveNumber);
    command->add_option("--window", o->window, "image only this region, nm")
        ->type_name("X1,Y1,X2,Y2");
    command
        ->add_option("--ambit", o->ambit,
                     "the kernels' reach, nm (default half their period; scene kernels are made "
                     "for twice this period, default 1024)")
        ->type_name("NM")
        ->check(CLI::PositiveNumber);
    command->add_option("--defocus", o->defocus, "defocus of the min corner with --scene, nm (25)")
        ->type_name("NM");
    command->add_option("--threshold", o->threshold, "the intensity that prints (default 0.225)")
        ->type_name("I");
    command->add_option("--min-width", o->rules.minWidth, "pinch below this printed width, nm (30)")
        ->type_name("NM");
    command->add_option("--min-space", o->rules.minSpace, "bridge below this printed space, nm (30)")
        ->type_name("NM");
    command->add_option("--epe-tolerance", o->rules.epeTolerance, "|EPE| allowed, nm (15)")
        ->type_name("NM");
    command->add_option("--epe-spacing", o->rules.epeSpacing, "EPE checkpoints' spacing, nm (40)")
        ->type_name("NM");
    command->add_option("--corner-allowance", o->rules.cornerAllowance,
                        "no EPE checkpoint this near a corner, nm (30)")
        ->type_name("NM");
    command->add_flag("--no-epe", o->noEpe, "no EPE checks");
    command->add_option("--print-layer", o->printLayer, "layer of the contours in contours.gds (100/0)")
        ->type_name("L/D");
    command->add_option("--only-tile", o->onlyTile, "compute and keep this tile only (for tasks "
                                                    "run apart: Dask, Slurm arrays)")
        ->type_name("I")
        ->check(CLI::NonNegativeNumber);
    command->add_flag("--stitch-only", o->stitchOnly, "stitch the kept tiles, compute none");
    command->add_flag("--plan", o->planOnly, "print the tile plan and stop");
    command->add_option("--memory", o->memory, "GiB the tiles may hold at once (default 1.5)")
        ->type_name("GIB")
        ->check(CLI::PositiveNumber);
    // A typed 0 is accepted here and means the same as leaving the option out.
    command->add_option("--threads", o->threads, "threads (default: every core)")
        ->type_name("N")
        ->check(CLI::NonNegativeNumber);
    command->add_flag("-q,--quiet", o->quiet, "no progress on stderr");
    command->add_option("--scheduler", o->scheduler,
                        "run the tiles as tasks on this Dask scheduler, then stitch here "
                        "(docs/fullchip.md)")
        ->type_name("tcp://HOST:PORT");
    command->footer(
        "Writes DIR/plan.json, DIR/tiles/<digest>/tile-<i>.bin (kept: a rerun computes only what\n"
        "is missing), intensity.npy, contours.gds, hotspots.csv, hotspots.lyrdb (KLayout's\n"
        "marker browser), overview.png and summary.json. Conventions in docs/fullchip.md.\n" +
        std::string(kExitStatusHelp));
    // The choice is made when the command runs, as the options are still unparsed here. The
    // scheduler path receives the parsed command itself instead of the options struct.
    return {command, [o, command] {
                if (!o->scheduler.empty()) {
                    return runFullchipOnScheduler(*command, o->scheduler, o->threads, o->quiet);
                }
                return runFullchip(*o);
            }};
}

}  // namespace aerial::tools
