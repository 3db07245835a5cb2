// The physical imaging model (aerial image) on a 2048 x 2048 nm field at 4 nm pixels (512 x 512)
// with an annular source: its Abbe sum by thread count, against the floor (the same number of
// 512 x 512 FFTs timed alone) and against a plain numpy implementation of the same sum
// (bench/abbe_numpy.py, run with /usr/bin/python3 on a subset of the source points and compared
// pixel for pixel). Prints the ratios, the thread scaling and the peak memory.
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "physical/imaging/image.hpp"
#include "physical/imaging/mask.hpp"
#include "physical/imaging/source.hpp"

namespace aerial::imaging {
namespace {

// Measures how long an Abbe image takes and sets it against bare FFTs and a numpy script. The
// benchmarks and the numpy comparison share one lazily built case: a scene, its source points and
// its pixel grid. A reporter keeps the fastest wall time under each benchmark's name, and after
// the runs the main function looks those names up to print ratios and thread scaling. The numpy
// comparison passes its input and its image through text and .npy files in a temporary directory,
// then checks the image against the library's for the same points.
Scene benchScene() {
    Scene s;
    s.optics.wavelength = 193.0;
    s.optics.na = 1.35;
    s.optics.immersionIndex = 1.44;
    s.source.shape = SourceShape::Annular;
    s.source.sigmaIn = 0.6;
    s.source.sigmaOut = 0.9;
    s.mask.period = {2048.0, 2048.0};
    s.mask.background = 0.0;
    // Contact holes, a few lines and an elbow: a mask with many orders in every direction.
    s.mask.features.push_back(std::make_shared<HolesFeature>(std::array<double, 2>{256, 256},
                                                             std::array<double, 2>{80, 80},
                                                             std::array<double, 2>{0, 0}, 1.0));
    for (int i = 0; i < 5; ++i) {
        s.mask.features.push_back(
            std::make_shared<RectFeature>(-900 + 140 * i, -840 + 140 * i, 200, 900, 1.0));
    }
    // The two bars of the elbow share the square from 840 to 900 and -700 to -640.
    s.mask.features.push_back(std::make_shared<RectFeature>(300, 900, -700, -640, 1.0));
    s.mask.features.push_back(std::make_shared<RectFeature>(840, 900, -700, -100, 1.0));
    s.image.pixel = 4.0;
    return s;
}

// The scene has a default initialiser, so it is complete before the constructor body derives the
// points and the grid from it. Changing the scene afterwards would leave those two out of date.
struct Case {
    Scene scene = benchScene();
    std::vector<SourcePoint> points;
    ImageGrid grid;
    Case() {
        points = sourcePoints(scene.source, scene.optics, sourceRefinement(scene));
        grid = imageGrid(scene.image, scene.mask, scene.optics);
    }
};

// Built on the first call and constant from then on. The benchmarks take it before their loops, so
// finding the source points is not part of any measured time.
const Case& benchCase() {
    static const Case c;
    return c;
}

// This clock adds up the CPU time of all threads in the process: four threads busy for one second
// advance it by about four seconds.
double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void abbe(benchmark::State& state) {
    const Case& c = benchCase();
    ImagingOptions o;
    o.threads = static_cast<int>(state.range(0));
    // The process's CPU time beside the wall time: how many cores the run got, which on a
    // shared machine can be fewer than its threads.
    double cpu = 0.0;
    double wall = 0.0;
    // The CPU readings enclose the wall readings, and both are summed over the iterations before
    // dividing. 6 s of CPU in 2 s of wall time gives cores_used = 3, even if 8 threads were asked
    // for.
    for (auto _ : state) {
        const double cpu0 = processCpuSeconds();
        const auto wall0 = std::chrono::steady_clock::now();
        const AerialImage img = computeImage(c.scene, c.points, c.grid, o);
        benchmark::DoNotOptimize(img.intensity.data());
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        cpu += processCpuSeconds() - cpu0;
    }
    state.counters["source_points"] = static_cast<double>(c.points.size());
    state.counters["cores_used"] = wall > 0.0 ? cpu / wall : 0.0;
}

// One 512 x 512 complex inverse FFT per source point (scalar imaging), in place, one thread;
// range(0) = 1 plans with FFTW_MEASURE instead of FFTW_ESTIMATE.
void fftFloor(benchmark::State& state) {
    const Case& c = benchCase();
    const int nx = c.grid.nx;
    const int ny = c.grid.ny;
    auto* data = static_cast<fftw_complex*>(
        fftw_malloc(sizeof(fftw_complex) * static_cast<std::size_t>(nx) * ny));
    // The plan comes before the data is filled because FFTW_MEASURE overwrites the array while it
    // tries out algorithms. The dimensions are given as ny, nx since FFTW stores rows
    // contiguously, with the last index running fastest.
    const fftw_plan plan = fftw_plan_dft_2d(ny, nx, data, data, FFTW_BACKWARD,
                                            state.range(0) == 1 ? FFTW_MEASURE : FFTW_ESTIMATE);
    std::memset(data, 0, sizeof(fftw_complex) * static_cast<std::size_t>(nx) * ny);
    data[1][0] = 1.0;
    for (auto _ : state) {
        // One iteration covers all source points, which makes its time directly comparable with
        // one iteration of the Abbe case.
        for (std::size_t p = 0; p < c.points.size(); ++p) {
            fftw_execute(plan);
        }
        benchmark::DoNotOptimize(data);
    }
    fftw_destroy_plan(plan);
    fftw_free(data);
    state.counters["ffts"] = static_cast<double>(c.points.size());
}

// The transforms the library does per source point, timed alone: one FFT of ny along y for each
// column of orders that reaches the pupil (after folding modulo nx), then ny FFTs of nx.
void prunedFloor(benchmark::State& state) {
    const Case& c = benchCase();
    const int nx = c.grid.nx;
    const int ny = c.grid.ny;
    const auto window = orderWindow(c.scene.mask, c.scene.optics, c.points);
    // Orders -m to m make 2m + 1 columns, but after folding modulo nx there can be no more than nx
    // different ones. With nx = 512, m = 20 gives 41 columns and m = 300 gives 512 rather than
    // 601.
    const int columns = std::min(nx, 2 * window[0] + 1);
    auto* a = static_cast<fftw_complex*>(
        fftw_malloc(sizeof(fftw_complex) * static_cast<std::size_t>(ny) * columns));
    auto* row = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * nx));
    // Filling before planning works here because FFTW_ESTIMATE leaves the arrays untouched; with
    // FFTW_MEASURE the order would have to be turned round.
    std::memset(a, 0, sizeof(fftw_complex) * static_cast<std::size_t>(ny) * columns);
    std::memset(row, 0, sizeof(fftw_complex) * nx);
    const int n[1] = {ny};
    // Stride `columns` and distance 1 describe ny rows of `columns` values: transform k starts at
    // element k and steps one row at a time. The whole batch is done in place by a single execute.
    const fftw_plan py = fftw_plan_many_dft(1, n, columns, a, nullptr, columns, 1, a, nullptr,
                                            columns, 1, FFTW_BACKWARD, FFTW_ESTIMATE);
    const fftw_plan px = fftw_plan_dft_1d(nx, row, row, FFTW_BACKWARD, FFTW_ESTIMATE);
    for (auto _ : state) {
        for (std::size_t p = 0; p < c.points.size(); ++p) {
            fftw_execute(py);
            // The same row buffer is transformed ny times, so the figure holds the cost of the
            // transforms and not that of moving a full image through memory.
            for (int k = 0; k < ny; ++k) {
                fftw_execute(px);
            }
        }
        benchmark::DoNotOptimize(row);
    }
    fftw_destroy_plan(py);
    fftw_destroy_plan(px);
    fftw_free(a);
    fftw_free(row);
    state.counters["columns"] = columns;
}

