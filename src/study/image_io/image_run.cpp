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
#include "study/support/progress_bar.hpp"

namespace aerial::tools {

namespace {

std::string shortNumber(double v) {
    char buffer[32];
    (void)std::snprintf(buffer, sizeof buffer, "%.4g", v);
    return buffer;
}

}  // namespace

std::unique_ptr<const ImagingMethod> sceneKernelsMethod(const imaging::Scene& scene,
                                                        const ImagingMethod* asked) {
    if (!scene.kernels) {
        return nullptr;
    }
    if (asked != nullptr && asked->name() == "socs") {
        throw std::invalid_argument("kernels: the scene names its kernels (" +
                                    scene.kernels->directory +
                                    "); socs would compute others from its optics");
    }
    try {
        LoadedKernels k = readKernelDirectory(scene.kernels->directory,
                                              socs::iccadReadingNamed(scene.kernels->reading));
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
    const auto start = std::chrono::steady_clock::now();
    ImageRun run;
    const imaging::Scene& s = scene.scene;
    const auto source = imaging::sourcePoints(s.source, s.optics, imaging::sourceRefinement(s));
    const ImageGrid grid = imaging::imageGrid(s.image, s.mask, s.optics);
    ProgressBar progress("image", "source points", options.quiet, options.progressAfter);
    const AbbeMethod abbe;
    // A scene that names its kernels is imaged by them.
    const std::unique_ptr<const ImagingMethod> imported = sceneKernelsMethod(s, options.method);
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
    info.threads = options.threads > 0 ? options.threads
                                       : static_cast<int>(std::thread::hardware_concurrency());
    info.totalSeconds = run.seconds;
    info.method = method.name();
    info.warnings = run.warnings;
    run.written = writeImageOutputs(s, source, run.image, info, directory);
    return run;
}

std::vector<std::string> imageRunWarnings(const imaging::AerialImage& image) {
    const std::string table = intensityTableProblem(image.grid);
    if (table.empty()) {
        return {};
    }
    return {std::string(kIntensityFileName) + " not written: " + table +
            " (the table has one axis for x and y)"};
}

std::vector<std::string> writeImageOutputs(const imaging::Scene& s,
                                           const std::vector<imaging::SourcePoint>& source,
                                           const imaging::AerialImage& image,
                                           const ImageRunInfo& info, const std::string& directory) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::create_directories(directory, error);
    if (error) {
        throw FileError(directory + ": cannot create the directory (" + error.message() + ")");
    }
    const fs::path dir(directory);
    std::vector<std::string> written;
    std::string points = "sigma_x,sigma_y,weight\n";
    for (const imaging::SourcePoint& p : source) {
        char line[96];  // three %.9g numbers: at most 51 characters
        (void)std::snprintf(line, sizeof line, "%.9g,%.9g,%.9g\n", p.sigma[0], p.sigma[1],
                            p.weight);
        points += line;
    }
    const std::string csv = (dir / "source.csv").string();
    writeFile(csv, points);
    written.push_back(csv);
    const std::string npy = (dir / "intensity.npy").string();
    if (!image.slices.empty()) {
        writeFile(npy, npyBytes(image.slices, static_cast<int>(image.depths.size()), image.grid.ny,
                                image.grid.nx));
    } else {
        writeFile(npy, npyBytes(image.intensity, image.grid.ny, image.grid.nx));
    }
    written.push_back(npy);
    if (intensityTableProblem(image.grid).empty()) {
        const std::string xls = (dir / kIntensityFileName).string();
        writeFile(xls, intensityTableText(image));
        written.push_back(xls);
    }
    if (s.resist) {  // resist.npy, contour.csv, contour.png
        const ResistOutputs resist = writeResistOutputs(s, image, directory);
        written.insert(written.end(), resist.files.begin(), resist.files.end());
    }
    const std::string json = (dir / "image.json").string();
    writeFile(json, imageJson(s, image, info));
    written.push_back(json);
    return written;
}

std::string imageSummary(const std::string& directory, const ImageRun& run) {
    const auto& g = run.image.grid;
    const auto [lo, hi] =
        std::minmax_element(run.image.intensity.begin(), run.image.intensity.end());
    std::ostringstream s;
    s << directory << ": " << g.nx << " x " << g.ny << " pixels of " << shortNumber(g.pixel[0]);
    if (g.pixel[1] != g.pixel[0]) {
        s << " x " << shortNumber(g.pixel[1]);
    }
    s << " nm, " << run.image.sourcePointCount << " source points, " << shortNumber(run.seconds)
      << " s, intensity " << shortNumber(*lo) << " .. " << shortNumber(*hi);
    return s.str();
}

}  // namespace aerial::tools
