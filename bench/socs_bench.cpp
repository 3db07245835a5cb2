// aerial_socs_bench: Hopkins imaging by coherent kernels.
//   image/N:   one forward image with 24 kernels on an N × N grid, one core (mask spectrum given);
//   pixels/N:  the same from an N × N pixel mask, its FFT included;
//   tcc/T:     TCC and eigen-decomposition for a 101 × 101 source grid on T threads.
//   large_*/T: a 4096 × 2048 nm clip at 4 nm (NA 1.35 annular 0.6–0.9, the default source
//              sampling): the kernels at energy 0.99 cold (no cache) and the socs image from
//              cached kernels (the cache read included), beside the Abbe image of the same scene.
//   contest_scene_cold/T: the kernels for the contest's grid (2048 nm) from stated optics, the
//              annulus on a 101 × 101 map, energy 0.99, no cache.
// Optics: ArF immersion, NA 1.35, n 1.44, a disc source of σ 0.9 given as a pixel map (101 × 101
// over σ ∈ [−1, 1]² for the TCC; 41 × 41 for the imaging kernels), 40 nm defocus, 0.02 waves of
// spherical, a 1024 nm square period; scalar unless said.
// Prints Google Benchmark's table, then each figure against its target: the fastest of the
// repetitions (--benchmark_repetitions=N), with the machine's load average.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "physical/hopkins/kernel_image.hpp"
#include "physical/hopkins/kernel_set.hpp"
#include "physical/hopkins/tcc.hpp"
#include "physical/imaging/scene.hpp"
#include "physical/imaging/source.hpp"
#include "physical/hopkins/kernel_cache.hpp"
#include "physical/imaging/image.hpp"
#include "physical/imaging/scene_file.hpp"
#include "physical/socs/scene_kernels.hpp"

namespace aerial {
namespace {

using hopkins::Complex;

constexpr double kWavelength = 193.0;
constexpr double kNa = 1.35;
constexpr double kIndex = 1.44;
constexpr double kSigma = 0.9;
constexpr double kDefocus = 40.0;
constexpr double kPeriod = 1024.0;
constexpr int kSourceGrid = 101;

// The scene: a disc of σ 0.9 given as a `grid` × `grid` pixel map over σ ∈ [−1, 1]².
imaging::Scene scene(int grid, imaging::Polarization polarization) {
    // Only the optics, the source map and the period are filled in. The mask gets no shapes,
    // because the TCC depends on the period and not on the pattern.
    imaging::Scene s;
    s.optics.wavelength = kWavelength;
    s.optics.na = kNa;
    s.optics.immersionIndex = kIndex;
    s.optics.defocus = kDefocus;
    s.optics.polarization = polarization;
    s.optics.zernike[8] = 0.02;  // Z9, spherical
    s.source.shape = imaging::SourceShape::Pixels;
    s.source.map.rows = grid;
    s.source.map.columns = grid;
    for (int r = 0; r < grid; ++r) {
        for (int c = 0; c < grid; ++c) {
            // Coordinates are pixel centres. On a 101 grid, c = 0 lies at -0.990 and c = 50
            // exactly at 0; an odd grid thus has a pixel on the axis.
            const double sx = -1.0 + (2.0 * c + 1.0) / grid;
            const double sy = -1.0 + (2.0 * r + 1.0) / grid;
            // A pixel is fully on or off by its centre, with no partial weight at the rim. Values
            // are appended row by row, the order the annulus code below relies on when it
            // overwrites them.
            s.source.map.values.push_back(std::hypot(sx, sy) <= kSigma ? 1.0 : 0.0);
        }
    }
    s.mask.period = {kPeriod, kPeriod};
    return s;
}

hopkins::Illumination illumination(const imaging::Scene& s) {
    // Turns the pixel map into source points and joins them with the optics. The mask and its
    // period are not used here; callers pass the period to assembleTcc themselves.
    return socs::illumination(s.optics, imaging::sourcePoints(s.source, s.optics));
}

const hopkins::KernelSet& kernels24() {
    // Decomposed once, on the first call, and shared by the image and pixels benchmarks. Both
    // fetch it before their timed loop, so this cost stays out of their figures.
    static const hopkins::KernelSet k = [] {
        hopkins::Truncation t;
        t.maxCount = 24;
        return hopkins::decomposeTcc(
            hopkins::assembleTcc(illumination(scene(41, imaging::Polarization::Scalar)), kPeriod,
                                 kPeriod, static_cast<int>(std::thread::hardware_concurrency())),
            t);
    }();
    return k;
}

// Contact holes and a line: a mask with structure at every order.
std::vector<double> maskPixels(int n) {
    std::vector<double> t(static_cast<std::size_t>(n) * n, 0.0);
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
            // The factor 8 repeats the hole pattern eight times per period. At n = 64, hx steps
            // through 0, 8, ..., 56 and n / 3 is 21, so three of every eight columns qualify: 0, 8
            // and 16.
            const int hx = (c * 8) % n;
            const int hy = (r * 8) % n;
            const bool hole = hx < n / 3 && hy < n / 3;
            // Both bounds are exclusive: at n = 64 the line covers columns 33 to 35.
            const bool line = c > n / 2 && c < n / 2 + n / 16;
            t[static_cast<std::size_t>(r) * n + c] = (hole || line) ? 1.0 : 0.0;
        }
    }
    return t;
}

