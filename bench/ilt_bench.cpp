// One inverse-lithography iteration at the contest's size (a 2048 x 2048 mask at 1 nm, 24 kernels
// of 35 x 35 orders, three corners: forward images and the adjoint), beside FFTW's full-size 2-D
// transform, the floor of any method that images at the mask's size (the literal method takes 24
// of them per corner each way), and beside the same iteration done literally in numpy/scipy.fft
// on every core (bench/ilt_numpy.py, run by /usr/bin/python3; AERIAL_ILT_NUMPY=0 skips it). The
// kernels are random: the cost does not depend on their values.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/parallel/thread_pool.hpp"
#include "physical/ilt/pixel_imager.hpp"
#include "study/ilt/inverse_lithography.hpp"

namespace {

using aerial::hopkins::KernelSet;

constexpr int kSize = 2048;

KernelSet contestLikeKernels() {
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    KernelSet k;
    k.orders.periodX = kSize;
    k.orders.periodY = kSize;
    k.orders.maxM = 17;
    k.orders.maxN = 17;
    for (int n = -17; n <= 17; ++n) {
        for (int m = -17; m <= 17; ++m) {
            k.orders.orders.push_back({m, n});
        }
    }
    for (int i = 0; i < 24; ++i) {
        k.weights.push_back(1.0 / (1.0 + i));
        for (std::size_t o = 0; o < k.orders.size(); ++o) {
            k.kernels.emplace_back(u(rng) * 1e-2, u(rng) * 1e-2);
        }
    }
    return k;
}

std::vector<double> target() {
    std::vector<double> t(static_cast<std::size_t>(kSize) * kSize, 0.0);
    for (int r = 700; r < 1300; ++r) {
        for (int c = 900; c < 1000; ++c) {
            t[static_cast<std::size_t>(r) * kSize + c] = 1.0;
        }
    }
    return t;
}

void iteration(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const KernelSet k = contestLikeKernels();
    const aerial::ilt::PixelImager imager(k, kSize, kSize);
    // The min corner on kernels of its own, as the contest's defocus: two images an iteration.
    const aerial::ilt::PixelImager defocused(k, kSize, kSize);
    const std::vector<aerial::ilt::Corner> corners = {
        {"nominal", &imager, 1.0}, {"max", &imager, 1.02}, {"min", &defocused, 0.98}};
    const std::vector<double> t = target();
    const aerial::ilt::IltOptions options;
    const std::vector<double> edges = aerial::ilt::edgeWeights(t, kSize, kSize, options);
    const std::vector<double> probes = aerial::ilt::probeMap(t, kSize, kSize);
    const std::vector<double> p = aerial::ilt::initialField(t);
    aerial::ThreadPool pool(threads);
    std::vector<double> grad;
    aerial::ilt::IltWorkspace workspace;
    for (auto _ : state) {
        const auto terms = aerial::ilt::lossAndGradient(p, t, corners, options,
                                                        &pool, &grad, &workspace, edges, probes);
        benchmark::DoNotOptimize(terms);
    }
}
BENCHMARK(iteration)->Arg(1)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();

void fullSizeFft(benchmark::State& state) {
    auto* data = static_cast<fftw_complex*>(
        fftw_malloc(sizeof(fftw_complex) * static_cast<std::size_t>(kSize) * kSize));
    const fftw_plan plan = fftw_plan_dft_2d(kSize, kSize, data, data, FFTW_FORWARD, FFTW_ESTIMATE);
    for (std::size_t i = 0; i < static_cast<std::size_t>(kSize) * kSize; ++i) {
        data[i][0] = static_cast<double>(i % 7);
        data[i][1] = 0.0;
    }
    for (auto _ : state) {
        fftw_execute(plan);
        benchmark::ClobberMemory();
    }
    fftw_destroy_plan(plan);
    fftw_free(data);
}
BENCHMARK(fullSizeFft)->Unit(benchmark::kMillisecond)->UseRealTime();

// The numpy iteration's own timing (the fastest of its repeats), reported as this case's time.
void numpyIteration(benchmark::State& state) {
    const char* skip = std::getenv("AERIAL_ILT_NUMPY");
    if (skip != nullptr && std::string(skip) == "0") {
        state.SkipWithError("AERIAL_ILT_NUMPY=0");
        return;
    }
    const std::string command =
        std::string("/usr/bin/python3 ") + AERIAL_ILT_NUMPY_SCRIPT + " 2048 -1 1";
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "r");
        double seconds = 0.0;
        if (pipe == nullptr || std::fscanf(pipe, "%lf", &seconds) != 1) {
            if (pipe != nullptr) {
                pclose(pipe);
            }
            state.SkipWithError("bench/ilt_numpy.py did not run (numpy and scipy for "
                                "/usr/bin/python3?)");
            return;
        }
        pclose(pipe);
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(numpyIteration)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
