// Partially coherent imaging: 13 source points on a square lattice inside the source disc, whose
// images are added incoherently with equal weights.
#pragma once

#include <memory>
#include <vector>

#include "engine/model/run_data.hpp"
#include "engine/optics/optics_formulas.hpp"
#include "engine/optics/pupil_transform.hpp"

namespace aerial {

class ThreadPool;

// Working storage of imagePartiallyCoherent: the shared phase tables and, per thread, one
// transform lane and the field of one source point (about 1 MB, and 0.5 MB a lane). Create once
// for the largest pool it will serve, reuse for every run; one call at a time.
struct ImagingWorkspace {
    struct Source {
        alignas(64) FieldGrid re;  // the pupil-cut, shifted spectrum, then its image-plane field
        alignas(64) FieldGrid im;
        RowExtent extents[kGridMax];
        TransformPlan plan;
    };
    PupilTables tables;
    RowExtent pupilColumns[kGridMax];
    // One per lane, at most kSourceCount; afterwards source k % sources.size() holds the
    // image-plane field of point k of the last wave.
    std::vector<std::unique_ptr<Source>> sources;
    std::vector<std::unique_ptr<PupilLane>> lanes;

    static std::unique_ptr<ImagingWorkspace> create(int laneCount = 1);
};

// From the spectrum (zero frequency at [halfInt][halfInt]) computes the image:
//   for each source point (i, j) of kSourcePoints, in order:
//     di = floor(sourceShift(i) + 0.5), dj likewise (optics/optics_formulas.hpp);
//     field[r][c] = spectrum[r + di][c + dj] where (r - halfInt)^2 + (c - halfInt)^2 <=
//     pupilRadius^2 (integer d^2; on the circle is inside) and the shifted index lies in the
//     grid, else 0; pupilTransform2D; I = (Re^2 + I) + Im^2, from I = 0.
//   I /= 13 (a true division).
// A shift that is not finite or does not fit a 32-bit integer gives that point an all-zero field.
// With a pool the source points go in waves of one point per lane, their transforms shared out
// on its threads in slabs of output columns, and their images are added in the order above, so
// the bits do not depend on the pool. The workspace needs a lane for every thread of the pool
// (laneCount(pool)).
void imagePartiallyCoherent(const OpticalParams& params, const Spectrum& spectrum,
                            ImagingWorkspace& work, Intensity& out, ThreadPool* pool = nullptr);

}  // namespace aerial