ImageGrid gridOf(int n) {
    // The period is fixed, so a larger n means finer pixels over the same area: n = 256 gives 4 nm
    // pixels and an origin of -512 nm.
    const double pixel = kPeriod / n;
    const double origin = -static_cast<double>(n / 2) * pixel;  // sample n/2 at x = 0
    ImageGrid g;
    g.nx = g.ny = n;
    g.x0 = g.y0 = origin;
    g.pixel = {pixel, pixel};
    return g;
}

// c_mn of a pixel mask: DFT / N² times the pixel's own transfer sinc(m/N) sinc(n/N).
class PixelSpectrum {
  public:
    // Keeps a reference to the orders, so the set must outlive this object. The output has n / 2 +
    // 1 columns because a real input's other half follows by conjugate symmetry.
    PixelSpectrum(int n, const hopkins::OrderSet& orders)
        : n_(n),
          orders_(orders),
          in_(static_cast<std::size_t>(n) * n),
          out_(static_cast<std::size_t>(n) * (n / 2 + 1)) {
        // The plan stores the addresses of both buffers, so neither vector may be resized
        // afterwards. FFTW_ESTIMATE plans without running transforms. The cast needs Complex to be
        // laid out as two adjacent doubles.
        plan_ = fftw_plan_dft_r2c_2d(n, n, in_.data(), reinterpret_cast<fftw_complex*>(out_.data()),
                                     FFTW_ESTIMATE);
    }
    ~PixelSpectrum() { fftw_destroy_plan(plan_); }
    // A copy would hold the same plan, which would then be destroyed twice and still point at the
    // first object's buffers.
    PixelSpectrum(const PixelSpectrum&) = delete;
    PixelSpectrum& operator=(const PixelSpectrum&) = delete;

