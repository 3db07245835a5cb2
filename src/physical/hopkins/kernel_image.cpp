#include "physical/hopkins/kernel_image.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

#include "physical/fft/fftw_memory.hpp"
#include "physical/fft/planner.hpp"
#include "base/parallel/thread_pool.hpp"

namespace aerial::hopkins {

namespace {

using fft::fastSize;
using fft::fftwArray;
using fft::FftwArray;
using fft::wrap;



// A whole number of pixels per period, or 0.
int pixelsPerPeriod(double period, double pixel) {
    const double n = std::round(period / pixel);
    if (n < 1.0 || n > 1e6 || std::abs(n * pixel - period) > 1e-9 * period) {
        return 0;
    }
    return static_cast<int>(n);
}

Complex unitPhase(double turns) {
    const double a = 2.0 * std::numbers::pi * turns;
    return {std::cos(a), std::sin(a)};
}


}  // namespace

struct KernelImager::Plans {
    KernelSet kernels;
    ImageGrid grid;
    int threads = 1;
    int periodNx = 0;  // pixels per period, 0 when the pixel does not divide it
    int periodNy = 0;
    bool coarse = false;
    int gx = 0;  // the field grid
    int gy = 0;
    std::vector<std::size_t> bins;     // field-grid bin of each order
    std::vector<Complex> orderPhase;   // e^{2πi f_o·x0} when the fields sit on the period grid
    std::vector<Complex> scaled;       // c_o · phase_o, per image
    std::size_t batch = 1;             // field buffers in flight
    FftwArray<fftw_complex> fields;    // batch · gx · gy
    FftwArray<double> intensity;       // gx · gy
    FftwArray<fftw_complex> spectrum;  // coarse: gy · (gx/2 + 1)
    // Coarse on the period grid: the intensity's columns (at most 4M + 1 of them, periodNy
    // each), transformed along y in place, then one row at a time along x.
    FftwArray<fftw_complex> columns;
    fftw_plan fieldPlan = nullptr;
    fftw_plan forwardPlan = nullptr;
    fftw_plan columnPlan = nullptr;  // periodNy, complex, in place
    fftw_plan rowPlan = nullptr;     // periodNx, complex to real
    // Direct Fourier sums at the samples: e^{2πi m x_j / Lx} for m = −2M … 2M.
    std::vector<Complex> columnPhase;  // nx · (4Mx + 1)
    std::vector<Complex> rowPhase;     // ny · (4My + 1)

    ~Plans() {
        const fft::PlannerLock lock;
        for (fftw_plan p : {fieldPlan, forwardPlan, columnPlan, rowPlan}) {
            if (p != nullptr) {
                fftw_destroy_plan(p);
            }
        }
    }

