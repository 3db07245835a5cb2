/*
 * Supplies the two ends of a tile's imaging that work on orders instead of a full pixel grid.
 * polygonBand sums the transforms of the pieces of the polygons' union into a dense block of
 * orders, and evaluateBand turns such a block back into real samples on a chosen subgrid of the
 * window. Both split their work over the pool so that an output cell is written by one task only,
 * which keeps the tasks free of locks.
 */
#include "study/fullchip/band_image.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/parallel/thread_pool.hpp"
#include "physical/fft/fftw_memory.hpp"
#include "physical/fft/planner.hpp"
#include "physical/layout/polygon_spectrum.hpp"

namespace aerial::fullchip {

namespace {

constexpr double kPi = 3.14159265358979323846;

using Plan = fft::OwnedPlan;

}  // namespace

std::vector<Complex> polygonBand(const std::vector<layout::Polygon>& polygons,
                                 const PixelBox& window, double pixel, int maxM, int maxN,
                                 ThreadPool* pool) {
    const std::size_t wm = 2 * static_cast<std::size_t>(maxM) + 1;
    const std::size_t wn = 2 * static_cast<std::size_t>(maxN) + 1;
    std::vector<Complex> band(wm * wn, Complex(0.0, 0.0));
    // No polygons means an all-zero band, without a decomposition.
    if (polygons.empty()) {
        return band;
    }
    const double length = static_cast<double>(window.nx) * pixel;
    const double heightL = static_cast<double>(window.ny) * pixel;
    // The frame's origin: the centre of the window's first pixel.
    const double ox = (static_cast<double>(window.x0) + 0.5) * pixel;
    const double oy = (static_cast<double>(window.y0) + 0.5) * pixel;
    // The clip rectangle runs from pixel edge to pixel edge in layout coordinates, so it begins
    // half a pixel before the origin (ox, oy) that the phases are measured from.
    const layout::Rect rect{static_cast<double>(window.x0) * pixel,
                            static_cast<double>(window.x0 + window.nx) * pixel,
                            static_cast<double>(window.y0) * pixel,
                            static_cast<double>(window.y0 + window.ny) * pixel};
    // The union is taken first so that overlapping polygons count once; adding the spectra of the
    // polygons as drawn would count their overlap twice.
    const layout::Decomposition pieces = layout::decomposeUnion(polygons, rect);
    const double scale = 1.0 / (length * heightL);
    // Rows n of the band in parts, each part summing every piece in order: the same bits for
    // any thread count.
    const int rows = static_cast<int>(wn);
    std::vector<std::vector<Complex>> xs(pieces.rects.size());
    std::vector<std::vector<Complex>> ys(pieces.rects.size());
    // A rectangle's transform is an x factor times a y factor, so two short vectors per rectangle
    // are enough, multiplied out row by row below.
    for (std::size_t r = 0; r < pieces.rects.size(); ++r) {
        const layout::Rect& b = pieces.rects[r];
        layout::intervalSpectrum(b.x1 - ox, b.x2 - ox, length, maxM, xs[r]);
        layout::intervalSpectrum(b.y1 - oy, b.y2 - oy, heightL, maxN, ys[r]);
    }
    forEachIndex(pool, rows, [&](int nIndex, int) {
        Complex* row = band.data() + static_cast<std::size_t>(nIndex) * wm;
        for (std::size_t r = 0; r < pieces.rects.size(); ++r) {
            const Complex y = ys[r][static_cast<std::size_t>(nIndex)] * scale;
            const Complex* x = xs[r].data();
            for (std::size_t m = 0; m < wm; ++m) {
                row[m] += x[m] * y;
            }
        }
        const int n = nIndex - maxN;
        // A slanted piece does not separate into factors, so each order is evaluated from its
        // outline, moved to the frame's origin to get the same phases as the rectangles.
        for (const layout::Polygon& p : pieces.polygons) {
            layout::Polygon shifted;
            for (const layout::Point& q : p) {
                shifted.push_back({q.x - ox, q.y - oy});
            }
            for (int m = -maxM; m <= maxM; ++m) {
                row[m + maxM] += layout::polygonSpectrum(shifted, m / length, n / heightL) * scale;
            }
        }
    });
    return band;
}

std::vector<double> evaluateBand(const std::vector<Complex>& band, int km, int kn, int window,
                                 int i0, int j0, int nx, int ny, int step, double shift,
                                 ThreadPool* pool) {
    const int w = window;
    const int wm = 2 * km + 1;
    // The samples asked for must lie in [0, W). With W = 256, i0 = 10 and step 3, nx = 82 ends at
    // 10 + 3 · 81 = 253 and fits, while nx = 83 would reach 256 and throws.
    if (band.size() != static_cast<std::size_t>(wm) * (2 * kn + 1) || step < 1 || i0 < 0 || j0 < 0 || i0 + step * (nx - 1) >= w || j0 + step * (ny - 1) >= w) {
        throw std::invalid_argument("the band does not fit the window");
    }
    // e^{2πi k shift / W} for k = −max(km, kn) … : the move by a fraction of a sample.
    const int reach = std::max(km, kn);
    std::vector<Complex> phase(static_cast<std::size_t>(2 * reach + 1), Complex(1.0, 0.0));
    if (shift != 0.0) {
        for (int k = -reach; k <= reach; ++k) {
            const int at = k + reach;
            phase[static_cast<std::size_t>(at)] =
                std::polar(1.0, 2.0 * kPi * k * shift / static_cast<double>(w));
        }
    }
    // The c2r transform of a row takes only the bins 0 to W/2.
    const int half = w / 2 + 1;
    const int lanes = laneCount(pool);
    Plan column;
    Plan row;
    {
        auto c = fft::fftwArray<fftw_complex>(static_cast<std::size_t>(w));
        auto h = fft::fftwArray<fftw_complex>(static_cast<std::size_t>(half));
        auto r = fft::fftwArray<double>(static_cast<std::size_t>(w));
        // FFTW's planner is not thread-safe, hence the lock; executing a plan on other arrays is,
        // which lets the lanes below share both plans. The column plan is made in place and so has
        // to be executed in place.
        const fft::PlannerLock lock;
        column.plan = fftw_plan_dft_1d(w, c.get(), c.get(), FFTW_BACKWARD, FFTW_ESTIMATE);
        row.plan = fftw_plan_dft_c2r_1d(w, h.get(), r.get(), FFTW_ESTIMATE);
    }
    if (column.plan == nullptr || row.plan == nullptr) {
        throw std::runtime_error("FFTW could not plan the band's evaluation");
    }
    // g[m][j] = Σ_n S(m, n) e^{2πi n j / W} at the rows asked for, m ≥ 0 only (Hermitian).
    std::vector<Complex> g(static_cast<std::size_t>(km + 1) * ny);
    // One scratch column for each lane, so that tasks running at once do not share a buffer.
    auto columns = fft::fftwArray<fftw_complex>(static_cast<std::size_t>(lanes) * w);
    forEachIndex(pool, km + 1, [&](int m, int lane) {
        fftw_complex* c = columns.get() + static_cast<std::size_t>(lane) * w;
        std::memset(c, 0, sizeof(fftw_complex) * static_cast<std::size_t>(w));
        const int mAt = m + reach;
        const Complex pm = phase[static_cast<std::size_t>(mAt)];
        for (int n = -kn; n <= kn; ++n) {
            // A negative n becomes a huge unsigned number and adding reach wraps it round again,
            // so the index is n + reach for either sign.
            const Complex v = band[static_cast<std::size_t>(n + kn) * wm + (m + km)] * pm *
                              phase[static_cast<std::size_t>(n) + static_cast<std::size_t>(reach)];
            // Added, not assigned, because a wide band puts several orders into one bin: with W =
            // 8, orders −3 and 5 both land in bin 5.
            fftw_complex& cell = c[fft::wrap(n, w)];
            cell[0] += v.real();
            cell[1] += v.imag();
        }
        fftw_execute_dft(column.plan, c, c);
        // Columns go first so that only the rows asked for are kept; the others never get a c2r
        // transform.
        for (int j = 0; j < ny; ++j) {
            const fftw_complex& v = c[j0 + step * j];
            g[static_cast<std::size_t>(m) * ny + j] = Complex(v[0], v[1]);
        }
    });
    std::vector<double> out(static_cast<std::size_t>(nx) * ny);
    auto rowIn = fft::fftwArray<fftw_complex>(static_cast<std::size_t>(lanes) * half);
    auto rowOut = fft::fftwArray<double>(static_cast<std::size_t>(lanes) * w);
    forEachIndex(pool, ny, [&](int j, int lane) {
        fftw_complex* in = rowIn.get() + static_cast<std::size_t>(lane) * half;
        double* o = rowOut.get() + static_cast<std::size_t>(lane) * w;
        // Cleared for each row, since the bins are summed into and a c2r transform may overwrite
        // its input.
        std::memset(in, 0, sizeof(fftw_complex) * static_cast<std::size_t>(half));
        // The row's orders folded onto the W bins (exact at the samples when the band is wider
        // than the window: orders W apart take the same values there); c2r reads the lower half
        // of the Hermitian result.
        for (int m = -km; m <= km; ++m) {
            const int b = fft::wrap(m, w);
            // Bins above W/2 are conjugates of those below, and c2r supplies them. For even W the
            // orders W/2 and −W/2 both add to bin W/2, as they should, since that bin enters the
            // result once.
            if (b >= half) {
                continue;
            }
            // S(−m, −n) is the conjugate of S(m, n), so column −m is the conjugate of column m at
            // the same row. The phase factors have the same symmetry, which is why the shift could
            // be applied to m ≥ 0 alone.
            const Complex v = m >= 0 ? g[static_cast<std::size_t>(m) * ny + j]
                                     : std::conj(g[static_cast<std::size_t>(-m) * ny + j]);
            in[b][0] += v.real();
            in[b][1] += v.imag();
        }
        fftw_execute_dft_c2r(row.plan, in, o);
        double* target = out.data() + static_cast<std::size_t>(j) * nx;
        for (int i = 0; i < nx; ++i) {
            target[i] = o[i0 + step * i];
        }
    });
    return out;
}

}  // namespace aerial::fullchip
