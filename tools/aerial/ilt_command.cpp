// aerial ilt: the pixel mask that prints a target over the process corners.
#include <chrono>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "aerial/command.hpp"
#include "aerial/fullchip_inputs.hpp"
#include "aerial/socs_method.hpp"
#include "aerial/tiled_ilt_command.hpp"
#include "base/parallel/thread_pool.hpp"
#include "base/platform/private_files.hpp"
#include "io/npy/npy.hpp"
#include "io/png/png_grey.hpp"
#include "physical/imaging/scene_file.hpp"
#include "study/ilt/ilt_run.hpp"
#include "study/image_io/contest_process.hpp"
#include "study/plotting/gnuplot.hpp"
#include "study/support/single_run.hpp"

namespace aerial::tools {

namespace {

// The parser writes straight into these members, and the initial values stand for options that
// were not given. Several defaults are repeated in the help texts of addIltCommand, so a change
// here needs one there too.
struct IltCommandOptions {
    std::string target;
    std::string output;
    std::string scene;
    std::string kernels;
    std::string reading = "byte20";
    std::vector<std::string> overrides;
    SocsOptions socs;
    double pixel = 1.0;
    double defocus = 25.0;
    ilt::IltOptions ilt;
    // Zero asks for the machine's own thread count, which runIlt fills in without changing this
    // field.
    int threads = 0;
    std::string layer = "1";  // L or L/D: of mask.gds; with --tile the drawn layer too
    // Full-chip: the target a layout corrected in tiles of this core (nm).
    double tile = 0.0;
    // From here to stitchOnly the members are used by the tiled run alone; the single-grid path
    // ignores them.
    std::string window;
    std::string cell;
    double ambit = 0.0;
    double blend = 64.0;
    // -1 means no single tile was chosen. The option's check refuses negative numbers, so a user
    // cannot type this value.
    int onlyTile = -1;
    bool stitchOnly = false;
    bool quiet = false;
};

// The target: a 2-D .npy of 0/1 values (anything ≥ 0.5 is inside).
std::vector<double> readTarget(const std::string& path, int& nx, int& ny) {
    if (const auto problem = inputFileProblem(path, "a target")) {
        throw CommandFailure(*problem, kExitUsage);
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    npy::Array a;
    try {
        a = npy::decode(bytes.str());
    } catch (const npy::FormatError& e) {
        throw CommandFailure(path + ": " + e.what(), kExitUsage);
    }
    // Arrays of another element type are refused, not converted, even when they hold plain 0 and
    // 1.
    if (a.dtype != npy::DType::Float64 || a.shape.size() != 2) {
        throw CommandFailure(path + ": the target must be a 2-D float64 array (rows = y)",
                             kExitUsage);
    }
    // Rows run along y, so a shape of (2, 3) gives ny = 2 and nx = 3. Pixel (x, y) is at y * nx +
    // x, the order the rest of this command relies on.
    ny = static_cast<int>(a.shape[0]);
    nx = static_cast<int>(a.shape[1]);
    std::vector<double> target(a.values.size());
    bool any = false;
    for (std::size_t i = 0; i < target.size(); ++i) {
        // Without this test a NaN would quietly count as outside, since its comparison with 0.5 is
        // false, and an infinity would count as inside.
        if (!std::isfinite(a.values[i])) {
            throw CommandFailure(path + ": the target holds a value that is not a number",
                                 kExitUsage);
        }
        target[i] = a.values[i] >= 0.5 ? 1.0 : 0.0;
        any = any || target[i] == 1.0;
    }
    if (!any) {
        throw CommandFailure(path + ": the target is empty (no value ≥ 0.5): nothing to print",
                             kExitUsage);
    }
    return target;
}

// target | mask | nominal print, as three grey panels side by side, each pixel the mean of a
// block (at most 512 across), written by libpng: drawing it through gnuplot took longer than the
// optimisation's last steps.
std::string maskPicture(const std::vector<double>& target, const std::vector<double>& mask,
                        const std::vector<double>& printed, int nx, int ny) {
    // The block size is rounded up so that the longer side fits into 512 blocks: 2000 pixels give
    // (2000 + 511) / 512 = 4 and a panel 500 wide, while 512 pixels give 1 and stay as they are.
    const int step = std::max(1, (std::max(nx, ny) + 511) / 512);
    const int w = (nx + step - 1) / step;
    const int h = (ny + step - 1) / step;
    const int gap = 4;
    const int width = 3 * w + 2 * gap;
    // The starting value of 0.5 is what remains visible in the two gaps, a mid grey between the
    // panels.
    std::vector<double> picture(static_cast<std::size_t>(width) * h, 0.5);
    const std::vector<const std::vector<double>*> panels = {&target, &mask, &printed};
    for (std::size_t k = 0; k < panels.size(); ++k) {
        const std::vector<double>& v = *panels[k];
        const int left = static_cast<int>(k) * (w + gap);
        for (int r = 0; r < h; ++r) {
            for (int c = 0; c < w; ++c) {
                double sum = 0.0;
                int count = 0;
                // The last block may be cut off by the edge, so its mean is taken over the pixels
                // it really has. With nx = 1025 the step is 3 and w is 342; the last block starts
                // at x = 1023 and is two pixels wide. Because w and h are rounded up, a block
                // holds at least one pixel and count is not zero.
                for (int y = r * step; y < std::min(ny, (r + 1) * step); ++y) {
                    for (int x = c * step; x < std::min(nx, (c + 1) * step); ++x) {
                        // Pixels are cut to 0 or 1 before averaging, so a grey level is the share
                        // of the block at or above 0.5, for the print as well as for the mask.
                        sum += v[static_cast<std::size_t>(y) * nx + x] >= 0.5 ? 1.0 : 0.0;
                        ++count;
                    }
                }
                // Row 0 at the top of the picture is the largest y, as a plot shows it.
                picture[static_cast<std::size_t>(h - 1 - r) * width + left + c] = sum / count;
            }
        }
    }
    return png::encodeGrey(picture, width, h);
}

// Builds a gnuplot script with its data inline. Each '-' in the plot line reads one block ended by
// "e", in the order of the curves, so the first pass must write the totals and the second the
// nominal losses.
std::string lossPicture(const ilt::IltResult& result) {
    std::string s = "set xlabel 'iteration'\nset ylabel 'loss'\nset logscale y\nset key top right\n";
    s += "plot '-' with lines title 'total', '-' with lines title 'nominal'\n";
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < result.history.size(); ++i) {
            // A logarithmic axis has no place for zero, so a loss of 0 is lifted to a tiny
            // positive number.
            const double v = pass == 0 ? result.history[i].total() : result.history[i].nominal;
            s += std::to_string(i) + " " + gnuplotNumber(std::max(v, 1e-300)) + "\n";
        }
        s += "e\n";
    }
    return s;
}

// The contest's corners from a kernel folder, and the target on its grid.
ilt::CornerSet contestCorners(const IltCommandOptions& options, std::vector<double>& target,
                              int& nx, int& ny) {
    const ContestProcess process = contestProcessOrFail(options.kernels, options.reading);
    // The comparison is exact: a name ending in ".NPY" takes the other branch and is read as a
    // contest picture.
    const std::string ext = std::filesystem::path(options.target).extension().string();
    if (ext == ".npy") {
        // readTarget takes nx and ny from the file, and both must then equal the kernels' size, so
        // the grid is square.
        target = readTarget(options.target, nx, ny);
        if (nx != process.size || ny != process.size) {
            // The kernels' orders are those of their own period: another grid would image at
            // the wrong frequencies.
            throw CommandFailure(options.target + ": the target is " + std::to_string(nx) + " x " +
                                     std::to_string(ny) + " pixels; the kernels' grid is " +
                                     std::to_string(process.size) + " x " +
                                     std::to_string(process.size),
                                 kExitUsage);
        }
    } else {
        if (const auto problem = inputFileProblem(options.target, "a target")) {
            throw CommandFailure(*problem, kExitUsage);
        }
        try {
            // The picture is read at the kernels' own size, so no comparison is needed afterwards
            // and nx and ny follow from process.size.
            target = readContestPicture(options.target, process.size);
        } catch (const std::exception& e) {
            throw CommandFailure(e.what(), kExitUsage);
        }
        nx = ny = process.size;
    }
    // The two lists run in parallel: entry i of names belongs to entry i of sets, so they must be
    // filled together.
    std::vector<std::pair<std::shared_ptr<const hopkins::KernelSet>, double>> sets;
    std::vector<std::string> names;
    for (const ProcessCorner& c : process.corners) {
        sets.emplace_back(c.kernels, c.dose);
        names.push_back(c.name);
    }
    try {
        return ilt::cornersOf(sets, names, nx, ny);
    } catch (const std::invalid_argument& e) {
        throw CommandFailure(options.target + ": " + e.what() + " (the kernels' grid is " +
                                 std::to_string(process.size) + " x " +
                                 std::to_string(process.size) + ")",
                             kExitUsage);
    }
}

// A target given as a scene file: its own mask on the --pixel grid.
bool isSceneFile(const std::string& path) {
    // Judged by the ending alone, in lower case; the file is not opened here.
    return std::filesystem::path(path).extension() == ".toml";
}

// Sets nx and ny from the scene and the pixel size, so it has to run before sceneCorners, which
// takes the grid as input. The --set overrides are applied here and again in sceneCorners, so with
// a separate --scene they act on both files.
std::vector<double> sceneMaskTarget(const IltCommandOptions& options, int& nx, int& ny) {
    if (const auto problem = inputFileProblem(options.target, "a target")) {
        throw CommandFailure(*problem, kExitUsage);
    }
    const imaging::SceneFile file = readSceneOrFail(options.target, options.overrides);
    try {
        return ilt::sceneTarget(file.scene, options.pixel, nx, ny);
    } catch (const std::invalid_argument& e) {
        throw CommandFailure(options.target + ": " + e.what(), kExitUsage);
    }
}

// Builds the corners for a grid that is already fixed by the target. The kernels are computed for
// nx by ny pixels of the --pixel size, so a target given as .npy is taken to have that pixel size
// too.
ilt::CornerSet sceneCorners(const IltCommandOptions& options, int nx, int ny, int threads) {
    // The optics of --scene, or of the target scene itself.
    const std::string& path = options.scene.empty() ? options.target : options.scene;
    if (const auto problem = inputFileProblem(path, "a scene file")) {
        throw CommandFailure(*problem, kExitUsage);
    }
    const imaging::SceneFile file = readSceneOrFail(path, options.overrides);
    socs::KernelOptions k = kernelOptions(options.socs, threads);
    k.progress = tccProgressBar(options.quiet);
    k.decomposing = decompositionNotice(options.quiet);
    try {
        return ilt::sceneCorners(file.scene, nx, ny, options.pixel, options.defocus, k);
    } catch (const std::invalid_argument& e) {
        throw CommandFailure(path + ": " + e.what(), kExitUsage);
    }
}

// --layer L or L/D (datatype 0 when not given).
layout::LayerKey maskLayer(const std::string& text) {
    // "5" is completed to "5/0" before parsing, so an error message shows the text with the added
    // datatype.
    if (text.find('/') == std::string::npos) {
        return layerOrFail(text + "/0", "--layer");
    }
    return layerOrFail(text, "--layer");
}

// A layout corrected in full-chip tiles.
void runTiled(const IltCommandOptions& options, int threads) {
    // Equal emptiness covers two mistakes in one test: no optics given, and both kinds given.
    if (options.scene.empty() == options.kernels.empty()) {
        throw CommandFailure("ilt --tile needs the optics: --scene SCENE or --kernels DIR (one of "
                             "them)",
                             kExitUsage);
    }
    // Here the layer selects what is read from the layout, so the datatype must be spelled out.
    // The default "1" has no slash, which means that leaving out --layer ends here as well.
    if (options.layer.find('/') == std::string::npos) {
        throw CommandFailure("ilt --tile needs the drawn layer: --layer L/D", kExitUsage);
    }
    TiledIltRequest r;
    r.layout = options.target;
    r.layer = options.layer;
    r.cell = options.cell;
    r.output = options.output;
    r.window = options.window;
    r.corners.kernels = options.kernels;
    r.corners.scene = options.scene;
    r.corners.reading = options.reading;
    r.corners.overrides = options.overrides;
    r.corners.socs = options.socs;
    // An ambit that was not given stays 0, which addCorners reads as 1024 nm when the optics come
    // from a scene.
    r.corners.ambit = options.ambit;
    r.corners.defocus = options.defocus;
    r.corners.quiet = options.quiet;
    r.pixel = options.pixel;
    r.tile = options.tile;
    // These settings have already passed ilt::checkOptions in runIlt.
    r.options.ilt = options.ilt;
    r.options.blend = options.blend;
    r.onlyTile = options.onlyTile;
    r.stitchOnly = options.stitchOnly;
    // The resolved count is passed, since options.threads may still be 0.
    r.threads = threads;
    r.quiet = options.quiet;
    runTiledIlt(r);
}

// Optimises the mask, cuts it to 0 and 1, prints and scores that binary mask, then writes the
// files. The output directory is made and tested first, so that a long optimisation is not spent
// on a result that has nowhere to go.
void writeResult(const IltCommandOptions& options, const std::vector<double>& target,
                 const ilt::CornerSet& corners, int nx, int ny, int threads) {
    std::string error;
    if (!platform::makeDirectories(options.output, false, error)) {
        throw CommandFailure(error, kExitOutput);
    }
    // A directory that existed before may still refuse writes, which creating it does not reveal.
    if (::access(options.output.c_str(), W_OK) != 0) {
        throw CommandFailure(options.output + ": the output directory is not writable",
                             kExitOutput);
    }
    ThreadPool pool(threads);
    const bool terminal = ::isatty(STDERR_FILENO) != 0;
    // The coarse start's steps count first when it runs (a grid too small for it skips it).
    const int total = options.ilt.iterations +
                      (options.ilt.coarsen > 1 ? options.ilt.coarseIterations : 0);
    // With 15 steps and 200 coarse ones the total is 215 and every is 21, about ten reports per
    // run. For fewer than ten steps the division gives 0, and the lower bound of 1 keeps the
    // remainder in progress from dividing by zero.
    const int every = std::max(1, total / 10);
    const auto start = std::chrono::steady_clock::now();
    // On a terminal each call rewrites one line, with the line end held back until the last step.
    // In a log file that would run together, so there a full line is written at every tenth or so
    // of the run and at the last step. It writes to stderr, which leaves stdout to the summary.
    auto progress = [&](int it, const ilt::LossTerms& t) {
        if (options.quiet || (it % every != 0 && it != total && !terminal)) {
            return;
        }
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        (void)std::fprintf(stderr,
                     "%saerial ilt: iteration %d/%d  nominal %.6g  variation %.6g  band %.4g  edge %.4g  "
                     "probe %.4g  smoothness %.4g  greyness %.4g  feature %.4g  %.2f s%s",
                     terminal ? "\r" : "", it, total, t.nominal, t.variation, t.band, t.edge,
                     t.probe, t.smoothness, t.greyness, t.feature, s,
                     terminal && it != total ? "" : "\n");
    };
    ilt::IltResult result;
    try {
        result = ilt::optimise(target, corners.corners, options.ilt, &pool, progress);
    } catch (const std::invalid_argument& e) {
        throw CommandFailure(e.what(), kExitUsage);
    }
    // The scores and prints are taken from the mask cut to two levels, not from the continuous one
    // the optimiser worked on, because the two can print differently.
    const std::vector<double> binary = ilt::binarised(result.mask);
    const ilt::Prints prints =
        ilt::printsOf(binary, target, corners, options.ilt.resist, &pool);
    std::vector<socs::NamedFile> files;
    try {
        const layout::LayerKey key = maskLayer(options.layer);
        files = ilt::iltFiles(result, prints, corners, nx, ny, options.pixel, key.layer,
                              key.datatype);
    } catch (const std::invalid_argument& e) {
        throw CommandFailure(e.what(), kExitUsage);
    }
    // The picture shows the first print as the nominal one, so the corner list has to begin with
    // the nominal corner.
    files.push_back({"mask.png", maskPicture(target, binary, prints.printed.front(), nx, ny)});
    // The files are written side by side (each is synced to disk, which is most of its cost),
    // and gnuplot draws the loss meanwhile.
    std::string plotProblem;
    // An exception that left the thread's function would end the whole process, so it is kept as
    // text. The main thread reads plotProblem after the join, and no lock is needed.
    std::thread plot([&] {
        try {
            runGnuplot({options.output + "/loss.png", ImageFormat::Png, 800, 500},
                       lossPicture(result));
        } catch (const std::exception& e) {  // a PlotError, or no memory for the script
            plotProblem = e.what();
        }
    });
    // One slot per file: each writer touches its own element and the vector keeps its size while
    // they run, so they need no lock. An empty string stands for success.
    std::vector<std::string> errors(files.size());
    std::vector<std::thread> writers;
    writers.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        // The index is captured by value because the loop changes it while the thread runs. The
        // rest is captured by reference and outlives the threads, which are joined below.
        writers.emplace_back([&, i] {
            if (!platform::writeFileAtomically(options.output + "/" + files[i].name,
                                               files[i].bytes, 0644, errors[i])) {
                // A failure that came without a message gets one here; left empty, it would be
                // counted as a written file.
                errors[i] = errors[i].empty() ? files[i].name + ": not written" : errors[i];
            } else {
                // Whatever text a successful write may have left is removed, since the check below
                // treats it as an error.
                errors[i].clear();
            }
        });
    }
    // Every thread is joined before an error is thrown: destroying a std::thread that is still
    // joinable ends the process, and the threads refer to locals of this function.
    for (std::thread& t : writers) {
        t.join();
    }
    plot.join();
    // The first failure in file order is reported. The other files have been attempted by then and
    // may be in the directory.
    for (const std::string& e : errors) {
        if (!e.empty()) {
            throw CommandFailure(e, kExitOutput);
        }
    }
    // A missing loss plot costs a warning and no more: the mask and scores are already written,
    // and the command still succeeds.
    if (!plotProblem.empty()) {
        std::cerr << "aerial ilt: warning: no picture: " << plotProblem << "\n";
    }
    // The history is taken to hold the starting state besides the steps, so 216 entries are shown
    // as 215 iterations.
    std::printf("L2 %lld  PVB %lld  EPE %lld  %zu iterations in %.2f s: %s\n", prints.scores.l2,
                prints.scores.pvb, prints.scores.epe, result.history.size() - 1, result.seconds,
                options.output.c_str());
}