    // Writes one coefficient per order into c, which must already have that many elements; pixels
    // must hold n * n values, row by row.
    void operator()(const std::vector<double>& pixels, std::vector<Complex>& c) {
        // The plan is bound to in_, so the caller's pixels have to be copied there before it runs.
        std::copy(pixels.begin(), pixels.end(), in_.begin());
        fftw_execute(plan_);
        const int half = n_ / 2 + 1;
        const double scale = 1.0 / (static_cast<double>(n_) * n_);
        for (std::size_t o = 0; o < orders_.size(); ++o) {
            const int m = orders_.orders[o].m;
            const int k = orders_.orders[o].n;
            // Negative m is not stored; it is read from the mirrored entry (-m, -k) and
            // conjugated. The double modulo is needed since % keeps the sign in C++. With N = 64,
            // m = -3 and k = 5 give row 59 and column 3.
            const int row = ((m >= 0 ? k : -k) % n_ + n_) % n_;
            // The magnitude of m may not exceed n / 2, or the index runs on into the next row.
            Complex v = out_[static_cast<std::size_t>(row) * half + std::abs(m)];
            if (m < 0) {
                v = std::conj(v);
            }
            c[o] =
                v * scale * sinc(static_cast<double>(m) / n_) * sinc(static_cast<double>(k) / n_);
        }
    }

  private:
    static double sinc(double u) {
        // The limit at 0 is written out, since the quotient would be 0 / 0 and turn the zero order
        // into NaN.
        return u == 0.0 ? 1.0 : std::sin(std::numbers::pi * u) / (std::numbers::pi * u);
    }
    int n_;
    const hopkins::OrderSet& orders_;
    std::vector<double> in_;
    std::vector<Complex> out_;
    fftw_plan plan_;
};

