#include "aerial/socs_method.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "aerial/command.hpp"
#include "study/support/progress_bar.hpp"
#include "physical/hopkins/kernel_cache.hpp"

namespace aerial::tools {

void addSocsOptions(CLI::App* command, SocsOptions& options, double defaultEnergy) {
    command
        ->add_option("--kernels", options.kernels,
                     "keep the K leading kernels (with --energy: at most K)")
        ->type_name("K")
        ->check(CLI::PositiveNumber);
    char text[96];
    (void)std::snprintf(text, sizeof text,
                        "keep the leading kernels that hold this fraction of the TCC's trace "
                        "(default %g)",
                        defaultEnergy);
    options.energy = defaultEnergy;
    options.energyOption =
        command->add_option("--energy", options.energy, text)->type_name("FRACTION");
    command
        ->add_option("--cache", options.cache,
                     "kernel cache directory (default $AERIAL_CACHE_DIR, else "
                     "$XDG_CACHE_HOME/aerial/kernels, else ~/.cache/aerial/kernels)")
        ->type_name("DIR");
    command->add_flag("--no-cache", options.noCache, "compute the kernels, neither read nor store");
}

void addKernelSourceOption(CLI::App* command, SocsOptions& options) {
    command
        ->add_option(
            "--kernel-source", options.source,
            "mask (default): sample the source as --method abbe does for this mask, the\n"
            "same image with every kernel; period: alike for every mask of the period, so\n"
            "a sweep over masks shares one kernel set")
        ->check(CLI::IsMember({"mask", "period"}));
}

std::string cacheDirectory(const SocsOptions& options) {
    if (options.noCache) {
        return "";
    }
    if (!options.cache.empty()) {
        return options.cache;
    }
    return hopkins::cacheDirectory(std::getenv("AERIAL_CACHE_DIR"), std::getenv("XDG_CACHE_HOME"),
                                   std::getenv("HOME"));
}

socs::KernelOptions kernelOptions(const SocsOptions& options, int threads) {
    if (!(options.energy > 0.0) || options.energy > 1.0) {
        throw CommandFailure("--energy must lie in (0, 1]", kExitUsage);
    }
    socs::KernelOptions k;
    k.threads = threads;
    const bool energyGiven = options.energyOption != nullptr && options.energyOption->count() > 0;
    k.truncation.energy = (options.kernels > 0 && !energyGiven) ? 1.0 : options.energy;
    k.truncation.maxCount = options.kernels;
    k.cacheDirectory = cacheDirectory(options);
    return k;
}

hopkins::TccProgress tccProgressBar(bool quiet) {
    if (quiet) {
        return {};
    }
    auto bar = std::make_shared<ProgressBar>("TCC", "source terms", quiet, 1.0);
    return [bar](std::size_t done, std::size_t total) { bar->update(done, total); };
}

std::function<void(std::size_t)> decompositionNotice(bool quiet) {
    if (quiet) {
        return {};
    }
    return [](std::size_t orders) {
        // Eigen's solver takes about 4 s for 1300 orders on one core here.
        if (orders >= 1000) {
            std::cerr << "TCC: decomposing its " << orders << " x " << orders
                      << " matrix on one thread (the time grows with the cube of the order count)\n"
                      << std::flush;
        }
    };
}

std::string splitGroupWarning(const socs::SceneKernels& kernels) {
    const std::size_t k = kernels.kept.count();
    if (!hopkins::cutSplitsEqualWeights(kernels.all, k)) {
        return "";
    }
    return "kernels " + std::to_string(k) + " and " + std::to_string(k + 1) +
           " have equal weights (a symmetric pair): keeping one of them breaks the optics' "
           "symmetry in the image; keep " +
           std::to_string(k - 1) + " or " + std::to_string(k + 1);
}

imaging::AerialImage socsMethodImage(const imaging::Scene& scene, const SocsOptions& options,
                                     const ImageGrid& grid, int threads, bool quiet,
                                     std::string& note, std::string& warning) {
    socs::KernelOptions k = kernelOptions(options, threads);
    k.progress = tccProgressBar(quiet);
    k.decomposing = decompositionNotice(quiet);
    k.sourceForThisMask = options.source == "mask";  // the source points of --method abbe
    socs::SceneKernels kernels;
    try {
        kernels = socs::sceneKernels(scene, k);
    } catch (const std::invalid_argument& e) {
        // The caller names the scene. The Abbe sum has no limit on the orders.
        const std::string what = e.what();
        const bool tooMany = what.find("diffraction orders") != std::string::npos;
        throw std::invalid_argument(tooMany ? what + " (--method abbe images it)" : what);
    }
    imaging::AerialImage image = socs::socsImage(scene, kernels.kept, grid, threads);
    image.sourcePointCount = kernels.sourcePointCount;
    char text[160];
    (void)std::snprintf(text, sizeof text, "%zu kernels of %zu, %.6f of the energy, %s in %.3f s",
                        kernels.kept.count(), kernels.all.count(), kernels.kept.energyKept(),
                        kernels.fromCache ? "read from the cache" : "computed", kernels.seconds);
    note = text;
    if (!kernels.cacheWarning.empty() && !options.noCache) {
        note += "; " + kernels.cacheWarning;
    }
    warning = splitGroupWarning(kernels);
    return image;
}

}  // namespace aerial::tools
