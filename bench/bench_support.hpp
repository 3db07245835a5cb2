// What the benchmarks that end with a summary of ratios share: a work directory of their own,
// the run of every registered benchmark with each mean time kept, and the pitch of a pupil size.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>  // mkdtemp
#include <unistd.h>  // isatty

#include <cstdio>
#include <filesystem>
#include <map>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace aerial::bench {

// The engine's optics in every benchmark input: dry 193 nm at NA 0.93.
inline constexpr double kWavelength = 193.0;
inline constexpr double kNa = 0.93;

// pupilRadius = ((pitch * na) * N) / wavelength, so the pitch that gives `radius` samples.
inline double pitchFor(int n, double radius) {
    return radius * kWavelength / (kNa * n);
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

// The main of a benchmark with a summary: a new work directory in the system's temporary
// directory (removed at the end), Google Benchmark's options, `registerAll` with the directory,
// the runs (colours only on a terminal), then `summarise` with the mean seconds per iteration of
// each run by name. 1 when the directory cannot be made or an option is not known.
inline int benchmarkMain(
    int argc, char** argv, const char* program,
    const std::function<void(const std::string&)>& registerAll,
    const std::function<void(const std::map<std::string, double>&)>& summarise) {
    std::string work =
        (std::filesystem::temp_directory_path() / (std::string(program) + "-XXXXXX")).string();
    if (mkdtemp(work.data()) == nullptr) {
        std::fprintf(stderr, "%s: %s: cannot create a work directory\n", program, work.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    registerAll(work);
    CollectingReporter reporter(isatty(fileno(stdout))
                                    ? benchmark::ConsoleReporter::OO_ColorTabular
                                    : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    summarise(reporter.seconds);
    std::error_code ignored;
    std::filesystem::remove_all(work, ignored);
    return 0;
}

}  // namespace aerial::bench
