// What every FFTW user of the physical model needs beside the planner lock: aligned arrays that
// free themselves, the fast transform sizes, and indices folded onto a period.
#pragma once

#include <fftw3.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>

namespace aerial::fft {

struct FftwFree {
    void operator()(void* p) const { fftw_free(p); }
};
template <class T>
using FftwArray = std::unique_ptr<T[], FftwFree>;

// `count` values (at least one) from fftw_malloc, aligned for FFTW's SIMD code.
template <class T>
FftwArray<T> fftwArray(std::size_t count) {
    auto* p = static_cast<T*>(fftw_malloc(sizeof(T) * std::max<std::size_t>(count, 1)));
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return FftwArray<T>(p);
}

// The smallest 2^a 3^b 5^c ≥ n: sizes FFTW transforms fastest.
inline int fastSize(int n) {
    for (int s = std::max(n, 1);; ++s) {
        int r = s;
        for (int p : {2, 3, 5}) {
            while (r % p == 0) {
                r /= p;
            }
        }
        if (r == 1) {
            return s;
        }
    }
}

// i modulo n in [0, n): an order's bin on an n-point transform.
inline int wrap(int i, int n) {
    const int r = i % n;
    return r < 0 ? r + n : r;
}

}  // namespace aerial::fft
