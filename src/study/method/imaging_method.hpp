// How an aerial image is computed: the one choice between the Abbe sum and the Hopkins kernels
// (SOCS), for `aerial image`, the sweeps and the Python module alike. A new way of imaging (a
// kernel set from another source, a model of the film stack) is a class beside these two and a
// name in makeImagingMethod.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "physical/hopkins/tcc.hpp"
#include "physical/imaging/image.hpp"
#include "physical/imaging/scene.hpp"
#include "physical/socs/scene_kernels.hpp"

namespace aerial::tools {

// One image asked of a method.
struct MethodCall {
    int threads = 0;  // 0: every hardware thread
    // (done, total) now and then, from any thread, one call at a time: the source points of the
    // Abbe sum, the source terms of the TCC.
    std::function<void(std::size_t, std::size_t)> progress;
    // The TCC's order count before its decomposition (one thread, cubic in it): a caller can
    // say what the long silent step is.
    std::function<void(std::size_t)> decomposing;
};

// What a method says of the image it made, for the user.
struct MethodReport {
    std::string note;     // SOCS: kernels kept, energy, cache; "" for the Abbe sum
    std::string warning;  // SOCS: the cut splits a pair of equal weights; else ""
};

class ImagingMethod {
  public:
    virtual ~ImagingMethod() = default;
    // "abbe", "socs": the name image.json records.
    virtual std::string name() const = 0;
    // The image of `scene` on `grid`. Throws std::invalid_argument for a scene this method
    // cannot image (the caller names the scene).
    virtual imaging::AerialImage image(const imaging::Scene& scene, const ImageGrid& grid,
                                       const MethodCall& call, MethodReport& report) const = 0;
};

// The Abbe sum over the scene's source points.
class AbbeMethod final : public ImagingMethod {
  public:
    std::string name() const override { return "abbe"; }
    imaging::AerialImage image(const imaging::Scene& scene, const ImageGrid& grid,
                               const MethodCall& call, MethodReport& report) const override;
};

// The Hopkins method's settings: how many kernels, where the cache is, how the source is
// sampled.
struct KernelSettings {
    std::size_t kernels = 0;       // K leading kernels (with an energy: at most K); 0: by energy
    std::optional<double> energy;  // fraction of the TCC's trace kept; none: the default
    double defaultEnergy = 1.0;    // 1: every kernel above the weight floor
    std::string cacheDirectory;    // "": no cache
    // The source points of the Abbe sum for this mask (the same image with every kernel), or
    // points alike for every mask of the period ("period"), so a sweep over masks shares kernels.
    bool sourceForThisMask = true;
    // How the user names the Abbe method, for the advice on a scene of too many orders
    // ("--method abbe", "method='abbe'").
    std::string abbeName = "the abbe method";
};

// The kernel cache directory by the environment: $AERIAL_CACHE_DIR, else
// $XDG_CACHE_HOME/aerial/kernels, else ~/.cache/aerial/kernels.
std::string defaultCacheDirectory();

// The kernel library's options for these settings on `threads` threads. Throws
// std::invalid_argument ("energy must lie in (0, 1]").
socs::KernelOptions kernelOptionsOf(const KernelSettings& settings, int threads);

// Empty, or a warning that the kept kernels end inside a pair (or group) of equal weights.
std::string splitGroupWarning(const socs::SceneKernels& kernels);

// The image by the scene's coherent kernels, computed or read from the cache.
class SocsMethod final : public ImagingMethod {
  public:
    // Throws std::invalid_argument ("energy must lie in (0, 1]").
    explicit SocsMethod(KernelSettings settings);
    std::string name() const override { return "socs"; }
    imaging::AerialImage image(const imaging::Scene& scene, const ImageGrid& grid,
                               const MethodCall& call, MethodReport& report) const override;
    const KernelSettings& settings() const { return settings_; }

  private:
    KernelSettings settings_;
};

// The image by kernels read from a directory (a scene's [kernels]): I = Σ_k s_k |E_k|² in the
// kernel set's own intensity scale (the contest's clear field is 0.9515, not 1), for a mask of
// the kernels' period.
class ImportedKernelsMethod final : public ImagingMethod {
  public:
    ImportedKernelsMethod(std::shared_ptr<const hopkins::KernelSet> kernels, std::string what)
        : kernels_(std::move(kernels)), what_(std::move(what)) {}
    std::string name() const override { return "kernels"; }
    // Throws std::invalid_argument when the mask's period is not the kernels' or the scene has
    // a film stack.
    imaging::AerialImage image(const imaging::Scene& scene, const ImageGrid& grid,
                               const MethodCall& call, MethodReport& report) const override;

  private:
    std::shared_ptr<const hopkins::KernelSet> kernels_;
    std::string what_;  // "24 kernels (iccad, byte20) from DIR", for the note
};

// "abbe" or "socs" (the kernel settings used by the latter). Throws std::invalid_argument
// ("method must be abbe or socs, not 'x'", or the kernel settings' problem).
std::unique_ptr<const ImagingMethod> makeImagingMethod(const std::string& name,
                                                      const KernelSettings& kernels = {});

}  // namespace aerial::tools
