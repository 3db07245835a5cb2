// The closed-form spectrum of the mask's rectangles under tilted plane-wave illumination.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/model/run_data.hpp"

namespace aerial {

class ThreadPool;

// Working storage of computeMaskSpectrum: the sine and cosine tables of the first kEdgeCapacity
// distinct edge values of each axis and the factor pairs of every rectangle (about 6 MB). Create
// once, reuse for every run; one call at a time.
struct SpectrumWorkspace {
    // Edges on whole samples repeat and fit; edges that hardly ever repeat gain nothing from a
    // table, and a table of them all would be megabytes written once and read once.
    static constexpr int kEdgeCapacity = 256;  // distinct edge values per axis with a table
    static constexpr int kHashSize = 1024;     // power of two, > kEdgeCapacity: 10 hash bits

    struct Axis {
        double a[kGridMax];    // twoPi * (n + shift)
        bool limit[kGridMax];  // the zero-frequency value is used instead of the quotient
        std::uint64_t key[kHashSize];
        int slotOf[kHashSize];  // -1: empty
        int edgeCount;
        double edge[kEdgeCapacity];
        int first[kRectCapacity];  // slot of edge 1 and edge 2 of every rectangle; -1: none
        int second[kRectCapacity];
        alignas(64) double sinOf[kEdgeCapacity][kGridMax];
        alignas(64) double cosOf[kEdgeCapacity][kGridMax];
        alignas(64) double s[kRectCapacity][kGridMax];  // S and C of every rectangle
        alignas(64) double c[kRectCapacity][kGridMax];
    };
    Axis x;
    Axis y;

    static constexpr int kChunk = 8;  // rectangles added to a row at a time
    struct Chunk {                    // the factors of one chunk, on one thread
        alignas(64) double sx[kChunk][kGridMax];
        alignas(64) double cx[kChunk][kGridMax];
        alignas(64) double sy[kChunk][kGridMax];
        alignas(64) double cy[kChunk][kGridMax];
    };
    Chunk chunk;

    static std::unique_ptr<SpectrumWorkspace> create();
};

// Overwrites the N x N block of `out` with
//   F[r][c] = sum over rectangles p, in list order, of t_p * Gx_p(r) * Gy_p(c),
// t = transRe + i transIm, Gx(r) = Sx[r] + i Cx[r] = (1/N) * integral over x1..x2 of
// exp(-i 2 pi u x / N) dx with u = (r - halfInt) + Fx, Fx = ((pitch * tiltX) * N) / wavelength
// (and likewise Gy over y1..y2 with Fy = ((tiltY * pitch) * N) / wavelength). With
// a = (2 pi) * (n + Fx):  Sx = (sin((x2 * a) / N) - sin((x1 * a) / N)) / a,
//                         Cx = (cos((x2 * a) / N) - cos((x1 * a) / N)) / a.
// The centre index n = 0 takes the zero-frequency limit Sx = (x2 - x1) / N, Cx = 0 whatever the
// tilt; so does any index whose shifted frequency is exactly zero (a tilt landing on a grid
// frequency), where the formula would be 0/0. Each element accumulates
//   Re = (Re + A * transRe) - B * transIm,  Im = (Im + B * transRe) + A * transIm,
// A = Sx Sy - Cx Cy, B = Sx Cy + Cx Sy, with 2 pi = kPi * 2. With a pool the edges, the
// rectangles and the rows are shared out between its threads; every value is formed as on one
// thread, so the bits do not depend on the pool.
void computeMaskSpectrum(const RunInput& input, SpectrumWorkspace& work, Spectrum& out,
                         ThreadPool* pool = nullptr);

}  // namespace aerial
