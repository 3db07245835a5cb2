// aerial_bench: engine against the literal reference, per stage and per whole run, with an FFT
// yardstick for the imaging stage, the file I/O floor and the peak memory of a real engine run.
// Prints Google Benchmark's table, then a summary with the ratios.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/control/run.hpp"
#include "engine/input/input_table_reader.hpp"
#include "study/inputs/input_table.hpp"
#include "engine/model/protocol.hpp"
#include "engine/optics/mask_spectrum.hpp"
#include "engine/optics/optics_formulas.hpp"
#include "engine/optics/partially_coherent_image.hpp"
#include "engine/output/result_table.hpp"
#include "base/parallel/thread_pool.hpp"
#include "bench/bench_support.hpp"
#include "reference/optics.hpp"
#include "reference/random_rects.hpp"
#include "study/support/child_process.hpp"

namespace aerial {
namespace {

namespace fs = std::filesystem;

using bench::kNa;
using bench::kWavelength;
using bench::pitchFor;
// registerAll and printSummary both loop over these arrays, so a size added here is measured and
// printed without further edits.
constexpr int kGridSizes[] = {16, 32, 64, 128};
constexpr int kRectCounts[] = {1, 100, 1000};

struct Pupil {
    const char* name;
    double radius;  // wanted pupil radius in samples
};
constexpr Pupil kPupils[] = {{"small", 6.0}, {"large", 25.0}};

// Edges on whole samples let the spectrum share sin/cos between rectangles; edges on hundredths
// of a sample almost never repeat.
using reference::EdgeSteps;

// The seed 2026 is fixed, so equal n, rects and steps give the same rectangles to every
// implementation and the ratios compare like with like.
tools::InputTable makeInput(int n, double radius, int rects, EdgeSteps steps) {
    tools::InputTable content;
    content.params.gridSize = n;
    content.params.pitch = pitchFor(n, radius);
    content.params.wavelength = kWavelength;
    content.params.na = kNa;
    content.params.sigma = 0.7;
    content.params.defocus = 50.0;
    content.params.aberrX[2] = 5.0;  // different sets along x and y: two phase tables
    content.params.aberrY[2] = -3.0;
    content.params.aberrY[3] = 1.0;
    content.rectangles = tools::inputRectangles(reference::randomRects(rects, n, 2026, steps));
    return content;
}

// Filled by the first callback in main before it calls registerAll. useSetting and enginePeakKiB
// build their paths from it, so it must be set before any benchmark that uses files runs.
std::string& workDirectory() {
    static std::string dir;
    return dir;
}

// Writes the input of one setting into the work directory; the run's files there.
RunFiles useSetting(int n, double radius, int rects, EdgeSteps steps = EdgeSteps::WholeSamples) {
    const std::string input = workDirectory() + "/" + kInputFileName;
    // The stream is a temporary that dies at the end of this statement, which flushes and closes
    // the file before a run opens it. Every setting writes the same file name, so a setting's
    // input lasts only until the next call.
    std::ofstream(input, std::ios::binary)
        << tools::formatInputTable(makeInput(n, radius, rects, steps));
    return RunFiles::at(input, workDirectory());
}

// One run's storage, made once per benchmark as the engine's job loop makes it once.
struct RunStorage {
    // The lane count must belong to the pool that is later passed to the stages; callers take it
    // from laneCount(poolOf(impl)), or use 1 when they pass no pool.
    explicit RunStorage(int lanes)
        : work(Workspace::create(lanes)),
          input(std::make_unique<RunInput>()),
          result(std::make_unique<RunResult>()) {}
    std::unique_ptr<Workspace> work;
    std::unique_ptr<RunInput> input;
    std::unique_ptr<RunResult> result;
};

// The engine on one thread (the figures of earlier versions) or on every hardware thread.
enum class Impl { Engine, EngineAllThreads, Reference };

const char* implName(Impl impl) {
    switch (impl) {
        case Impl::Engine:
            return "engine";
        case Impl::EngineAllThreads:
            return "engine-mt";
        case Impl::Reference:
            // Leaves the switch for the return below, so every path returns a name. With no
            // default label, a compiler can still warn when an enumerator is added and not
            // handled.
            break;
    }
    return "reference";
}

// engine-mt's threads: the hardware threads, or AERIAL_BENCH_THREADS (to measure the scaling
// on a machine that others share).
int benchThreads() {
    const char* text = std::getenv("AERIAL_BENCH_THREADS");
    // atoi gives 0 for text that does not begin with a number, so such text, zero and negative
    // values all fall back to the hardware thread count.
    const int threads = text != nullptr ? std::atoi(text) : 0;
    return threads > 0 ? threads : hardwareThreadCount();
}

ThreadPool& sharedPool() {
    // Built on the first call and kept until exit, so the cost of starting threads is not paid by
    // each benchmark. Its size is fixed at that moment.
    static ThreadPool pool(benchThreads());
    return pool;
}

ThreadPool* poolOf(Impl impl) {
    // A null pool stands for the single-threaded case, which covers both the plain engine and the
    // reference.
    return impl == Impl::EngineAllThreads ? &sharedPool() : nullptr;
}

const OpticalStages& stagesOf(Impl impl) {
    // Both engine variants run the same stages and differ just in the pool they are given, so
    // their ratio measures threading alone.
    return impl == Impl::Reference ? reference::kReferenceStages : kEngineStages;
}

RunStorage loadSetting(Impl impl, int n, double radius, int rects,
                       EdgeSteps steps = EdgeSteps::WholeSamples) {
    RunStorage run(laneCount(poolOf(impl)));
    // The input passes through the text format in memory, so a stage benchmark sees the values a
    // run would read from the file, including any rounding of the printed numbers, but touches no
    // disk.
    parseInputTable(tools::formatInputTable(makeInput(n, radius, rects, steps)),
                    run.work->input->cells, *run.input);
    return run;
}

// At N = 128 one reference run takes seconds: one iteration is enough.
void limitReference(benchmark::internal::Benchmark* b, Impl impl, int n) {
    b->Unit(benchmark::kMillisecond);
    // The larger bound has to be tested first, since 128 also satisfies n >= 64. The reference
    // gets 1 iteration at 128 and 3 at 64; smaller grids, and the engine at every size, repeat for
    // at least 0.2 s.
    if (impl == Impl::Reference && n >= 128) {
        b->Iterations(1);
    } else if (impl == Impl::Reference && n >= 64) {
        b->Iterations(3);
    } else {
        b->MinTime(0.2);
    }
}

void benchSpectrum(benchmark::State& state, Impl impl, int n, int rects, EdgeSteps steps) {
    // The small pupil is an arbitrary but fixed choice here: the benchmark's name carries no
    // pupil, so there is one spectrum figure per grid and mask.
    RunStorage run = loadSetting(impl, n, kPupils[0].radius, rects, steps);
    for (auto _ : state) {
        stagesOf(impl).computeMaskSpectrum(*run.input, *run.work, run.result->spectrum,
                                           poolOf(impl));
        // Using one element keeps the result observable, so the compiler cannot drop the stage as
        // dead work.
        benchmark::DoNotOptimize(run.result->spectrum.re[0][0]);
    }
}

void benchImaging(benchmark::State& state, Impl impl, int n, double radius) {
    RunStorage run = loadSetting(impl, n, radius, 100);
    // The spectrum is computed once, outside the timed loop, and by the engine's function even for
    // the reference. Every imaging variant therefore starts from the same samples and only imaging
    // is timed.
    computeMaskSpectrum(*run.input, *run.work->spectrum, run.result->spectrum);
    for (auto _ : state) {
        stagesOf(impl).imagePartiallyCoherent(run.input->params, run.result->spectrum, *run.work,
                                              run.result->intensity, poolOf(impl));
        benchmark::DoNotOptimize(run.result->intensity.values[0][0]);
    }
}

// The same 13-point image with FFTW: per source point the same pupil cut and shift into an
// N x N complex array, one planned in-place 2-D transform, |.|^2 added up; divided by 13.
void benchFftImaging(benchmark::State& state, int n, double radius) {
    RunStorage run = loadSetting(Impl::Engine, n, radius, 100);
    computeMaskSpectrum(*run.input, *run.work->spectrum, run.result->spectrum);
    const Spectrum& s = run.result->spectrum;
    const OpticalParams& p = run.input->params;
    fftw_complex* field = fftw_alloc_complex(static_cast<std::size_t>(n) * n);
    std::vector<double> intensity(static_cast<std::size_t>(n) * n);
    // FFTW_MEASURE runs trial transforms that overwrite the array, so the plan has to be made
    // before any field data is written. Planning stays outside the timed loop.
    const fftw_plan plan = fftw_plan_dft_2d(n, n, field, field, FFTW_BACKWARD, FFTW_MEASURE);
    const int half = n / 2;
    const double radiusInSamples = pupilRadius(p);
    // The pupil's columns per row, found once, as the engine does.
    std::vector<int> pupilFirst(n, n);
    std::vector<int> pupilLast(n, -1);
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
            const int d2 = (r - half) * (r - half) + (c - half) * (c - half);
            // The edge of the circle counts as inside. Columns are visited in rising order, so the
            // last assignment leaves the largest one. With radius 6 and n = 16 the row through the
            // centre runs from column 2 to 14.
            if (radiusInSamples * radiusInSamples >= d2) {
                pupilFirst[r] = std::min(pupilFirst[r], c);
                pupilLast[r] = c;
            }
        }
    }
    for (auto _ : state) {
        std::fill(intensity.begin(), intensity.end(), 0.0);
        for (const SourcePoint point : kSourcePoints) {
            {
                // Rounds the shift to the nearest whole sample with halves going up: 2.5 gives 3
                // and -2.5 gives -2. A plain cast would cut toward zero and treat the two signs
                // differently.
                const int di = static_cast<int>(std::floor(sourceShift(point.i, p) + 0.5));
                const int dj = static_cast<int>(std::floor(sourceShift(point.j, p) + 0.5));
                // The transform works in place, so the array still holds the previous point's
                // image and must be cleared. Each fftw_complex is two doubles, hence 2 * n * n
                // values.
                std::fill(&field[0][0], &field[0][0] + 2 * n * n, 0.0);
                for (int r = 0; r < n; ++r) {
                    // Rows shifted off the grid have no spectrum samples and stay zero.
                    if (r + di < 0 || r + di >= n) {
                        continue;
                    }
                    // Clips the columns so that c + dj stays within 0 and n - 1. With n = 16, dj =
                    // 3 stops c at 12, and dj = -3 starts it at 3.
                    const int first = std::max(pupilFirst[r], -dj);
                    const int last = std::min(pupilLast[r], n - 1 - dj);
                    for (int c = first; c <= last; ++c) {
                        // The pupil stays centred on n / 2 instead of being moved to index 0. An
                        // offset in the transform's input only multiplies each output sample by a
                        // phase of modulus 1, which the squared magnitude removes.
                        field[r * n + c][0] = s.re[r + di][c + dj];
                        field[r * n + c][1] = s.im[r + di][c + dj];
                    }
                }
                // FFTW does not normalise its transforms, so the only scaling applied to this
                // image is the division by 13 below.
                fftw_execute(plan);
                for (int k = 0; k < n * n; ++k) {
                    intensity[k] =
                        (field[k][0] * field[k][0] + intensity[k]) + field[k][1] * field[k][1];
                }
            }
        }
        for (double& v : intensity) {
            v = v / 13.0;
        }
        benchmark::DoNotOptimize(intensity.data());
    }
    // The plan and the array come from FFTW's C interface and have no owner that frees them, so
    // both are released by hand once the loop has ended.
    fftw_destroy_plan(plan);
    fftw_free(field);
}

