// aerial kernels: the Hopkins kernels of a scene's optics and source, written for other tools.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "aerial/command.hpp"
#include "aerial/kernel_fit.hpp"
#include "aerial/socs_method.hpp"
#include "physical/hopkins/kernel_image.hpp"
#include "physical/imaging/image.hpp"
#include "physical/imaging/scene_file.hpp"
#include "base/platform/private_files.hpp"
#include "study/plotting/gnuplot.hpp"
#include "io/npy/npy.hpp"
#include "physical/socs/iccad_kernels.hpp"
#include "physical/socs/kernel_files.hpp"
#include "physical/socs/scene_kernels.hpp"
#include "study/support/single_run.hpp"

namespace aerial::tools {

namespace {

// Options for two modes of one command. A non-empty fit.directory selects the fit, which takes
// over scene and threads from here; otherwise a scene and an output directory are needed to write
// kernels.
struct KernelsOptions {
    std::string scene;
    std::string output;
    std::vector<std::string> overrides;
    SocsOptions socs;
    int square = 0;
    double pixel = 0.0;
    int threads = 0;
    int pictures = 8;
    bool check = false;
    std::string format = "aerial";
    KernelFitOptions fit;
};

// The kernels cut to the contest's 35 × 35 orders of a 2048 nm period, and the largest share of
// a kernel's norm² that the cut dropped.
hopkins::KernelSet contestGrid(const hopkins::KernelSet& all, double& dropped) {
    // The incoming set must already be for the contest's period. Orders are selected by their
    // indices alone, and an index stands for the same spatial frequency only when the periods
    // agree.
    hopkins::KernelSet out;
    out.orders.periodX = out.orders.periodY = socs::kIccadPeriod;
    out.orders.maxM = out.orders.maxN = socs::kIccadSize / 2;
    // Positions of the surviving orders in the full set. They are collected once and used for each
    // kernel, so that values and order list keep the same sequence.
    std::vector<std::size_t> kept;
    for (std::size_t o = 0; o < all.orders.size(); ++o) {
        const hopkins::DiffractionOrder d = all.orders.orders[o];
        if (std::abs(d.m) <= out.orders.maxM && std::abs(d.n) <= out.orders.maxN) {
            out.orders.orders.push_back(d);
            kept.push_back(o);
        }
    }
    dropped = 0.0;
    for (std::size_t i = 0; i < all.count(); ++i) {
        double total = 0.0;
        double inside = 0.0;
        for (std::size_t o = 0; o < all.orders.size(); ++o) {
            // The norm is summed over the orders before the cut, and the second loop sums what
            // survives. A kernel with total 1.0 and inside 0.98 has lost a share of 0.02.
            total += std::norm(all.kernel(i)[o]);
        }
        for (std::size_t o : kept) {
            out.kernels.push_back(all.kernel(i)[o]);
            inside += std::norm(all.kernel(i)[o]);
        }
        // Keeps the worst kernel's loss. A kernel whose values are all zero counts as having lost
        // nothing, which also avoids a division by zero.
        dropped = std::max(dropped, total > 0.0 ? 1.0 - inside / total : 0.0);
    }
    // Weights and energies are carried over unchanged and the cut kernels are not normalised
    // again, so a kernel that lost orders contributes that much less intensity.
    out.weights = all.weights;
    out.totalEnergy = all.totalEnergy;
    out.smallestEigenvalue = all.smallestEigenvalue;
    return out;
}

// fh*.bin + scales.txt in the contest's layout (read from byte 20) and the same kernels as a
// .npy stack (kernels.npy (K, 35, 35) complex128 [k, y, x], zero order at 17; weights.npy).
// Each file of a kernel set replaced whole in the output directory, made when missing.
void writeNamedFiles(const std::string& directory, const std::vector<socs::NamedFile>& files) {
    std::string error;
    if (!platform::makeDirectories(directory, false, error)) {
        throw CommandFailure(error, kExitOutput);
    }
    // Each file is replaced on its own, and the first failure ends the loop with the output
    // status; files written before it stay in place.
    for (const socs::NamedFile& f : files) {
        if (!platform::writeFileAtomically(directory + "/" + f.name, f.bytes, 0644, error)) {
            throw CommandFailure(error, kExitOutput);
        }
    }
}

void writeIccadKernels(const KernelsOptions& options, const socs::SceneKernels& kernels) {
    double dropped = 0.0;
    const hopkins::KernelSet grid = contestGrid(kernels.kept, dropped);
    // The small threshold lets rounding in the two sums pass without a message. Above it the user
    // learns that the fixed grid cuts off part of what the optics transmit.
    if (dropped > 1e-12) {
        std::cerr << "aerial kernels: warning: the contest's 35 x 35 orders drop up to "
                  << gnuplotNumber(100.0 * dropped)
                  << "% of a kernel's norm^2 (the optics pass orders beyond 17/2048 nm^-1)\n";
    }
    std::vector<socs::NamedFile> files = socs::iccadKernelFiles(grid);
    // Starts out as zeros and is filled by order index, because the set may hold fewer than 35 x
    // 35 orders; those that are absent stay zero in the written array.
    std::vector<hopkins::Complex> stack(grid.count() * 35 * 35);
    for (std::size_t i = 0; i < grid.count(); ++i) {
        for (std::size_t o = 0; o < grid.orders.size(); ++o) {
            const hopkins::DiffractionOrder d = grid.orders.orders[o];
            // Shifts the signed indices so that -17 lands on 0: within a kernel, order (0, 0) goes
            // to 17 * 35 + 17 = 612 and order (17, 17) to 1224, the last element.
            stack[i * 35 * 35 + static_cast<std::size_t>(d.n + 17) * 35 + (d.m + 17)] =
                grid.kernel(i)[o];
        }
    }
    files.push_back({"kernels.npy", npy::encode(stack.data(), {grid.count(), 35, 35})});
    files.push_back({"weights.npy", npy::encode(grid.weights.data(), {grid.count()})});
    // Reached when each file's bytes are ready, so that a failure while encoding leaves the
    // directory untouched.
    writeNamedFiles(options.output, files);
    std::printf("%zu kernels of %zu, %.6f of the energy, on the contest's grid (2048 nm, 35 x 35 "
                "orders), %s in %.3f s: %s\n",
                grid.count(), kernels.all.count(), kernels.kept.energyKept(),
                kernels.fromCache ? "read from the cache" : "computed", kernels.seconds,
                options.output.c_str());
}

// A row of small images: the first kernels in space, each titled with its weight. A kernel's
// phase is arbitrary, and an odd kernel with a real spectrum is imaginary in space, so each is
// drawn as Re(e^{-iα} k) with α = arg(Σ k²)/2, the real projection that holds the most of it.
std::string pictureScript(const hopkins::KernelSet& kernels,
                          const std::vector<hopkins::Complex>& space, int nx, int ny, double px,
                          double py, std::size_t count) {
    // At most four pictures to a row, with the number of rows rounded up: 3 kernels give 3 columns
    // and 1 row, 8 give 4 columns and 2 rows.
    const int columns = static_cast<int>(std::min<std::size_t>(count, 4));
    const int rows = static_cast<int>((count + 3) / 4);
    std::string s =
        "set multiplot layout " + std::to_string(rows) + "," + std::to_string(columns) + " title " +
        gnuplotQuote("Re(e^{-iα} k_i(x, y)), the phase α that makes it most real; nm") + "\n";
    s += "unset key\nset size ratio -1\nset palette defined (-1 'blue', 0 'white', 1 'red')\n";
    s += "unset colorbox\nset tics font ',7'\nset autoscale fix\n";
    const std::size_t cells = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    std::vector<double> drawn(cells);
    for (std::size_t i = 0; i < count; ++i) {
        hopkins::Complex squares(0.0, 0.0);
        for (std::size_t c = 0; c < cells; ++c) {
            // The plain square, not |k|², since the phase is what is wanted. For a purely
            // imaginary kernel the sum is negative, its argument is π, and the turn is -i, which
            // makes the kernel real.
            squares += space[i * cells + c] * space[i * cells + c];
        }
        const hopkins::Complex turn = std::polar(1.0, -0.5 * std::arg(squares));
        double peak = 0.0;
        for (std::size_t c = 0; c < cells; ++c) {
            drawn[c] = (turn * space[i * cells + c]).real();
            peak = std::max(peak, std::abs(drawn[c]));
        }
        char title[64];
        (void)std::snprintf(title, sizeof title, "k%zu  λ = %.4g", i + 1, kernels.weights[i]);
        s += "set title " + gnuplotQuote(title) + "\n";
        // The range is symmetric, so that white falls on zero and the colours show the sign. The
        // tiny lower bound keeps the range from collapsing for a kernel that is zero everywhere.
        s += "set cbrange [" + gnuplotNumber(-std::max(peak, 1e-300)) + ":" +
             gnuplotNumber(std::max(peak, 1e-300)) + "]\n";
        // Turns column and row numbers into nm with the origin at the middle sample: for nx = 64
        // and px = 4, column 32 is drawn at 0 and column 0 at -128.
        s += "plot '-' using (($1 - " + std::to_string(nx / 2) + ") * " + gnuplotNumber(px) +
             "):(($2 - " + std::to_string(ny / 2) + ") * " + gnuplotNumber(py) +
             "):3 matrix with image\n";
        for (int k = 0; k < ny; ++k) {
            for (int j = 0; j < nx; ++j) {
                if (j > 0) {
                    s += ' ';
                }
                s += gnuplotNumber(drawn[static_cast<std::size_t>(k) * nx + j]);
            }
            s += "\n";
        }
        // Ends the inline data of this plot, so that gnuplot reads the next kernel's lines as
        // commands again.
        s += "e\n";
    }
    s += "unset multiplot\n";
    return s;
}

// Reads the scene with its overrides applied and prints its warnings. A bad path, override or
// scene value becomes a usage failure here, before any kernel work begins.
imaging::SceneFile readKernelsScene(const KernelsOptions& options) {
    if (const auto problem = inputFileProblem(options.scene, "a scene file")) {
        throw CommandFailure(*problem, kExitUsage);
    }
    std::vector<imaging::SceneOverride> overrides;
    imaging::SceneFile file;
    try {
        for (const std::string& o : options.overrides) {
            overrides.push_back(imaging::parseOverride(o));
        }
        file = imaging::readScene(options.scene, overrides);
    } catch (const imaging::SceneError& e) {
        throw CommandFailure(e.what(), kExitUsage);
    }
    for (const std::string& w : file.warnings) {
        std::cerr << "aerial kernels: warning: " << w << "\n";
    }
    return file;
}

// --square S --pixel p: the period S·p, refused when the kernels' orders do not fit in S.
imaging::Period squarePeriod(const KernelsOptions& options, const imaging::Scene& scene) {
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    if (!(options.pixel > 0.0)) {
        throw CommandFailure("--square needs --pixel, the kernels' sampling in nm", kExitUsage);
    }
    const imaging::Period period{options.square * options.pixel, options.square * options.pixel};
    // Other tools' square sets the period; say so when it is not the scene's own.
    const auto differs = [](double a, double b) {
        // Compares relative to the larger value, because a product of size and pixel rarely equals
        // a typed period to the last bit; at 2048 nm the tolerance is about 2e-6 nm. The negated
        // form makes NaN count as different.
        return !(std::abs(a - b) <= 1e-9 * std::max(std::abs(a), std::abs(b)));
    };
    if (differs(period.x, scene.mask.period.x) || differs(period.y, scene.mask.period.y)) {
        std::cerr << "aerial kernels: warning: --square " << options.square << " x --pixel "
                  << gnuplotNumber(options.pixel) << " nm makes the kernels' period "
                  << gnuplotNumber(period.x) << " x " << gnuplotNumber(period.y)
                  << " nm, not the scene's " << gnuplotNumber(scene.mask.period.x) << " x "
                  << gnuplotNumber(scene.mask.period.y)
                  << " nm: they image the mask repeated every "
                  << gnuplotNumber(period.x)
                  << " nm; for the scene's period take --square x --pixel equal to it\n";
    }
    // The orders the square must hold, known before the TCC is built.
    double reach = 0.0;
    try {
        for (const imaging::SourcePoint& p :
             imaging::sourcePoints(scene.source, scene.optics)) {
            // The distance of the farthest source point from the axis, in the same nm^-1 unit as
            // the pupil radius added below.
            reach = std::max(reach, std::hypot(p.frequency[0], p.frequency[1]));
        }
    } catch (const std::invalid_argument& e) {
        throw CommandFailure(options.scene + ": " + e.what(), kExitUsage);
    }
    // An order passes when it lies within the pupil shifted by some source point, so the limit is
    // the farthest shift plus the pupil radius NA/λ.
    reach += scene.optics.na / scene.optics.wavelength;
    // The highest order index in this period. The factor just above 1 keeps an order that lies
    // exactly on the limit from being lost to rounding.
    const double top = std::floor(reach * period.x * (1.0 + 1e-12));
    // Orders run from -top to top, so they take 2 top + 1 samples. With reach 0.0081 nm^-1, 32
    // samples of 64 nm make a 2048 nm period, top is 16, and the 33 samples needed are refused;
    // the message then suggests a pixel below 61.72 nm, rounded down to hundredths.
    if (2.0 * top + 1.0 > options.square) {
        throw CommandFailure(
            "--square " + std::to_string(options.square) + " at --pixel " +
                gnuplotNumber(options.pixel) + " nm: the kernels reach order " +
                gnuplotNumber(top) + ", so they need " + gnuplotNumber(2.0 * top + 1.0) +
                " samples across; take a pixel below " +
                gnuplotNumber(std::floor(100.0 / (2.0 * reach)) / 100.0) + " nm",
            2);
    }
    return period;
}

// Abbe over the kernels' own source points: what truncation costs; and the Abbe image of
// `aerial image`, whose source is refined for this mask: what the user sees.
void checkKernels(const imaging::Scene& scene, const socs::SceneKernels& kernels,
                  const ImageGrid& grid, int threads) {
    // Prints two errors with two causes. Against the same source points, the difference with the
    // kept kernels is the cost of truncation; against the separately sampled Abbe image, the
    // difference in source sampling comes in as well.
    const imaging::ImagingOptions imaging{threads, {}};
    // The scene's own period is right here because --check is refused together with --square and
    // with the iccad format, the two cases in which the kernels' period may be another.
    const imaging::AerialImage same = imaging::computeImage(
        scene, socs::kernelSourcePoints(scene, scene.mask.period), grid, imaging);
    const imaging::AerialImage abbe = imaging::computeImage(scene, imaging);
    const imaging::AerialImage mine = socs::socsImage(scene, kernels.kept, grid, threads);
    const imaging::AerialImage full = socs::socsImage(scene, kernels.all, grid, threads);
    // The largest difference pixel by pixel. It walks the first image's length and indexes the
    // second with it, so both images must be on the same grid.
    auto worst = [](const imaging::AerialImage& a, const imaging::AerialImage& b) {
        double w = 0.0;
        for (std::size_t i = 0; i < a.intensity.size(); ++i) {
            w = std::max(w, std::abs(a.intensity[i] - b.intensity[i]));
        }
        return w;
    };
    double peak = 0.0;
    for (double v : abbe.intensity) {
        peak = std::max(peak, v);
    }
    std::printf(
        "max |dI| against Abbe on the same source points: %.3e with %zu kernels, %.3e "
        "with all %zu\n",
        worst(mine, same), kernels.kept.count(), worst(full, same), kernels.all.count());
    std::printf(
        "max |dI| against the Abbe image of aerial image: %.3e with %zu kernels, %.3e "
        "with all (peak %.4f)\n",
        worst(mine, abbe), kernels.kept.count(), worst(full, abbe), peak);
}

// kernels.json, weights.npy, kernels_frequency.npy, kernels_space.npy and the picture.
void writeAerialKernels(const KernelsOptions& options, const socs::KernelOptions& k,
                        const socs::SceneKernels& kernels, const ImageGrid& grid) {
    // Laid out before anything is written: a square that cannot hold the kernels ends as a usage
    // error with no files left behind.
    socs::KernelLayout layout;
    try {
        layout = options.square > 0 ? socs::squareLayout(kernels.kept, options.square)
                                    : socs::ordersLayout(kernels.kept, grid);
    } catch (const std::invalid_argument& e) {
        throw CommandFailure(e.what(), kExitUsage);
    }
    socs::KernelRunInfo info;
    // Collects the requested limits and how the kernels were obtained, so that the files written
    // can record both next to the kernels themselves.
    info.keyText = kernels.keyText;
    info.sourcePointCount = kernels.sourcePointCount;
    info.termCount = kernels.termCount;
    info.energyRequested = k.truncation.energy;
    info.maxCount = k.truncation.maxCount;
    info.weightFloor = k.truncation.minRelativeWeight;
    info.fromCache = kernels.fromCache;
    info.cachePath = kernels.cachePath;
    info.seconds = kernels.seconds;
    const std::vector<socs::NamedFile> files = socs::kernelFiles(kernels.kept, layout, info);

    writeNamedFiles(options.output, files);
    // A negative count is treated as 0 and a large one is limited to the kernels that exist, so
    // the script does not index past the set. Zero skips the transform and the picture.
    const std::size_t shown = std::min<std::size_t>(
        static_cast<std::size_t>(std::max(options.pictures, 0)), kernels.kept.count());
    if (shown > 0) {
        const std::vector<hopkins::Complex> space =
            hopkins::kernelsInSpace(kernels.kept, layout.spaceX, layout.spaceY);
        PlotTarget target;
        target.path = options.output + "/kernels.png";
        target.width = 1200;
        // 330 pixels for each row of four: 4 pictures give a height of 330, and 5 already need a
        // second row and 660.
        target.height = 330 * static_cast<int>((shown + 3) / 4);
        try {
            runGnuplot(target, pictureScript(kernels.kept, space, layout.spaceX, layout.spaceY,
                                             kernels.kept.orders.periodX / layout.spaceX,
                                             kernels.kept.orders.periodY / layout.spaceY, shown));
        } catch (const PlotError& e) {
            // The kernels are on disk by now and complete without the picture, so a failing
            // gnuplot costs a warning and not the exit status.
            std::cerr << "aerial kernels: warning: no picture: " << e.what() << "\n";
        }
    }
    std::printf("%zu kernels of %zu, %.6f of the energy, %zu orders, %s in %.3f s: %s\n",
                kernels.kept.count(), kernels.all.count(), kernels.kept.energyKept(),
                kernels.kept.orders.size(), kernels.fromCache ? "read from the cache" : "computed",
                kernels.seconds, options.output.c_str());
}

// Runs the steps in a fixed order: option conflicts, scene, kernel settings, period, kernels,
// files, and last the optional check. Each refusal that the options or the scene can cause early
// stands ahead of the expensive TCC.
int writeKernels(const KernelsOptions& options) {
    // Refused before anything is computed or written: a usage error leaves no files behind.
    if (options.check && options.square > 0) {
        throw CommandFailure("--check compares on the scene's own period; drop --square",
                             kExitUsage);
    }
    const imaging::SceneFile file = readKernelsScene(options);
    const imaging::Scene& scene = file.scene;
    // 0 asks for one thread per core. The library may answer 0 when it cannot tell the number of
    // cores, so at least one thread is used.
    const int threads = options.threads > 0
                            ? options.threads
                            : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    socs::KernelOptions k = kernelOptions(options.socs, threads);
    // The argument is the quiet switch; this command has no such option, so progress is shown.
    k.progress = tccProgressBar(false);
    k.decomposing = decompositionNotice(false);
    const bool iccad = options.format == "iccad";
    // After this test anything that is not iccad is the aerial format, which the branches below
    // rely on.
    if (!iccad && options.format != "aerial") {
        throw CommandFailure("kernels: --format: \"" + options.format + "\" is not aerial or iccad",
                             kExitUsage);
    }
    if (iccad && (options.square > 0 || options.check)) {
        throw CommandFailure("--format iccad sets the contest's grid; drop --square and --check",
                             kExitUsage);
    }
    // The contest's period, unless the scene's own already is (then the kernels are the ones
    // the scene's own files would hold).
    if (iccad && (scene.mask.period.x != socs::kIccadPeriod ||
                  scene.mask.period.y != socs::kIccadPeriod)) {
        k.period = imaging::Period{socs::kIccadPeriod, socs::kIccadPeriod};
    }
    if (options.square > 0) {
        k.period = squarePeriod(options, scene);
    } else if (options.pixel > 0.0) {
        // A pixel alone would have no effect on the kernels, so it is refused and not silently
        // ignored.
        throw CommandFailure("--pixel goes with --square", kExitUsage);
    }
    socs::SceneKernels kernels;
    ImageGrid grid;
    try {
        // The grid is worked out ahead of the kernels, so a scene whose image settings are refused
        // fails before the TCC is computed. It also serves the layout and the check later on.
        grid = imaging::imageGrid(scene.image, scene.mask, scene.optics);
        kernels = socs::sceneKernels(scene, k);
    } catch (const std::invalid_argument& e) {
        throw CommandFailure(options.scene + ": " + e.what(), kExitUsage);
    }
    // With the cache switched off by the user, a message about the cache would be of no use and is
    // left out.
    if (!kernels.cacheWarning.empty() && !options.socs.noCache) {
        std::cerr << "aerial kernels: warning: " << kernels.cacheWarning << "\n";
    }
    if (const std::string split = splitGroupWarning(kernels); !split.empty()) {
        std::cerr << "aerial kernels: warning: " << split << "\n";
    }
    if (iccad) {
        // The contest format has its own writer and returns here, so the pictures and the check
        // below belong to the aerial format.
        writeIccadKernels(options, kernels);
        return kExitSuccess;
    }
    writeAerialKernels(options, k, kernels, grid);
    if (options.check) {
        checkKernels(scene, kernels, grid, threads);
    }
    return kExitSuccess;
}

}  // namespace

Command addKernelsCommand(CLI::App& app) {
    // Shared with the callback returned at the end: the parser fills the fields through
    // references, and the callback reads them after this function has returned.
    auto options = std::make_shared<KernelsOptions>();
    CLI::App* command = app.add_subcommand(
        "kernels", "Write the Hopkins kernels of a scene's optics and source for other tools");
    command->add_option("scene", options->scene, "the scene file (TOML); with --fit, the start")
        ->type_name("SCENE");
    command->add_option("-o,--output", options->output, "directory to write the kernels into")
        ->type_name("DIR");
    command
        ->add_option("--fit", options->fit.directory,
                     "find the optics whose kernels best match the kernels in DIR (a set, or the\n"
                     "contest's folder with focus/ and defocus/); writes nothing")
        ->type_name("DIR");
    command->add_option("--clips", options->fit.clips,
                        "with --fit: a folder of .glp clips for the image residual")
        ->type_name("DIR");
    command->add_option("--reading", options->fit.reading,
                        "with --fit: byte20 or byte24, the reading of fh*.bin")
        ->capture_default_str();
    command->add_flag("--json", options->fit.json,
                      "with --fit: print the fitted optics and residuals as one JSON object\n"
                      "(the text lines then go to stderr)");
    command
        ->add_option("--fit-candidates", options->fit.evaluations,
                     "with --fit: candidates tried per source shape and set")
        ->capture_default_str()
        ->check(CLI::Range(1, 100000));
    command->add_option("--set", options->overrides, "override a scene value, e.g. optics.na=1.2")
        ->type_name("KEY=VALUE");
    // 0.99: on the ten contest clips at the contest's period, at most 3.4e-4 of the clear field
    // from the image with every kernel, with half the kernels of 0.999 (docs/kernels.md).
    addSocsOptions(command, options->socs, 0.99);
    command
        ->add_option("--square", options->square,
                     "the common layout of other tools: S x S kernels at --pixel, for the "
                     "period S * pixel")
        ->type_name("S")
        ->check(CLI::Range(1, 4096));
    command->add_option("--pixel", options->pixel, "the square kernels' sampling, nm")
        ->type_name("NM");
    // One option for both modes; the callback copies its value into the fit settings when --fit is
    // given.
    command->add_option("--threads", options->threads, "threads (default: every core)")
        ->type_name("N")
        ->check(CLI::NonNegativeNumber);
    command
        ->add_option("--pictures", options->pictures,
                     "kernels drawn in DIR/kernels.png (default 8, 0: none)")
        ->type_name("N")
        ->check(CLI::NonNegativeNumber);
    command
        ->add_option("--format", options->format,
                     "aerial (its own files) or iccad: fh*.bin + scales.txt on the contest's grid\n"
                     "(2048 nm period, 35 x 35 orders, laid out for the byte-20 reading) and\n"
                     "kernels.npy + weights.npy; `aerial score --kernels DIR` reads either")
        ->capture_default_str();
    command->add_flag("--check", options->check,
                      "also image the scene's mask by Abbe's sum and print the kernels' error");
    command->footer(
        "Writes DIR/weights.npy (float64, K), DIR/kernels_frequency.npy and DIR/kernels_space.npy\n"
        "(complex128, K x rows x columns), DIR/kernels.json (every parameter, the layout, the\n"
        "energy kept) and DIR/kernels.png. The kernels of one optical setting image every mask of\n"
        "the period: I = sum_i w_i |sum_o c_o phi_i(o) exp(2 pi i f_o.x)|^2. See docs/kernels.md.\n"
        "Kernels are cached by their parameters (--cache, --no-cache).\n"
        "A scene that cannot be imaged (a bad key or value) is status 2, nothing written.\n" +
        std::string(kExitStatusHelp));
    return {command, [options] {
                // A given --fit directory decides the mode, ahead of the test for SCENE and -o,
                // because the fit needs neither of them.
                if (!options->fit.directory.empty()) {
                    // Refused so that nobody waits for a long search and then looks for files that
                    // this mode does not write.
                    if (!options->output.empty()) {
                        throw CommandFailure("--fit writes nothing; drop -o", kExitUsage);
                    }
                    // The positional scene has a second meaning here: it supplies the start of the
                    // search. Left empty, it makes the fit try its four default source shapes.
                    options->fit.scene = options->scene;
                    options->fit.threads = options->threads;
                    return fitKernelOptics(options->fit);
                }
                // Tested here and not declared as required to the parser, which would then demand
                // both for a fit as well.
                if (options->scene.empty() || options->output.empty()) {
                    throw CommandFailure("kernels: a SCENE and -o DIR are required (or --fit DIR)",
                                         kExitUsage);
                }
                return writeKernels(*options);
            }};
}

}  // namespace aerial::tools
