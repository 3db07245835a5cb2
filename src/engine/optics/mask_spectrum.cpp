#include "engine/optics/mask_spectrum.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/optics/optics_formulas.hpp"
#include "engine/optics/simd.hpp"
#include "base/parallel/thread_pool.hpp"

// The factors are those of the literal form, computed once where the literal form repeats them:
//  - sin((e * a) / N) and cos((e * a) / N) depend only on the edge value e and the index k, so
//    they are computed once per distinct edge value of a call and shared by every rectangle with
//    that edge (the same expression, hence the same bits);
//  - the accumulation visits rectangles in chunks: for every element the chunk's rectangles are
//    added in list order, so each element's sum is formed exactly as in the literal order, while
//    a grid row stays in cache for the whole chunk.
// Threads share out whole edges, whole rectangles and whole rows: each value is still formed by
// one thread with the same operations, and each element still adds its rectangles in list order.

namespace aerial {

namespace {

using simd::Vec4;
using Axis = SpectrumWorkspace::Axis;
constexpr int kChunk = SpectrumWorkspace::kChunk;

constexpr int kEdgesPerTask = 16;
// Below this many element updates (rectangles x N x N, about a quarter of a millisecond) waking
// the pool costs more than it saves: the call stays on the calling thread.
constexpr long kParallelUpdates = 1L << 18;
constexpr int kRectsPerTask = 32;

std::uint64_t bitsOf(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

void axisFrequencies(Axis& f, int n, int half, double shift, double twoPi) {
    for (int k = 0; k < n; ++k) {
        const int freq = k - half;
        f.a[k] = twoPi * (static_cast<double>(freq) + shift);
        f.limit[k] = freq == 0 || f.a[k] == 0.0;
    }
    for (int h = 0; h < SpectrumWorkspace::kHashSize; ++h) {
        f.slotOf[h] = -1;
    }
    f.edgeCount = 0;
}

// The slot of edge value e, new slots in order of first appearance; -1 once the table is full.
// Keys are bit patterns, so -0.0 and +0.0 are kept apart.
int edgeSlot(Axis& f, double e) {
    const std::uint64_t key = bitsOf(e);
    const std::uint64_t h = (key * 0x9E3779B97F4A7C15ull) >> 54;  // 10 bits
    for (int probe = 0;; ++probe) {
        const int index = static_cast<int>((h + probe) & (SpectrumWorkspace::kHashSize - 1));
        if (f.slotOf[index] < 0) {
            if (f.edgeCount == SpectrumWorkspace::kEdgeCapacity) {
                return -1;
            }
            const int slot = f.edgeCount++;
            f.key[index] = key;
            f.slotOf[index] = slot;
            f.edge[slot] = e;
            return slot;
        }
        if (f.key[index] == key) {
            return f.slotOf[index];
        }
    }
}

// sin((e * a) / N) and cos((e * a) / N) of every index.
void fillTrig(const Axis& f, double e, int n, double gridN, double* sinOut, double* cosOut) {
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

// One axis' factor pair of rectangle q with edges e1..e2; an edge without a slot has its sines
// and cosines computed here, by the same expression.
void axisFactors(const Axis& f, int q, double e1, double e2, int n, double gridN, double* sOut,
                 double* cOut) {
    alignas(64) double own[4][kGridMax];
    const double* sin1 = f.sinOf[std::max(f.first[q], 0)];
    const double* cos1 = f.cosOf[std::max(f.first[q], 0)];
    const double* sin2 = f.sinOf[std::max(f.second[q], 0)];
    const double* cos2 = f.cosOf[std::max(f.second[q], 0)];
    if (f.first[q] < 0) {
        fillTrig(f, e1, n, gridN, own[0], own[1]);
        sin1 = own[0];
        cos1 = own[1];
    }
    if (f.second[q] < 0) {
        fillTrig(f, e2, n, gridN, own[2], own[3]);
        sin2 = own[2];
        cos2 = own[3];
    }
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

// Adds rectangles first .. first + count - 1 to the elements of rows rowBegin .. rowEnd - 1, in
// list order. Eight elements of a row are held in registers while the chunk's rectangles are
// added to them.
AERIAL_SIMD_CLONES
void accumulateChunk(Spectrum& out, const MaskRectList& rects, const double (*sx)[kGridMax],
                     const double (*cx)[kGridMax], const double (*sy)[kGridMax],
                     const double (*cy)[kGridMax], int first, int count, int rowBegin, int rowEnd,
                     int n) {
    const double* transRe = rects.transRe + first;
    const double* transIm = rects.transIm + first;
    const int blockEnd = n - n % 8;
    for (int r = rowBegin; r < rowEnd; ++r) {
        double* re = out.re[r].data();
        double* im = out.im[r].data();
        for (int c = 0; c < blockEnd; c += 8) {
            Vec4 re0 = simd::load(re + c);
            Vec4 re1 = simd::load(re + c + 4);
            Vec4 im0 = simd::load(im + c);
            Vec4 im1 = simd::load(im + c + 4);
            for (int q = 0; q < count; ++q) {
                const double tr = transRe[q];
                const double ti = transIm[q];
                const double sxr = sx[q][r];
                const double cxr = cx[q][r];
                const Vec4 sy0 = simd::load(sy[q] + c);
                const Vec4 sy1 = simd::load(sy[q] + c + 4);
                const Vec4 cy0 = simd::load(cy[q] + c);
                const Vec4 cy1 = simd::load(cy[q] + c + 4);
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
            const double sxr = sx[q][r];
            const double cxr = cx[q][r];
            for (int c = blockEnd; c < n; ++c) {
                const double a = sxr * sy[q][c] - cxr * cy[q][c];
                const double b = sxr * cy[q][c] + cxr * sy[q][c];
                re[c] = (re[c] + a * tr) - b * ti;
                im[c] = (im[c] + b * tr) + a * ti;
            }
        }
    }
}

int taskCount(int items, int perTask) {
    return (items + perTask - 1) / perTask;
}

}  // namespace

std::unique_ptr<SpectrumWorkspace> SpectrumWorkspace::create() {
    // Default-initialised: the tables are written before they are read, and pages that a small
    // run never touches are never touched.
    return std::unique_ptr<SpectrumWorkspace>(new SpectrumWorkspace);
}

void computeMaskSpectrum(const RunInput& input, SpectrumWorkspace& w, Spectrum& out,
                         ThreadPool* pool) {
    const OpticalParams& p = input.params;
    const MaskRectList& rects = input.rects;
    const int n = p.gridSize;
    const double gridN = static_cast<double>(n);
    const int half = halfInt(n);
    const double twoPi = kPi * 2.0;

    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
            out.re[r][c] = 0.0;
            out.im[r][c] = 0.0;
        }
    }
    if (n <= 0 || p.rectCount <= 0) {
        return;
    }
    const int rectCount = std::min(p.rectCount, kRectCapacity);
    if (static_cast<long>(rectCount) * n * n < kParallelUpdates) {
        pool = nullptr;
    }

    axisFrequencies(w.x, n, half, tiltShiftX(p), twoPi);
    axisFrequencies(w.y, n, half, tiltShiftY(p), twoPi);
    if (pool == nullptr) {
        // One thread: an edge's sines and cosines made when the edge first appears, and each
        // chunk's factors just before the chunk is added, so that both are still in cache when
        // they are used.
        auto slot = [&](Axis& f, double e) {
            const int before = f.edgeCount;
            const int k = edgeSlot(f, e);
            if (f.edgeCount > before) {
                fillTrig(f, e, n, gridN, f.sinOf[k], f.cosOf[k]);
            }
            return k;
        };
        for (int first = 0; first < rectCount; first += kChunk) {
            const int count = std::min(rectCount - first, kChunk);
            for (int q = 0; q < count; ++q) {
                const int k = first + q;
                w.x.first[k] = slot(w.x, rects.x1[k]);
                w.x.second[k] = slot(w.x, rects.x2[k]);
                w.y.first[k] = slot(w.y, rects.y1[k]);
                w.y.second[k] = slot(w.y, rects.y2[k]);
                axisFactors(w.x, k, rects.x1[k], rects.x2[k], n, gridN, w.chunk.sx[q],
                            w.chunk.cx[q]);
                axisFactors(w.y, k, rects.y1[k], rects.y2[k], n, gridN, w.chunk.sy[q],
                            w.chunk.cy[q]);
            }
            accumulateChunk(out, rects, w.chunk.sx, w.chunk.cx, w.chunk.sy, w.chunk.cy, first,
                            count, 0, n, n);
        }
        return;
    }

    // Threads: the distinct edges found first, their sines and cosines shared out by edges, then
    // every rectangle's factors, shared out by rectangles; then one band of rows per thread,
    // chunk after chunk.
    for (int q = 0; q < rectCount; ++q) {
        w.x.first[q] = edgeSlot(w.x, rects.x1[q]);
        w.x.second[q] = edgeSlot(w.x, rects.x2[q]);
        w.y.first[q] = edgeSlot(w.y, rects.y1[q]);
        w.y.second[q] = edgeSlot(w.y, rects.y2[q]);
    }
    const int xTasks = taskCount(w.x.edgeCount, kEdgesPerTask);
    const int yTasks = taskCount(w.y.edgeCount, kEdgesPerTask);
    pool->forEach(xTasks + yTasks, [&](int task, int) {
        Axis& f = task < xTasks ? w.x : w.y;
        const int begin = (task < xTasks ? task : task - xTasks) * kEdgesPerTask;
        const int end = std::min(begin + kEdgesPerTask, f.edgeCount);
        for (int slot = begin; slot < end; ++slot) {
            fillTrig(f, f.edge[slot], n, gridN, f.sinOf[slot], f.cosOf[slot]);
        }
    });
    pool->forEach(taskCount(rectCount, kRectsPerTask), [&](int task, int) {
        const int end = std::min((task + 1) * kRectsPerTask, rectCount);
        for (int q = task * kRectsPerTask; q < end; ++q) {
            axisFactors(w.x, q, rects.x1[q], rects.x2[q], n, gridN, w.x.s[q], w.x.c[q]);
            axisFactors(w.y, q, rects.y1[q], rects.y2[q], n, gridN, w.y.s[q], w.y.c[q]);
        }
    });
    const int rowsPerTask = taskCount(n, pool->size());
    pool->forEach(taskCount(n, rowsPerTask), [&](int task, int) {
        const int rowBegin = task * rowsPerTask;
        const int rowEnd = std::min(rowBegin + rowsPerTask, n);
        for (int first = 0; first < rectCount; first += kChunk) {
            const int count = std::min(rectCount - first, kChunk);
            accumulateChunk(out, rects, w.x.s + first, w.x.c + first, w.y.s + first, w.y.c + first,
                            first, count, rowBegin, rowEnd, n);
        }
    });
}

}  // namespace aerial