void benchRun(benchmark::State& state, Impl impl, int n, double radius, int rects,
              EdgeSteps steps) {
    // The input is written once before timing starts; each iteration then reads it, computes and
    // writes the tables again into the same storage and files.
    const RunFiles files = useSetting(n, radius, rects, steps);
    RunStorage run(laneCount(poolOf(impl)));
    for (auto _ : state) {
        runFromFiles(files, *run.work, *run.input, *run.result, poolOf(impl), stagesOf(impl));
    }
}

// Reading the input table and writing the three tables: what every run costs whatever its
// arithmetic.
void benchIoFloor(benchmark::State& state, int n, int rects) {
    const RunFiles files = useSetting(n, kPupils[0].radius, rects);
    // One lane is enough, as no pool is passed to any call in this benchmark.
    RunStorage run(1);
    runFromFiles(files, *run.work, *run.input, *run.result);  // realistic grid contents
    for (auto _ : state) {
        readInputFile(files.inputPath, *run.work->input, *run.input);
        renderTables(run.input->params, *run.result, *run.work);
        for (int t = 0; t < 3; ++t) {
            writeTableFile(files.tablePaths[t], run.work->tableText[t]);
        }
    }
}

// The name is also the key under which printSummary finds the time, so both sides must pass the
// same arguments. A null pupil or negative rects leaves that part out: "spectrum", "engine", 64,
// null, 1000 and hundredths give spectrum/engine/N:64/rects:1000/edges:hundredths.
std::string runName(const char* kind, const char* impl, int n, const char* pupil, int rects,
                    EdgeSteps steps = EdgeSteps::WholeSamples) {
    std::string name = std::string(kind) + "/" + impl + "/N:" + std::to_string(n);
    if (pupil != nullptr) {
        name += std::string("/pupil:") + pupil;
    }
    if (rects >= 0) {
        name += "/rects:" + std::to_string(rects);
    }
    if (steps == EdgeSteps::Hundredths) {
        name += "/edges:hundredths";
    }
    return name;
}

