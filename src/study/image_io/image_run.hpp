// One run of the physical model for a command: the image of a scene, its files in a directory,
// progress on stderr when the run takes more than a second.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "study/image_io/image_files.hpp"
#include "study/method/imaging_method.hpp"
#include "physical/imaging/image.hpp"
#include "physical/imaging/scene_file.hpp"

namespace aerial::tools {

struct ImageRunOptions {
    int threads = 0;  // 0: every hardware thread
    bool quiet = false;
    double progressAfter = 1.0;  // seconds of work before the progress bar shows
    // How the image is made; null: the Abbe sum.
    const ImagingMethod* method = nullptr;
    // The method's own progress (the TCC's source terms); none: the bar over the source points.
    std::function<void(std::size_t, std::size_t)> methodProgress;
    std::function<void(std::size_t)> decomposing;  // as MethodCall's
    // (name, bytes) written into DIR with the set (writeImageOutputs)
    std::vector<std::pair<std::string, std::string>> extraFiles;
};

struct ImageRun {
    imaging::AerialImage image;
    std::vector<std::string> written;   // paths, in the order written
    std::vector<std::string> warnings;  // the scene's and the run's
    double seconds = 0.0;
    MethodReport report;  // the method's note and warning
};

// Computes the image of `scene` and writes DIR/intensity.npy, DIR/image.json, DIR/source.csv
// (the source points: sigma_x, sigma_y, weight) and, when the image fits it, DIR/OUT_M.xls (DIR
// is created). `sceneName` goes into image.json. Throws
// std::invalid_argument (the scene cannot be imaged) or std::runtime_error (a file).
ImageRun runImage(const imaging::SceneFile& scene, const std::string& sceneName,
                  const std::string& directory, const ImageRunOptions& options);

// The method of a scene that names a kernel directory ([kernels]): the kernels read (through the
// guarded open) from it; null when the scene names none. Throws std::invalid_argument naming
// kernels.directory and the fault (a missing or malformed file, a FIFO, a device), or when `asked`
// is the socs method (which would compute other kernels from the scene's optics).
std::unique_ptr<const ImagingMethod> sceneKernelsMethod(const imaging::Scene& scene,
                                                        const ImagingMethod* asked);

// The warnings a run adds to its scene's: none, or that OUT_M.xls cannot hold the image.
std::vector<std::string> imageRunWarnings(const imaging::AerialImage& image);

// The files of an image already computed, in DIR (created): source.csv (the source points:
// sigma_x, sigma_y, weight), intensity.npy, OUT_M.xls when the image fits it, the resist's files
// when the scene has a resist, and image.json from `info`; `extra` files first (the scene an
// engine input became). DIR is replaced whole (ResultDirectory): on any failure it is left as it
// was. Returns the paths in the order written; the warnings of what was written (a resist that
// prints nothing) go into image.json and are appended to `warnings`. Throws FileError when a file
// or the directory cannot be written, PlotError when contour.png cannot be drawn.
std::vector<std::string> writeImageOutputs(const imaging::Scene& scene,
                                           const std::vector<imaging::SourcePoint>& source,
                                           const imaging::AerialImage& image,
                                           const ImageRunInfo& info, const std::string& directory,
                                           const std::vector<std::pair<std::string, std::string>>& extra = {},
                                           std::vector<std::string>* warnings = nullptr);

// "DIR: 128 x 128 pixels of 10 nm, 1860 source points, 0.41 s, intensity 0.012 .. 1.21"
std::string imageSummary(const std::string& directory, const ImageRun& run);

}  // namespace aerial::tools
