/*
 * Turns a scene into its image and a directory of result files. runImage builds the source points
 * and the grid, picks one imaging method, times it, and hands the image with a filled ImageRunInfo
 * to writeImageOutputs, which can also be called alone with an image made elsewhere. The files are
 * first written to a staging directory and appear under the asked name only on commit, so messages
 * and returned paths are translated from the one to the other. Warnings gather along the way: the
 * scene's, then the grid's, then those found while writing.
 */
#include "study/image_io/image_run.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "engine/model/protocol.hpp"
#include "io/files/file_io.hpp"
#include "physical/imaging/source.hpp"
#include "study/image_io/contest_process.hpp"
#include "study/image_io/image_files.hpp"
#include "study/image_io/resist_files.hpp"
#include "study/plotting/gnuplot.hpp"
#include "study/support/progress_bar.hpp"

namespace aerial::tools {

namespace {

// Four significant digits: 0.412345 gives 0.4123 and 12345.6 gives 1.235e+04. The longest result,
// such as -1.235e-308, has 11 characters, so the buffer cannot cut a number short.
std::string shortNumber(double v) {
    char buffer[32];
    (void)std::snprintf(buffer, sizeof buffer, "%.4g", v);
    return buffer;
}

// The message of a failure in the staging directory, naming the result directory instead.
std::string namedForUser(std::string message, const std::string& staging,
                         const std::string& directory) {
    // The search resumes behind the inserted text. With staging "out.new" and directory "out",
    // "out.new/source.csv" becomes "out/source.csv"; were the directory's name to contain the
    // staging name, searching from the same place again would never end.
    for (std::size_t at = message.find(staging); at != std::string::npos;
         at = message.find(staging, at + directory.size())) {
        message.replace(at, staging.size(), directory);
    }
    return message;
}

// Writes the files of one image into `dir`; returns their names in the order written.
std::vector<std::string> writeImageSet(const imaging::Scene& s,
                                       const std::vector<imaging::SourcePoint>& source,
                                       const imaging::AerialImage& image, const ImageRunInfo& info,
                                       const std::vector<std::pair<std::string, std::string>>& extra,
                                       const std::filesystem::path& dir,
                                       std::vector<std::string>& warnings) {
    // Bare file names, not paths: `dir` is the staging directory, and the caller joins the names
    // to the final one.
    std::vector<std::string> names;
    const auto write = [&](const std::string& name, const std::string& bytes) {
        writeFile((dir / name).string(), bytes);
        names.push_back(name);
    };
    // Extras go first, so one that shares a name with a file of the image is replaced by it.
    for (const auto& [name, bytes] : extra) {
        write(name, bytes);
    }
    std::string points = "sigma_x,sigma_y,weight\n";
    for (const imaging::SourcePoint& p : source) {
        char line[96];  // three %.9g numbers: at most 51 characters
        (void)std::snprintf(line, sizeof line, "%.9g,%.9g,%.9g\n", p.sigma[0], p.sigma[1],
                            p.weight);
        points += line;
    }
    write("source.csv", points);
    // Depth slices, when there are any, take the place of the single image: the array then has
    // shape (depths, ny, nx) instead of (ny, nx), and a reader has to tell the two apart by the
    // number of axes.
    if (!image.slices.empty()) {
        write("intensity.npy", npyBytes(image.slices, static_cast<int>(image.depths.size()),
                                        image.grid.ny, image.grid.nx));
    } else {
        write("intensity.npy", npyBytes(image.intensity, image.grid.ny, image.grid.nx));
    }
    // An empty string means that the grid fits; otherwise it is the reason, which imageRunWarnings
    // reports from the same test.
    if (intensityTableProblem(image.grid).empty()) {
        write(kIntensityFileName, intensityTableText(image));
    }
    if (s.resist) {  // resist.npy, contour.csv, contour.png
        const ResistOutputs resist = writeResistOutputs(s, image, dir.string(), info.threads);
        for (const std::string& f : resist.files) {
            // The resist writer was given the staging path, so only the last component is kept, in
            // line with the other names.
            names.push_back(std::filesystem::path(f).filename().string());
        }
        if (!resist.warning.empty()) {
            warnings.push_back(resist.warning);
        }
    }
    // image.json comes last because the resist step may have just added a warning that belongs in
    // it. `info` is const, so the extended list goes into a copy.
    ImageRunInfo described = info;
    described.warnings.insert(described.warnings.end(), warnings.begin(), warnings.end());
    write("image.json", imageJson(s, image, described));
    return names;
}

}  // namespace

std::unique_ptr<const ImagingMethod> sceneKernelsMethod(const imaging::Scene& scene,
                                                        const ImagingMethod* asked) {
    if (!scene.kernels) {
        return nullptr;
    }
    // Checked outside the try block, so this message does not get the "kernels.directory: "
    // prefix, and before any kernel file is read.
    if (asked != nullptr && asked->name() == "socs") {
        throw std::invalid_argument("kernels: the scene names its kernels (" +
                                    scene.kernels->directory +
                                    "); socs would compute others from its optics");
    }
    try {
        LoadedKernels k = readKernelDirectory(scene.kernels->directory,
                                              socs::iccadReadingNamed(scene.kernels->reading));
        // Composed before the kernels are moved out of `k` below, since count() reads them. The
        // reading is named for the iccad format alone.
        const std::string what = std::to_string(k.kernels.count()) + " kernels (" + k.format +
                                 (k.format == "iccad" ? ", " + scene.kernels->reading : "") +
                                 ") from " + k.path;
        return std::make_unique<ImportedKernelsMethod>(
            std::make_shared<const hopkins::KernelSet>(std::move(k.kernels)), what);
    } catch (const FileError& e) {
        // The scene's input, not an output: the caller reports it as the scene's fault.
        throw std::invalid_argument(std::string("kernels.directory: ") + e.what());
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(std::string("kernels.directory: ") + e.what());
    }
}

ImageRun runImage(const imaging::SceneFile& scene, const std::string& sceneName,
                  const std::string& directory, const ImageRunOptions& options) {
    // The time covers the source points, the grid and the imaging but not the writing of files: it
    // is itself stored in image.json and must be fixed before that is written.
    const auto start = std::chrono::steady_clock::now();
    ImageRun run;
    const imaging::Scene& s = scene.scene;
    // These points are for source.csv and are not passed to the method, which is given the scene
    // itself.
    const auto source = imaging::sourcePoints(s.source, s.optics, imaging::sourceRefinement(s));
    const ImageGrid grid = imaging::imageGrid(s.image, s.mask, s.optics);
    ProgressBar progress("image", "source points", options.quiet, options.progressAfter);
    const AbbeMethod abbe;
    // A scene that names its kernels is imaged by them.
    const std::unique_ptr<const ImagingMethod> imported = sceneKernelsMethod(s, options.method);
    // Order of choice: the scene's own kernels, then the method asked for, then the Abbe sum. The
    // reference binds to an object that has to outlive the call below, which is why `abbe` and
    // `imported` are locals of the whole function.
    const ImagingMethod& method = imported     ? *imported
                                  : options.method != nullptr ? *options.method
                                                              : abbe;
    MethodCall call;
    call.threads = options.threads;
    call.progress = options.methodProgress ? options.methodProgress
                                           : [&progress](std::size_t done, std::size_t total) {
                                                 progress.update(done, total);
                                             };
    call.decomposing = options.decomposing;
    run.image = method.image(s, grid, call, run.report);
    run.warnings = scene.warnings;
    for (std::string& w : imageRunWarnings(run.image)) {
        run.warnings.push_back(std::move(w));
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ImageRunInfo info;
    info.scene = sceneName;
    // The method receives the 0 as given, while image.json and the resist step get the resolved
    // number. hardware_concurrency may itself return 0 when the count is unknown.
    info.threads = options.threads > 0 ? options.threads
                                       : static_cast<int>(std::thread::hardware_concurrency());
    info.totalSeconds = run.seconds;
    info.method = method.name();
    // A copy taken before writing. Warnings found while writing are added separately to image.json
    // and to run.warnings, so both end up with the same list and no entry twice.
    info.warnings = run.warnings;
    run.written =
        writeImageOutputs(s, source, run.image, info, directory, options.extraFiles, &run.warnings);
    return run;
}

// writeImageOutputs does not call this: a caller that brings its own image has to put the result
// into info.warnings for image.json to mention the absent table.
std::vector<std::string> imageRunWarnings(const imaging::AerialImage& image) {
    const std::string table = intensityTableProblem(image.grid);
    if (table.empty()) {
        return {};
    }
    return {std::string(kIntensityFileName) + " not written: " + table +
            " (the table has one axis for x and y; aerial metrics measures intensity.npy)"};
}

std::vector<std::string> writeImageOutputs(const imaging::Scene& s,
                                           const std::vector<imaging::SourcePoint>& source,
                                           const imaging::AerialImage& image,
                                           const ImageRunInfo& info, const std::string& directory,
                                           const std::vector<std::pair<std::string, std::string>>& extra,
                                           std::vector<std::string>* warnings) {
    // The set is written beside DIR and put in its place at the end: a full disk or a failed
    // plot leaves the old set whole (or no DIR), never new files beside an old image.json.
    ResultDirectory result(directory);
    std::vector<std::string> names;
    // Kept apart from the caller's list until the commit, so a failed write leaves `warnings`
    // unchanged.
    std::vector<std::string> added;
    try {
        // File and plot errors keep their type, so callers can still tell them apart; only the
        // text changes. Other exceptions pass through as they are.
        names = writeImageSet(s, source, image, info, extra, result.staging(), added);
    } catch (const FileError& e) {
        throw FileError(namedForUser(e.what(), result.staging(), directory) + " (" + directory +
                        " left as it was)");
    } catch (const PlotError& e) {
        throw PlotError(namedForUser(e.what(), result.staging(), directory) + " (" + directory +
                        " left as it was)");
    }
    result.commit();
    if (warnings != nullptr) {
        warnings->insert(warnings->end(), added.begin(), added.end());
    }
    std::vector<std::string> written;
    written.reserve(names.size());
    for (const std::string& name : names) {
        // Built from the final directory, as the staging paths no longer apply after the commit.
        written.push_back((std::filesystem::path(directory) / name).string());
    }
    return written;
}

std::string imageSummary(const std::string& directory, const ImageRun& run) {
    const auto& g = run.image.grid;
    // The image must have at least one pixel, because both iterators are dereferenced below. The
    // range is that of `intensity`, even when the image has depth slices.
    const auto [lo, hi] =
        std::minmax_element(run.image.intensity.begin(), run.image.intensity.end());
    std::ostringstream s;
    s << directory << ": " << g.nx << " x " << g.ny << " pixels of " << shortNumber(g.pixel[0]);
    // Square pixels are given once, as "10 nm"; a pixel of 10 by 12.5 reads "10 x 12.5 nm".
    if (g.pixel[1] != g.pixel[0]) {
        s << " x " << shortNumber(g.pixel[1]);
    }
    s << " nm, " << run.image.sourcePointCount << " source points, " << shortNumber(run.seconds)
      << " s, intensity " << shortNumber(*lo) << " .. " << shortNumber(*hi);
    return s.str();
}

}  // namespace aerial::tools
