// The ICCAD-2013 forward model at the field's size: one corner of a 2048 × 2048 clip at 1 nm with
// 24 kernels, from the mask's spectrum to the intensity, on one thread and on all; the three
// corners; the whole score of one clip in this process and as the `aerial score` command; beside
// the numpy / scipy.fft yardstick of the same sum (bench/iccad_numpy.py) run in the same process
// run. Needs the contest's data: $AERIAL_ICCAD_DIR, or /work/shared/benchmarks/iccad2013.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "physical/hopkins/kernel_image.hpp"
#include "physical/hopkins/pixel_spectrum.hpp"
#include "study/image_io/contest_process.hpp"
#include "study/image_io/image_files.hpp"

namespace aerial {
namespace {

namespace fs = std::filesystem;

// Times the forward imaging of one contest clip with Google Benchmark, then times the same clip
// once more against a Python script and against the command-line program. The benchmarks and the
// yardstick draw on one set of inputs, loaded on first use and read-only afterwards, so loading
// stays out of the timed loops. The yardstick exchanges files with the script through a temporary
// directory, compares the two images pixel by pixel and prints a table in seconds. The main
// function looks for the contest data before anything tries to load it.
std::string dataDir() {
    const char* env = std::getenv("AERIAL_ICCAD_DIR");
    return env != nullptr ? env : "/work/shared/benchmarks/iccad2013";
}

// The spectrum is derived from the mask on the orders of the first corner's kernels, so a change
// of mask or kernels means computing it again.
struct Data {
    tools::ContestProcess process;
    std::vector<double> mask;
    std::vector<hopkins::Complex> spectrum;
};

// The function-local static is built on the first call and kept until exit. Callers fetch it
// before their timing loop, which keeps file reading and the first transform out of the measured
// time.
const Data& data() {
    static const Data d = [] {
        Data out;
        out.process = tools::contestProcess(dataDir() + "/kernels", socs::IccadReading::Byte20);
        out.mask = tools::readContestPicture(dataDir() + "/clips/M1_test1.glp", 2048);
        out.spectrum = hopkins::pixelSpectrum(out.mask.data(), 2048, 2048,
                                              out.process.corners[0].kernels->orders, 1);
        return out;
    }();
    return d;
}

// The standard lets hardware_concurrency return 0 when the count is unknown; the maximum turns
// that into one thread.
int allThreads() {
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// An argument of 0 stands for all hardware threads, so the registered name is the same on every
// machine and the counter reports the real number. The imager and the output buffer are made
// before the loop, so the time is that of imaging alone.
void cornerBench(benchmark::State& state) {
    const Data& d = data();
    const int threads = state.range(0) == 0 ? allThreads() : static_cast<int>(state.range(0));
    hopkins::KernelImager imager(*d.process.corners[0].kernels, {2048, 2048, 0, 0, {1, 1}}, threads);
    std::vector<double> image(2048 * 2048);
    for (auto _ : state) {
        imager.image(d.spectrum.data(), image.data());
        benchmark::DoNotOptimize(image.data());
    }
    state.counters["threads"] = threads;
}

// Both imagers read the one spectrum taken on the orders of corners[0], so the kernels of
// corners[2] have to use those same orders. The images run one after the other, each with all
// threads, and an iteration's time is their sum.
void threeCornersBench(benchmark::State& state) {
    const Data& d = data();
    const int threads = allThreads();
    hopkins::KernelImager focus(*d.process.corners[0].kernels, {2048, 2048, 0, 0, {1, 1}}, threads);
    hopkins::KernelImager defocus(*d.process.corners[2].kernels, {2048, 2048, 0, 0, {1, 1}}, threads);
    std::vector<double> a(2048 * 2048);
    std::vector<double> b(2048 * 2048);
    // The max corner is the nominal image times 1.02²: two images make three corners.
    for (auto _ : state) {
        focus.image(d.spectrum.data(), a.data());
        defocus.image(d.spectrum.data(), b.data());
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
    }
}

void spectrumBench(benchmark::State& state) {
    const Data& d = data();
    for (auto _ : state) {
        // The result is a new object in each iteration, so its allocation counts in the time,
        // unlike the image buffers of the corner cases, which are reused.
        auto s = hopkins::pixelSpectrum(d.mask.data(), 2048, 2048,
                                        d.process.corners[0].kernels->orders, allThreads());
        benchmark::DoNotOptimize(s.data());
    }
}

// The clip serves as both masks of the score. Kernels and picture are already in memory here, so
// the difference from the command's time at the end includes process start and file reading.
void scoreBench(benchmark::State& state) {
    const Data& d = data();
    for (auto _ : state) {
        const tools::ContestScores s = tools::scoreMask(d.mask, d.mask, d.process, allThreads());
        benchmark::DoNotOptimize(s.l2);
    }
}

// Arg(1) and Arg(0) make two cases, one thread and all threads. Compare the Time column, which is
// wall time: by default the CPU column covers the main thread and misses the workers.
BENCHMARK(cornerBench)->Name("corner/threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(threeCornersBench)->Name("three_corners")->Unit(benchmark::kMillisecond);
BENCHMARK(spectrumBench)->Name("mask_spectrum")->Unit(benchmark::kMillisecond);
BENCHMARK(scoreBench)->Name("score_in_process")->Unit(benchmark::kMillisecond);

// The yardstick and the command, timed once each after the benchmarks.
void yardstick() {
    // The process id keeps two runs at the same moment from writing into each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("aerial-iccad-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const Data& d = data();
    {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the script opens it.
        std::ofstream(dir / "mask.npy", std::ios::binary) << tools::npyBytes(d.mask, 2048, 2048);
    }
    const std::string script = AERIAL_ICCAD_NUMPY_SCRIPT;
    const std::string command = "/usr/bin/python3 " + script + " " + dataDir() +
                                "/kernels/focus " + (dir / "mask.npy").string() + " " +
                                (dir / "literal.npy").string() + " " +
                                std::to_string(allThreads());
    // NaN marks a figure that was not obtained. It prints as nan, so a missing Python or package
    // does not stop the rest of the table.
    double numpySeconds = NAN;
    double scipySeconds = NAN;
    double bandSeconds = NAN;
    double bandDifference = NAN;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        // The script has to print its four numbers in this order: full-size numpy time, scipy
        // time, band-limited time, and the band-limited result's difference from the literal one.
        if (std::fscanf(pipe, "%lf %lf %lf %lf", &numpySeconds, &scipySeconds, &bandSeconds,
                        &bandDifference) != 4) {
            numpySeconds = NAN;
        }
        (void)pclose(pipe);
    }
    // This library's corner against numpy's literal sum.
    hopkins::KernelImager imager(*d.process.corners[0].kernels, {2048, 2048, 0, 0, {1, 1}},
                                 allThreads());
    std::vector<double> mine(2048 * 2048);
    const auto t0 = std::chrono::steady_clock::now();
    imager.image(d.spectrum.data(), mine.data());
    const double mineSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double relative = NAN;
    std::ifstream npy(dir / "literal.npy", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(npy)), std::istreambuf_iterator<char>());
    if (bytes.size() > 10) {
        // In a version 1 .npy file the little-endian header length sits in bytes 8 and 9, after 10
        // fixed bytes that include it. Length bytes 118 and 0 put the data at 10 + 118 = 128.
        const std::size_t header =
            10 + static_cast<unsigned char>(bytes[8]) + 256u * static_cast<unsigned char>(bytes[9]);
        // The pixels must be 8-byte values filling the rest of the file exactly: 2048 x 2048 x 8 =
        // 33,554,432 bytes after the header. With another size the difference stays NaN.
        if (bytes.size() == header + mine.size() * 8) {
            double worst = 0.0;
            double scale = 0.0;
            for (std::size_t i = 0; i < mine.size(); ++i) {
                double v = 0.0;
                std::memcpy(&v, bytes.data() + header + 8 * i, 8);
                worst = std::max(worst, std::abs(v - mine[i]));
                scale = std::max(scale, std::abs(v));
            }
            // The largest error is divided by the literal image's peak, not pixel by pixel, so
            // nearly dark pixels do not dominate the figure.
            relative = worst / scale;
        }
    }
    // The command end to end on the clip (reading the .glp twice, the kernels, scoring).
    const std::string clip = dataDir() + "/clips/M1_test1.glp";
    const std::string score = std::string(AERIAL_COMMAND_PATH) + " score " + clip + " " + clip +
                              " --kernels " + dataDir() + "/kernels --json > /dev/null";
    // The start value is larger than any plausible run, so the first success replaces it. A
    // failing run sets NaN and ends the loop, so no best time is shown for a command that fails.
    double commandSeconds = 1e9;
    for (int i = 0; i < 3; ++i) {
        const auto s0 = std::chrono::steady_clock::now();
        if (std::system(score.c_str()) != 0) {
            commandSeconds = NAN;
            break;
        }
        commandSeconds = std::min(
            commandSeconds,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count());
    }
    // With an error code the removal does not throw on a file system error, and the table is still
    // printed.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    std::printf("\nyardstick, one corner of clip 1 (2048 x 2048, 24 kernels), seconds:\n");
    std::printf("  numpy.fft, 24 full-size inverse FFTs:     %.4f\n", numpySeconds);
    std::printf("  scipy.fft on %2d workers, the same:        %.4f\n", allThreads(), scipySeconds);
    std::printf("  numpy, band-limited (72 x 72 fields):      %.4f  (vs literal %.1e)\n",
                bandSeconds, bandDifference);
    std::printf("  aerial, band-limited, %2d threads (once):  %.4f  (vs numpy literal %.1e)\n",
                allThreads(), mineSeconds, relative);
    std::printf("  aerial score, end to end (best of 3):      %.4f\n", commandSeconds);
}

}  // namespace
}  // namespace aerial

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // One kernel file stands for the whole data set. The test comes before the benchmarks because
    // their first call of data() would already read the files.
    if (!std::filesystem::exists(aerial::dataDir() + "/kernels/focus/fh0.bin")) {
        std::fprintf(stderr, "aerial_iccad_bench: no contest data in %s (set AERIAL_ICCAD_DIR)\n",
                     aerial::dataDir().c_str());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    // This runs whatever filter was given to Google Benchmark, so even a run of one small case
    // ends with the script and three runs of the command.
    aerial::yardstick();
    benchmark::Shutdown();
    return 0;
}
