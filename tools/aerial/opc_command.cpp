// aerial opc: model-based OPC of one layer of a GDS layout.
#include <array>
#include <cmath>
#include <optional>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "aerial/command.hpp"
#include "aerial/socs_method.hpp"
#include "aerial/tiled_opc_command.hpp"
#include "base/parallel/thread_pool.hpp"
#include "base/platform/private_files.hpp"
#include "physical/ilt/pixel_imager.hpp"
#include "physical/imaging/scene_file.hpp"
#include "physical/layout/flatten.hpp"
#include "physical/layout/gds_reader.hpp"
#include "physical/layout/gds_writer.hpp"
#include "physical/layout/glp_reader.hpp"
#include "physical/layout/raster.hpp"
#include "physical/socs/scene_kernels.hpp"
#include "study/image_io/contest_process.hpp"
#include "study/image_io/layout_input.hpp"
#include "study/opc/opc.hpp"
#include "study/support/single_run.hpp"

namespace aerial::tools {

namespace {

// Everything the command line sets, bound to the parser in addOpcCommand. Lengths are in
// nanometres, and the correction's own settings sit in the nested opc options, which are passed on
// as a unit.
struct OpcCommandOptions {
    std::string layout;
    std::string output;
    std::string csv;
    std::string scene;
    std::string kernels;
    std::string reading = "byte20";
    std::vector<std::string> overrides;
    std::string cell;
    std::string layer;
    SocsOptions socs;
    double pixel = 4.0;
    double guard = 400.0;
    // Zero means no tiling. The parser accepts only positive values for --tile, so testing for
    // more than zero in runOpc is the same as asking whether it was given.
    double tile = 0.0;   // nm: > 0 corrects in full-chip tiles of this core
    double ambit = 0.0;  // nm, with tile
    opc::OpcOptions opc;
    // Zero stands for every core and is turned into a real count in runOpc.
    int threads = 0;
    bool quiet = false;
    CLI::Option* thresholdOption = nullptr;
    bool thresholdGiven = false;
};

// The layer to correct: its library, cell, layer key and flattened outlines.
struct DrawnLayer {
    // Kept after flattening because writeCorrected takes the library name and the database units
    // from it, so that the output matches the input's grid.
    layout::GdsLibrary library;
    std::string cell;
    layout::LayerKey key;
    // In nanometres, as the correction and the imaging window expect; writeCorrected converts back
    // to database units.
    std::vector<layout::Polygon> outlines;
};

// Parses the layer, reads the layout, picks the cell, flattens it and tries the fragmentation
// once. Every refusal is a usage failure that names the layout or the layer, and all of them come
// before any optics are built.
DrawnLayer readDrawn(const OpcCommandOptions& options) {
    DrawnLayer d;
    try {
        // Done before the layout is opened, so a mistyped layer is reported without waiting for a
        // large file to be read.
        d.key = layout::parseLayerKey(options.layer);
    } catch (const std::invalid_argument& e) {
        throw CommandFailure("--layer " + options.layer + ": " + e.what(), kExitUsage);
    }
    try {
        d.library = readLayoutInput(options.layout);
        d.cell = layout::resolveCell(d.library, options.cell);
        layout::FlattenOptions flatten;
        // Restricts flattening to the one layer that is corrected, so shapes on other layers are
        // not expanded through the hierarchy only to be dropped.
        flatten.only = d.key;
        d.outlines = layout::outlinesOn(layout::flattenCell(d.library, d.cell, flatten), d.key);
    } catch (const layout::GdsError& e) {
        throw CommandFailure(options.layout + ": " + e.what(), kExitUsage);
    }
    // Later steps depend on there being at least one outline: the scene's window is built from
    // their bounding box, and the final rms divides by the number of fragments.
    if (d.outlines.empty()) {
        throw CommandFailure(options.layout + ": cell " + d.cell + " has nothing on layer " +
                                 options.layer,
                             kExitUsage);
    }
    // A trial run whose fragments are thrown away. It brings the refusal forward to this point,
    // before kernels are computed, with a message that names the layer.
    try {
        (void)opc::fragmentPolygons(d.outlines, options.opc);  // refuse what cannot be corrected
    } catch (const std::invalid_argument& e) {
        throw CommandFailure(options.layout + ": layer " + options.layer + ": " + e.what(),
                             kExitUsage);
    }
    return d;
}

// The imager and window of the correction: the contest's grid and nominal corner, or a guarded
// window of the scene's optics.
struct OpcOptics {
    // The imager of the nominal corner. Entries of outer may point to it, so it has to live as
    // long as they are used.
    std::unique_ptr<ilt::PixelImager> imager;
    // The layout position of the window's lower corner, then the pixel size, in nanometres. It
    // must describe the same grid the imager was made for.
    opc::OpcWindow window;
    opc::OpcOptions options;
    // Set by contestOptics only; runOpc uses its presence to decide whether scores can be printed.
    std::optional<ContestProcess> process;
    std::vector<double> target;
    // Added to a layout coordinate in nanometres, it gives the pixel on the contest's grid. It
    // stays zero for a scene.
    std::array<long long, 2> shift{};
    // The contest's max and min corners, for the process-window weight.
    std::vector<std::unique_ptr<ilt::PixelImager>> outerImagers;
    // Each entry holds a plain pointer, either to imager or to an element of outerImagers. Moving
    // the whole struct keeps them valid, because the imagers themselves stay where they are on the
    // heap.
    std::vector<opc::OpcCorner> outer;
};

// Builds the optics from a kernel folder. The drawn layer is rasterised on the contest's grid,
// which yields both the target for the scores and the shift that ties pixels to layout
// coordinates.
OpcOptics contestOptics(const OpcCommandOptions& options, const DrawnLayer& drawn) {
    OpcOptics o;
    o.options = options.opc;
    // The contest's grid: the clip centred on 2048 x 2048 pixels of 1 nm, its nominal corner.
    const socs::IccadReading reading = readingOrFail(options.reading);
    try {
        o.process = contestProcess(options.kernels, reading);
        const layout::ContestRaster raster = layout::contestRaster(drawn.outlines, o.process->size);
        o.target = raster.pixels;
        o.shift = raster.shift;
        o.imager = std::make_unique<ilt::PixelImager>(*o.process->corners.front().kernels,
                                                      o.process->size, o.process->size);
        // Corner 0 is the nominal one and already has its imager, so the loop starts at 1. The
        // weight is part of the condition: with --process-window at zero no outer corner is built
        // and outer stays empty.
        for (std::size_t c = 1; c < o.process->corners.size() && options.opc.processWindow > 0.0;
             ++c) {
            const ProcessCorner& corner = o.process->corners[c];
            const ilt::PixelImager* imager = o.imager.get();
            // Compares which kernel set is used, not its contents. A corner that differs from the
            // nominal one in dose alone reuses the nominal imager, and only a corner with kernels
            // of its own gets a new one.
            if (corner.kernels != o.process->corners.front().kernels) {
                o.outerImagers.push_back(std::make_unique<ilt::PixelImager>(
                    *corner.kernels, o.process->size, o.process->size));
                imager = o.outerImagers.back().get();
            }
            o.outer.push_back({imager, corner.dose});
        }
    } catch (const std::exception& e) {
        // Catches every standard exception, since reading the folder, rasterising and building
        // imagers can each fail in their own way, and reports them all as usage failures.
        throw CommandFailure(e.what(), kExitUsage);
    }
    // Pixel 0 lies at minus the shift in layout coordinates: with a shift of 500, the window
    // starts at -500 nm. The pixel is 1 nm here, so --pixel and --guard have no effect on this
    // path.
    o.window = {static_cast<double>(-o.shift[0]), static_cast<double>(-o.shift[1]), 1.0};
    if (!options.thresholdGiven) {
        o.options.threshold = o.process->resist.threshold;
    }
    return o;
}

// Builds the optics from a scene file, sizing the window to the layer instead of a fixed grid.
// Neither process nor the outer corners are set, which is why runOpc refuses a process window for
// an untiled scene.
OpcOptics sceneOptics(const OpcCommandOptions& options, const DrawnLayer& drawn, int threads) {
    OpcOptics o;
    o.options = options.opc;
    const imaging::SceneFile file = readSceneOrFail(options.scene, options.overrides);
    // The negated comparisons also refuse NaN. The pixel is a divisor just below, so zero must not
    // get past this point.
    if (!(options.pixel > 0.0) || !(options.guard >= 0.0)) {
        throw CommandFailure("--pixel must be > 0 and --guard ≥ 0", kExitUsage);
    }
    // The window: the layer's extent and a guard band on every side, whole pixels.
    const layout::Rect extent = layout::boundingBox(drawn.outlines);
    // Rounds up so that the guard is never cut short. A layer 1001 nm wide with a guard of 400 and
    // a pixel of 4 spans 1801 nm, or 450.25 pixels, and gets 451.
    const int nx =
        static_cast<int>(std::ceil((extent.width() + 2.0 * options.guard) / options.pixel));
    const int ny =
        static_cast<int>(std::ceil((extent.y2 - extent.y1 + 2.0 * options.guard) / options.pixel));
    // Multiplied in double because the product of two ints can overflow: 50000 x 50000 is 2.5
    // billion. Checked before the kernels are computed.
    if (static_cast<double>(nx) * ny > 64.0e6) {
        throw CommandFailure(options.layout + ": the layer spans " + std::to_string(nx) + " x " +
                                 std::to_string(ny) +
                                 " pixels; take a larger --pixel (the limit is 64 million)",
                             kExitUsage);
    }
    // The guard is laid off exactly on the low side, so what the rounding up added ends up on the
    // high side.
    o.window = {extent.x1 - options.guard, extent.y1 - options.guard, options.pixel};
    socs::KernelOptions k = kernelOptions(options.socs, threads);
    k.progress = tccProgressBar(options.quiet);
    k.decomposing = decompositionNotice(options.quiet);
    // The period is the whole-pixel window, not the unrounded extent, so that the kernels and the
    // imager repeat over the same length: 451 pixels of 4 nm make 1804 nm, not 1801.
    k.period = imaging::Period{nx * options.pixel, ny * options.pixel};
    try {
        const socs::SceneKernels kernels = socs::sceneKernels(file.scene, k);
        o.imager = std::make_unique<ilt::PixelImager>(kernels.kept, nx, ny);
    } catch (const std::invalid_argument& e) {
        throw CommandFailure(options.scene + ": " + e.what(), kExitUsage);
    }
    return o;
}

// The corrected layer in the same cell name, on the database grid of the input, and the CSV.
std::string writeCorrected(const OpcCommandOptions& options, const DrawnLayer& drawn,
                           const opc::OpcResult& result) {
    layout::GdsLibrary out;
    out.name = drawn.library.name;
    out.userUnitsPerDatabaseUnit = drawn.library.userUnitsPerDatabaseUnit;
    out.metersPerDatabaseUnit = drawn.library.metersPerDatabaseUnit;
    layout::GdsCell top;
    top.name = drawn.cell;
    // Nanometres in one database unit, the divisor that takes corrected coordinates back to the
    // input's grid.
    const double perUnit = drawn.library.nanometersPerDatabaseUnit();
    for (const layout::Polygon& p : result.corrected) {
        layout::GdsBoundary b;
        b.layer = drawn.key.layer;
        b.datatype = drawn.key.datatype;
        for (const layout::Point& q : p) {
            // Rounded to the nearest grid point, because GDS stores whole numbers. With 0.5 nm per
            // unit, a corner at 12.3 nm becomes 24.6 and is written as 25, which reads back as
            // 12.5 nm.
            b.points.push_back({static_cast<std::int32_t>(std::llround(q.x / perUnit)),
                                static_cast<std::int32_t>(std::llround(q.y / perUnit))});
        }
        top.boundaries.push_back(std::move(b));
    }
    out.cells[drawn.cell] = std::move(top);
    std::string bytes;
    try {
        bytes = layout::writeGdsLibrary(out);
    } catch (const std::invalid_argument& e) {
        // Counts as an output failure, not a usage one: the input was accepted, and it is the
        // result that cannot be written.
        throw CommandFailure(options.output + ": " + e.what(), kExitOutput);
    }
    std::string csvPath = options.csv.empty() ? options.output + ".csv" : options.csv;
    std::string error;
    // The layout goes first, and the table is attempted only once that has succeeded. Both calls
    // share one error string, which therefore describes the write that failed.
    if (!platform::writeFileAtomically(options.output, bytes, 0644, error) ||
        !platform::writeFileAtomically(csvPath, opc::fragmentTable(result.fragments), 0644,
                                       error)) {
        throw CommandFailure(error, kExitOutput);
    }
    return csvPath;
}

// The contest's scores of the drawn and the corrected layer, on the drawn clip's grid.
void printContestScores(const OpcOptics& optics, const opc::OpcResult& result, int threads) {
    const ContestProcess& process = *optics.process;
    std::vector<double> pixels(static_cast<std::size_t>(process.size) * process.size, 0.0);
    for (const layout::Polygon& p : result.corrected) {
        std::vector<std::array<long long, 2>> q;
        for (const layout::Point& v : p) {
            // Rounded to whole nanometres, as the grid's pixels are 1 nm, and moved by the drawn
            // clip's own shift. Centring the corrected shapes afresh could displace them against
            // the target.
            q.push_back({std::llround(v.x) + optics.shift[0], std::llround(v.y) + optics.shift[1]});
        }
        layout::fillClosedPolygon(q, process.size, pixels);
    }
    // The drawn layer is scored as its own mask, which gives the figures without any correction.
    const ContestScores before = scoreMask(optics.target, optics.target, process, threads);
    const ContestScores after = scoreMask(pixels, optics.target, process, threads);
    std::printf("contest scores: L2 %zu -> %zu, PVB %zu -> %zu, EPE %zu -> %zu (of %zu)\n",
                before.l2, after.l2, before.pvb, after.pvb, before.epe, after.epe,
                after.checkpoints);
}

// A whole layout in the full-chip tiles: one corrected GDS and every fragment's EPE.
void runTiledOpc(const OpcCommandOptions& options, const DrawnLayer& drawn, int threads) {
    TiledOpcRequest r;
    r.drawn = drawn.outlines;
    r.scene = options.scene;
    r.kernels = options.kernels;
    r.reading = options.reading;
    r.overrides = options.overrides;
    r.socs = options.socs;
    r.pixel = options.pixel;
    r.tile = options.tile;
    r.ambit = options.ambit;
    r.opc = options.opc;
    r.thresholdGiven = options.thresholdGiven;
    r.threads = threads;
    r.quiet = options.quiet;
    // The request is moved in and must not be read after this line.
    const opc::OpcResult result = correctLayoutInTiles(std::move(r));
    const std::string csvPath = writeCorrected(options, drawn, result);
    // The figures before and after are the first and last entries of the history, so the result
    // must hold at least one.
    std::printf("%zu polygons, %zu fragments in tiles: max |EPE| %.3f -> %.3f nm, rms %.3f -> "
                "%.3f nm in %.2f s: %s, %s\n",
                drawn.outlines.size(), result.fragments.size(), result.history.front().maxEpe,
                result.history.back().maxEpe, result.history.front().rmsEpe,
                result.history.back().rmsEpe, result.seconds, options.output.c_str(),
                csvPath.c_str());
}

// Checks the inputs, reads the layer, then takes either the tiled route or a single window.
// Problems with the inputs are raised before the correction starts, and files are written only
// after it has finished.
void runOpc(const OpcCommandOptions& options) {
    if (const auto problem = inputFileProblem(options.layout, "a GDS layout")) {
        throw CommandFailure(*problem, kExitUsage);
    }
    // Equal flags mean both optics or neither were given; the rest relies on exactly one being
    // present.
    if (options.scene.empty() == options.kernels.empty()) {
        throw CommandFailure("opc needs the optics: --scene SCENE or --kernels DIR (one of them)",
                             kExitUsage);
    }
    // Only a scene is checked as a file here. The kernel option names a directory, which
    // contestOptics reads for itself.
    if (!options.scene.empty()) {
        if (const auto problem = inputFileProblem(options.scene, "a scene file")) {
            throw CommandFailure(*problem, kExitUsage);
        }
    }
    const DrawnLayer drawn = readDrawn(options);
    // The standard lets hardware_concurrency return 0 when the count is unknown, so it is raised
    // to at least one thread.
    const int threads = options.threads > 0
                            ? options.threads
                            : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    if (options.tile > 0.0) {
        runTiledOpc(options, drawn, threads);
        return;
    }
    // Placed after the tiled branch on purpose, because a scene with a process window is accepted
    // there. In a single window, sceneOptics supplies no outer corners to weigh.
    if (!options.scene.empty() && options.opc.processWindow > 0.0) {
        throw CommandFailure("--process-window needs the contest's corners (--kernels DIR) or "
                             "--tile (a scene's nominal, max and min corners)",
                             kExitUsage);
    }
    // Since exactly one source was given, empty kernels imply a scene.
    const OpcOptics optics = options.kernels.empty() ? sceneOptics(options, drawn, threads)
                                                     : contestOptics(options, drawn);
    ThreadPool pool(threads);
    // Called with each iteration's figures. It prints to stderr, which keeps the summary on stdout
    // clear of progress lines, and does nothing under --quiet.
    auto progress = [&](int it, const opc::OpcIteration& s) {
        if (!options.quiet) {
            (void)std::fprintf(stderr,
                               "aerial opc: iteration %d  max |EPE| %.3f nm  rms %.3f nm  moved "
                               "%zu  held by width/space %zu\n",
                               it, s.maxEpe, s.rmsEpe, s.moved, s.held);
        }
    };
    opc::OpcResult result;
    try {
        // The outer corners are an empty list for a scene or a zero weight. Their pointers lead
        // into optics, which stays alive for the whole call.
        result = opc::correct(drawn.outlines, *optics.imager, optics.window, optics.options, &pool,
                              progress, optics.outer);
    } catch (const std::invalid_argument& e) {
        throw CommandFailure(options.layout + ": " + e.what(), kExitUsage);
    }
    const std::string csvPath = writeCorrected(options, drawn, result);
    if (optics.process) {
        printContestScores(optics, result, threads);
    }
    // The first entry is the state before any edge has moved, which makes it the "before" half of
    // the summary.
    const opc::OpcIteration& first = result.history.front();
    // The "after" half is worked out from the fragments themselves, the same ones written to the
    // CSV, so the summary agrees with that table.
    double maxAfter = 0.0;
    double squares = 0.0;
    for (const opc::Fragment& f : result.fragments) {
        // Errors are signed, so the largest is taken by magnitude. Final errors of 3 and -4 nm
        // give a maximum of 4 and an rms of the root of 25 / 2, about 3.536.
        maxAfter = std::max(maxAfter, std::abs(f.epe));
        squares += f.epe * f.epe;
    }
    const double rmsAfter = std::sqrt(squares / static_cast<double>(result.fragments.size()));
    // The iteration count leaves out the starting entry of the history: 13 entries are reported as
    // 12 iterations.
    std::printf(
        "%zu polygons, %zu fragments: max |EPE| %.3f -> %.3f nm, rms %.3f -> %.3f nm, %zu "
        "iterations in %.2f s: %s, %s\n",
        drawn.outlines.size(), result.fragments.size(), first.maxEpe, maxAfter, first.rmsEpe,
        rmsAfter, result.history.size() - 1, result.seconds, options.output.c_str(),
        csvPath.c_str());
}

}  // namespace

// Registers the subcommand and returns it with its callback. The shared pointer keeps the options
// alive for both, since the parser writes into them later. Defaults quoted in the help are plain
// text, so changing a field's initial value means changing the text too.
Command addOpcCommand(CLI::App& app) {
    auto options = std::make_shared<OpcCommandOptions>();
    CLI::App* command = app.add_subcommand(
        "opc", "Model-based OPC: move the edges of a layout's layer until it prints as drawn");
    command->add_option("layout", options->layout, "the layout: GDSII, a .glp clip or OASIS (through KLayout)")
        ->required()
        ->type_name("LAYOUT");
    command->add_option("-o,--output", options->output, "the corrected GDS to write")
        ->required()
        ->type_name("OUT.gds");
    command->add_option("--csv", options->csv, "every fragment's EPE (default OUT.gds.csv)")
        ->type_name("FILE");
    command->add_option("--scene", options->scene, "the optics and source (a scene file)")
        ->type_name("SCENE");
    command
        ->add_option("--kernels", options->kernels,
                     "a kernel folder instead (the contest's: the clip on its 2048 nm grid, its "
                     "nominal corner and resist; the contest's scores before and after)")
        ->type_name("DIR");
    // Any string passes the parser; contestOptics has it checked by readingOrFail. It has no
    // effect with an untiled scene.
    command->add_option("--reading", options->reading, "the contest files' reading (byte20)");
    command->add_option("--set", options->overrides, "override a scene value, e.g. optics.na=1.2")
        ->type_name("KEY=VALUE");
    command->add_option("--layer", options->layer, "the layer to correct, L/D")
        ->required()
        ->type_name("L/D");
    command->add_option("--cell", options->cell, "the cell (default: the single top cell)");
    addSceneKernelOptions(command, options->socs);
    command->add_option("--pixel", options->pixel, "the imaging grid, nm (default 4)");
    // Switches runOpc to the tiled route, where the process window is also allowed with a scene.
    command
        ->add_option("--tile", options->tile,
                     "correct the whole layout in full-chip tiles of this core, nm (a halo of "
                     "the kernels' ambit; docs/fullchip.md)")
        ->type_name("NM")
        ->check(CLI::PositiveNumber);
    command->add_option("--ambit", options->ambit, "with --tile: the kernels' reach, nm")
        ->type_name("NM")
        ->check(CLI::PositiveNumber);
    command->add_option("--guard", options->guard,
                        "guard band around the layer's extent, nm (default 400)");
    options->thresholdOption = command->add_option(
        "--threshold", options->opc.threshold,
        "the print threshold of the clear-field-normalised image (default 0.225)");
    command->add_option("--dose", options->opc.dose, "dose, a factor on the mask (default 1)");
    command->add_option("--iterations", options->opc.iterations, "at most (default 12)");
    // Any value above zero also makes contestOptics build the outer corners, which adds imagers
    // for those with kernels of their own. The parser does not check the range.
    command
        ->add_option("--process-window", options->opc.processWindow,
                     "weight W in [0, 1] of the max and min corners (with --kernels, or --tile): each "
                     "fragment moves by (1 − W) EPE_nominal + W · their mean EPE (default 0)")
        ->type_name("W");
    command->add_option("--fragment", options->opc.fragmentLength,
                        "longest inner fragment, nm (default 60)");
    command->add_option("--corner", options->opc.cornerLength,
                        "corner fragment length, nm (default 30)");
    command->add_option("--line-end", options->opc.lineEndLength,
                        "edges this short between convex corners are line ends, nm (default 120)");
    command->add_option("--damping", options->opc.damping, "step = damping x EPE (default 0.5)");
    command->add_option("--max-step", options->opc.maxStep, "nm per iteration (default 5)");
    command->add_option("--max-bias", options->opc.maxBias, "nm either way (default 40)");
    command->add_option("--min-width", options->opc.minWidth, "mask rule, nm (default 20)");
    command->add_option("--min-space", options->opc.minSpace, "mask rule, nm (default 20)");
    // Zero is let through on purpose, as it selects every core.
    command->add_option("--threads", options->threads, "threads (default: every core)")
        ->check(CLI::NonNegativeNumber);
    command->add_flag("-q,--quiet", options->quiet, "no progress on stderr");
    command->footer(
        "The layer's polygons are openings on an opaque mask, imaged in a periodic window of\n"
        "their extent plus --guard by the scene's Hopkins kernels. Writes OUT.gds (the cell, the\n"
        "corrected layer, flattened, on the input's database grid) and a CSV of every fragment's\n"
        "EPE before and after. Rectilinear polygons only. See docs/optimisation.md.\n" +
        std::string(kExitStatusHelp));
    // Captures the shared pointer by value, so the options outlive this function. Failures leave
    // runOpc as exceptions, so reaching the return means both files were written.
    return {command, [options] {
        runOpc(*options);
        return kExitSuccess;
    }};
}

}  // namespace aerial::tools
