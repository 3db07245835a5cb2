#include "optics/mask_spectrum.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "control/sim_state.hpp"
#include "optics/simd.hpp"

// The factors are those of the literal form, computed once where the literal form repeats them:
//  - sin((e * a) / N) and cos((e * a) / N) depend only on the edge value e and the index k, so
//    they are computed once per distinct edge value of a call and shared by every rectangle with
//    that edge (the same expression, hence the same bits);
//  - the accumulation visits rectangles in chunks: for every element the chunk's rectangles are
//    added in list order, so each element's sum is formed exactly as in the literal order, while
//    a grid row stays in cache for the whole chunk.

namespace aerial {

namespace {

using simd::Vec4;

constexpr int kEdgeSlots = 256;  // distinct edge values cached per axis and call
constexpr int kHashSize = 1024;  // open addressing, power of two, > kEdgeSlots
constexpr int kChunk = 8;        // rectangles per accumulation chunk (their y tables stay in L1)

// sin/cos((e * a[k]) / N) for the edge values of one axis seen so far in this call.
struct EdgeTrigCache {
    std::uint64_t key[kHashSize];
    int slotOf[kHashSize];  // -1: empty
    int used;
    alignas(64) double sinOf[kEdgeSlots + 2][kGridMax];
    alignas(64) double cosOf[kEdgeSlots + 2][kGridMax];
};

EdgeTrigCache gCacheX;
EdgeTrigCache gCacheY;

struct AxisFrequencies {
    double a[kGridMax];    // twoPi * (n + shift)
    bool limit[kGridMax];  // the zero-frequency value is used instead of the quotient
};

AxisFrequencies gFreqX;
AxisFrequencies gFreqY;

alignas(64) double gSx[kChunk][kGridMax];
alignas(64) double gCx[kChunk][kGridMax];
alignas(64) double gSy[kChunk][kGridMax];
alignas(64) double gCy[kChunk][kGridMax];

void resetCache(EdgeTrigCache& cache) {
    for (int h = 0; h < kHashSize; ++h) {
        cache.slotOf[h] = -1;
    }
    cache.used = 0;
}

std::uint64_t bitsOf(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

void fillTrig(double e, const AxisFrequencies& f, int n, double gridN, double* sinOut,
              double* cosOut) {
    for (int k = 0; k < n; ++k) {
        if (f.limit[k]) {
            sinOut[k] = 0.0;
            cosOut[k] = 0.0;
            continue;
        }
        const double phase = (e * f.a[k]) / gridN;
        sinOut[k] = std::sin(phase);
        cosOut[k] = std::cos(phase);
    }
}

// The slot holding sin/cos for edge value e; `spare` (kEdgeSlots or kEdgeSlots + 1) takes the
// values when the cache is full. Keys are bit patterns, so -0.0 and +0.0 are kept apart.
int edgeSlot(EdgeTrigCache& cache, double e, const AxisFrequencies& f, int n, double gridN,
             int spare) {
    const std::uint64_t key = bitsOf(e);
    const std::uint64_t h = (key * 0x9E3779B97F4A7C15ull) >> 54;  // 10 bits
    for (int probe = 0; probe < kHashSize; ++probe) {
        const int index = static_cast<int>((h + probe) & (kHashSize - 1));
        if (cache.slotOf[index] < 0) {
            if (cache.used == kEdgeSlots) {
                break;
            }
            const int slot = cache.used++;
            cache.key[index] = key;
            cache.slotOf[index] = slot;
            fillTrig(e, f, n, gridN, cache.sinOf[slot], cache.cosOf[slot]);
            return slot;
        }
        if (cache.key[index] == key) {
            return cache.slotOf[index];
        }
    }
    fillTrig(e, f, n, gridN, cache.sinOf[spare], cache.cosOf[spare]);
    return spare;
}

void axisFrequencies(AxisFrequencies& f, int n, int half, double shift, double twoPi) {
    for (int k = 0; k < n; ++k) {
        const int freq = k - half;
        f.a[k] = twoPi * (static_cast<double>(freq) + shift);
        f.limit[k] = freq == 0 || f.a[k] == 0.0;
    }
}

// One axis' factor pair for a rectangle with edges e1..e2.
void axisFactors(EdgeTrigCache& cache, const AxisFrequencies& f, double e1, double e2, int n,
                 double gridN, double* sOut, double* cOut) {
    const int slot1 = edgeSlot(cache, e1, f, n, gridN, kEdgeSlots);
    const int slot2 = edgeSlot(cache, e2, f, n, gridN, kEdgeSlots + 1);
    const double* sin1 = cache.sinOf[slot1];
    const double* cos1 = cache.cosOf[slot1];
    const double* sin2 = cache.sinOf[slot2];
    const double* cos2 = cache.cosOf[slot2];
    for (int k = 0; k < n; ++k) {
        if (f.limit[k]) {
            sOut[k] = (e2 - e1) / gridN;
            cOut[k] = 0.0;
        } else {
            sOut[k] = (sin2[k] - sin1[k]) / f.a[k];
            cOut[k] = (cos2[k] - cos1[k]) / f.a[k];
        }
    }
}

// Adds the chunk's rectangles first .. first + count - 1 to every element, in list order. Eight
// elements of a row are held in registers while the chunk's rectangles are added to them.
AERIAL_SIMD_CLONES
void accumulateChunk(SimState& s, int first, int count, int n) {
    const double* transRe = s.rects.transRe + first;
    const double* transIm = s.rects.transIm + first;
    const int blockEnd = n - n % 8;
    for (int r = 0; r < n; ++r) {
        double* re = s.FieldRe[r].data();
        double* im = s.FieldIm[r].data();
        for (int c = 0; c < blockEnd; c += 8) {
            Vec4 re0 = simd::load(re + c);
            Vec4 re1 = simd::load(re + c + 4);
            Vec4 im0 = simd::load(im + c);
            Vec4 im1 = simd::load(im + c + 4);
            for (int q = 0; q < count; ++q) {
                const double tr = transRe[q];
                const double ti = transIm[q];
                const double sxr = gSx[q][r];
                const double cxr = gCx[q][r];
                const Vec4 sy0 = simd::load(gSy[q] + c);
                const Vec4 sy1 = simd::load(gSy[q] + c + 4);
                const Vec4 cy0 = simd::load(gCy[q] + c);
                const Vec4 cy1 = simd::load(gCy[q] + c + 4);
                const Vec4 a0 = sxr * sy0 - cxr * cy0;
                const Vec4 a1 = sxr * sy1 - cxr * cy1;
                const Vec4 b0 = sxr * cy0 + cxr * sy0;
                const Vec4 b1 = sxr * cy1 + cxr * sy1;
                re0 = (re0 + a0 * tr) - b0 * ti;
                re1 = (re1 + a1 * tr) - b1 * ti;
                im0 = (im0 + b0 * tr) + a0 * ti;
                im1 = (im1 + b1 * tr) + a1 * ti;
            }
            simd::store(re + c, re0);
            simd::store(re + c + 4, re1);
            simd::store(im + c, im0);
            simd::store(im + c + 4, im1);
        }
        for (int q = 0; q < count; ++q) {
            const double tr = transRe[q];
            const double ti = transIm[q];
            const double sxr = gSx[q][r];
            const double cxr = gCx[q][r];
            const double* sy = gSy[q];
            const double* cy = gCy[q];
            for (int c = blockEnd; c < n; ++c) {
                const double a = sxr * sy[c] - cxr * cy[c];
                const double b = sxr * cy[c] + cxr * sy[c];
                re[c] = (re[c] + a * tr) - b * ti;
                im[c] = (im[c] + b * tr) + a * ti;
            }
        }
    }
}

}  // namespace

void computeMaskSpectrum() {
    SimState& s = simState();
    const OpticalParams& p = s.params;
    const int n = p.gridSize;
    const double gridN = static_cast<double>(n);
    const int half = halfInt(n);
    const double fx = ((p.pitch * p.tiltX) * gridN) / p.wavelength;
    const double fy = ((p.tiltY * p.pitch) * gridN) / p.wavelength;
    const double twoPi = s.pi * 2.0;

    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
            s.FieldRe[r][c] = 0.0;
            s.FieldIm[r][c] = 0.0;
        }
    }
    if (n <= 0 || p.rectCount <= 0) {
        return;
    }

    axisFrequencies(gFreqX, n, half, fx, twoPi);
    axisFrequencies(gFreqY, n, half, fy, twoPi);
    resetCache(gCacheX);
    resetCache(gCacheY);
    for (int first = 0; first < p.rectCount; first += kChunk) {
        const int count = p.rectCount - first < kChunk ? p.rectCount - first : kChunk;
        for (int q = 0; q < count; ++q) {
            const MaskRect rect = s.rects.at(first + q);
            axisFactors(gCacheX, gFreqX, rect.x1, rect.x2, n, gridN, gSx[q], gCx[q]);
            axisFactors(gCacheY, gFreqY, rect.y1, rect.y2, n, gridN, gSy[q], gCy[q]);
        }
        accumulateChunk(s, first, count, n);
    }
}

}  // namespace aerial
