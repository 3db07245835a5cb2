/*
 * Turns a scene into an aerial image in one of three ways: a sum over source points, a sum of
 * kernels worked out from the scene's optics, or a sum of kernels handed in ready-made. The
 * factory at the end picks between the first two by name. A method first refuses, with
 * std::invalid_argument, a scene it cannot represent, then computes. The two kernel methods share
 * the same summing call and describe their kernels in the caller's report. Kernel settings pass
 * through one conversion, run once at construction as a check and again for each image.
 */
#include "study/method/imaging_method.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <utility>

#include "physical/hopkins/kernel_cache.hpp"
#include "physical/hopkins/kernel_set.hpp"
#include "physical/imaging/source.hpp"
#include "physical/socs/scene_kernels.hpp"

namespace aerial::tools {

namespace {

int threadsOf(const MethodCall& call) {
    // Zero or a negative count asks for the machine's own; hardware_concurrency may return 0 when
    // it cannot tell, hence the floor of 1.
    return call.threads > 0 ? call.threads
                            : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// A scene that names its kernels is imaged by them (runImage); a method that would image its
// optics instead says so rather than ignore the key.
void refuseSceneKernels(const imaging::Scene& scene, const std::string& method) {
    if (scene.kernels) {
        throw std::invalid_argument("kernels: the scene names its kernels (" +
                                    scene.kernels->directory + "); " + method +
                                    " would image its optics instead");
    }
}

}  // namespace

// Compares the last kept weight with the first dropped one. With 4 kept, it names kernels 4 and 5
// and advises 3 or 5, so that the pair is dropped or kept whole. An empty string means the cut
// separates no such pair.
std::string splitGroupWarning(const socs::SceneKernels& kernels) {
    const std::size_t k = kernels.kept.count();
    if (!hopkins::cutSplitsEqualWeights(kernels.all, k)) {
        return "";
    }
    std::ostringstream weights;
    weights.precision(6);
    weights << kernels.all.weights[k - 1] << " and " << kernels.all.weights[k] << ", within "
            << hopkins::kEqualWeightTolerance * 100.0 << " %";
    return "kernels " + std::to_string(k) + " and " + std::to_string(k + 1) +
           " have equal weights (" + weights.str() +
           ": a symmetric pair): keeping one of them breaks the optics' symmetry in the image; keep " +
           std::to_string(k - 1) + " or " + std::to_string(k + 1);
}

imaging::AerialImage AbbeMethod::image(const imaging::Scene& scene, const ImageGrid& grid,
                                       const MethodCall& call, MethodReport& report) const {
    refuseSceneKernels(scene, "the abbe method");
    // Clears what an earlier call left in a reused report; this method adds no note of its own.
    report = {};
    imaging::ImagingOptions options;
    options.threads = call.threads;
    options.progress = call.progress;
    const auto source =
        imaging::sourcePoints(scene.source, scene.optics, imaging::sourceRefinement(scene));
    return imaging::computeImage(scene, source, grid, options);
}

std::string defaultCacheDirectory() {
    // getenv gives null for an unset variable, so any of the three arguments may be null.
    return hopkins::cacheDirectory(std::getenv("AERIAL_CACHE_DIR"), std::getenv("XDG_CACHE_HOME"),
                                   std::getenv("HOME"));
}

socs::KernelOptions kernelOptionsOf(const KernelSettings& settings, int threads) {
    const double energy = settings.energy.value_or(settings.defaultEnergy);
    // Written as a negation so that NaN is refused too. The default energy is checked even where a
    // kernel count will replace it below.
    if (!(energy > 0.0) || energy > 1.0) {
        throw std::invalid_argument("energy must lie in (0, 1]");
    }
    socs::KernelOptions k;
    k.threads = threads;
    // K kernels alone keep K whatever their energy; an energy given bounds them too.
    k.truncation.energy = settings.energy ? *settings.energy
                          : settings.kernels > 0 ? 1.0
                                                 : settings.defaultEnergy;
    k.truncation.maxCount = settings.kernels;
    k.cacheDirectory = settings.cacheDirectory;
    k.sourceForThisMask = settings.sourceForThisMask;
    return k;
}

SocsMethod::SocsMethod(KernelSettings settings) : settings_(std::move(settings)) {
    (void)kernelOptionsOf(settings_, 1);  // its problem before any work
}

imaging::AerialImage SocsMethod::image(const imaging::Scene& scene, const ImageGrid& grid,
                                       const MethodCall& call, MethodReport& report) const {
    refuseSceneKernels(scene, "the socs method");
    const int threads = threadsOf(call);
    socs::KernelOptions k = kernelOptionsOf(settings_, threads);
    k.progress = call.progress;
    k.decomposing = call.decomposing;
    socs::SceneKernels kernels;
    try {
        kernels = socs::sceneKernels(scene, k);
    } catch (const std::invalid_argument& e) {
        // The Abbe sum has no limit on the orders.
        const std::string what = e.what();
        // The hint hangs on this phrase in the exception's text: reword it where it is thrown and
        // the advice to switch method silently disappears.
        const bool tooMany = what.find("diffraction orders") != std::string::npos;
        throw std::invalid_argument(tooMany ? what + " (" + settings_.abbeName + " images it)"
                                            : what);
    }
    imaging::AerialImage image = socs::socsImage(scene, kernels.kept, grid, threads);
    // The image is summed from the kept kernels, so the number of source points behind them is
    // copied over from the decomposition.
    image.sourcePointCount = kernels.sourcePointCount;
    if (scene.stack) {
        image.depths = scene.stack->depths();  // one depth, or those averaged
    }
    char text[160];
    (void)std::snprintf(text, sizeof text, "%zu kernels of %zu, %.6f of the energy, %s in %.3f s",
                        kernels.kept.count(), kernels.all.count(), kernels.kept.energyKept(),
                        kernels.fromCache ? "read from the cache" : "computed", kernels.seconds);
    report.note = text;
    // A cache problem is reported only to a caller who set a cache directory.
    if (!kernels.cacheWarning.empty() && !settings_.cacheDirectory.empty()) {
        report.note += "; " + kernels.cacheWarning;
    }
    report.warning = splitGroupWarning(kernels);
    return image;
}

imaging::AerialImage ImportedKernelsMethod::image(const imaging::Scene& scene,
                                                  const ImageGrid& grid, const MethodCall& call,
                                                  MethodReport& report) const {
    if (scene.stack) {
        throw std::invalid_argument("stack: imported kernels do not carry a film stack");
    }
    const hopkins::OrderSet& o = kernels_->orders;
    // The tolerance is relative to the kernels' period: at 1000 nm, a difference above 0.000001 nm
    // is refused.
    const auto differs = [](double a, double b) { return std::abs(a - b) > 1e-9 * b; };
    if (differs(scene.mask.period.x, o.periodX) || differs(scene.mask.period.y, o.periodY)) {
        char text[200];
        (void)std::snprintf(text, sizeof text,
                            "kernels: the kernels are for a %.6g x %.6g nm period, the mask's is "
                            "%.6g x %.6g nm",
                            o.periodX, o.periodY, scene.mask.period.x, scene.mask.period.y);
        throw std::invalid_argument(text);
    }
    imaging::AerialImage image = socs::socsImage(scene, *kernels_, grid, threadsOf(call));
    report.note = what_ + ", in their own intensity scale";
    return image;
}

std::unique_ptr<const ImagingMethod> makeImagingMethod(const std::string& name,
                                                      const KernelSettings& kernels) {
    if (name == "abbe") {
        return std::make_unique<AbbeMethod>();
    }
    if (name == "socs") {
        // Settings with an energy out of range throw here, before any scene is seen; for abbe they
        // are not looked at.
        return std::make_unique<SocsMethod>(kernels);
    }
    throw std::invalid_argument("method must be abbe or socs, not '" + name + "'");
}

}  // namespace aerial::tools
