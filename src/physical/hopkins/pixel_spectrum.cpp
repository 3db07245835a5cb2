#include "physical/hopkins/pixel_spectrum.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "physical/fft/fftw_memory.hpp"
#include "physical/fft/planner.hpp"
#include "base/parallel/thread_pool.hpp"

namespace aerial::hopkins {

namespace {

using fft::fftwArray;
using fft::wrap;



}  // namespace

std::vector<Complex> pixelSpectrum(const double* pixels, int nx, int ny, const OrderSet& orders,
                                   int threads) {
    if (nx < 1 || ny < 1) {
        throw std::invalid_argument("the pixel mask needs positive sizes");
    }
    const int half = nx / 2 + 1;
    // The columns m of the row transforms that the orders need, folded to 0 … nx − 1.
    std::vector<int> columnOf(2 * static_cast<std::size_t>(orders.maxM) + 1);
    for (int m = -orders.maxM; m <= orders.maxM; ++m) {
        columnOf[m + orders.maxM] = wrap(m, nx);
    }
    const std::size_t kept = columnOf.size();
    // rows[k · kept + i]: Σ_j t_jk e^{−2πi m_i j / nx}.
    std::vector<Complex> rows(static_cast<std::size_t>(ny) * kept);
    fftw_plan rowPlan = nullptr;
    fftw_plan columnPlan = nullptr;
    {
        auto in = fftwArray<double>(nx);
        auto out = fftwArray<fftw_complex>(half);
        auto column = fftwArray<fftw_complex>(ny);
        const fft::PlannerLock lock;
        rowPlan = fftw_plan_dft_r2c_1d(nx, in.get(), out.get(), FFTW_ESTIMATE);
        columnPlan =
            fftw_plan_dft_1d(ny, column.get(), column.get(), FFTW_FORWARD, FFTW_ESTIMATE);
    }
    struct Cleanup {
        fftw_plan& a;
        fftw_plan& b;
        ~Cleanup() {
            const fft::PlannerLock lock;
            for (fftw_plan p : {a, b}) {
                if (p != nullptr) {
                    fftw_destroy_plan(p);
                }
            }
        }
    } cleanup{rowPlan, columnPlan};
    if (rowPlan == nullptr || columnPlan == nullptr) {
        throw std::runtime_error("FFTW could not plan the mask transforms");
    }
    // Blocks of rows, one buffer pair per block.
    const int block = 64;
    const std::size_t blocks = (static_cast<std::size_t>(ny) + block - 1) / block;
    parallelFor(blocks, threads, [&](std::size_t b) {
        auto in = fftwArray<double>(nx);
        auto out = fftwArray<fftw_complex>(half);
        const int k1 = std::min(ny, static_cast<int>((b + 1) * block));
        for (int k = static_cast<int>(b) * block; k < k1; ++k) {
            std::memcpy(in.get(), pixels + static_cast<std::size_t>(k) * nx, sizeof(double) * nx);
            fftw_execute_dft_r2c(rowPlan, in.get(), out.get());
            for (std::size_t i = 0; i < kept; ++i) {
                const int c = columnOf[i];
                rows[static_cast<std::size_t>(k) * kept + i] =
                    c < half ? Complex(out[c][0], out[c][1])
                             : std::conj(Complex(out[nx - c][0], out[nx - c][1]));
            }
        }
    });
    // Column transforms over y, one per kept m.
    std::vector<Complex> byColumn(kept * static_cast<std::size_t>(ny));
    parallelFor(kept, threads, [&](std::size_t i) {
        auto column = fftwArray<fftw_complex>(ny);
        for (int k = 0; k < ny; ++k) {
            const Complex v = rows[static_cast<std::size_t>(k) * kept + i];
            column[k][0] = v.real();
            column[k][1] = v.imag();
        }
        fftw_execute_dft(columnPlan, column.get(), column.get());
        for (int k = 0; k < ny; ++k) {
            byColumn[i * ny + k] = Complex(column[k][0], column[k][1]);
        }
    });
    const double scale = 1.0 / (static_cast<double>(nx) * static_cast<double>(ny));
    std::vector<Complex> out(orders.size());
    for (std::size_t o = 0; o < orders.size(); ++o) {
        const DiffractionOrder d = orders.orders[o];
        out[o] = byColumn[static_cast<std::size_t>(d.m + orders.maxM) * ny + wrap(d.n, ny)] * scale;
    }
    return out;
}

}  // namespace aerial::hopkins
