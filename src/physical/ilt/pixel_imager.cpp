/*
 * Images a real pixel mask as a weighted sum of squared kernel fields, and carries the derivative
 * of a loss on that image back to the mask's pixels. Forward, maskBand reduces the mask to its low
 * orders, coarseImage or intensityBand forms the intensity's orders on a small grid, and evaluate
 * expands them to pixels. Backward, addGradientBand needs the fields and dose that a forward pass
 * left in a PixelImage; it adds into a band that gradientOfBand then expands. The sizes and plans
 * are set in the constructor and only read afterwards.
 */
#include "physical/ilt/pixel_imager.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/parallel/thread_pool.hpp"
#include "physical/fft/fftw_memory.hpp"
#include "physical/fft/planner.hpp"
#include "physical/hopkins/pixel_spectrum.hpp"

namespace aerial::ilt {

namespace {

using fft::fastSize;
using fft::fftwArray;
using fft::FftwArray;
using fft::wrap;




// Runs task(index, lane) for every index, on the pool's lanes or on the caller (lane 0).
template <class Task>
void each(ThreadPool* pool, int count, Task&& task) {
    // The inline path reports lane 0, which callers have scratch for even with a null pool, since
    // lanes() is then 1. A count of 0 runs nothing.
    if (pool == nullptr || pool->size() == 1 || count <= 1) {
        for (int i = 0; i < count; ++i) {
            task(i, 0);
        }
        return;
    }
    pool->forEach(count, task);
}

// Callers size their scratch by this count and offset into it by lane, so it must exceed every
// lane number that each() passes on.
int lanes(ThreadPool* pool) {
    return pool == nullptr ? 1 : pool->size();
}

using Plan = fft::OwnedPlan;

}  // namespace

// What the imager keeps between calls. The methods write to local buffers or to ones passed in,
// not to this struct, so const methods can share it.
struct PixelImager::Plans {
    hopkins::KernelSet kernels;
    int nx = 0;
    int ny = 0;
    int maxM = 0;
    int maxN = 0;
    int gx = 0;  // the coarse grid
    int gy = 0;
    std::vector<std::size_t> bins;  // coarse-grid bin of each kept order
    // The mask's orders (rows r2c, then the kept columns), shared with the contest's spectrum.
    std::unique_ptr<hopkins::PixelBandTransform> forward;
    // 1-D transforms at the mask's size, planned on aligned scratch and run on any aligned buffer.
    Plan rowInverse;     // c2r, nx
    Plan columnInverse;  // c2c, ny
    // 2-D transforms on the coarse grid, in place.
    Plan coarseInverse;
    Plan coarseForward;

    std::size_t coarseCells() const { return static_cast<std::size_t>(gx) * gy; }

