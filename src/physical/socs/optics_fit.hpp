// The optics behind a set of imported kernels: the optics and source whose own Hopkins TCC best
// matches the kernels' TCC on the kernels' own orders.
//
// The kernels (weights s_k, frequency samples φ_k) stand for the TCC T = Σ_k s_k φ_k φ_kᴴ. A
// candidate (optics, source) gives T_c = A Aᴴ on the same orders (hopkins/tcc.hpp: A(o, (t, k)) =
// √w_t a_k(t, f_t + f_o) / √I_clear, a clear field 1). The kernels' own intensity scale is not
// aerial's (the contest's clear field is 0.9515, and a truncated set misses its tail), so the
// candidate is scaled by the best α ≥ 0, and the distance is
//
//   d = min_α ‖α T_c − T‖_F / ‖T‖_F = √(1 − ⟨T_c, T⟩² / (‖T_c‖² ‖T‖²)),
//
// with ⟨T_c, T⟩ = Σ_k s_k φ_kᴴ T_c φ_k. T_c is summed from A's sparse columns (a term reaches
// only the orders in its shifted pupil), on `threads` with the same bits for any count. d = 0 for
// the candidate's own kernels (every kernel kept); a set truncated to K kernels leaves d ≈
// √(Σ_{i>K} λ_i² / Σ λ_i²) even for the right optics.
//
// The search: Nelder–Mead over the free parameters (NA, σ or σ_in/σ_out, the poles' opening
// angle, defocus), invalid candidates (σ_in ≥ σ_out, σ > 1, NA ≥ the immersion index, an opening
// outside (0°, 90°]) scored 2; restarted from its best point with halved steps until a restart
// no longer improves d by 1e-6.
#pragma once

#include <cstddef>
#include <vector>

#include "physical/hopkins/kernel_set.hpp"
#include "physical/imaging/scene.hpp"

namespace aerial::socs {

struct TccMatch {
    double distance = 1.0;  // d above
    double scale = 0.0;     // α: the kernels' TCC ≈ α × the candidate's (clear field 1)
};

// The candidate's match against the kernels, on kernels.orders. Throws std::invalid_argument
// for a source without points or a dark clear field (sourcePoints' and the TCC's messages).
TccMatch matchTcc(const hopkins::KernelSet& kernels, const imaging::Optics& optics,
                  const imaging::SourceSettings& source, int threads = 1);

// The candidate's TCC on the kernels' orders, decomposed (every kernel above 1e-12 λ₁), with the
// weights multiplied by `scale`: the candidate's kernels in the imported set's intensity scale.
hopkins::KernelSet candidateKernels(const hopkins::OrderSet& orders, const imaging::Optics& optics,
                                    const imaging::SourceSettings& source, double scale,
                                    int threads = 1);

// Which parameters the search moves; the rest stay as given.
struct FitFreedom {
    bool na = true;
    bool sigma = true;    // σ (conventional) or σ_in and σ_out (annular and poles)
    bool opening = true;  // the poles' opening angle (dipole, quadrupole, quasar)
    bool defocus = false;
};

struct OpticsFit {
    imaging::Optics optics;
    imaging::SourceSettings source;
    TccMatch match;
    int evaluations = 0;
};

// The best optics and source near the start, of the start's source shape, polarisation,
// wavelength and immersion index.
OpticsFit fitOptics(const hopkins::KernelSet& kernels, const imaging::Optics& start,
                    const imaging::SourceSettings& startSource, const FitFreedom& freedom,
                    int threads = 1, int maxEvaluations = 600);

}  // namespace aerial::socs
