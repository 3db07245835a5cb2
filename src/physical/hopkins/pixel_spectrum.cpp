/*
 * Computes a small centred block of the 2-D DFT of a real array: a real-to-complex pass along the
 * rows, then a complex pass down just the columns whose orders are wanted. The constructor of
 * PixelBandTransform makes both 1-D plans, and band() reuses them with scratch of its own, so it
 * can stay const. The column pass reads what every row wrote, so the row pass has to finish first.
 * pixelSpectrum wraps the transform for a single mask and picks the entries of an order set out of
 * the block.
 */
#include "physical/hopkins/pixel_spectrum.hpp"

#include <fftw3.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/parallel/thread_pool.hpp"
#include "physical/fft/fftw_memory.hpp"
#include "physical/fft/planner.hpp"

namespace aerial::hopkins {

namespace {

using fft::fftwArray;
using fft::FftwArray;
using fft::wrap;

}  // namespace

struct PixelBandTransform::Plans {
    int nx = 0;
    int ny = 0;
    fftw_plan row = nullptr;     // r2c, nx
    fftw_plan column = nullptr;  // c2c forward, ny, in place

    // Destroying a plan changes FFTW's shared planner state, so it takes the same lock as
    // planning. The pointers are still null when the constructor refused the sizes.
    ~Plans() {
        const fft::PlannerLock lock;
        for (fftw_plan p : {row, column}) {
            if (p != nullptr) {
                fftw_destroy_plan(p);
            }
        }
    }
};

PixelBandTransform::PixelBandTransform(int nx, int ny) : plans_(std::make_unique<Plans>()) {
    if (nx < 1 || ny < 1) {
        throw std::invalid_argument("the pixel mask needs positive sizes");
    }
    Plans* plans = plans_.get();
    plans->nx = nx;
    plans->ny = ny;
    {
        // These arrays exist to plan on and go at the end of the scope; band() hands its own
        // buffers to FFTW's new-array execute calls.
        auto in = fftwArray<double>(static_cast<std::size_t>(nx));
        auto out = fftwArray<fftw_complex>(static_cast<std::size_t>(nx) / 2 + 1);
        auto column = fftwArray<fftw_complex>(static_cast<std::size_t>(ny));
        const fft::PlannerLock lock;
        plans->row = fftw_plan_dft_r2c_1d(nx, in.get(), out.get(), FFTW_ESTIMATE);
        plans->column =
            fftw_plan_dft_1d(ny, column.get(), column.get(), FFTW_FORWARD, FFTW_ESTIMATE);
    }
    if (plans->row == nullptr || plans->column == nullptr) {
        throw std::runtime_error("FFTW could not plan the mask transforms");
    }
}

PixelBandTransform::~PixelBandTransform() = default;

std::vector<Complex> PixelBandTransform::band(const double* values, int km, int kn,
                                              ThreadPool* pool) const {
    const int nx = plans_->nx;
    const int ny = plans_->ny;
    const int wm = 2 * km + 1;
    const int half = nx / 2 + 1;
    // Scratch of each lane in arrays of their own: FFTW runs a plan only on buffers aligned as
    // the ones it was planned on.
    const auto lanes = static_cast<std::size_t>(laneCount(pool));
    std::vector<FftwArray<double>> rowIn;
    std::vector<FftwArray<fftw_complex>> rowOut;
    std::vector<FftwArray<fftw_complex>> column;
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        rowIn.push_back(fftwArray<double>(static_cast<std::size_t>(nx)));
        rowOut.push_back(fftwArray<fftw_complex>(static_cast<std::size_t>(half)));
        column.push_back(fftwArray<fftw_complex>(static_cast<std::size_t>(ny)));
    }
    // Column-major by order m: columns[(m + km) ny + y] = Σ_j t_jy e^{−2πi m j / nx}.
    std::vector<Complex> columns(static_cast<std::size_t>(wm) * ny);
    forEachIndex(pool, ny, [&](int y, int lane) {
        double* in = rowIn[static_cast<std::size_t>(lane)].get();
        fftw_complex* out = rowOut[static_cast<std::size_t>(lane)].get();
        // `values` may have any alignment, so each row is copied into the lane's buffer first.
        std::memcpy(in, values + static_cast<std::size_t>(y) * nx, sizeof(double) * nx);
        fftw_execute_dft_r2c(plans_->row, in, out);
        for (int m = -km; m <= km; ++m) {
            // r2c yields bins 0 … nx/2; a higher bin is the conjugate of its mirror. With nx = 8
            // and m = −3, b is 5, half is 5, and the value is the conjugate of out[3].
            const int b = wrap(m, nx);
            const Complex v = b < half ? Complex(out[b][0], out[b][1])
                                       : Complex(out[nx - b][0], -out[nx - b][1]);
            columns[static_cast<std::size_t>(m + km) * ny + y] = v;
        }
    });
    // FFTW leaves its transforms unnormalised, so the division by the pixel count is made here,
    // once for both passes.
    const double scale = 1.0 / (static_cast<double>(nx) * ny);
    std::vector<Complex> s(static_cast<std::size_t>(wm) * (2 * kn + 1));
    forEachIndex(pool, wm, [&](int mi, int lane) {
        fftw_complex* c = column[static_cast<std::size_t>(lane)].get();
        std::memcpy(c, columns.data() + static_cast<std::size_t>(mi) * ny,
                    sizeof(fftw_complex) * ny);
        fftw_execute_dft(plans_->column, c, c);
        for (int n = -kn; n <= kn; ++n) {
            const int b = wrap(n, ny);
            s[static_cast<std::size_t>(n + kn) * wm + mi] = Complex(c[b][0], c[b][1]) * scale;
        }
    });
    return s;
}

std::vector<Complex> pixelSpectrum(const double* pixels, int nx, int ny, const OrderSet& orders,
                                   int threads) {
    const PixelBandTransform transform(nx, ny);
    ThreadPool pool(threads);
    const std::vector<Complex> band = transform.band(pixels, orders.maxM, orders.maxN, &pool);
    const std::size_t wm = 2 * static_cast<std::size_t>(orders.maxM) + 1;
    std::vector<Complex> out(orders.size());
    for (std::size_t o = 0; o < orders.size(); ++o) {
        const DiffractionOrder d = orders.orders[o];
        // With maxM = 2 and maxN = 1, wm is 5 and the order (−1, 0) sits at 1·5 + 1 = 6. An order
        // beyond maxM or maxN would index the wrong entry.
        out[o] = band[static_cast<std::size_t>(d.n + orders.maxN) * wm +
                      static_cast<std::size_t>(d.m + orders.maxM)];
    }
    return out;
}

}  // namespace aerial::hopkins
