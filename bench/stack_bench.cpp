// The image inside the film stack beside today's aerial image of the same clip, and the resist's
// bake on the same grid (scripts/bench.sh --stack). The goal: a 2048 x 2048 nm clip at 4 nm
// pixels, resist / BARC / silicon, 16 depth slices kept, vector unpolarised, within 3x of the
// aerial image; the bake within 1 s on 15 cores. Pass --benchmark_filter='.*/512' for a quick
// look at a 512 nm clip (the ratio is what counts, both sides run in the same process).
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>

#include <thread>

#include "physical/imaging/image.hpp"
#include "physical/imaging/scene_file.hpp"
#include "physical/resist/car_resist.hpp"

namespace {

using namespace aerial;

// Contact holes over the clip, annular, NA 1.35 water, unpolarised; with the stack when asked.
imaging::Scene clip(double size, bool stack) {
    std::string text = R"(
[optics]
wavelength = 193.0
na = 1.35
immersion_index = 1.44
polarization = "unpolarized"
[source]
shape = "annular"
sigma_in = 0.6
sigma_out = 0.9
[mask]
period = [512.0, 512.0]
background = 0.0
[[mask.holes]]
pitch = [128.0, 128.0]
size = [60.0, 60.0]
t = 1.0
[image]
pixel = 4.0
)";
    if (stack) {
        text += R"(
[stack]
slices = 16
[[stack.layer]]
material = "resist"
thickness = 100.0
[[stack.layer]]
material = "barc"
thickness = 80.0
[stack.substrate]
material = "silicon"
)";
    }
    imaging::Scene s = imaging::parseScene(text, "bench.toml").scene;
    s.mask.period = {size, size};
    return s;
}

void image(benchmark::State& state, bool stack) {
    const imaging::Scene s = clip(static_cast<double>(state.range(0)), stack);
    for (auto _ : state) {
        const imaging::AerialImage img = imaging::computeImage(s);
        benchmark::DoNotOptimize(img.intensity.data());
    }
    state.counters["threads"] = std::thread::hardware_concurrency();
}

void BM_AerialImage(benchmark::State& state) {
    image(state, false);
}
void BM_StackImage16Slices(benchmark::State& state) {
    image(state, true);
}
BENCHMARK(BM_AerialImage)->Arg(512)->Arg(2048)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_StackImage16Slices)->Arg(512)->Arg(2048)->Unit(benchmark::kSecond)->Iterations(1);

// The bake of a 16-slice acid volume over the clip at 4 nm, default chemistry (20 steps).
void BM_Bake(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0)) / 4;
    resist::ResistVolume acid;
    acid.nx = acid.ny = n;
    acid.nz = 16;
    acid.px = acid.py = 4.0;
    acid.dz = 100.0 / 16;
    acid.values.resize(static_cast<std::size_t>(n) * n * 16);
    for (std::size_t i = 0; i < acid.values.size(); ++i) {
        acid.values[i] = 0.5 + 0.4 * std::sin(0.01 * static_cast<double>(i % 9973));
    }
    const resist::CarParameters p;
    const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (auto _ : state) {
        const resist::BakeResult r = resist::bake(acid, p, threads);
        benchmark::DoNotOptimize(r.inhibitor.values.data());
    }
    state.counters["threads"] = threads;
}
BENCHMARK(BM_Bake)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond);

// The bake's yardstick in the same run: one forward and one inverse 2-D real FFT of each of the
// 16 slices, on one thread (the bake makes 2 species x 21 passes of these, spread over threads).
void BM_BakeYardstickOneFftPairPerSlice(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0)) / 4;
    const auto plane = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    double* real = fftw_alloc_real(plane);
    fftw_complex* spectrum = fftw_alloc_complex(static_cast<std::size_t>(n) * (n / 2 + 1));
    const fftw_plan forward = fftw_plan_dft_r2c_2d(n, n, real, spectrum, FFTW_ESTIMATE);
    const fftw_plan backward = fftw_plan_dft_c2r_2d(n, n, spectrum, real, FFTW_ESTIMATE);
    for (std::size_t i = 0; i < plane; ++i) {
        real[i] = 0.5 + 0.4 * std::sin(0.01 * static_cast<double>(i % 9973));
    }
    for (auto _ : state) {
        for (int z = 0; z < 16; ++z) {
            fftw_execute(forward);
            fftw_execute(backward);
        }
        benchmark::DoNotOptimize(real);
    }
    fftw_destroy_plan(forward);
    fftw_destroy_plan(backward);
    fftw_free(real);
    fftw_free(spectrum);
}
BENCHMARK(BM_BakeYardstickOneFftPairPerSlice)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
