// aerial_bench: engine against the literal reference, per stage and per whole run, with an FFT
// yardstick for the imaging stage, the file I/O floor and the peak memory of a real engine run.
// Prints Google Benchmark's table, then a summary with the ratios.
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <stdlib.h>  // mkdtemp
#include <unistd.h>  // isatty

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "control/run_files.hpp"
#include "control/run_simulation.hpp"
#include "control/sim_state.hpp"
#include "input/input_table_reader.hpp"
#include "inputs/input_table.hpp"
#include "optics/mask_spectrum.hpp"
#include "optics/partially_coherent_image.hpp"
#include "output/result_table.hpp"
#include "reference/optics.hpp"
#include "reference/random_rects.hpp"
#include "support/child_process.hpp"

namespace aerial {
namespace {

namespace fs = std::filesystem;

constexpr double kWavelength = 193.0;
constexpr double kNa = 0.93;
constexpr int kGridSizes[] = {16, 32, 64, 128};
constexpr int kRectCounts[] = {1, 100, 1000};

struct Pupil {
    const char* name;
    double radius;  // wanted pupil radius in samples
};
constexpr Pupil kPupils[] = {{"small", 6.0}, {"large", 25.0}};

// pupilRadius = ((pitch * na) * N) / wavelength, so the pitch that gives `radius` samples.
double pitchFor(int n, double radius) {
    return radius * kWavelength / (kNa * n);
}

tools::InputTable makeInput(int n, double radius, int rects) {
    tools::InputTable content;
    content.gridSize = n;
    content.pitch = pitchFor(n, radius);
    content.wavelength = kWavelength;
    content.na = kNa;
    content.sigma = 0.7;
    content.defocus = 50.0;
    content.aberrX[2] = 5.0;  // different sets along x and y: two phase tables
    content.aberrY[2] = -3.0;
    content.aberrY[3] = 1.0;
    content.rectangles = reference::randomRects(rects, n, 2026);
    return content;
}

std::string& workDirectory() {
    static std::string dir;
    return dir;
}

// Writes the input of one setting and points the run files at the work directory.
void useSetting(int n, double radius, int rects) {
    const std::string input = workDirectory() + "/IN_FM.txt";
    std::ofstream(input, std::ios::binary) << tools::formatInputTable(makeInput(n, radius, rects));
    runFiles().inputPath = input;
    runFiles().outputDirectory = workDirectory();
}

void loadSetting(int n, double radius, int rects) {
    useSetting(n, radius, rects);
    readInputTable();
    simState().pi = kPi;
}

enum class Impl { Engine, Reference };

const char* implName(Impl impl) {
    return impl == Impl::Engine ? "engine" : "reference";
}

// At N = 128 one reference run takes seconds: one iteration is enough.
void limitReference(benchmark::internal::Benchmark* b, Impl impl, int n) {
    b->Unit(benchmark::kMillisecond);
    if (impl == Impl::Reference && n >= 128) {
        b->Iterations(1);
    } else if (impl == Impl::Reference && n >= 64) {
        b->Iterations(3);
    } else {
        b->MinTime(0.2);
    }
}

void benchSpectrum(benchmark::State& state, Impl impl, int n, int rects) {
    loadSetting(n, kPupils[0].radius, rects);
    for (auto _ : state) {
        impl == Impl::Engine ? computeMaskSpectrum() : reference::computeMaskSpectrum();
        benchmark::DoNotOptimize(simState().FieldRe[0][0]);
    }
}

void benchImaging(benchmark::State& state, Impl impl, int n, double radius) {
    loadSetting(n, radius, 100);
    computeMaskSpectrum();
    const FieldGrid re = simState().FieldRe;
    const FieldGrid im = simState().FieldIm;
    for (auto _ : state) {
        state.PauseTiming();
        simState().FieldRe = re;
        simState().FieldIm = im;
        state.ResumeTiming();
        impl == Impl::Engine ? imagePartiallyCoherent() : reference::imagePartiallyCoherent();
        benchmark::DoNotOptimize(simState().II[0][0]);
    }
}

// The same 13-point image with FFTW: per source point the same pupil cut and shift into an
// N x N complex array, one planned in-place 2-D transform, |.|^2 added up; divided by 13.
void benchFftImaging(benchmark::State& state, int n, double radius) {
    loadSetting(n, radius, 100);
    computeMaskSpectrum();
    const SimState& s = simState();
    const OpticalParams& p = s.params;
    fftw_complex* field = fftw_alloc_complex(static_cast<std::size_t>(n) * n);
    std::vector<double> intensity(static_cast<std::size_t>(n) * n);
    const fftw_plan plan = fftw_plan_dft_2d(n, n, field, field, FFTW_BACKWARD, FFTW_MEASURE);
    const int half = n / 2;
    const double pupilRadius = ((p.pitch * p.na) * n) / p.wavelength;
    // The pupil's columns per row, found once, as the engine does.
    std::vector<int> pupilFirst(n, n);
    std::vector<int> pupilLast(n, -1);
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
            const int d2 = (r - half) * (r - half) + (c - half) * (c - half);
            if (pupilRadius * pupilRadius >= d2) {
                pupilFirst[r] = std::min(pupilFirst[r], c);
                pupilLast[r] = c;
            }
        }
    }
    for (auto _ : state) {
        std::fill(intensity.begin(), intensity.end(), 0.0);
        for (int i = -2; i <= 2; ++i) {
            for (int j = -2; j <= 2; ++j) {
                if (i * i + j * j > 4) {
                    continue;
                }
                const int di = static_cast<int>(std::floor(
                    ((((i * p.na) * p.sigma) * 0.5) * p.pitch * n) / p.wavelength + 0.5));
                const int dj = static_cast<int>(std::floor(
                    ((((j * p.na) * p.sigma) * 0.5) * p.pitch * n) / p.wavelength + 0.5));
                std::fill(&field[0][0], &field[0][0] + 2 * n * n, 0.0);
                for (int r = 0; r < n; ++r) {
                    if (r + di < 0 || r + di >= n) {
                        continue;
                    }
                    const int first = std::max(pupilFirst[r], -dj);
                    const int last = std::min(pupilLast[r], n - 1 - dj);
                    for (int c = first; c <= last; ++c) {
                        field[r * n + c][0] = s.FieldRe[r + di][c + dj];
                        field[r * n + c][1] = s.FieldIm[r + di][c + dj];
                    }
                }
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
    fftw_destroy_plan(plan);
    fftw_free(field);
}

void benchRun(benchmark::State& state, Impl impl, int n, double radius, int rects) {
    useSetting(n, radius, rects);
    for (auto _ : state) {
        impl == Impl::Engine ? runSimulation() : reference::runSimulation();
    }
}

// Reading the input table and writing the three tables: what every run costs whatever its
// arithmetic.
void benchIoFloor(benchmark::State& state, int n, int rects) {
    useSetting(n, kPupils[0].radius, rects);
    runSimulation();  // realistic grid contents for the tables
    for (auto _ : state) {
        readInputTable();
        writeResultTable(kAmplitudeTable);
        writeResultTable(kPhaseTable);
        writeResultTable(kIntensityTable);
    }
}

std::string runName(const char* kind, const char* impl, int n, const char* pupil, int rects) {
    std::string name = std::string(kind) + "/" + impl + "/N:" + std::to_string(n);
    if (pupil != nullptr) {
        name += std::string("/pupil:") + pupil;
    }
    if (rects >= 0) {
        name += "/rects:" + std::to_string(rects);
    }
    return name;
}

void registerAll() {
    for (int n : kGridSizes) {
        for (int rects : kRectCounts) {
            for (Impl impl : {Impl::Engine, Impl::Reference}) {
                limitReference(benchmark::RegisterBenchmark(
                                   runName("spectrum", implName(impl), n, nullptr, rects).c_str(),
                                   benchSpectrum, impl, n, rects),
                               impl, n);
            }
        }
        for (const Pupil& pupil : kPupils) {
            for (Impl impl : {Impl::Engine, Impl::Reference}) {
                limitReference(benchmark::RegisterBenchmark(
                                   runName("imaging", implName(impl), n, pupil.name, -1).c_str(),
                                   benchImaging, impl, n, pupil.radius),
                               impl, n);
            }
            benchmark::RegisterBenchmark(runName("imaging", "fftw", n, pupil.name, -1).c_str(),
                                         benchFftImaging, n, pupil.radius)
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.2);
            for (int rects : kRectCounts) {
                for (Impl impl : {Impl::Engine, Impl::Reference}) {
                    limitReference(benchmark::RegisterBenchmark(
                                       runName("run", implName(impl), n, pupil.name, rects).c_str(),
                                       benchRun, impl, n, pupil.radius, rects),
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

// Console output as usual, and every mean time per iteration kept for the summary.
class CollectingReporter : public benchmark::ConsoleReporter {
  public:
    explicit CollectingReporter(OutputOptions options) : ConsoleReporter(options) {}
    void ReportRuns(const std::vector<Run>& reports) override {
        ConsoleReporter::ReportRuns(reports);
        for (const Run& run : reports) {
            if (!run.error_occurred && run.iterations > 0) {
                seconds[run.run_name.function_name] = run.real_accumulated_time / run.iterations;
            }
        }
    }
    std::map<std::string, double> seconds;
};

// Peak resident memory (VmHWM, KiB) of a real engine run driven through flag.txt.
long enginePeakKiB(int n, int rects) {
    const std::string dir = workDirectory() + "/engine";
    fs::create_directories(dir);
    std::ofstream(dir + "/IN_FM.txt", std::ios::binary)
        << tools::formatInputTable(makeInput(n, kPupils[1].radius, rects));
    const std::string flag = dir + "/flag.txt";
    auto readFlag = [&] {
        std::ifstream in(flag, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    auto waitFor = [&](const std::string& code) {
        for (int i = 0; i < 3000 && readFlag() != code; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return readFlag() == code;
    };
    tools::ChildProcess engine(AERIAL_ENGINE_PATH, {}, dir);
    long peak = -1;
    if (waitFor("0")) {
        std::ofstream(flag, std::ios::binary) << "1";
        if (waitFor("2")) {
            std::ifstream status("/proc/" + std::to_string(engine.pid()) + "/status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind("VmHWM:", 0) == 0) {
                    peak = std::stol(line.substr(6));
                }
            }
        }
    }
    std::ofstream(flag, std::ios::binary) << "Z";
    if (!engine.waitFor(std::chrono::seconds(5))) {
        engine.kill();
    }
    return peak;
}

void printSummary(const std::map<std::string, double>& t) {
    auto ms = [&](const std::string& name) {
        const auto it = t.find(name);
        return it == t.end() ? NAN : it->second * 1e3;
    };
    std::printf("\nSummary (mean wall time per call, ms; one thread; %u hardware threads)\n",
                std::thread::hardware_concurrency());
    std::printf(
        "pupil radius in samples: small %.1f, large %.1f (at N = 16 and 32 the large "
        "pupil covers the whole grid)\n\n",
        kPupils[0].radius, kPupils[1].radius);

    std::printf("%-34s %12s %12s %10s\n", "mask spectrum", "reference", "engine", "ratio");
    for (int n : kGridSizes) {
        for (int rects : kRectCounts) {
            const double ref = ms(runName("spectrum", "reference", n, nullptr, rects));
            const double eng = ms(runName("spectrum", "engine", n, nullptr, rects));
            std::printf("N %3d, %4d rects %17s %12.3f %12.4f %9.1fx\n", n, rects, "", ref, eng,
                        ref / eng);
        }
    }
    std::printf("\n%-34s %12s %12s %10s %10s %12s\n", "imaging (13 source points)", "reference",
                "engine", "ratio", "fftw", "engine/fftw");
    for (int n : kGridSizes) {
        for (const Pupil& pupil : kPupils) {
            const double ref = ms(runName("imaging", "reference", n, pupil.name, -1));
            const double eng = ms(runName("imaging", "engine", n, pupil.name, -1));
            const double fft = ms(runName("imaging", "fftw", n, pupil.name, -1));
            std::printf("N %3d, %-5s pupil %16s %12.3f %12.4f %9.1fx %10.4f %11.2fx\n", n,
                        pupil.name, "", ref, eng, ref / eng, fft, eng / fft);
        }
    }
    std::printf("\n%-34s %12s %12s %10s %10s %12s\n", "whole run (read, 7 steps, 3 tables)",
                "reference", "engine", "ratio", "I/O floor", "engine/I/O");
    for (int n : kGridSizes) {
        for (const Pupil& pupil : kPupils) {
            for (int rects : kRectCounts) {
                const double ref = ms(runName("run", "reference", n, pupil.name, rects));
                const double eng = ms(runName("run", "engine", n, pupil.name, rects));
                const double io = ms(runName("io_floor", "files", n, nullptr, rects));
                std::printf(
                    "N %3d, %-5s pupil, %4d rects %5s %12.3f %12.4f %9.1fx %10.4f %11.2fx\n", n,
                    pupil.name, rects, "", ref, eng, ref / eng, io, eng / io);
            }
        }
    }
}

}  // namespace
}  // namespace aerial

int main(int argc, char** argv) {
    std::string pattern = (std::filesystem::temp_directory_path() / "aerial-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "aerial_bench: %s: cannot create a work directory\n", pattern.c_str());
        return 1;
    }
    aerial::workDirectory() = pattern;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    aerial::registerAll();
    // Colours only on a terminal.
    aerial::CollectingReporter reporter(isatty(fileno(stdout))
                                            ? benchmark::ConsoleReporter::OO_ColorTabular
                                            : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    aerial::printSummary(reporter.seconds);

    const long peak = aerial::enginePeakKiB(128, 1000);
    std::printf(
        "\npeak resident memory of an aerial-engine run (N = 128, 1000 rects, large pupil,"
        " VmHWM): %ld KiB = %.2f MiB\n",
        peak, peak / 1024.0);
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
    return 0;
}