constexpr Impl kImpls[] = {Impl::Engine, Impl::EngineAllThreads, Impl::Reference};

// The masks of a setting: whole-sample edges for every count, hundredths at 1000 rectangles.
struct Mask {
    int rects;
    EdgeSteps steps;
};
std::vector<Mask> masks() {
    std::vector<Mask> list;
    for (int rects : kRectCounts) {
        list.push_back({rects, EdgeSteps::WholeSamples});
    }
    // The second entry with 1000 rectangles; the edges suffix in runName keeps its name distinct
    // from the whole-sample one.
    list.push_back({1000, EdgeSteps::Hundredths});
    return list;
}

// Each grid size registers 12 spectrum, 8 imaging, 24 run and 3 I/O benchmarks, 47 in all and 188
// over the four sizes. Registration only stores the arguments; input files are written when a
// benchmark runs.
void registerAll() {
    for (int n : kGridSizes) {
        for (const Mask mask : masks()) {
            for (Impl impl : kImpls) {
                limitReference(
                    benchmark::RegisterBenchmark(
                        runName("spectrum", implName(impl), n, nullptr, mask.rects, mask.steps)
                            .c_str(),
                        benchSpectrum, impl, n, mask.rects, mask.steps),
                    impl, n);
            }
        }
        for (const Pupil& pupil : kPupils) {
            for (Impl impl : kImpls) {
                limitReference(benchmark::RegisterBenchmark(
                                   runName("imaging", implName(impl), n, pupil.name, -1).c_str(),
                                   benchImaging, impl, n, pupil.radius),
                               impl, n);
            }
            benchmark::RegisterBenchmark(runName("imaging", "fftw", n, pupil.name, -1).c_str(),
                                         benchFftImaging, n, pupil.radius)
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.2);
            for (const Mask mask : masks()) {
                for (Impl impl : kImpls) {
                    limitReference(
                        benchmark::RegisterBenchmark(
                            runName("run", implName(impl), n, pupil.name, mask.rects, mask.steps)
                                .c_str(),
                            benchRun, impl, n, pupil.radius, mask.rects, mask.steps),
                        impl, n);
                }
            }
        }
        for (int rects : kRectCounts) {
            benchmark::RegisterBenchmark(runName("io_floor", "files", n, nullptr, rects).c_str(),
                                         benchIoFloor, n, rects)
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.2);
        }
    }
}