void imageBench(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    // A thread argument of 0 or less is taken as 1.
    const int threads = state.range(1) > 0 ? static_cast<int>(state.range(1)) : 1;
    const hopkins::KernelSet& k = kernels24();
    hopkins::KernelImager imager(k, gridOf(n), threads);
    std::vector<Complex> c(k.orders.size());
    PixelSpectrum spectrum(n, k.orders);
    // The mask spectrum is computed once before the loop, so the timed part is the imager alone;
    // pixelsBench puts this step inside its loop.
    spectrum(maskPixels(n), c);
    std::vector<double> out(static_cast<std::size_t>(n) * n);
    for (auto _ : state) {
        imager.image(c.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    // The counters show what the figure rests on: how many kernels and orders took part, and
    // whether the imager chose its coarse grid for this n.
    state.counters["kernels"] = static_cast<double>(k.count());
    state.counters["orders"] = static_cast<double>(k.orders.size());
    state.counters["coarse"] = imager.usesCoarseGrid() ? 1 : 0;
}

void pixelsBench(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const hopkins::KernelSet& k = kernels24();
    hopkins::KernelImager imager(k, gridOf(n), 1);
    std::vector<Complex> c(k.orders.size());
    PixelSpectrum spectrum(n, k.orders);
    // The mask is drawn outside the loop; each iteration then covers the copy, the transform, the
    // pick of the orders and the image.
    const std::vector<double> pixels = maskPixels(n);
    std::vector<double> out(static_cast<std::size_t>(n) * n);
    for (auto _ : state) {
        spectrum(pixels, c);
        imager.image(c.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
}

void tccBench(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    // The benchmark argument is cast straight to the enum, so the registered numbers depend on the
    // order of its enumerators.
    const auto polarization = static_cast<imaging::Polarization>(state.range(1));
    // Sampling the source is left out of the timing; the loop covers the assembly and the
    // decomposition.
    const hopkins::Illumination ill = illumination(scene(kSourceGrid, polarization));
    std::size_t orders = 0;
    std::size_t kept = 0;
    for (auto _ : state) {
        hopkins::Truncation t;
        t.energy = 0.999;
        // The thread count goes to the assembly alone; decomposeTcc is given none. Compare with
        // tccOnlyBench, which times the assembly by itself, to see the share of the decomposition.
        const hopkins::KernelSet k =
            hopkins::decomposeTcc(hopkins::assembleTcc(ill, kPeriod, kPeriod, threads), t);
        // Sizes are copied out since k ends with the iteration; the counters report the last one.
        orders = k.orders.size();
        kept = k.count();
        benchmark::DoNotOptimize(k.weights.data());
    }
    state.counters["sources"] = static_cast<double>(ill.terms.size());
    state.counters["orders"] = static_cast<double>(orders);
    state.counters["kernels999"] = static_cast<double>(kept);
}

void tccOnlyBench(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const hopkins::Illumination ill =
        illumination(scene(kSourceGrid, imaging::Polarization::Scalar));
    for (auto _ : state) {
        const hopkins::Tcc tcc = hopkins::assembleTcc(ill, kPeriod, kPeriod, threads);
        benchmark::DoNotOptimize(tcc.matrix.data());
    }
}

// The contest's grid: a 2048 nm period and an annulus σ 0.6–0.9 sampled on a 101 × 101 map.
const hopkins::Tcc& contestTcc() {
    // Assembled once, on 8 threads, by whichever benchmark asks first. The callers fetch it before
    // their loops, so it is not part of their times.
    static const hopkins::Tcc tcc = [] {
        imaging::Scene s = scene(kSourceGrid, imaging::Polarization::Scalar);
        for (int r = 0; r < kSourceGrid; ++r) {
            for (int c = 0; c < kSourceGrid; ++c) {
                const double sx = -1.0 + (2.0 * c + 1.0) / kSourceGrid;
                const double sy = -1.0 + (2.0 * r + 1.0) / kSourceGrid;
                const double rho = std::hypot(sx, sy);
                // Overwrites the disc with the annulus, hole included, using the row-by-row order
                // in which scene() filled the map. Both rims count as lit.
                s.source.map.values[static_cast<std::size_t>(r * kSourceGrid + c)] =
                    rho >= 0.6 && rho <= kSigma ? 1.0 : 0.0;
            }
        }
        // The period is given here directly. s.mask.period still says 1024, which has no effect
        // because illumination() reads just the source and the optics.
        return hopkins::assembleTcc(illumination(s), 2048.0, 2048.0, 8);
    }();
    return tcc;
}

// contest_kernels/E/T/P: energy E/1000 (above 1000: E − 1000 kernels), T threads, P 0 the whole decomposition, 1 the partial.
void contestKernelsBench(benchmark::State& state) {
    hopkins::Truncation t;
    // One argument carries two kinds of limit. 950 gives energy 0.95 and count 0; 1024 gives
    // energy 1 and a count of 24. Exactly 1000 still counts as an energy, namely 1.
    t.energy = state.range(0) > 1000 ? 1.0 : static_cast<double>(state.range(0)) / 1000.0;
    t.maxCount = state.range(0) > 1000 ? static_cast<std::size_t>(state.range(0) - 1000) : 0;
    const int threads = static_cast<int>(state.range(1));
    const bool partial = state.range(2) != 0;
    const hopkins::Tcc& tcc = contestTcc();
    std::size_t kept = 0;
    for (auto _ : state) {
        // The whole decomposition takes no thread count, so the T argument changes nothing when P
        // is 0.
        const hopkins::KernelSet k = partial ? hopkins::decomposeTccPartial(tcc, t, threads)
                                             : hopkins::decomposeTccFull(tcc, t);
        // The truncation is inside the loop and so part of the time; it is what gives the kept
        // count for the chosen limit.
        kept = hopkins::truncateKernels(k, t).count();
        benchmark::DoNotOptimize(k.weights.data());
    }
    state.counters["orders"] = static_cast<double>(tcc.orders.size());
    state.counters["kept"] = static_cast<double>(kept);
}

void contestTccBench(benchmark::State& state) {
    imaging::Scene s = scene(kSourceGrid, imaging::Polarization::Scalar);
    // Prepared before the loop, so the time is that of assembling the matrix for the 2048 nm
    // period.
    const hopkins::Illumination ill = illumination(s);
    for (auto _ : state) {
        const hopkins::Tcc tcc =
            hopkins::assembleTcc(ill, 2048.0, 2048.0, static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(tcc.matrix.data());
    }
}

// The cache entry of the contest's E − 1000 kernels read back from its bytes.
void contestCacheLoadBench(benchmark::State& state) {
    hopkins::Truncation t;
    // The argument must be above 1000: 1024 means 24 kernels, while a value below 1000 would
    // become a huge unsigned count.
    t.maxCount = static_cast<std::size_t>(state.range(0) - 1000);
    const hopkins::KernelSet k = hopkins::decomposeTccPartial(contestTcc(), t, 8);
    // The bytes are held in memory and the same tag is passed for writing and reading, so the loop
    // times the decoding without any file access.
    const std::string bytes = hopkins::serializeKernels(k, "contest\n");
    for (auto _ : state) {
        auto back = hopkins::deserializeKernels(bytes, "contest\n");
        benchmark::DoNotOptimize(back->kernels.data());
    }
    // Megabytes of 10^6 bytes, not 2^20.
    state.counters["MB"] = static_cast<double>(bytes.size()) / 1e6;
}

// The 4096 × 2048 nm clip at 4 nm pixels: three rectangles, NA 1.35 in water, annular 0.6–0.9.
const imaging::Scene& largeScene() {
    // Parsed on the first call and then shared, so the cold, cached and Abbe benchmarks all work
    // on the same scene.
    static const imaging::Scene s = imaging::parseScene(R"(
[optics]
wavelength = 193.0
na = 1.35
immersion_index = 1.44
[source]
shape = "annular"
sigma_in = 0.6
sigma_out = 0.9
[mask]
period = [4096.0, 2048.0]
background = 1.0
[[mask.rect]]
x = [-1000.0, 1000.0]
y = [-45.0, 45.0]
t = 0.0
[[mask.rect]]
x = [-45.0, 45.0]
y = [-300.0, 900.0]
t = 0.0
[[mask.rect]]
x = [800.0, 1400.0]
y = [-800.0, -200.0]
t = 0.0
[image]
pixel = 4.0
)",
                                                        "large.toml")
                                         .scene;
    return s;
}

// Used by both the cold and the cached benchmark, so their kernels differ in nothing but the
// threads and the cache directory passed in.
socs::KernelOptions largeOptions(int threads, const std::string& cache) {
    socs::KernelOptions o;
    o.threads = threads;
    o.truncation.energy = 0.99;
    o.cacheDirectory = cache;
    o.sourceForThisMask = true;  // as `aerial image --method socs` samples it
    return o;
}

void largeColdBench(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    // Declared outside the loop because the counters read it afterwards; each iteration replaces
    // it with newly computed kernels.
    socs::SceneKernels k;
    for (auto _ : state) {
        k = socs::sceneKernels(largeScene(), largeOptions(threads, ""));
        benchmark::DoNotOptimize(k.kept.weights.data());
    }
    state.counters["orders"] = static_cast<double>(k.all.orders.size());
    state.counters["terms"] = static_cast<double>(k.termCount);
    state.counters["kept"] = static_cast<double>(k.kept.count());
}

void largeCachedBench(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    // The directory is not removed at the end, so a later run may find its entries already there.
    const std::string cache =
        (std::filesystem::temp_directory_path() / "aerial_socs_bench_cache").string();
    (void)socs::sceneKernels(largeScene(), largeOptions(threads, cache));  // fills the cache
    const imaging::Scene& s = largeScene();
    // The sampling grid is worked out once, outside the timing; reading the kernels and forming
    // the image are inside.
    const ImageGrid grid = imaging::imageGrid(s.image, s.mask, s.optics);
    bool fromCache = false;
    for (auto _ : state) {
        const socs::SceneKernels k = socs::sceneKernels(s, largeOptions(threads, cache));
        // Reported as a counter so that the figure can be checked: 0 means the last iteration's
        // kernels were not read from the cache, and the time then includes computing them.
        fromCache = k.fromCache;
        const imaging::AerialImage image = socs::socsImage(s, k.kept, grid, threads);
        benchmark::DoNotOptimize(image.intensity.data());
    }
    state.counters["from_cache"] = fromCache ? 1 : 0;
}

void largeAbbeBench(benchmark::State& state) {
    imaging::ImagingOptions o;
    // The same thread argument as the cached benchmark, so the two times can be set side by side.
    o.threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const imaging::AerialImage image = imaging::computeImage(largeScene(), o);
        benchmark::DoNotOptimize(image.intensity.data());
    }
}

// The contest's grid from stated optics: the annulus of contestTcc as a scene, kernels cold.
void contestSceneColdBench(benchmark::State& state) {
    imaging::Scene s = scene(kSourceGrid, imaging::Polarization::Scalar);
    for (int r = 0; r < kSourceGrid; ++r) {
        for (int c = 0; c < kSourceGrid; ++c) {
            const double sx = -1.0 + (2.0 * c + 1.0) / kSourceGrid;
            const double sy = -1.0 + (2.0 * r + 1.0) / kSourceGrid;
            const double rho = std::hypot(sx, sy);
            s.source.map.values[static_cast<std::size_t>(r * kSourceGrid + c)] =
                rho >= 0.6 && rho <= kSigma ? 1.0 : 0.0;
        }
    }
    // Here the period has to be set on the scene, since sceneKernels takes the scene itself and is
    // given no separate period.
    s.mask.period = {2048.0, 2048.0};
    // The cache directory and the source sampling flag keep their defaults; just the threads and
    // the energy are set.
    socs::KernelOptions o;
    o.threads = static_cast<int>(state.range(0));
    o.truncation.energy = 0.99;
    socs::SceneKernels k;
    for (auto _ : state) {
        k = socs::sceneKernels(s, o);
        benchmark::DoNotOptimize(k.kept.weights.data());
    }
    state.counters["orders"] = static_cast<double>(k.all.orders.size());
    state.counters["terms"] = static_cast<double>(k.termCount);
    state.counters["kept"] = static_cast<double>(k.kept.count());
}

// image/N/T: T threads spread the 24 kernels (T = 1: one core, the targets' case).
BENCHMARK(imageBench)
    ->Name("image")
    ->Args({64, 1})
    ->Args({256, 1})
    ->Args({256, 4})
    ->Args({1024, 1})
    ->Args({1024, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Without UseRealTime the name gets no /real_time suffix, and the targets in main rely on that:
// pixels/64 here, but image/64/1/real_time above.
BENCHMARK(pixelsBench)->Name("pixels")->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(tccOnlyBench)
    ->Name("tcc_only")
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
// Second argument: the polarisation (0 scalar, 4 TE: three field components).
BENCHMARK(tccBench)
    ->Name("tcc")
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({8, 0})
    ->Args({8, 4})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK(contestTccBench)->Name("contest_tcc")->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(contestKernelsBench)
    ->Name("contest_kernels")
    ->Args({999, 1, 0})
    ->Args({1024, 1, 1})
    ->Args({1024, 4, 1})
    ->Args({1024, 15, 1})
    ->Args({900, 15, 1})
    ->Args({950, 15, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
// The argument 1024 selects 24 kernels, by the same rule of 1000 plus the count as in
// contest_kernels.
BENCHMARK(contestCacheLoadBench)->Name("contest_cache_load")->Arg(1024)->Unit(benchmark::kMillisecond);

// Wall time is the base for the threaded benchmarks, because the default CPU time counts the main
// thread and would miss work done on others. The single iteration keeps a long cold computation
// from being repeated.
BENCHMARK(largeColdBench)->Name("large_kernels_cold")->Arg(13)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(largeCachedBench)->Name("large_socs_cached")->Arg(13)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(largeAbbeBench)->Name("large_abbe")->Arg(13)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(contestSceneColdBench)->Name("contest_scene_cold")->Arg(13)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Keeps the fastest repetition of each benchmark for the summary: on a shared machine the
// minimum is the figure least disturbed by other work.
class Collector : public benchmark::ConsoleReporter {
  public:
    struct Figure {
        double ms = 0.0;
        int repetitions = 0;
    };
    std::map<std::string, Figure> figures;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // Aggregates such as mean or median arrive as runs too; taking them in would mix them
            // with real repetitions. Failed runs have no usable time.
            if (r.run_type != Run::RT_Iteration || r.error_occurred) {
                continue;
            }
            std::string name = r.benchmark_name();
            // Cuts the fixed iteration count and whatever follows it: tcc/1/0/iterations:1 becomes
            // tcc/1/0, and a /real_time after it goes as well. Where the marker is absent find
            // returns npos, and the minimum keeps the whole name.
            name.resize(std::min(name.size(), name.find("/iterations:")));
            Figure& f = figures[name];
            // The value is per iteration and in the unit the benchmark was registered with. It is
            // milliseconds only because every registration above asks for that unit.
            const double ms = r.GetAdjustedRealTime();
            // The first repetition has to replace the initial 0, otherwise the minimum would stay
            // at 0 for good.
            f.ms = f.repetitions == 0 ? ms : std::min(f.ms, ms);
            ++f.repetitions;
        }
        // Hands the runs on unfiltered, so the usual console table is still printed.
        ConsoleReporter::ReportRuns(runs);
    }
};

// The 1-minute load average, or -1 where /proc/loadavg cannot be read.
double loadAverage() {
    std::array<char, 64> line{};
    std::FILE* f = std::fopen("/proc/loadavg", "r");
    if (f == nullptr) {
        return -1.0;
    }
    const bool read = std::fgets(line.data(), static_cast<int>(line.size()), f) != nullptr;
    (void)std::fclose(f);
    char* end = nullptr;
    // strtod reads the first field, so a line starting "0.52 0.58" gives 0.52. If no number was
    // found, end equals the start of the buffer, and the function returns -1 as it does for a
    // failed read.
    const double load = read ? std::strtod(line.data(), &end) : 0.0;
    return read && end != line.data() ? load : -1.0;
}

}  // namespace
}  // namespace aerial

int main(int argc, char** argv) {
    // Takes the library's own flags out of argv, so it has to come before the benchmarks are run.
    benchmark::Initialize(&argc, argv);
    aerial::Collector collector;
    const double loadBefore = aerial::loadAverage();
    benchmark::RunSpecifiedBenchmarks(&collector);
    // Taken right after the benchmarks, so it includes the load they caused themselves; the figure
    // from before shows what others were doing.
    const double loadAfter = aerial::loadAverage();
    std::printf(
        "\nsummary (%u hardware threads, load average %.1f before and %.1f after; times per call, "
        "wall clock, the fastest of the repetitions):\n",
        std::thread::hardware_concurrency(), loadBefore, loadAfter);
    // Keys must match the collected names exactly, suffix included. A figure without an entry here
    // is printed with no verdict.
    const std::map<std::string, double> targets = {{"image/64/1/real_time", 2.0},
                                                   {"image/256/1/real_time", 6.0},
                                                   {"pixels/64", 2.0},
                                                   {"pixels/256", 6.0}};
    // The map orders names as text, so image/1024 is listed before image/256.
    for (const auto& [name, figure] : collector.figures) {
        const auto t = targets.find(name);
        std::printf("  %-22s %9.3f ms  (%d rep.)", name.c_str(), figure.ms, figure.repetitions);
        if (t != targets.end()) {
            // The comparison is strict and uses the unrounded time: 2.0004 ms prints as 2.000 yet
            // misses a target of 2.
            std::printf("   target < %.0f ms: %s", t->second,
                        figure.ms < t->second ? "met" : "NOT met");
        }
        std::printf("\n");
    }
    benchmark::Shutdown();
    return 0;
}
