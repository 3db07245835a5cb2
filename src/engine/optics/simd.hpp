// Lane-wise double arithmetic for the optics kernels.
//
// Vec4 is four doubles operated on lane by lane: every lane performs exactly the IEEE operations
// the scalar code would, in the same order, so a vectorised loop gives the same bits as the
// scalar loop it replaces. Operations are never fused (-ffp-contract=off everywhere, and the
// clones below do not enable FMA) and never reassociated (no fast-math).
#pragma once

#include <cstring>

// The helpers below are always inlined, so no vector crosses a call boundary (GCC warns about
// the ABI of such calls in the baseline build).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace aerial::simd {

using Vec4 = double __attribute__((vector_size(32)));

[[gnu::always_inline]] inline Vec4 load(const double* p) {
    Vec4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

[[gnu::always_inline]] inline void store(double* p, Vec4 v) {
    std::memcpy(p, &v, sizeof v);
}

[[gnu::always_inline]] inline Vec4 splat(double x) {
    return Vec4{x, x, x, x};
}

}  // namespace aerial::simd

// An AVX2 clone next to the baseline build where the platform resolves clones at load time
// (ELF on x86-64). AVX2 without FMA: the same operations, four lanes at a time.
#if defined(__x86_64__) && defined(__ELF__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define AERIAL_SIMD_CLONES __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef AERIAL_SIMD_CLONES
#define AERIAL_SIMD_CLONES
#endif
