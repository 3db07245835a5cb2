#include "engine/optics/partially_coherent_image.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "base/parallel/thread_pool.hpp"

// The 13 transforms share one set of parameters, so the phase tables are built once per call,
// side by side with the first cuts. The points go in waves of one point per lane: the wave's
// cuts, then the table rows they need, then every transform in slabs of eight output columns
// (each slab its own y pass for its columns and then their x pass, so no slab waits for another),
// then the images added in blocks of rows in point order. On one thread a wave is one point,
// transformed whole, its image added as the x pass writes it, while it is in cache.
// The pupil cut writes only the rows it can fill: the pupil is a fixed disc, so for every row the
// filled columns form one interval, found once per call; rows outside the disc, or shifted out of
// the grid, stay zero and the transform skips them (see pupil_transform.cpp for why that keeps
// every bit). The table rows every transform needs are taken before the transforms start, so
// that the transforms only read the tables and may run side by side.

namespace aerial {

namespace {

// Below this grid size the 13 transforms together take well under a millisecond: waking the
// pool costs more than it saves, and the call stays on the calling thread.
constexpr int kParallelGridSize = 32;

// Columns of row r inside the pupil: pupilRadius^2 >= d^2 holds on one interval of c, since d^2
// grows with |c - halfInt|. Empty (first > last) when no column passes, e.g. a NaN radius.
// The first and the last passing column are looked for from either end; a row whose own distance
// (r - halfInt)^2 fails fails in every column, since d^2 is never smaller.
void findPupilColumns(RowExtent* columns, int n, int half, double radius) {
    const auto inside = [&](int r, int c) {
        const int d2 = (r - half) * (r - half) + (c - half) * (c - half);
        return radius * radius >= static_cast<double>(d2);
    };
    for (int r = 0; r < n; ++r) {
        columns[r] = {n, -1};
        if (!(radius * radius >= static_cast<double>((r - half) * (r - half)))) {
            continue;
        }
        for (int c = 0; c < n; ++c) {
            if (inside(r, c)) {
                columns[r].first = c;
                break;
            }
        }
        for (int c = n - 1; c >= columns[r].first; --c) {
            if (inside(r, c)) {
                columns[r].last = c;
                break;
            }
        }
    }
}

// The pupil-cut, shifted spectrum into the source's field; the extent of every row's non-zero
// samples into its extents. Rows left empty are written (as zeros) only when `writeEmptyRows`.
void cutSpectrum(const Spectrum& spectrum, const RowExtent* pupilColumns, int n, bool shiftValid,
                 int di, int dj, bool writeEmptyRows, FieldGrid& fieldRe, FieldGrid& fieldIm,
                 RowExtent* extents) {
    for (int r = 0; r < n; ++r) {
        RowExtent& extent = extents[r];
        extent = {n, -1};
        std::int64_t first = pupilColumns[r].first;
        std::int64_t last = pupilColumns[r].last;
        first = std::max<std::int64_t>(first, -std::int64_t{dj});
        last = std::min<std::int64_t>(last, std::int64_t{n} - 1 - dj);
        const bool filled = shiftValid && first <= last && insideGrid(r, di, n);
        if (!filled && !writeEmptyRows) {
            continue;
        }
        for (int c = 0; c < n; ++c) {
            fieldRe[r][c] = 0.0;
            fieldIm[r][c] = 0.0;
        }
        if (!filled) {
            continue;
        }
        for (int c = static_cast<int>(first); c <= static_cast<int>(last); ++c) {
            const double re = spectrum.re[r + di][c + dj];
            const double im = spectrum.im[r + di][c + dj];
            fieldRe[r][c] = re;
            fieldIm[r][c] = im;
            if (re != 0.0 || im != 0.0) {
                extent.first = std::min(extent.first, c);
                extent.last = c;
            }
        }
    }
}

// The table rows the wave of `count` points reads that are not taken yet, two rows per call; on
// a pool the x rows are also transposed for the slabs, each by the call that takes it.
void takeWaveRows(PupilTables& tables, const ImagingWorkspace& work, int count, int n, int lanes,
                  ThreadPool* pool) {
    bool needY[kGridMax] = {};
    bool needX[kGridMax] = {};
    for (int k = 0; k < count; ++k) {
        const TransformPlan& plan = work.sources[static_cast<std::size_t>(k)]->plan;
        for (int r = 0; r < n; ++r) {
            for (int m = plan.yRows[r].first; m <= plan.yRows[r].last; ++m) {
                needY[m] = true;
            }
        }
        for (int m = plan.band.first; m <= plan.band.last; ++m) {
            needX[m] = true;
        }
    }
    struct Row {
        PupilTables::Axis* axis;
        int m;
        bool transpose;
    };
    Row rows[2 * kGridMax];
    int rowCount = 0;
    for (int m = 0; m < n; ++m) {
        const bool transpose = lanes > 1 && !tables.transposed[m];
        if (needX[m] && (!tables.x.ready[m] || transpose)) {
            rows[rowCount++] = {&tables.x, m, transpose};
        }
    }
    PupilTables::Axis& tableY = tables.tableY();
    for (int m = 0; m < n; ++m) {
        if (needY[m] && !tableY.ready[m] && !(tables.sameSets && needX[m])) {
            rows[rowCount++] = {&tableY, m, false};
        }
    }
    constexpr int kRowsPerCall = 2;
    forEachIndex(pool, (rowCount + kRowsPerCall - 1) / kRowsPerCall, [&](int task, int) {
        const int end = std::min((task + 1) * kRowsPerCall, rowCount);
        for (int k = task * kRowsPerCall; k < end; ++k) {
            pupil::takeRow(tables.columns, *rows[k].axis, rows[k].m);
            if (rows[k].transpose) {
                pupil::transposeRow(tables, rows[k].m);
            }
        }
    });
}

// The wave's images added into `out` in blocks of rows, in point order (from I = 0 in the first
// wave), I = (Re * Re + I) + Im * Im as on one thread; after the last wave, the mean.
void addWaveImages(const ImagingWorkspace& work, int first, int count, int n, int lanes,
                   ThreadPool* pool, Intensity& out) {
    const bool lastWave = first + count == kSourceCount;
    const int rowsPerTask = (n + lanes - 1) / lanes;
    forEachIndex(pool, (n + rowsPerTask - 1) / rowsPerTask, [&](int task, int) {
        const int rowEnd = std::min((task + 1) * rowsPerTask, n);
        for (int r = task * rowsPerTask; r < rowEnd; ++r) {
            double* ii = out.values[r].data();
            if (first == 0) {
                std::fill(ii, ii + n, 0.0);
            }
            for (int k = 0; k < count; ++k) {
                const ImagingWorkspace::Source& source =
                    *work.sources[static_cast<std::size_t>(k)];
                const double* re = source.re[r].data();
                const double* im = source.im[r].data();
                for (int c = 0; c < n; ++c) {
                    ii[c] = (re[c] * re[c] + ii[c]) + im[c] * im[c];
                }
            }
            if (lastWave) {
                for (int c = 0; c < n; ++c) {
                    ii[c] = ii[c] / static_cast<double>(kSourceCount);
                }
            }
        }
    });
}

}  // namespace

std::unique_ptr<ImagingWorkspace> ImagingWorkspace::create(int laneCount) {
    std::unique_ptr<ImagingWorkspace> work(new ImagingWorkspace);
    for (int lane = 0; lane < std::max(laneCount, 1); ++lane) {
        work->lanes.push_back(std::unique_ptr<PupilLane>(new PupilLane));
        if (lane < kSourceCount) {
            work->sources.push_back(
                std::unique_ptr<ImagingWorkspace::Source>(new ImagingWorkspace::Source));
        }
    }
    return work;
}

void imagePartiallyCoherent(const OpticalParams& p, const Spectrum& spectrum,
                            ImagingWorkspace& work, Intensity& out, ThreadPool* pool) {
    const int n = p.gridSize;
    if (n <= 0) {
        return;
    }
    if (static_cast<int>(work.lanes.size()) < laneCount(pool)) {
        throw std::invalid_argument("imaging workspace has fewer lanes than the thread pool");
    }
    if (n < kParallelGridSize) {
        pool = nullptr;
    }
    const int lanes = laneCount(pool);
    const int wave = std::min(lanes, kSourceCount);
    findPupilColumns(work.pupilColumns, n, halfInt(n), pupilRadius(p));

    // The pupil cut of point `first + k` into its field (on a pool, lane storage k: the slabs of
    // the transform read it while others write the field into the source) and its extents.
    PupilTables& tables = work.tables;
    const auto cut = [&](int first, int k, bool writeEmptyRows) {
        const int index = first + k;
        const SourcePoint point = kSourcePoints[static_cast<std::size_t>(index)];
        int di = 0;
        int dj = 0;
        const bool shiftIValid = roundedShift(sourceShift(point.i, p), di);
        const bool shiftJValid = roundedShift(sourceShift(point.j, p), dj);
        ImagingWorkspace::Source& source = *work.sources[static_cast<std::size_t>(k)];
        PupilLane& lane = *work.lanes[static_cast<std::size_t>(k)];
        cutSpectrum(spectrum, work.pupilColumns, n, shiftIValid && shiftJValid, di, dj,
                    writeEmptyRows, lanes == 1 ? source.re : lane.yRe,
                    lanes == 1 ? source.im : lane.yIm, source.extents);
    };

    // The phase tables and the first wave's cuts, side by side. Whether empty rows must be
    // written (zeros) is known only once the tables are.
    pupil::TableBuilder builder(tables, p);
    const int tableRows = builder.rowCount();
    const int rowsPerTableTask = (tableRows + lanes - 1) / lanes;
    const int tableTasks = (tableRows + rowsPerTableTask - 1) / rowsPerTableTask;
    forEachIndex(pool, tableTasks + wave, [&](int task, int) {
        if (task < tableTasks) {
            builder.buildRows(task * rowsPerTableTask,
                              std::min((task + 1) * rowsPerTableTask, tableRows));
        } else {
            cut(0, task - tableTasks, false);
        }
    });
    builder.finish();
    const bool sparse = tables.finite();
    if (!sparse) {
        // Every row is read: cut again, writing the empty rows (a rare case, phases not finite).
        for (int k = 0; k < wave; ++k) {
            cut(0, k, true);
        }
    }

    if (lanes == 1) {
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) {
                out.values[r][c] = 0.0;
            }
        }
    }
    for (int first = 0; first < kSourceCount; first += wave) {
        const int count = std::min(wave, kSourceCount - first);

        // The cuts of the later waves, and every point's plan.
        if (first > 0) {
            forEachIndex(pool, count, [&](int k, int) { cut(first, k, !sparse); });
        }
        for (int k = 0; k < count; ++k) {
            ImagingWorkspace::Source& source = *work.sources[static_cast<std::size_t>(k)];
            pupil::planTransform(tables, source.extents, source.plan);
        }

        takeWaveRows(tables, work, count, n, lanes, pool);

        if (lanes == 1) {
            // One point (one thread): its image is added as its transform writes it.
            ImagingWorkspace::Source& source = *work.sources[0];
            pupil::transformField(tables, source.plan, source.re, source.im, *work.lanes[0],
                                  source.re, source.im, &out.values);
            if (first + count == kSourceCount) {
                for (int r = 0; r < n; ++r) {
                    for (int c = 0; c < n; ++c) {
                        out.values[r][c] = out.values[r][c] / static_cast<double>(kSourceCount);
                    }
                }
            }
            continue;
        }
        // Every transform of the wave in slabs of output columns, each slab on its own: its y
        // pass for its columns only, then their x pass. No slab waits for another or reads what
        // another wrote, so the lanes stay busy to the end.
        const int slabs = tables.columns / kSlabColumns;
        forEachIndex(pool, count * slabs, [&](int task, int lane) {
            const auto k = static_cast<std::size_t>(task / slabs);
            ImagingWorkspace::Source& source = *work.sources[k];
            const PupilLane& cut = *work.lanes[k];
            pupil::columnSlab(tables, source.plan, cut.yRe, cut.yIm,
                              (task % slabs) * kSlabColumns,
                              *work.lanes[static_cast<std::size_t>(lane)], source.re, source.im);
        });

        addWaveImages(work, first, count, n, lanes, pool, out);
    }
}

}  // namespace aerial
