// Hopkins kernels of a scene: its optics and source as the illumination terms of a TCC, the key
// of every parameter that shapes them, the mask's orders, and the image by kernels in the same
// form as the Abbe image (imaging/image.hpp).
//
// Terms: each source point in each of its polarisation states (one, or two incoherent halves for
// unpolarised light and for TE/TM at the source centre). Amplitudes: the scalar pupil P(f), or the
// three field components P(f) r(f) M(f) J of the vector pupil (imaging/pupil.hpp) for the state's
// Jones vector J. The TCC sums the components: one kernel set per polarisation mode.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "physical/hopkins/kernel_cache.hpp"
#include "physical/hopkins/kernel_set.hpp"
#include "physical/imaging/image.hpp"
#include "physical/imaging/scene.hpp"
#include "physical/imaging/source.hpp"

namespace aerial::socs {

// The source refinement of kernels, which image every mask of the period: the transition circles
// of the kRefinementCircles orders g ≠ 0 nearest the zero order (ties in order of (n, m)) among
// those that reach the aperture from |σ| ≤ √2, instead of the one mask's strongest orders.
imaging::SourceRefinement kernelRefinement(const imaging::Optics& optics,
                                           const imaging::Period& period,
                                           int depth = imaging::kDefaultRefinementDepth);

// The source points of the kernels for this period.
std::vector<imaging::SourcePoint> kernelSourcePoints(const imaging::Scene& scene,
                                                     const imaging::Period& period);

// The Hopkins illumination of the scene's optics for these source points.
hopkins::Illumination illumination(const imaging::Optics& optics,
                                   const std::vector<imaging::SourcePoint>& source);

// The same inside the scene's film stack, when it has one: the stack's transfer into the resist
// at depth z is a factor of each term's pupil (it depends on the total frequency f_s + g alone,
// the stack being laterally uniform), so the terms are those of the immersion medium with M
// replaced by the transfer at z; for the thickness average every term is taken at each depth
// with 1 / N of its weight (the mean of the depths' TCCs). With the stack, `clearField` is the
// immersion medium's clear field (the Abbe image's normalisation); 0 without.
struct StackIllumination {
    hopkins::Illumination illumination;
    double clearField = 0.0;
};
StackIllumination illumination(const imaging::Scene& scene,
                               const std::vector<imaging::SourcePoint>& source);

// Every parameter that shapes the kernels: all of [optics], all of [source] (and a digest of the
// source points themselves), the film stack and its depths, the period, the weight floor and the generator's version. The mask's
// features and the image sampling are not in it: the same kernels image every mask of the period.
hopkins::CacheKey kernelKey(const imaging::Scene& scene,
                            const std::vector<imaging::SourcePoint>& source,
                            const imaging::Period& period, double minRelativeWeight);

struct KernelOptions {
    int threads = 1;
    hopkins::Truncation truncation;  // what is kept for imaging
    std::string cacheDirectory;      // empty: no cache
    // Kernels for this period instead of the mask's (the square layout of other tools).
    std::optional<imaging::Period> period;
    // Sample the source as the Abbe image of this scene does (refined at the transition circles
    // of the mask's strongest orders, imaging::sourceRefinement), so that with every kernel the
    // image is that Abbe image; otherwise refined for every mask of the period alike
    // (kernelRefinement).
    bool sourceForThisMask = false;
    hopkins::TccProgress progress;  // while the TCC is assembled
    // Called with the size of the matrix decomposed (the TCC's order count, or the amplitude
    // matrix's column count when its Gram matrix is decomposed instead) before the
    // decomposition, so a caller can say what the long silent step is.
    std::function<void(std::size_t)> decomposing;
};

struct SceneKernels {
    // What the cache holds: every kernel above the weight floor for a TCC of up to
    // hopkins::kPartialAbove orders; for a larger one the kept kernels and the few computed after
    // them (hopkins::decomposeTccPartial, or hopkins::decomposeAmplitudes when the period has more
    // orders than the illumination has amplitude columns).
    hopkins::KernelSet all;
    hopkins::KernelSet kept;  // all, truncated as asked
    std::size_t sourcePointCount = 0;
    std::size_t termCount = 0;
    bool fromCache = false;
    std::string cachePath;
    std::string cacheWarning;
    std::string keyText;
    double seconds = 0.0;  // TCC and decomposition, or reading the cache
};

// Throws std::invalid_argument (dark clear field, too many orders) like the TCC assembly.
SceneKernels sceneKernels(const imaging::Scene& scene, const KernelOptions& options);

// The mask's Fourier coefficients at the kernels' orders. Throws std::invalid_argument when the
// mask's period is not the kernels' period.
std::vector<hopkins::Complex> maskOrders(const imaging::Mask& mask,
                                         const hopkins::OrderSet& orders);

// The image of the scene's mask by the kernels on `grid`, normalised like the Abbe image (the
// TCC is divided by the clear field).
imaging::AerialImage socsImage(const imaging::Scene& scene, const hopkins::KernelSet& kernels,
                               const ImageGrid& grid, int threads);

}  // namespace aerial::socs