// Checks the settings, settles the thread count, then goes one of two ways: the tiled run, or
// target and corners on one grid followed by writeResult. The optimiser's settings are checked
// before a file is read, so a bad number is reported at once.
void runIlt(const IltCommandOptions& options) {
    try {
        ilt::checkOptions(options.ilt);
    } catch (const std::invalid_argument& e) {
        throw CommandFailure(e.what(), kExitUsage);
    }
    // hardware_concurrency may return 0 when the count is unknown, hence the lower bound of one
    // thread.
    const int threads = options.threads > 0
                            ? options.threads
                            : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // The tiled run leaves before the checks below because its rules differ: runTiled makes its
    // own, and a scene file as the target does not supply the optics there.
    if (options.tile > 0.0) {
        runTiled(options, threads);
        return;
    }
    // With a kernel folder the target is not treated as a scene, even if its name ends in .toml.
    const bool sceneTargetGiven = options.kernels.empty() && isSceneFile(options.target);
    if (!options.scene.empty() && !options.kernels.empty()) {
        throw CommandFailure("ilt takes the optics from --scene SCENE or --kernels DIR, not both",
                             kExitUsage);
    }
    if (options.scene.empty() && options.kernels.empty() && !sceneTargetGiven) {
        throw CommandFailure("ilt needs the optics: --scene SCENE or --kernels DIR (or a scene "
                             "file as the target)",
                             kExitUsage);
    }
    int nx = 0;
    int ny = 0;
    std::vector<double> target;
    ilt::CornerSet corners;
    if (!options.kernels.empty()) {
        corners = contestCorners(options, target, nx, ny);
    } else {
        // The target must come first, since it sets the nx and ny that sceneCorners is given by
        // value.
        target = sceneTargetGiven ? sceneMaskTarget(options, nx, ny)
                                  : readTarget(options.target, nx, ny);
        corners = sceneCorners(options, nx, ny, threads);
    }
    // readTarget has made this test already; here it also covers targets drawn from a scene or a
    // contest picture. A mask area smaller than the grid can resolve may leave no pixel at 0.5.
    if (std::none_of(target.begin(), target.end(), [](double v) { return v >= 0.5; })) {
        throw CommandFailure(options.target + ": the target is empty (no value ≥ 0.5): nothing to "
                             "print",
                             kExitUsage);
    }
    writeResult(options, target, corners, nx, ny, threads);
}

}  // namespace

