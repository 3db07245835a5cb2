// aerial_command_bench: the whole `aerial run` command, as a user starts it, against
// `aerial run --reference` on the same input, and the warning pass (`aerial check`'s reading)
// against the whole run. 128 x 128 samples, 1000 rectangles with edges on hundredths of a sample:
// they overlap some 80,000 times, which is what the warning pass has to count.
// Prints Google Benchmark's table, then the ratios beside their goals.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "reference/random_rects.hpp"
#include "study/inputs/input_check.hpp"
#include "study/inputs/input_table.hpp"
#include "study/support/child_process.hpp"

namespace aerial {
namespace {

constexpr int kGridSize = 128;
constexpr int kRects = 1000;

struct Pupil {
    const char* name;
    double radius;  // pupil radius in samples
    double goal;    // reference / engine run time the engine is meant to reach
};
constexpr Pupil kPupils[] = {{"small", 6.0, 150.0}, {"large", 25.0, 50.0}};

std::string& workDirectory() {
    static std::string dir;
    return dir;
}

// The run directory of a pupil, its IN_FM.txt written once.
std::string inputDirectory(const Pupil& pupil) {
    const std::string dir = workDirectory() + "/" + pupil.name;
    if (!std::filesystem::exists(dir + "/IN_FM.txt")) {
        std::filesystem::create_directories(dir);
        tools::InputTable content;
        content.params.gridSize = kGridSize;
        content.params.pitch = bench::pitchFor(kGridSize, pupil.radius);
        content.params.wavelength = bench::kWavelength;
        content.params.na = bench::kNa;
        content.params.sigma = 0.7;
        content.params.defocus = 50.0;
        content.rectangles = tools::inputRectangles(
            reference::randomRects(kRects, kGridSize, 2026, reference::EdgeSteps::Hundredths));
        std::ofstream(dir + "/IN_FM.txt", std::ios::binary) << tools::formatInputTable(content);
    }
    return dir;
}

// `aerial run` in a process of its own: start-up, the warning pass, the run and its tables.
void benchCommand(benchmark::State& state, const Pupil& pupil, bool reference) {
    const std::string dir = inputDirectory(pupil);
    std::vector<std::string> args = {"run", "-q", dir};
    if (reference) {
        args.push_back("--reference");
    }
    for (auto _ : state) {
        tools::ChildProcess run(AERIAL_COMMAND_PATH, args, ".");
        if (run.wait() != 0) {
            state.SkipWithError("aerial run failed");
            break;
        }
    }
}

// What `aerial run` and `aerial check` do before running: read the input and list its warnings.
void benchWarnings(benchmark::State& state, const Pupil& pupil) {
    const std::string path = inputDirectory(pupil) + "/IN_FM.txt";
    for (auto _ : state) {
        const auto check = tools::checkInputTable(path);
        benchmark::DoNotOptimize(check->warnings.size());
    }
}

std::string name(const char* kind, const Pupil& pupil) {
    return std::string(kind) + "/N:" + std::to_string(kGridSize) + "/pupil:" + pupil.name +
           "/rects:" + std::to_string(kRects) + "/edges:hundredths";
}

void registerAll() {
    for (const Pupil& pupil : kPupils) {
        benchmark::RegisterBenchmark(name("warnings", pupil).c_str(), benchWarnings, pupil)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.3);
        benchmark::RegisterBenchmark(name("aerial_run", pupil).c_str(), benchCommand, pupil, false)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(1.0);
        benchmark::RegisterBenchmark(name("aerial_run_reference", pupil).c_str(), benchCommand,
                                     pupil, true)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(2);
    }
}

void printSummary(const std::map<std::string, double>& t) {
    auto ms = [&](const std::string& key) {
        const auto it = t.find(key);
        return it == t.end() ? NAN : it->second * 1e3;
    };
    std::printf(
        "\nSummary: `aerial run` on N %d, %d rectangles with edges on hundredths (wall ms)\n"
        "%-6s %10s %10s %10s %9s %6s %10s %6s\n",
        kGridSize, kRects, "pupil", "warnings", "run", "reference", "ratio", "goal", "warn/run",
        "goal");
    for (const Pupil& pupil : kPupils) {
        const double warn = ms(name("warnings", pupil));
        const double run = ms(name("aerial_run", pupil));
        const double ref = ms(name("aerial_run_reference", pupil));
        std::printf("%-6s %10.2f %10.2f %10.1f %8.1fx %5.0fx %9.1f%% %5.0f%%\n", pupil.name, warn,
                    run, ref, ref / run, pupil.goal, 100.0 * warn / run, 10.0);
    }
}

}  // namespace
}  // namespace aerial

int main(int argc, char** argv) {
    return aerial::bench::benchmarkMain(
        argc, argv, "aerial_command_bench",
        [](const std::string& work) {
            aerial::workDirectory() = work;
            aerial::registerAll();
        },
        aerial::printSummary);
}