    // S(m, n) = (1/(nx ny)) Σ_x v(x) e^{−2πi (m x/nx + n y/ny)} for |m| ≤ km, |n| ≤ kn, stored
    // at [(n + kn)(2km + 1) + m + km]. Rows by r2c, then the kept columns by c2c.
    std::vector<Complex> band(std::span<const double> values, int km, int kn,
                              ThreadPool* pool) const {
        return forward->band(values.data(), km, kn, pool);
    }
    // v(x) = Σ S(m, n) e^{+2πi (m x/nx + n y/ny)} for a Hermitian S laid out as band() returns
    // it: the kept columns by c2c, then rows by c2r.
    // Into `values`, whose storage is reused (a mask-sized array is fresh pages otherwise).
    void evaluate(const std::vector<Complex>& s, int km, int kn, ThreadPool* pool,
                  std::vector<double>& values) const;
    // The intensity's orders |m| ≤ 2M, |n| ≤ 2N from its values on the coarse grid
    // (transformed in place).
    std::vector<Complex> coarseOrders(fftw_complex* coarse) const;
};

// Undoes band() in the opposite sequence, columns first and then rows. FFTW's backward transforms
// apply no 1/n factor, and none is needed, because band() has already divided by the pixel count.
void PixelImager::Plans::evaluate(const std::vector<Complex>& s, int km, int kn,
                                  ThreadPool* pool, std::vector<double>& values) const {
    const int wm = 2 * km + 1;
    const int half = nx / 2 + 1;
    const int laneCount = lanes(pool);
    std::vector<Complex> columns(static_cast<std::size_t>(wm) * ny);
    // Adds rather than assigns because orders can fold onto one bin: the constructor guarantees
    // 2·maxN + 1 pixels, while the intensity reaches ±2·maxN. With ny = 5 and kn = 4, n = −1 and n
    // = 4 both land on bin 4 and must sum.
    each(pool, wm, [&](int mi, int) {
        Complex* c = columns.data() + static_cast<std::size_t>(mi) * ny;
        for (int n = -kn; n <= kn; ++n) {
            c[wrap(n, ny)] += s[static_cast<std::size_t>(n + kn) * wm + mi];
        }
    });
    // Columns transform in place in their own (aligned) storage through a lane buffer.
    auto column = fftwArray<fftw_complex>(static_cast<std::size_t>(laneCount) * ny);
    each(pool, wm, [&](int mi, int lane) {
        fftw_complex* c = column.get() + static_cast<std::size_t>(lane) * ny;
        Complex* target = columns.data() + static_cast<std::size_t>(mi) * ny;
        // The vector's storage need not have the alignment the plan was made for, so the transform
        // runs in the lane's FFTW buffer and the result is copied back.
        std::memcpy(c, target, sizeof(fftw_complex) * ny);
        fftw_execute_dft(columnInverse.plan, c, c);
        std::memcpy(static_cast<void*>(target), c, sizeof(fftw_complex) * ny);
    });
    values.resize(static_cast<std::size_t>(nx) * ny);
    auto rowIn = fftwArray<fftw_complex>(static_cast<std::size_t>(laneCount) * half);
    auto rowOut = fftwArray<double>(static_cast<std::size_t>(laneCount) * nx);
    each(pool, ny, [&](int y, int lane) {
        fftw_complex* in = rowIn.get() + static_cast<std::size_t>(lane) * half;
        double* out = rowOut.get() + static_cast<std::size_t>(lane) * nx;
        // Needed for each row: the values below are added, and a c2r transform may overwrite its
        // input, so the lane's previous row would leak in.
        std::memset(in, 0, sizeof(fftw_complex) * half);
        // The folded row spectrum is Hermitian when S is: its lower half is all c2r reads.
        for (int m = -km; m <= km; ++m) {
            const int b = wrap(m, nx);
            // With nx = 8, half is 5: order −1 wraps to bin 7 and is skipped, because c2r takes it
            // as the conjugate of bin 1. A band that is not Hermitian would therefore lose part of
            // its content here without an error.
            if (b < half) {
                const Complex v = columns[static_cast<std::size_t>(m + km) * ny + y];
                in[b][0] += v.real();
                in[b][1] += v.imag();
            }
        }
        fftw_execute_dft_c2r(rowInverse.plan, in, out);
        std::memcpy(values.data() + static_cast<std::size_t>(y) * nx, out, sizeof(double) * nx);
    });
}

PixelImager::PixelImager(const hopkins::KernelSet& kernels, int nx, int ny)
    : plans_(std::make_unique<Plans>()) {
    if (kernels.count() == 0) {
        throw std::invalid_argument("no kernels to image with");
    }
    const hopkins::OrderSet& orders = kernels.orders;
    // 2·maxM + 1 pixels are the fewest that keep the orders −maxM … maxM on separate bins: maxM =
    // 10 needs nx of at least 21.
    if (nx < 2 * orders.maxM + 1 || ny < 2 * orders.maxN + 1) {
        throw std::invalid_argument("a " + std::to_string(nx) + " x " + std::to_string(ny) +
                                    " pixel mask cannot hold the kernels' orders up to (" +
                                    std::to_string(orders.maxM) + ", " +
                                    std::to_string(orders.maxN) + ")");
    }
    // Kernel values are later read through a raw pointer, one per order, so a mismatch has to be
    // caught here.
    if (static_cast<std::size_t>(kernels.kernels.size()) != kernels.count() * orders.size()) {
        throw std::invalid_argument("the kernel set's values do not match its orders");
    }
    Plans& p = *plans_;
    p.kernels = kernels;
    p.nx = nx;
    p.ny = ny;
    p.maxM = orders.maxM;
    p.maxN = orders.maxN;
    // A field holds orders up to ±maxM, and its squared magnitude holds differences of two of
    // them, up to ±2·maxM. That makes 4·maxM + 1 distinct orders, 41 for maxM = 10, so fastSize
    // must not return less or the intensity would alias.
    p.gx = fastSize(4 * orders.maxM + 1);
    p.gy = fastSize(4 * orders.maxN + 1);
    p.bins.resize(orders.size());
    for (std::size_t o = 0; o < orders.size(); ++o) {
        const hopkins::DiffractionOrder d = orders.orders[o];
        // Row-major, negative orders wrapped to the far end: on a 45 × 45 grid the order (m, n) =
        // (−1, 2) goes to 2·45 + 44 = 134.
        p.bins[o] = static_cast<std::size_t>(wrap(d.n, p.gy)) * p.gx + wrap(d.m, p.gx);
    }
    const int half = nx / 2 + 1;
    auto realRow = fftwArray<double>(static_cast<std::size_t>(nx));
    auto halfRow = fftwArray<fftw_complex>(static_cast<std::size_t>(half));
    auto column = fftwArray<fftw_complex>(static_cast<std::size_t>(ny));
    auto coarse = fftwArray<fftw_complex>(p.coarseCells());
    // This constructor takes the planner lock itself, so it is called before the lock is taken
    // here.
    p.forward = std::make_unique<hopkins::PixelBandTransform>(nx, ny);
    const fft::PlannerLock lock;
    p.rowInverse.plan = fftw_plan_dft_c2r_1d(nx, halfRow.get(), realRow.get(), FFTW_ESTIMATE);
    p.columnInverse.plan =
        fftw_plan_dft_1d(ny, column.get(), column.get(), FFTW_BACKWARD, FFTW_ESTIMATE);
    // FFTW wants the slowest dimension first, so gy comes before gx, which matches the row-major
    // bins.
    p.coarseInverse.plan =
        fftw_plan_dft_2d(p.gy, p.gx, coarse.get(), coarse.get(), FFTW_BACKWARD, FFTW_ESTIMATE);
    p.coarseForward.plan =
        fftw_plan_dft_2d(p.gy, p.gx, coarse.get(), coarse.get(), FFTW_FORWARD, FFTW_ESTIMATE);
    for (const Plan* plan :
         {&p.rowInverse, &p.columnInverse, &p.coarseInverse, &p.coarseForward}) {
        if (plan->plan == nullptr) {
            throw std::runtime_error("FFTW could not plan the pixel-mask transforms");
        }
    }
}

PixelImager::~PixelImager() = default;

int PixelImager::nx() const {
    return plans_->nx;
}

int PixelImager::ny() const {
    return plans_->ny;
}

const hopkins::KernelSet& PixelImager::kernels() const {
    return plans_->kernels;
}

int PixelImager::maxM() const {
    return plans_->maxM;
}

int PixelImager::maxN() const {
    return plans_->maxN;
}

// The transform receives a bare pointer without a length, so the size has to be tested before the
// mask is passed on.
void PixelImager::checkMask(std::span<const double> mask) const {
    const Plans& p = *plans_;
    if (mask.size() != static_cast<std::size_t>(p.nx) * p.ny) {
        throw std::invalid_argument("the mask has " + std::to_string(mask.size()) +
                                    " values, not " + std::to_string(p.nx) + " x " +
                                    std::to_string(p.ny));
    }
}

// True when a band from one imager's maskBand can be given to the other's imageOfBand or
// intensityBand. The band depends on the mask size and the order limits alone, so the kernels and
// weights may differ.
bool PixelImager::sharesBandWith(const PixelImager& other) const {
    const Plans& a = *plans_;
    const Plans& b = *other.plans_;
    return a.nx == b.nx && a.ny == b.ny && a.maxM == b.maxM && a.maxN == b.maxN;
}

std::vector<Complex> PixelImager::maskBand(std::span<const double> mask, ThreadPool* pool) const {
    checkMask(mask);
    return plans_->band(mask, plans_->maxM, plans_->maxN, pool);
}

// Picks the kernels' orders out of the rectangular block, in the sequence of the kernel set. No
// dose is applied here.
std::vector<Complex> PixelImager::maskOrders(std::span<const double> mask,
                                             ThreadPool* pool) const {
    const Plans& p = *plans_;
    const std::vector<Complex> s = maskBand(mask, pool);
    const int wm = 2 * p.maxM + 1;
    const hopkins::OrderSet& orders = p.kernels.orders;
    std::vector<Complex> c(orders.size());
    for (std::size_t o = 0; o < orders.size(); ++o) {
        const hopkins::DiffractionOrder d = orders.orders[o];
        c[o] = s[static_cast<std::size_t>(d.n + p.maxN) * wm + (d.m + p.maxM)];
    }
    return c;
}

PixelImage PixelImager::image(std::span<const double> mask, double dose, ThreadPool* pool) const {
    return imageOfBand(maskBand(mask, pool), dose, pool);
}

PixelImage PixelImager::imageOfBand(const std::vector<Complex>& band, double dose,
                                    ThreadPool* pool) const {
    PixelImage out;
    imageOfBand(band, dose, pool, out);
    return out;
}

// The intensity spans twice the mask's order range, hence the doubled limits. Passing the same
// `out` again lets its arrays be reused.
void PixelImager::imageOfBand(const std::vector<Complex>& band, double dose, ThreadPool* pool,
                              PixelImage& out) const {
    coarseImage(band, dose, pool, out);
    plans_->evaluate(out.intensityOrders, 2 * plans_->maxM, 2 * plans_->maxN, pool,
                     out.intensity);
}

// Fills the dose, the fields and the intensity's orders of `out`, but leaves out.intensity as it
// was; imageOfBand sets that afterwards. The gradient reads just the fields and the dose, so this
// much is enough for a backward pass.
void PixelImager::coarseImage(const std::vector<Complex>& band, double dose, ThreadPool* pool,
                              PixelImage& out) const {
    const Plans& p = *plans_;
    const int wb = 2 * p.maxM + 1;
    if (band.size() != static_cast<std::size_t>(wb) * (2 * p.maxN + 1)) {
        throw std::invalid_argument("the mask band does not match the kernels' orders");
    }
    const hopkins::OrderSet& orders = p.kernels.orders;
    const std::size_t cells = p.coarseCells();
    const std::size_t count = p.kernels.count();
    const std::size_t orderCount = orders.size();
    std::vector<Complex> c(orderCount);
    for (std::size_t o = 0; o < orderCount; ++o) {
        const hopkins::DiffractionOrder d = orders.orders[o];
        // The dose multiplies the mask's amplitude, so the intensity follows its square: a dose of
        // 1.1 gives 1.21 times the intensity.
        c[o] = band[static_cast<std::size_t>(d.n + p.maxN) * wb + (d.m + p.maxM)] * dose;
    }
    out.dose = dose;
    out.fields.resize(count * cells);
    auto scratch = fftwArray<fftw_complex>(static_cast<std::size_t>(lanes(pool)) * cells);
    // Sums E_k(x) = Σ_o φ_k(o) c(o) e^{+iθ} by an inverse transform. The inputs are already
    // Fourier coefficients, so no scaling follows. Each kernel writes its own stretch of
    // out.fields.
    each(pool, static_cast<int>(count), [&](int k, int lane) {
        fftw_complex* f = scratch.get() + static_cast<std::size_t>(lane) * cells;
        std::memset(f, 0, sizeof(fftw_complex) * cells);
        const Complex* phi = p.kernels.kernel(static_cast<std::size_t>(k));
        for (std::size_t o = 0; o < orderCount; ++o) {
            const Complex v = phi[o] * c[o];
            f[p.bins[o]][0] += v.real();
            f[p.bins[o]][1] += v.imag();
        }
        fftw_execute_dft(p.coarseInverse.plan, f, f);
        std::memcpy(static_cast<void*>(out.fields.data() + static_cast<std::size_t>(k) * cells), f,
                    sizeof(fftw_complex) * cells);
    });
    // I on the coarse grid, the kernels summed in order at every cell.
    auto coarse = fftwArray<fftw_complex>(cells);
    for (std::size_t cell = 0; cell < cells; ++cell) {
        double sum = 0.0;
        for (std::size_t k = 0; k < count; ++k) {
            sum += p.kernels.weights[k] * std::norm(out.fields[k * cells + cell]);
        }
        // The intensity goes in as a complex array with zero imaginary part because the coarse
        // plans are complex and in place.
        coarse[cell][0] = sum;
        coarse[cell][1] = 0.0;
    }
    out.intensityOrders = p.coarseOrders(coarse.get());
}

// Turns samples on the coarse grid into Fourier coefficients, overwriting the samples. The grid
// has a separate bin for each order up to ±2·maxM and ±2·maxN, so entries are copied out without
// summing. The layout is that of band(), so evaluate() can take the result directly.
std::vector<Complex> PixelImager::Plans::coarseOrders(fftw_complex* coarse) const {
    const Plans& p = *this;
    fftw_execute_dft(p.coarseForward.plan, coarse, coarse);
    const int km = 2 * p.maxM;
    const int kn = 2 * p.maxN;
    const int wm = 2 * km + 1;
    const double scale = 1.0 / static_cast<double>(p.coarseCells());
    std::vector<Complex> s(static_cast<std::size_t>(wm) * (2 * kn + 1));
    for (int n = -kn; n <= kn; ++n) {
        for (int m = -km; m <= km; ++m) {
            const fftw_complex& v =
                coarse[static_cast<std::size_t>(wrap(n, p.gy)) * p.gx + wrap(m, p.gx)];
            s[static_cast<std::size_t>(n + kn) * wm + (m + km)] = Complex(v[0], v[1]) * scale;
        }
    }
    return s;
}

// Runs the chain rule back through coarseImage: dL/dI is cut to the orders that matter, multiplied
// by each kernel's field on the coarse grid, transformed and weighted with the conjugate kernel.
// The result is added to `bandGradient`, so calls for several images can accumulate in one band;
// an empty band is first set to zeros. `forward` must come from an imager with the same kernels
// and grid, though the test below compares sizes alone.
void PixelImager::addGradientBand(const PixelImage& forward, std::span<const double> dLdI,
                                  ThreadPool* pool, std::vector<Complex>& bandGradient) const {
    const Plans& p = *plans_;
    const std::size_t cells = p.coarseCells();
    const std::size_t count = p.kernels.count();
    const int wb = 2 * p.maxM + 1;
    const std::size_t bandSize = static_cast<std::size_t>(wb) * (2 * p.maxN + 1);
    if (dLdI.size() != static_cast<std::size_t>(p.nx) * p.ny ||
        forward.fields.size() != count * cells) {
        throw std::invalid_argument("the gradient needs dL/dI on the mask's grid and its image");
    }
    if (bandGradient.empty()) {
        bandGradient.assign(bandSize, Complex(0.0, 0.0));
    } else if (bandGradient.size() != bandSize) {
        throw std::invalid_argument("the band gradient does not match the kernels' orders");
    }
    // G's band |·| ≤ 2M on the coarse grid.
    const int km = 2 * p.maxM;
    const int kn = 2 * p.maxN;
    // The field's orders and the wanted ones both lie within ±M, so dL/dI enters through their
    // differences, at most ±2M. The 1/(nx ny) that band() applies is the factor the mask's own
    // spectrum owes in the chain rule, so it is not applied again later.
    const std::vector<Complex> g = p.band(dLdI, km, kn, pool);
    auto gc = fftwArray<fftw_complex>(cells);
    std::memset(gc.get(), 0, sizeof(fftw_complex) * cells);
    const int wg = 2 * km + 1;
    for (int n = -kn; n <= kn; ++n) {
        for (int m = -km; m <= km; ++m) {
            const Complex v = g[static_cast<std::size_t>(n + kn) * wg + (m + km)];
            fftw_complex& cell = gc[static_cast<std::size_t>(wrap(n, p.gy)) * p.gx + wrap(m, p.gx)];
            cell[0] += v.real();
            cell[1] += v.imag();
        }
    }
    fftw_execute_dft(p.coarseInverse.plan, gc.get(), gc.get());

    // Per kernel: λ_k φ_k(o)* FFT(g_c E_k)(o) / (G_x G_y) at the kept orders.
    const std::size_t orderCount = p.kernels.orders.size();
    // Each kernel gets its own slots instead of adding to a shared sum. That avoids locking and
    // lets the sum below run in kernel order for any number of lanes.
    std::vector<Complex> perKernel(count * orderCount);
    auto scratch = fftwArray<fftw_complex>(static_cast<std::size_t>(lanes(pool)) * cells);
    const double scale = 1.0 / static_cast<double>(cells);
    each(pool, static_cast<int>(count), [&](int k, int lane) {
        fftw_complex* f = scratch.get() + static_cast<std::size_t>(lane) * cells;
        const Complex* e = forward.fields.data() + static_cast<std::size_t>(k) * cells;
        for (std::size_t cell = 0; cell < cells; ++cell) {
            const Complex v = Complex(gc[cell][0], gc[cell][1]) * e[cell];
            f[cell][0] = v.real();
            f[cell][1] = v.imag();
        }
        // The product reaches orders ±3M and does fold on this grid, but not onto the orders read
        // back. With M = 10 and 41 points, order 30 folds to −11, just outside ±10.
        fftw_execute_dft(p.coarseForward.plan, f, f);
        const Complex* phi = p.kernels.kernel(static_cast<std::size_t>(k));
        const double w = p.kernels.weights[static_cast<std::size_t>(k)] * scale;
        Complex* a = perKernel.data() + static_cast<std::size_t>(k) * orderCount;
        for (std::size_t o = 0; o < orderCount; ++o) {
            const fftw_complex& v = f[p.bins[o]];
            a[o] = w * std::conj(phi[o]) * Complex(v[0], v[1]);
        }
    });
    // Summed over kernels in order, times 2d, then made Hermitian:
    // Re Σ_o e^{iθ} A(o) = Σ_o e^{iθ} (A(o) + A(−o)*)/2.
    const hopkins::OrderSet& orders = p.kernels.orders;
    // The 2 comes from differentiating |E|², the dose from the scaling of the mask's orders in the
    // forward pass.
    const double factor = 2.0 * forward.dose;
    for (std::size_t o = 0; o < orderCount; ++o) {
        Complex sum(0.0, 0.0);
        for (std::size_t k = 0; k < count; ++k) {
            sum += perKernel[k * orderCount + o];
        }
        sum *= factor;
        const hopkins::DiffractionOrder d = orders.orders[o];
        bandGradient[static_cast<std::size_t>(d.n + p.maxN) * wb + (d.m + p.maxM)] += 0.5 * sum;
        // The mirror order is inside the rectangular band even if the kernel set does not list it.
        // For the order (0, 0) both halves meet in one entry and leave the real part: 3 + 4i
        // becomes 3. This symmetry is what evaluate() needs.
        bandGradient[static_cast<std::size_t>(-d.n + p.maxN) * wb + (-d.m + p.maxM)] +=
            0.5 * std::conj(sum);
    }
}

std::vector<double> PixelImager::gradientOfBand(const std::vector<Complex>& bandGradient,
                                                ThreadPool* pool) const {
    const Plans& p = *plans_;
    if (bandGradient.size() != static_cast<std::size_t>(2 * p.maxM + 1) * (2 * p.maxN + 1)) {
        throw std::invalid_argument("the band gradient does not match the kernels' orders");
    }
    std::vector<double> out;
    gradientOfBand(bandGradient, pool, out);
    return out;
}

// Expands the accumulated band to one derivative per mask pixel. The factors were applied in
// addGradientBand, so this is a plain evaluation; the band must be Hermitian, as that method
// leaves it.
void PixelImager::gradientOfBand(const std::vector<Complex>& bandGradient, ThreadPool* pool,
                                 std::vector<double>& out) const {
    const Plans& p = *plans_;
    if (bandGradient.size() != static_cast<std::size_t>(2 * p.maxM + 1) * (2 * p.maxN + 1)) {
        throw std::invalid_argument("the band gradient does not match the kernels' orders");
    }
    p.evaluate(bandGradient, p.maxM, p.maxN, pool, out);
}

std::vector<Complex> PixelImager::intensityBand(const std::vector<Complex>& band, double dose,
                                                ThreadPool* pool) const {
    // As coarseImage, without keeping every kernel's field: the fields of one lane-sized batch
    // of kernels at a time, added to the intensity in the kernels' order at every cell (the
    // same sums, so the same bits), so a tile holds a batch of coarse grids instead of all.
    const Plans& p = *plans_;
    const int wb = 2 * p.maxM + 1;
    if (band.size() != static_cast<std::size_t>(wb) * (2 * p.maxN + 1)) {
        throw std::invalid_argument("the mask band does not match the kernels' orders");
    }
    const hopkins::OrderSet& orders = p.kernels.orders;
    const std::size_t cells = p.coarseCells();
    const auto count = static_cast<int>(p.kernels.count());
    const std::size_t orderCount = orders.size();
    std::vector<Complex> c(orderCount);
    for (std::size_t o = 0; o < orderCount; ++o) {
        const hopkins::DiffractionOrder d = orders.orders[o];
        c[o] = band[static_cast<std::size_t>(d.n + p.maxN) * wb + (d.m + p.maxM)] * dose;
    }
    // With 10 kernels and 4 lanes the batches hold 4, 4 and 2 kernels, and 4 coarse grids are
    // allocated instead of 10.
    const int batch = std::max(1, std::min(lanes(pool), count));
    auto fields = fftwArray<fftw_complex>(static_cast<std::size_t>(batch) * cells);
    std::vector<double> sum(cells, 0.0);
    constexpr std::size_t kCellPart = 4096;
    // Rounds up: 10000 cells make 3 parts, the last with 1808 cells.
    const auto cellParts = static_cast<int>((cells + kCellPart - 1) / kCellPart);
    for (int k0 = 0; k0 < count; k0 += batch) {
        const int inBatch = std::min(batch, count - k0);
        // The buffer is chosen by the position in the batch, not by the lane, because all fields
        // of the batch must survive until the summing pass below.
        each(pool, inBatch, [&](int b, int) {
            fftw_complex* f = fields.get() + static_cast<std::size_t>(b) * cells;
            std::memset(f, 0, sizeof(fftw_complex) * cells);
            const Complex* phi = p.kernels.kernel(static_cast<std::size_t>(k0) + static_cast<std::size_t>(b));
            for (std::size_t o = 0; o < orderCount; ++o) {
                const Complex v = phi[o] * c[o];
                f[p.bins[o]][0] += v.real();
                f[p.bins[o]][1] += v.imag();
            }
            fftw_execute_dft(p.coarseInverse.plan, f, f);
        });
        // Starts once the whole batch is transformed. Each part owns its range of cells, so `sum`
        // needs no lock, and kernels are added in ascending order within it.
        each(pool, cellParts, [&](int part, int) {
            const std::size_t first = static_cast<std::size_t>(part) * kCellPart;
            const std::size_t last = std::min(cells, first + kCellPart);
            for (int b = 0; b < inBatch; ++b) {
                const double w = p.kernels.weights[static_cast<std::size_t>(k0) + static_cast<std::size_t>(b)];
                const fftw_complex* f = fields.get() + static_cast<std::size_t>(b) * cells;
                for (std::size_t cell = first; cell < last; ++cell) {
                    sum[cell] += w * std::norm(Complex(f[cell][0], f[cell][1]));
                }
            }
        });
    }
    auto coarse = fftwArray<fftw_complex>(cells);
    for (std::size_t cell = 0; cell < cells; ++cell) {
        coarse[cell][0] = sum[cell];
        coarse[cell][1] = 0.0;
    }
    return p.coarseOrders(coarse.get());
}

// Evaluates the intensity's Fourier series at one point, with x and y in pixels and fractions
// allowed; at whole pixels it agrees with evaluate() up to rounding. The band is one from
// intensityBand or the intensityOrders of an image. Each call visits every order, so a full grid
// is better left to evaluate().
double PixelImager::intensityAt(const std::vector<Complex>& intensityBand, double x,
                                double y) const {
    const Plans& p = *plans_;
    const int km = 2 * p.maxM;
    const int kn = 2 * p.maxN;
    const int wm = 2 * km + 1;
    if (intensityBand.size() != static_cast<std::size_t>(wm) * (2 * kn + 1)) {
        throw std::invalid_argument("the intensity band does not match the kernels' orders");
    }
    // Σ_n e^{2πi n y/ny} Σ_m S(m, n) e^{2πi m x/nx}.
    const double two_pi = 2.0 * 3.14159265358979323846;
    std::vector<Complex> px(static_cast<std::size_t>(wm));
    px[static_cast<std::size_t>(km)] = 1.0;
    for (int m = 1; m <= km; ++m) {
        const auto up = static_cast<std::size_t>(km) + static_cast<std::size_t>(m);
        const auto down = static_cast<std::size_t>(km) - static_cast<std::size_t>(m);
        // Negative orders are conjugates of positive ones, which halves the polar calls. For nx =
        // 100, x = 25 and m = 1 the angle is π/2, so px[up] is i and px[down] is −i.
        px[up] = std::polar(1.0, two_pi * m * x / p.nx);
        px[down] = std::conj(px[up]);
    }
    double sum = 0.0;
    for (int n = -kn; n <= kn; ++n) {
        Complex row(0.0, 0.0);
        const Complex* s = intensityBand.data() + static_cast<std::size_t>(n + kn) * wm;
        for (int m = 0; m < wm; ++m) {
            row += s[m] * px[static_cast<std::size_t>(m)];
        }
        // The band of a real intensity is Hermitian, so the imaginary parts of n and −n cancel
        // over the loop and need not be summed.
        sum += (row * std::polar(1.0, two_pi * n * y / p.ny)).real();
    }
    return sum;
}

// For a single image. With several images on the same band, calling addGradientBand for each and
// gradientOfBand once saves an expansion to pixels per image.
std::vector<double> PixelImager::gradient(const PixelImage& forward,
                                          std::span<const double> dLdI, ThreadPool* pool) const {
    std::vector<Complex> band;
    addGradientBand(forward, dLdI, pool, band);
    return gradientOfBand(band, pool);
}

}  // namespace aerial::ilt
