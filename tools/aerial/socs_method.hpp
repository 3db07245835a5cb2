// The options of the Hopkins method for `aerial image --method socs` and `aerial kernels`: how
// many kernels, where the cache is; the method itself is study/method/imaging_method.hpp.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "physical/imaging/image.hpp"
#include "physical/imaging/scene.hpp"
#include "physical/imaging/scene_file.hpp"
#include "physical/socs/scene_kernels.hpp"
#include "study/image_io/contest_process.hpp"
#include "study/method/imaging_method.hpp"

namespace aerial::tools {

struct SocsOptions {
    std::size_t kernels = 0;  // 0: by energy
    double energy = 1.0;      // 1: every kernel above the weight floor
    std::string cache;        // empty: the default place
    bool noCache = false;
    // "mask": the source points of the Abbe method for this mask (the same image with every
    // kernel); "period": points refined for every mask of the period alike, so that every mask of
    // a sweep shares one kernel set.
    std::string source = "mask";
    const CLI::Option* energyOption = nullptr;  // to tell a given --energy from the default
};

// --kernels, --energy, --cache, --no-cache on `command`; `defaultEnergy` for the help text.
void addSocsOptions(CLI::App* command, SocsOptions& options, double defaultEnergy);
// --energy (default 0.99) and --no-cache for commands whose kernels come from a scene only when
// --scene is given (ilt, opc), where --kernels names a kernel folder instead.
void addSceneKernelOptions(CLI::App* command, SocsOptions& options);

// The scene file with its --set overrides applied; a bad key or value is CommandFailure (usage).
imaging::SceneFile readSceneOrFail(const std::string& path,
                                   const std::vector<std::string>& overrides);

// --kernel-source mask|period (aerial image).
void addKernelSourceOption(CLI::App* command, SocsOptions& options);

// The cache directory the options name: --cache, else $AERIAL_CACHE_DIR, $XDG_CACHE_HOME/aerial/
// kernels or ~/.cache/aerial/kernels; empty with --no-cache.
std::string cacheDirectory(const SocsOptions& options);

// The kernel settings the options name; `threads` for the library's options. Throws
// CommandFailure (status 2) for an energy outside (0, 1]. --kernels without --energy keeps K
// kernels whatever their energy.
KernelSettings kernelSettings(const SocsOptions& options);
socs::KernelOptions kernelOptions(const SocsOptions& options, int threads);

// A bar on stderr once the TCC has taken a second: redrawn in place on a terminal, a line per
// tenth in a log.
hopkins::TccProgress tccProgressBar(bool quiet);

// A line on stderr before the decomposition of a TCC large enough to take seconds.
std::function<void(std::size_t)> decompositionNotice(bool quiet);

// --reading byte20|byte24 of the contest's kernel files; another name is CommandFailure (usage),
// its message starting with `prefix` ("score: ").
socs::IccadReading readingOrFail(const std::string& name, const std::string& prefix = "");

// The contest's process (kernels, resist, corners) in a folder of its kernel files, read as
// --reading says; a folder that is not one is CommandFailure (usage).
ContestProcess contestProcessOrFail(const std::string& directory, const std::string& reading);

}  // namespace aerial::tools