// Keeps figures for the summary while still printing the usual table. Results stay in the maps
// across calls of ReportRuns, keyed by the full benchmark name, so the reporter has to outlive the
// run.
class Collect : public benchmark::ConsoleReporter {
  public:
    using benchmark::ConsoleReporter::ConsoleReporter;
    void ReportRuns(const std::vector<Run>& runs) override {
        // The fastest repetition: on a shared machine the others are slowed by other work.
        for (const Run& r : runs) {
            // With repetitions Google Benchmark also reports aggregates such as mean and standard
            // deviation. These are not timings of a run and would spoil the minimum, as would a
            // run that ended in an error.
            if (r.run_type != Run::RT_Iteration || r.error_occurred) {
                continue;
            }
            // The adjusted time is per iteration in the benchmark's own unit, and the multiplier
            // is units per second: 250 ms / 1000 = 0.25 s.
            const double s =
                r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
            // emplace leaves an existing entry alone, so the comparison decides: times of 0.30,
            // 0.25 and 0.28 leave 0.25. The core count is replaced together with the time, so both
            // describe the same repetition.
            const auto [at, inserted] = seconds.emplace(r.benchmark_name(), s);
            if (inserted || s <= at->second) {
                at->second = s;
                const auto cores = r.counters.find("cores_used");
                // Cases without this counter, such as the FFT floors, get 0, which the summary
                // treats as unknown.
                coresUsed[r.benchmark_name()] = cores != r.counters.end() ? cores->second.value : 0;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
    std::map<std::string, double> coresUsed;  // of the fastest repetition
};

// Linux reports the peak resident size on a line such as "VmHWM: 123456 kB". Dropping the
// 6-character label leaves the number, and stol skips the blanks before it and stops at the unit.
// The result is -1 when there is no such line.
long peakKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// The numpy sum on the first `count` source points: its seconds, and the largest difference
// from this library's image of the same points.
std::pair<double, double> numpyRun(const std::string& script, std::size_t count) {
    const Case& c = benchCase();
    std::string dir =
        (std::filesystem::temp_directory_path() / "aerial-imaging-bench-XXXXXX").string();
    // mkdtemp replaces the six X characters inside the string itself, so `dir` holds the real name
    // afterwards.
    if (mkdtemp(dir.data()) == nullptr) {
        return {NAN, NAN};
    }
    // The window is taken over all source points, not just the first `count`, so it also covers
    // the orders the subset needs.
    const auto [mMax, nMax] = orderWindow(c.scene.mask, c.scene.optics, c.points);
    const MaskSpectrum spectrum = maskSpectrum(c.scene.mask, -mMax, mMax, -nMax, nMax);
    {
        // The inner block closes the three streams, and so flushes them, before the script starts.
        std::ofstream p(dir + "/params.txt");
        // 17 significant digits bring a double back exactly from text. With the default of 6 the
        // script would image slightly different input and the pixel differences would measure the
        // rounding.
        p.precision(17);
        // The script receives these by position: grid size, period, grid origin, then aperture and
        // wavelength.
        p << c.grid.nx << " " << c.grid.ny << " " << c.scene.mask.period.x << " "
          << c.scene.mask.period.y << " " << c.grid.x0 << " " << c.grid.y0 << " "
          << c.scene.optics.na << " " << c.scene.optics.wavelength << "\n";
        std::ofstream o(dir + "/orders.txt");
        o.precision(17);
        for (int n = -nMax; n <= nMax; ++n) {
            for (int m = -mMax; m <= mMax; ++m) {
                const Complex v = spectrum.at(m, n);
                // Zero orders add nothing to the sum, so they are left out and each line names its
                // own m and n.
                if (v != Complex(0.0, 0.0)) {
                    o << m << " " << n << " " << v.real() << " " << v.imag() << "\n";
                }
            }
        }
        std::ofstream s(dir + "/points.txt");
        s.precision(17);
        // `count` must not exceed the number of source points; the caller limits it with a
        // minimum.
        for (std::size_t i = 0; i < count; ++i) {
            s << c.points[i].frequency[0] << " " << c.points[i].frequency[1] << " "
              << c.points[i].weight << "\n";
        }
    }
    const std::string command = "/usr/bin/python3 " + script + " " + dir;
    FILE* pipe = popen(command.c_str(), "r");
    double seconds = NAN;
    if (pipe != nullptr) {
        if (std::fscanf(pipe, "%lf", &seconds) != 1) {
            seconds = NAN;
        }
        (void)pclose(pipe);
    }
    // This library on the same subset of points (their weights renormalise the same way).
    const std::vector<SourcePoint> subset(c.points.begin(),
                                          c.points.begin() + static_cast<std::ptrdiff_t>(count));
    ImagingOptions one;
    one.threads = 1;
    const AerialImage mine = computeImage(c.scene, subset, c.grid, one);
    double maxDiff = NAN;
    std::ifstream npy(dir + "/numpy.npy", std::ios::binary);
    if (npy) {
        std::string bytes((std::istreambuf_iterator<char>(npy)), std::istreambuf_iterator<char>());
        // The data starts after 10 fixed bytes and a header whose little-endian length is in bytes
        // 8 and 9, the version 1 layout of .npy.
        const std::size_t header =
            10 + static_cast<unsigned char>(bytes[8]) + 256u * static_cast<unsigned char>(bytes[9]);
        if (bytes.size() == header + mine.intensity.size() * 8) {
            // Set to zero only once the size matches, because std::max with NaN as its first
            // argument would stay NaN. A result of NaN therefore means that no comparison took
            // place.
            maxDiff = 0.0;
            for (std::size_t i = 0; i < mine.intensity.size(); ++i) {
                double v = 0.0;
                std::memcpy(&v, bytes.data() + header + 8 * i, 8);
                maxDiff = std::max(maxDiff, std::abs(v - mine.intensity[i]));
            }
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return {seconds, maxDiff};
}

}  // namespace
}  // namespace aerial::imaging

int main(int argc, char** argv) {
    using namespace aerial::imaging;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    auto* b = benchmark::RegisterBenchmark("imaging/abbe", abbe);
    // Counts below the number of hardware threads are added here and that number itself
    // afterwards, so none appears twice: 6 threads give 1, 2, 4, 6, and 8 give 1, 2, 4, 8.
    for (int t : {1, 2, 4, 8}) {
        if (t < cores) {
            b->Arg(t);
        }
    }
    b->Arg(cores)->ArgName("threads")->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("imaging/fft_floor", fftFloor)
        ->Arg(0)
        ->Arg(1)
        ->ArgName("measure")
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("imaging/pruned_fft_floor", prunedFloor)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    Collect reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const Case& c = benchCase();
    const std::size_t points = c.points.size();
    // These keys must match the names Google Benchmark builds from the registered name, the
    // ArgName with its value, and the suffix of UseRealTime. A case left out by a filter reads as
    // 0 here, and the ratios that use it then mean nothing.
    const double one = reporter.seconds["imaging/abbe/threads:1/real_time"];
    const double floor = reporter.seconds["imaging/fft_floor/measure:0/real_time"];
    const double measured = reporter.seconds["imaging/fft_floor/measure:1/real_time"];
    const double pruned = reporter.seconds["imaging/pruned_fft_floor/real_time"];
    std::printf(
        "\n2048 x 2048 nm at 4 nm (%d x %d pixels), annular 0.6-0.9, NA 1.35, scalar: %zu "
        "source points, %d hardware threads\n",
        c.grid.nx, c.grid.ny, points, cores);
    std::printf("one thread          %10.1f ms  (%.3f ms per source point)\n", one * 1e3,
                one * 1e3 / points);
    std::printf(
        "FFT floor           %10.1f ms  (%zu FFTs of %d x %d, FFTW_ESTIMATE): one thread / "
        "floor = %.2f\n",
        floor * 1e3, points, c.grid.nx, c.grid.ny, one / floor);
    std::printf(
        "FFT floor, measured %10.1f ms  (the same with FFTW_MEASURE plans): one thread / "
        "floor = %.2f\n",
        measured * 1e3, one / measured);
    std::printf(
        "pruned FFT floor    %10.1f ms  (the library's own transforms alone): one thread "
        "/ floor = %.2f\n",
        pruned * 1e3, one / pruned);
    // The map is in text order, so threads:16 is printed before threads:2.
    for (const auto& [name, s] : reporter.seconds) {
        const auto at = name.find("threads:");
        if (name.rfind("imaging/abbe", 0) == 0 && at != std::string::npos) {
            // 8 is the length of "threads:"; atoi stops at the slash after the number.
            const int t = std::atoi(name.c_str() + at + 8);
            const double cores = reporter.coresUsed[name];
            // If one thread takes 8 s and 8 threads take 2 s, the speed-up is 4, or 50 % of ideal.
            // Had the process got just 5 cores, that would be 80 % of ideal on those. The minimum
            // stops a core reading slightly above the thread count from raising the ideal.
            std::printf(
                "%2d threads          %10.1f ms  speed-up %.2f, %.0f %% of ideal; the process got "
                "%.1f cores (%.0f %% of ideal on those)\n",
                t, s * 1e3, one / s, 100.0 * one / (s * t), cores,
                cores > 0.0 ? 100.0 * one / (s * std::min<double>(cores, t)) : 0.0);
        }
    }
    // The environment variable replaces the script path set at build time.
    const char* script = std::getenv("AERIAL_NUMPY_SCRIPT");
    const std::string path = script != nullptr ? script : AERIAL_NUMPY_SCRIPT_PATH;
    // At most 96 points keep the numpy runs short; the comparison below is per source point, so
    // the two counts may differ.
    const std::size_t subset = std::min<std::size_t>(points, 96);
    // The fastest of three, as for the benchmarks above.
    double numpySeconds = NAN;
    double diff = NAN;
    for (int run = 0; run < 3; ++run) {
        const auto [t, d] = numpyRun(path, subset);
        // The first run sets the value because a minimum started from NaN would stay NaN.
        numpySeconds = run == 0 ? t : std::min(numpySeconds, t);
        diff = d;
    }
    const double perPointNumpy = numpySeconds / static_cast<double>(subset);
    // Both times are divided by their own number of points first: 96 points in 0.96 s are 10 ms
    // each, and 400 points in 0.4 s on one thread are 1 ms each, a ratio of 10.
    std::printf(
        "numpy (%zu points)  %10.1f ms  (%.3f ms per source point): numpy / one thread = "
        "%.2f; largest |difference| %.2e\n",
        subset, numpySeconds * 1e3, perPointNumpy * 1e3,
        perPointNumpy / (one / static_cast<double>(points)), diff);
    // Read after all the work, so it covers the benchmarks and the comparison images, but not the
    // Python processes, which have memory of their own.
    std::printf("peak resident memory of this process (VmHWM): %.1f MiB\n", peakKiB() / 1024.0);
    // Other work on the machine slows the thread figures most: say how much there was.
    std::ifstream load("/proc/loadavg");
    std::string loadLine;
    if (std::getline(load, loadLine)) {
        std::printf("load average at the end (1, 5, 15 min): %s\n", loadLine.c_str());
    }
    return 0;
}