// Registers the options and returns the subcommand with the function that runs it. Parsing happens
// after this function has returned and writes through references into the options, so they live in
// a shared_ptr that the returned function holds too.
Command addIltCommand(CLI::App& app) {
    auto options = std::make_shared<IltCommandOptions>();
    CLI::App* command = app.add_subcommand(
        "ilt", "Inverse lithography: the pixel mask that prints a target across focus and dose");
    command->add_option("target", options->target,
                        "the target: a 2-D .npy of 0/1, rows along y; a scene file (.toml: its "
                        "mask on the --pixel grid, its optics unless --scene); with --kernels "
                        "also a .glp, GDS or PNG clip on the contest's grid")
        ->required()
        ->type_name("TARGET");
    command->add_option("-o,--output", options->output, "directory to write the mask into")
        ->required()
        ->type_name("DIR");
    command->add_option("--scene", options->scene, "the optics and source (a scene file)")
        ->type_name("SCENE");
    command
        ->add_option("--kernels", options->kernels,
                     "a kernel folder instead: the contest's (focus/ and defocus/ as its three "
                     "corners), aerial kernels output, or a .npy stack")
        ->type_name("DIR");
    command->add_option("--reading", options->reading,
                        "the contest files' reading: byte20 (default, the published scores') or "
                        "byte24")
        ->type_name("R");
    command->add_option("--set", options->overrides, "override a scene value, e.g. optics.na=1.2")
        ->type_name("KEY=VALUE");
    addSceneKernelOptions(command, options->socs);
    // Zero and negative sizes are refused during parsing, before runIlt sees them.
    command->add_option("--pixel", options->pixel, "the target's pixel, nm (default 1)")
        ->type_name("NM")
        ->check(CLI::PositiveNumber);
    command
        ->add_option("--defocus", options->defocus,
                     "defocus of the min corner, nm (default 25): corners are nominal, dose 1.02, "
                     "and this defocus at dose 0.98")
        ->type_name("NM");
    // Zero is allowed, which leaves no steps at the target's own pixels.
    command->add_option("--iterations", options->ilt.iterations, "steps at the target's own pixels (default 15)")
        ->type_name("N")
        ->check(CLI::Range(0, 100000));
    // This value has no range check in the parser; like the other optimiser settings it goes
    // through ilt::checkOptions at the start of runIlt.
    command
        ->add_option("--coarsen", options->ilt.coarsen,
                     "start on pixels this many times larger (default 4; 1: no coarse start)")
        ->type_name("F");
    command->add_option("--coarse-iterations", options->ilt.coarseIterations,
                        "steps of the coarse start (default 200)")
        ->type_name("N");
    command->add_option("--step", options->ilt.step, "Adam's rate on the mask field (default 0.2)")
        ->type_name("S");
    command
        ->add_option("--pv-weight", options->ilt.variationWeight,
                     "weight of the max and min corners' errors (default 1)")
        ->type_name("W");
    command->add_option("--tv-weight", options->ilt.totalVariation,
                        "weight of the mask's total variation (default 0)")
        ->type_name("W");
    command
        ->add_option("--binary-weight", options->ilt.binarisation,
                     "weight pushing pixels to 0 or 1 (default 0)")
        ->type_name("W");
    command
        ->add_option("--band-weight", options->ilt.bandWeight,
                     "weight of Σ (Z_max − Z_min)², the band made smooth (default 3.5)")
        ->type_name("W");
    command
        ->add_option("--epe-weight", options->ilt.edgeWeight,
                     "extra weight of the nominal error on the EPE checkpoints' pixels (default 3)")
        ->type_name("W");
    command
        ->add_option("--probe-weight", options->ilt.probeWeight,
                     "weight of the nominal intensity's distance to the wrong side of the threshold "
                     "at the pixels the EPE checkpoints test (default 10000)")
        ->type_name("W");
    command
        ->add_option("--probe-margin", options->ilt.probeMargin,
                     "how far past the threshold a probe's intensity must be (default 0.02)")
        ->type_name("DI");
    command
        ->add_option("--probe-growth", options->ilt.probeGrowth,
                     "after each step, a probe still on the wrong side weighs this many times "
                     "more (default 1.5; 1: fixed)")
        ->type_name("G");
    command
        ->add_option("--probe-growth-limit", options->ilt.probeGrowthLimit,
                     "the largest factor a probe's weight grows by (default 30)")
        ->type_name("F");
    command
        ->add_option("--feature-weight", options->ilt.featureWeight,
                     "weight of the minimum-feature term Σ (m − box mean)² (default 0)")
        ->type_name("W");
    command
        ->add_option("--feature-radius", options->ilt.featureRadius,
                     "half-width of the minimum-feature box, pixels (default 8)")
        ->type_name("PX");
    // The optimiser and the final scoring share this resist: writeResult hands options.ilt to the
    // one and its resist member to the other.
    command->add_option("--steepness", options->ilt.resist.steepness,
                        "the sigmoid resist's steepness (default 50)");
    command->add_option("--threshold", options->ilt.resist.threshold,
                        "the sigmoid resist's threshold (default 0.225)");
    command
        ->add_option("--layer", options->layer,
                     "layer of mask.gds, L or L/D (default 1); with --tile the layout's drawn "
                     "layer L/D, and mask.gds's")
        ->type_name("L[/D]");
    // The check refuses 0, so a tile size above 0 in runIlt means exactly that the option was
    // given.
    command
        ->add_option("--tile", options->tile,
                     "correct a whole layout (TARGET: GDSII, .glp or OASIS) in full-chip tiles of "
                     "this core, nm; each tile optimised with a halo of the kernels' ambit, the "
                     "tiles' masks blended (docs/fullchip.md)")
        ->type_name("NM")
        ->check(CLI::PositiveNumber);
    command->add_option("--window", options->window, "with --tile: correct only this region, nm")
        ->type_name("X1,Y1,X2,Y2");
    command->add_option("--cell", options->cell, "with --tile: the cell (default: the single top cell)")
        ->type_name("NAME");
    // As 0 is refused here, a stored 0 can stand for an ambit that was not given.
    command
        ->add_option("--ambit", options->ambit,
                     "with --tile: the kernels' reach, nm (default half their period; scene "
                     "kernels are made for twice it, default 1024)")
        ->type_name("NM")
        ->check(CLI::PositiveNumber);
    command
        ->add_option("--blend", options->blend,
                     "with --tile: half-width of the blend across each core border, nm (default "
                     "64)")
        ->type_name("NM")
        ->check(CLI::NonNegativeNumber);
    command->add_option("--only-tile", options->onlyTile,
                        "with --tile: optimise and keep this tile only (tasks run apart)")
        ->type_name("I")
        ->check(CLI::NonNegativeNumber);
    command->add_flag("--stitch-only", options->stitchOnly,
                      "with --tile: blend and score the kept tiles, optimise none");
    // An explicit 0 is accepted and acts like the default, every core.
    command->add_option("--threads", options->threads, "threads (default: every core)")
        ->type_name("N")
        ->check(CLI::NonNegativeNumber);
    command->add_flag("-q,--quiet", options->quiet, "no progress on stderr");
    // The std::string around the last part is needed because two character arrays cannot be joined
    // with +.
    command->footer(
        "Writes DIR/mask.npy (binary, as scored), mask-continuous.npy, print-{nominal,max,min}.npy,\n"
        "score.json (l2, pvb, shots, iterations, seconds), loss.csv, loss.png, mask.png and\n"
        "mask.gds (the binary mask as rectangles on the pixel grid). The loss, its gradient and\n"
        "every default are in docs/optimisation.md. With --tile: plan.json, ilt-tiles/ (kept: a\n"
        "rerun optimises only what is missing), mask.gds over the region in the layout's\n"
        "coordinates, mask.npy (a region of at most 16 M pixels) and score.json.\n" +
        std::string(kExitStatusHelp));
    // The function keeps its own share of the options and reads them when it is called, after
    // parsing. Success is the one status returned here; failures leave runIlt as exceptions.
    return {command, [options] {
        runIlt(*options);
        return kExitSuccess;
    }};
}

}  // namespace aerial::tools