    std::size_t gridSize() const { return static_cast<std::size_t>(gx) * gy; }
    // The steps of one image. Σ_i λ_i |E_i|² on the field grid into `intensity`, in kernel
    // order at every cell for any thread count.
    void sumWeightedFields(const Complex* maskSpectrum);
    // Coarse, at pixels off the period grid: direct Fourier sums of the intensity's orders.
    void directSums(double* intensity) const;
    // Coarse, on the period grid: the orders' columns along y, then each row asked along x.
    void periodGridImage(double* intensity) const;
    // Fields on the period grid itself: the sum, tiled over the pixels asked.
    void tiledImage(double* intensity) const;
    // S_mn, the intensity's Fourier coefficient, from the forward transform of the coarse grid.
    Complex intensityOrder(int m, int n) const {
        const double scale = 1.0 / static_cast<double>(gridSize());
        const int half = gx / 2 + 1;
        if (m >= 0) {
            const fftw_complex& v = spectrum[static_cast<std::size_t>(wrap(n, gy)) * half + m];
            return Complex(v[0], v[1]) * scale;
        }
        const fftw_complex& v = spectrum[static_cast<std::size_t>(wrap(-n, gy)) * half + (-m)];
        return Complex(v[0], -v[1]) * scale;
    }
};

KernelImager::KernelImager(const KernelSet& kernels, const ImageGrid& grid, int threads)
    : plans_(std::make_unique<Plans>()) {
    if (grid.nx < 1 || grid.ny < 1 || !(grid.pixel[0] > 0.0) || !(grid.pixel[1] > 0.0) ||
        !std::isfinite(grid.x0) || !std::isfinite(grid.y0)) {
        throw std::invalid_argument("the image grid needs positive sizes and pixels");
    }
    if (kernels.count() == 0) {
        throw std::invalid_argument("no kernels to image with");
    }
    Plans& p = *plans_;
    p.kernels = kernels;
    p.grid = grid;
    p.threads = std::max(threads, 1);
    const OrderSet& orders = kernels.orders;
    p.periodNx = pixelsPerPeriod(orders.periodX, grid.pixel[0]);
    p.periodNy = pixelsPerPeriod(orders.periodY, grid.pixel[1]);
    const int cx = fastSize(4 * orders.maxM + 1);
    const int cy = fastSize(4 * orders.maxN + 1);
    const bool onPeriodGrid = p.periodNx > 0 && p.periodNy > 0;
    p.coarse = !onPeriodGrid ||
               static_cast<double>(p.periodNx) * p.periodNy > 2.0 * static_cast<double>(cx) * cy;
    p.gx = p.coarse ? cx : p.periodNx;
    p.gy = p.coarse ? cy : p.periodNy;

    const std::size_t orderCount = orders.size();
    p.bins.resize(orderCount);
    p.orderPhase.assign(orderCount, Complex(1.0, 0.0));
    for (std::size_t o = 0; o < orderCount; ++o) {
        const DiffractionOrder d = orders.orders[o];
        p.bins[o] = static_cast<std::size_t>(wrap(d.n, p.gy)) * p.gx + wrap(d.m, p.gx);
        if (!p.coarse) {
            p.orderPhase[o] =
                unitPhase(d.m * grid.x0 / orders.periodX + d.n * grid.y0 / orders.periodY);
        }
    }
    p.scaled.resize(orderCount);
    // Threads start once per batch: as many kernels at once as 64 MiB of fields hold.
    const std::size_t fitting = (std::size_t{64} << 20) / (sizeof(fftw_complex) * p.gridSize());
    p.batch = p.threads == 1 ? 1
                             : std::min(kernels.count(),
                                        std::max(2 * static_cast<std::size_t>(p.threads), fitting));
    p.fields = fftwArray<fftw_complex>(p.batch * p.gridSize());
    p.intensity = fftwArray<double>(p.gridSize());

    const fft::PlannerLock lock;
    p.fieldPlan =
        fftw_plan_dft_2d(p.gy, p.gx, p.fields.get(), p.fields.get(), FFTW_BACKWARD, FFTW_ESTIMATE);
    if (p.coarse) {
        p.spectrum = fftwArray<fftw_complex>(static_cast<std::size_t>(p.gy) * (p.gx / 2 + 1));
        p.forwardPlan =
            fftw_plan_dft_r2c_2d(p.gy, p.gx, p.intensity.get(), p.spectrum.get(), FFTW_ESTIMATE);
        if (onPeriodGrid) {
            const std::size_t columnCount =
                std::min<std::size_t>(4 * static_cast<std::size_t>(orders.maxM) + 1,
                                      static_cast<std::size_t>(p.periodNx / 2 + 1));
            p.columns = fftwArray<fftw_complex>(columnCount * static_cast<std::size_t>(p.periodNy));
            p.columnPlan = fftw_plan_dft_1d(p.periodNy, p.columns.get(), p.columns.get(),
                                            FFTW_BACKWARD, FFTW_ESTIMATE);
            // Planned on arrays of the alignment every fftw_malloc'd row buffer has.
            FftwArray<fftw_complex> rowIn = fftwArray<fftw_complex>(p.periodNx / 2 + 1);
            FftwArray<double> rowOut = fftwArray<double>(p.periodNx);
            p.rowPlan = fftw_plan_dft_c2r_1d(p.periodNx, rowIn.get(), rowOut.get(), FFTW_ESTIMATE);
        } else {
            const int wx = 4 * orders.maxM + 1;
            const int wy = 4 * orders.maxN + 1;
            p.columnPhase.resize(static_cast<std::size_t>(grid.nx) * wx);
            p.rowPhase.resize(static_cast<std::size_t>(grid.ny) * wy);
            for (int j = 0; j < grid.nx; ++j) {
                const double x = grid.x0 + grid.pixel[0] * j;
                for (int m = -2 * orders.maxM; m <= 2 * orders.maxM; ++m) {
                    p.columnPhase[static_cast<std::size_t>(j) * wx + (m + 2 * orders.maxM)] =
                        unitPhase(m * x / orders.periodX);
                }
            }
            for (int k = 0; k < grid.ny; ++k) {
                const double y = grid.y0 + grid.pixel[1] * k;
                for (int n = -2 * orders.maxN; n <= 2 * orders.maxN; ++n) {
                    p.rowPhase[static_cast<std::size_t>(k) * wy + (n + 2 * orders.maxN)] =
                        unitPhase(n * y / orders.periodY);
                }
            }
        }
    }
    if (p.fieldPlan == nullptr || (p.coarse && p.forwardPlan == nullptr) ||
        (p.coarse && onPeriodGrid && (p.columnPlan == nullptr || p.rowPlan == nullptr))) {
        throw std::runtime_error("FFTW could not plan the image transforms");
    }
}

KernelImager::~KernelImager() = default;

bool KernelImager::usesCoarseGrid() const {
    return plans_->coarse;
}

void KernelImager::Plans::sumWeightedFields(const Complex* maskSpectrum) {
    Plans& p = *this;
    const std::size_t orderCount = p.kernels.orders.size();
    const std::size_t cells = p.gridSize();
    for (std::size_t o = 0; o < orderCount; ++o) {
        p.scaled[o] = maskSpectrum[o] * p.orderPhase[o];
    }
    // λ_i |E_i|² into the real parts of buffer b.
    auto weightedField = [&](std::size_t kernel, std::size_t b) {
        fftw_complex* field = p.fields.get() + b * cells;
        std::memset(field, 0, sizeof(fftw_complex) * cells);
        const Complex* phi = p.kernels.kernel(kernel);
        for (std::size_t o = 0; o < orderCount; ++o) {
            const Complex v = p.scaled[o] * phi[o];
            field[p.bins[o]][0] += v.real();
            field[p.bins[o]][1] += v.imag();
        }
        fftw_execute_dft(p.fieldPlan, field, field);
        const double weight = p.kernels.weights[kernel];
        for (std::size_t c = 0; c < cells; ++c) {
            field[c][0] = weight * (field[c][0] * field[c][0] + field[c][1] * field[c][1]);
        }
    };
    // Σ_i in kernel order at every cell, for any thread count.
    double* sum = p.intensity.get();
    std::fill(sum, sum + cells, 0.0);
    const std::size_t count = p.kernels.count();
    for (std::size_t first = 0; first < count; first += p.batch) {
        const std::size_t inFlight = std::min(p.batch, count - first);
        parallelFor(inFlight, p.threads, [&](std::size_t b) { weightedField(first + b, b); });
        for (std::size_t b = 0; b < inFlight; ++b) {
            const fftw_complex* field = p.fields.get() + b * cells;
            for (std::size_t c = 0; c < cells; ++c) {
                sum[c] += field[c][0];
            }
        }
    }
}

void KernelImager::Plans::directSums(double* intensity) const {
    const Plans& p = *this;
    const ImageGrid& g = p.grid;
    const OrderSet& orders = p.kernels.orders;
    // Direct Fourier sums: T_n(x_j) = Σ_m S_mn e^{2πi m x_j/Lx}, I = Re Σ_n T_n e^{2πi n y/Ly}.
    const int mx = 2 * orders.maxM;
    const int my = 2 * orders.maxN;
    const std::size_t wx = 2 * static_cast<std::size_t>(mx) + 1;
    const std::size_t wy = 2 * static_cast<std::size_t>(my) + 1;
    std::vector<Complex> s(wx * wy);
    for (int n = -my; n <= my; ++n) {
        for (int m = -mx; m <= mx; ++m) {
            s[static_cast<std::size_t>(n + my) * wx + (m + mx)] = p.intensityOrder(m, n);
        }
    }
    std::vector<Complex> t(wy * static_cast<std::size_t>(g.nx));
    for (std::size_t n = 0; n < wy; ++n) {
        for (int j = 0; j < g.nx; ++j) {
            Complex acc(0.0, 0.0);
            const Complex* e = &p.columnPhase[static_cast<std::size_t>(j) * wx];
            for (std::size_t m = 0; m < wx; ++m) {
                acc += s[n * wx + m] * e[m];
            }
            t[n * g.nx + j] = acc;
        }
    }
    for (int k = 0; k < g.ny; ++k) {
        const Complex* e = &p.rowPhase[static_cast<std::size_t>(k) * wy];
        for (int j = 0; j < g.nx; ++j) {
            double acc = 0.0;
            for (std::size_t n = 0; n < wy; ++n) {
                acc += (t[n * g.nx + j] * e[n]).real();
            }
            intensity[static_cast<std::size_t>(k) * g.nx + j] = acc;
        }
    }
}

void KernelImager::Plans::periodGridImage(double* intensity) const {
    const Plans& p = *this;
    const ImageGrid& g = p.grid;
    const OrderSet& orders = p.kernels.orders;
    // The intensity's orders onto the period grid and the pixels asked: by the band limit,
    // only the columns kx the orders reach are transformed along y, then each row asked
    // along x (the 2-D inverse transform of the zero-padded (or folded) spectrum, without
    // its empty columns).
    const int half = p.periodNx / 2 + 1;
    const std::size_t py = static_cast<std::size_t>(p.periodNy);
    std::vector<int> slotOf(static_cast<std::size_t>(half), -1);
    std::vector<int> columns;
    for (int m = -2 * orders.maxM; m <= 2 * orders.maxM; ++m) {
        const int kx = wrap(m, p.periodNx);
        if (kx < half && slotOf[kx] < 0) {
            slotOf[kx] = static_cast<int>(columns.size());
            columns.push_back(kx);
        }
    }
    fftw_complex* cols = p.columns.get();
    std::memset(cols, 0, sizeof(fftw_complex) * columns.size() * py);
    for (int n = -2 * orders.maxN; n <= 2 * orders.maxN; ++n) {
        for (int m = -2 * orders.maxM; m <= 2 * orders.maxM; ++m) {
            const int kx = wrap(m, p.periodNx);
            if (kx >= half) {
                continue;  // the conjugate of a stored coefficient
            }
            const Complex v = p.intensityOrder(m, n) *
                              unitPhase(m * g.x0 / orders.periodX + n * g.y0 / orders.periodY);
            fftw_complex& cell = cols[static_cast<std::size_t>(slotOf[kx]) * py +
                                      static_cast<std::size_t>(wrap(n, p.periodNy))];
            cell[0] += v.real();
            cell[1] += v.imag();
        }
    }
    parallelFor(columns.size(), p.threads, [&](std::size_t c) {
        fftw_execute_dft(p.columnPlan, cols + c * py, cols + c * py);
    });
    const int rowsAsked = std::min(g.ny, p.periodNy);
    const int block = 32;
    const std::size_t blocks = (static_cast<std::size_t>(rowsAsked) + block - 1) / block;
    parallelFor(blocks, std::min<int>(p.threads, static_cast<int>(blocks)), [&](std::size_t b) {
        FftwArray<fftw_complex> spectrumRow = fftwArray<fftw_complex>(half);
        FftwArray<double> row = fftwArray<double>(p.periodNx);
        const int k1 = std::min(rowsAsked, static_cast<int>((b + 1) * block));
        for (int k = static_cast<int>(b) * block; k < k1; ++k) {
            // A complex-to-real transform overwrites its input.
            std::memset(spectrumRow.get(), 0, sizeof(fftw_complex) * half);
            for (std::size_t c = 0; c < columns.size(); ++c) {
                const fftw_complex& v = cols[c * py + static_cast<std::size_t>(k)];
                spectrumRow[columns[c]][0] = v[0];
                spectrumRow[columns[c]][1] = v[1];
            }
            fftw_execute_dft_c2r(p.rowPlan, spectrumRow.get(), row.get());
            double* out = intensity + static_cast<std::size_t>(k) * g.nx;
            for (int j = 0; j < g.nx; ++j) {
                out[j] = row[j % p.periodNx];
            }
        }
    });
    // Rows beyond one period repeat it.
    for (int k = rowsAsked; k < g.ny; ++k) {
        std::memcpy(intensity + static_cast<std::size_t>(k) * g.nx,
                    intensity + static_cast<std::size_t>(k % p.periodNy) * g.nx,
                    sizeof(double) * g.nx);
    }
}

void KernelImager::Plans::tiledImage(double* intensity) const {
    const Plans& p = *this;
    const ImageGrid& g = p.grid;
    const double* sum = p.intensity.get();
    const int nx = p.gx;
    const int ny = p.gy;
    for (int k = 0; k < g.ny; ++k) {
        const double* row = sum + static_cast<std::size_t>(k % ny) * nx;
        for (int j = 0; j < g.nx; ++j) {
            intensity[static_cast<std::size_t>(k) * g.nx + j] = row[j % nx];
        }
    }
}

void KernelImager::image(const Complex* maskSpectrum, double* intensity) {
    Plans& p = *plans_;
    p.sumWeightedFields(maskSpectrum);
    if (!p.coarse) {
        p.tiledImage(intensity);
    } else {
        fftw_execute(p.forwardPlan);
        if (p.rowPlan == nullptr) {
            p.directSums(intensity);
        } else {
            p.periodGridImage(intensity);
        }
    }
}

int usefulThreads(const KernelSet& kernels, const ImageGrid& grid, int threads) {
    const OrderSet& o = kernels.orders;
    const int nx = pixelsPerPeriod(o.periodX, grid.pixel[0]);
    const int ny = pixelsPerPeriod(o.periodY, grid.pixel[1]);
    const double coarse = static_cast<double>(fastSize(4 * o.maxM + 1)) * fastSize(4 * o.maxN + 1);
    const double period = static_cast<double>(nx) * ny;
    const bool onPeriod = nx > 0 && ny > 0 && period <= 2.0 * coarse;
    const double cells = onPeriod ? period : coarse;
    // The coarse grid's intensity is then brought to the pixels asked: one pass over them.
    const double pixels = onPeriod ? 0.0 : static_cast<double>(grid.nx) * grid.ny;
    const double work = static_cast<double>(kernels.count()) * cells + pixels;
    return static_cast<int>(
        std::clamp(work / 262144.0, 1.0, static_cast<double>(std::max(threads, 1))));
}

std::vector<Complex> kernelsInSpace(const KernelSet& kernels, int nx, int ny) {
    if (nx < 1 || ny < 1) {
        throw std::invalid_argument("the kernel grid needs positive sizes");
    }
    const auto cells = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    FftwArray<fftw_complex> buffer = fftwArray<fftw_complex>(cells);
    fftw_plan plan = nullptr;
    {
        const fft::PlannerLock lock;
        plan = fftw_plan_dft_2d(ny, nx, buffer.get(), buffer.get(), FFTW_BACKWARD, FFTW_ESTIMATE);
    }
    if (plan == nullptr) {
        throw std::runtime_error("FFTW could not plan the kernel transform");
    }
    std::vector<Complex> out(kernels.count() * cells);
    for (std::size_t i = 0; i < kernels.count(); ++i) {
        std::memset(buffer.get(), 0, sizeof(fftw_complex) * cells);
        const Complex* phi = kernels.kernel(i);
        for (std::size_t o = 0; o < kernels.orders.size(); ++o) {
            const DiffractionOrder d = kernels.orders.orders[o];
            fftw_complex& cell =
                buffer[static_cast<std::size_t>(wrap(d.n, ny)) * nx + wrap(d.m, nx)];
            cell[0] += phi[o].real();
            cell[1] += phi[o].imag();
        }
        fftw_execute(plan);
        // Sample j of the centred grid is FFT index j − ⌊nx/2⌋ (mod nx).
        for (int k = 0; k < ny; ++k) {
            for (int j = 0; j < nx; ++j) {
                const fftw_complex& v = buffer[static_cast<std::size_t>(wrap(k - ny / 2, ny)) * nx +
                                               wrap(j - nx / 2, nx)];
                out[i * cells + static_cast<std::size_t>(k) * nx + j] = Complex(v[0], v[1]);
            }
        }
    }
    const fft::PlannerLock lock;
    fftw_destroy_plan(plan);
    return out;
}

std::vector<double> kernelImage(const KernelSet& kernels, const ImageGrid& grid,
                                const std::vector<Complex>& maskSpectrum, int threads) {
    if (maskSpectrum.size() != kernels.orders.size()) {
        throw std::invalid_argument("the mask spectrum does not match the kernels' orders");
    }
    KernelImager imager(kernels, grid, threads);
    std::vector<double> out(static_cast<std::size_t>(grid.nx) * grid.ny);
    imager.image(maskSpectrum.data(), out.data());
    return out;
}

}  // namespace aerial::hopkins