// Peak resident memory (VmHWM, KiB) of a real engine run driven through flag.txt.
long enginePeakKiB(int n, int rects) {
    // The engine gets a directory of its own, so its flag and tables do not mix with the files of
    // the in-process runs.
    const std::string dir = workDirectory() + "/engine";
    fs::create_directories(dir);
    std::ofstream(dir + "/" + kInputFileName, std::ios::binary)
        << tools::formatInputTable(makeInput(n, kPupils[1].radius, rects, EdgeSteps::WholeSamples));
    const std::string flag = dir + "/" + kFlagFileName;
    // Opens the file afresh on every call to see what the other process wrote last. A file that
    // does not exist yet reads as an empty string, which is simply not the awaited code.
    auto readFlag = [&] {
        std::ifstream in(flag, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    auto waitFor = [&](const std::string& code) {
        // Polls every 5 ms for up to 3000 rounds, about 15 s. The flag is read once more
        // afterwards, so a change during the last sleep still counts.
        for (int i = 0; i < 3000 && readFlag() != code; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return readFlag() == code;
    };
    // The input is already on disk when the process starts. The exchange then goes: wait for 0,
    // write 1, wait for 2, read the peak, write Z.
    tools::ChildProcess engine(AERIAL_ENGINE_PATH, {}, dir);
    long peak = -1;
    if (waitFor("0")) {
        std::ofstream(flag, std::ios::binary) << "1";
        if (waitFor("2")) {
            // Must be read while the process still lives, since its /proc entry goes away with it;
            // that is why Z is written only afterwards.
            std::ifstream status("/proc/" + std::to_string(engine.pid()) + "/status");
            std::string line;
            while (std::getline(status, line)) {
                // rfind with position 0 tests for a prefix without searching the rest of the line.
                // stol skips the leading blanks and stops before the unit, so "VmHWM:   5120 kB"
                // gives 5120.
                if (line.rfind("VmHWM:", 0) == 0) {
                    peak = std::stol(line.substr(6));
                }
            }
        }
    }
    // Sent even when a wait above timed out, so the engine is asked to stop on every path; after 5
    // s without an exit it is killed.
    std::ofstream(flag, std::ios::binary) << "Z";
    if (!engine.waitFor(std::chrono::seconds(5))) {
        engine.kill();
    }
    return peak;
}

void printSummary(const std::map<std::string, double>& t) {
    auto ms = [&](const std::string& name) {
        const auto it = t.find(name);
        // The map holds seconds. A benchmark that did not run, for example because of a filter,
        // gives NaN, which passes through the ratios and prints as nan while the other rows stay
        // intact.
        return it == t.end() ? NAN : it->second * 1e3;
    };
    std::printf(
        "\nSummary (mean wall time per call, ms; engine: one thread, engine-mt: %d threads of "
        "%d hardware threads)\n",
        benchThreads(), hardwareThreadCount());
    std::printf(
        "pupil radius in samples: small %.1f, large %.1f (at N = 16 and 32 the large "
        "pupil covers the whole grid)\n\n",
        kPupils[0].radius, kPupils[1].radius);

    // Both formats must keep equal column widths: %7.1f plus the letter x fills the 8 characters
    // of the heading.
    const char* header = "%-38s %11s %11s %11s %8s %8s\n";
    const char* row = "%-38s %11.3f %11.4f %11.4f %7.1fx %7.2fx\n";
    std::printf(header, "mask spectrum", "reference", "engine", "engine-mt", "ratio", "scaling");
    for (int n : kGridSizes) {
        for (const Mask mask : masks()) {
            const double ref =
                ms(runName("spectrum", "reference", n, nullptr, mask.rects, mask.steps));
            const double one =
                ms(runName("spectrum", "engine", n, nullptr, mask.rects, mask.steps));
            const double all =
                ms(runName("spectrum", "engine-mt", n, nullptr, mask.rects, mask.steps));
            char label[64];
            std::snprintf(label, sizeof label, "N %3d, %4d rects%s", n, mask.rects,
                          mask.steps == EdgeSteps::Hundredths ? ", edges 0.01" : "");
            // Ratio is reference over one-thread engine, scaling is one thread over all threads.
            // Times of 40, 2 and 0.5 ms print as 20.0x and 4.00x.
            std::printf(row, label, ref, one, all, ref / one, one / all);
        }
    }
    std::printf("\n%-38s %11s %11s %11s %8s %8s %10s %9s\n", "imaging (13 source points)",
                "reference", "engine", "engine-mt", "ratio", "scaling", "fftw", "mt/fftw");
    for (int n : kGridSizes) {
        for (const Pupil& pupil : kPupils) {
            const double ref = ms(runName("imaging", "reference", n, pupil.name, -1));
            const double one = ms(runName("imaging", "engine", n, pupil.name, -1));
            const double all = ms(runName("imaging", "engine-mt", n, pupil.name, -1));
            // The FFTW plan runs on one thread, while the last column divides the engine's
            // multi-threaded time by it. A value below 1 means the engine was faster.
            const double fft = ms(runName("imaging", "fftw", n, pupil.name, -1));
            char label[64];
            std::snprintf(label, sizeof label, "N %3d, %-5s pupil", n, pupil.name);
            std::printf("%-38s %11.3f %11.4f %11.4f %7.1fx %7.2fx %10.4f %8.2fx\n", label, ref, one,
                        all, ref / one, one / all, fft, all / fft);
        }
    }
    std::printf("\n%-38s %11s %11s %11s %8s %8s %10s %9s\n", "whole run (read, compute, 3 tables)",
                "reference", "engine", "engine-mt", "ratio", "scaling", "I/O floor", "mt/I/O");
    for (int n : kGridSizes) {
        for (const Pupil& pupil : kPupils) {
            for (const Mask mask : masks()) {
                const double ref =
                    ms(runName("run", "reference", n, pupil.name, mask.rects, mask.steps));
                const double one =
                    ms(runName("run", "engine", n, pupil.name, mask.rects, mask.steps));
                const double all =
                    ms(runName("run", "engine-mt", n, pupil.name, mask.rects, mask.steps));
                // The I/O floor is registered for whole-sample edges alone, so the hundredths row
                // is set against the whole-sample floor with the same 1000 rectangles.
                const double io = ms(runName("io_floor", "files", n, nullptr, mask.rects));
                char label[64];
                std::snprintf(label, sizeof label, "N %3d, %-5s pupil, %4d rects%s", n, pupil.name,
                              mask.rects, mask.steps == EdgeSteps::Hundredths ? ", 0.01" : "");
                std::printf("%-38s %11.3f %11.4f %11.4f %7.1fx %7.2fx %10.4f %8.2fx\n", label, ref,
                            one, all, ref / one, one / all, io, all / io);
            }
        }
    }
}

}  // namespace
}  // namespace aerial

int main(int argc, char** argv) {
    // The first callback receives the work directory, stores it and registers the benchmarks; the
    // second receives the mean times by name. The peak memory is measured in a separate process,
    // and a failed measurement prints as -1 KiB.
    return aerial::bench::benchmarkMain(
        argc, argv, "aerial_bench",
        [](const std::string& work) {
            aerial::workDirectory() = work;
            aerial::registerAll();
        },
        [](const std::map<std::string, double>& seconds) {
            aerial::printSummary(seconds);
            const long peak = aerial::enginePeakKiB(128, 1000);
            std::printf(
                "\npeak resident memory of an aerial-engine run (N = 128, 1000 rects, large pupil,"
                " VmHWM): %ld KiB = %.2f MiB\n",
                peak, peak / 1024.0);
        });
}
