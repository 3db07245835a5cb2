// aerial_soak: one engine process through many runs with varying inputs and grid sizes, driven
// through flag.txt. Every run's tables must equal an in-process run of the same input; the
// engine's resident memory and open descriptors must not grow; no run may exceed a time bound.
//
// usage: aerial_soak [--runs N] [--max-grid N] [--max-run-seconds S] [--rss-slack-kb K] [--seed S]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "faults/input_text.hpp"
#include "engine/model/run_data.hpp"
#include "support/engine_driver.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace aerial::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// These defaults hold for flags that are not given. The seed fixes the whole sequence of inputs,
// so a failing run can be repeated with the same seed, grid limit and standard library; the
// standard distributions may draw other numbers in another library.
struct Options {
    int runs = 20;
    int maxGrid = kGridMax;
    double maxRunSeconds = 60.0;
    long rssSlackKb = 1024;
    unsigned seed = 1;
};

// Takes argv as pairs of name and value. The loop stops before a last name that has no value, and
// the parity test at the end turns that case down: argc counts the program name, so "--runs 5"
// gives 3, while "--runs" alone gives 2 and fails.
bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--runs") {
            o.runs = std::atoi(value);
        } else if (name == "--max-grid") {
            o.maxGrid = std::atoi(value);
        } else if (name == "--max-run-seconds") {
            o.maxRunSeconds = std::atof(value);
        } else if (name == "--rss-slack-kb") {
            o.rssSlackKb = std::atol(value);
        } else if (name == "--seed") {
            o.seed = static_cast<unsigned>(std::atol(value));
        } else {
            return false;
        }
    }
    // Text without a number reads as 0 in atoi, so a mistyped run count or grid limit is refused
    // here too.
    return argc % 2 == 1 && o.runs > 0 && o.maxGrid > 0 && o.maxGrid <= kGridMax;
}

// Mostly small grids, now and then a large one, a few degenerate ones (N <= 0, odd N).
// The largest one puts N = maxGrid and 30 rectangles in place of the drawn ones.
tools::InputTable randomInput(std::mt19937& rng, int maxGrid, bool largest) {
    auto uniform = [&rng](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(rng);
    };
    // Both ends are included, and lo must not exceed hi.
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    tools::InputTable in;
    // One draw of 0 to 99 picks the size class: 3 % have N from -3 to 0, 72 % up to 24, 17 % from
    // 25 to 64 and 8 % from 65 up. The min() calls keep each range valid under a small limit: with
    // maxGrid = 10 the last class becomes pick(10, 10).
    const int kind = pick(0, 99);
    if (kind < 3) {
        in.params.gridSize = pick(-3, 0);
    } else if (kind < 75) {
        in.params.gridSize = pick(1, std::min(24, maxGrid));
    } else if (kind < 92) {
        in.params.gridSize = pick(std::min(25, maxGrid), std::min(64, maxGrid));
    } else {
        in.params.gridSize = pick(std::min(65, maxGrid), maxGrid);
    }
    in.params.pitch = uniform(0.01, 0.1);
    in.params.wavelength = uniform(0.15, 0.5);
    in.params.na = uniform(0.2, 0.95);
    in.params.sigma = uniform(0.0, 1.0);
    in.params.tiltX = uniform(-0.3, 0.3);
    in.params.tiltY = uniform(-0.3, 0.3);
    in.params.defocus = uniform(-0.5, 0.5);
    for (double& c : in.params.aberrX) {
        c = uniform(-0.05, 0.05);
    }
    for (double& c : in.params.aberrY) {
        c = uniform(-0.05, 0.05);
    }
    // Integer division: N = 7 gives 3 + 3 = 6, and N <= 0 gives 3. The extra 3 lets edges fall
    // beyond half the grid size.
    const double reach = std::max(in.params.gridSize, 0) / 2 + 3;
    for (int i = pick(0, 30); i > 0; --i) {
        // The four edge values are drawn independently, so nothing orders them. A braced list is
        // evaluated from left to right, which ties each number to its place for a given seed.
        in.rectangles.push_back({uniform(-1, 1), uniform(-1, 1), uniform(-reach, reach),
                                 uniform(-reach, reach), uniform(-reach, reach),
                                 uniform(-reach, reach), ""});
    }
    const int missing = pick(0, 9) == 0 ? pick(1, 5) : 0;  // counted without lines: zeros
    if (largest) {
        in.params.gridSize = maxGrid;
        // At most 30 rectangles were drawn, so resize never cuts the list: it keeps them and fills
        // up with copies of this one, 18 copies after 12 drawn.
        in.rectangles.resize(30, {1.0, 0.0, -1.0, 1.0, -1.0, 1.0, ""});
    }
    if (missing > 0) {
        // Comes after the resize, so that the count exceeds the final list: 30 rectangles and
        // missing = 2 give 32.
        in.rectCount = static_cast<int>(in.rectangles.size()) + missing;
    }
    return in;
}

// VmRSS of a process in kB, or -1.
long residentKb(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // Skips the six characters of "VmRSS:"; atol passes over the blanks and stops at the
            // unit.
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

// Counts the entries of the process's fd folder in /proc. The error_code overloads turn a folder
// that can't be read, such as that of an ended process, into -1 instead of an exception.
int openDescriptors(int pid) {
    std::error_code error;
    int count = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error)) {
        ++count;
    }
    return error ? -1 : count;
}

// Returns 0 when no check failed and 1 otherwise. The reference writes to its own folder, so that
// its tables can't overwrite those of the engine before they are compared.
int soak(const Options& o) {
    TempDir engineDir;
    TempDir referenceDir;
    const std::string input = engineDir.file("IN_FM.txt");
    std::mt19937 rng(o.seed);

    EngineDriver engine(engineDir);
    if (!engine.waitForFlag("0", std::chrono::seconds(10))) {
        std::fprintf(stderr, "aerial_soak: the engine did not start\n");
        return 1;
    }
    const int pid = engine.process().pid();
    long baselineRss = -1;
    long maxRss = 0;
    int baselineFds = -1;
    int maxFds = 0;
    double longest = 0.0;
    double total = 0.0;
    int failures = 0;

    // The first failed run ends the loop, which leaves the state close to the failure.
    for (int run = 1; run <= o.runs && failures == 0; ++run) {
        // The largest grid first, so that every page in use is touched early.
        const tools::InputTable in = randomInput(rng, o.maxGrid, run == 1);
        // The input must be complete before the flag turns to "1", because the flag is what starts
        // the run.
        writeBytes(input, tools::formatInputTable(in));
        const auto start = Clock::now();
        engine.writeFlag("1");
        // The reference runs while the engine waits for its next poll and computes.
        const auto expected = referenceTables(input, referenceDir.path().string());
        const bool answered = engine.waitForFlag(
            "2", std::chrono::milliseconds(static_cast<long>(o.maxRunSeconds * 1000)));
        // Counted from the flag, so it is never shorter than the time the reference took.
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        longest = std::max(longest, seconds);
        total += seconds;
        if (!answered) {
            std::fprintf(stderr, "aerial_soak: run %d (N = %d) gave no \"2\" within %.0f s\n", run,
                         in.params.gridSize, o.maxRunSeconds);
            ++failures;
            // Without an answer the tables may be old or half written, so they are not compared.
            break;
        }
        for (std::size_t k = 0; k < kTableNames.size(); ++k) {
            if (tableOf(engineDir.path().string(), kTableNames[k]) != expected[k]) {
                std::fprintf(stderr, "aerial_soak: run %d (N = %d): %s differs; input kept as %s\n",
                             run, in.params.gridSize, kTableNames[k], "soak-failed-IN_FM.txt");
                // The relative name puts the copy in the working directory, not in the engine's
                // temporary folder.
                writeBytes("soak-failed-IN_FM.txt", tools::formatInputTable(in));
                ++failures;
            }
        }
        const long rss = residentKb(pid);
        const int fds = openDescriptors(pid);
        maxRss = std::max(maxRss, rss);
        maxFds = std::max(maxFds, fds);
        // The baseline is the larger reading of the first two runs; checks begin with the third.
        // With a baseline of 50000 kB and a slack of 1024, 51024 still passes and 51025 fails.
        // Descriptors get no slack: one more than the baseline fails.
        if (run <= 2) {  // after the largest grid has run
            baselineRss = std::max(baselineRss, rss);
            baselineFds = std::max(baselineFds, fds);
        } else if (rss > baselineRss + o.rssSlackKb || fds > baselineFds) {
            std::fprintf(stderr,
                         "aerial_soak: run %d: VmRSS %ld kB (baseline %ld), %d fds (baseline %d)\n",
                         run, rss, baselineRss, fds, baselineFds);
            ++failures;
        }
        if (run % 50 == 0) {
            std::fprintf(stderr, "aerial_soak: %d/%d runs, VmRSS %ld kB, %d fds\n", run, o.runs,
                         rss, fds);
        }
    }

    // Reached after a failed run as well, so the engine is told to end in either case.
    engine.writeFlag("Z");
    const auto status = engine.process().waitFor(std::chrono::seconds(10));
    if (status != 0) {
        std::fprintf(stderr, "aerial_soak: the engine did not end with status 0 after \"Z\"\n");
        ++failures;
    }
    std::printf(
        "aerial_soak: %d runs, %s; run time (\"1\" to \"2\") mean %.3f s, longest %.3f s; "
        "VmRSS baseline %ld kB, max %ld kB; open fds baseline %d, max %d\n",
        o.runs, failures == 0 ? "all tables equal" : "FAILED", total / o.runs, longest, baselineRss,
        maxRss, baselineFds, maxFds);
    return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace aerial::testing

int main(int argc, char** argv) {
    aerial::testing::Options options;
    // Exit status 2 means wrong usage, which keeps it apart from the 1 of a failed soak.
    if (!aerial::testing::parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: aerial_soak [--runs N] [--max-grid N] [--max-run-seconds S] "
                     "[--rss-slack-kb K] [--seed S]\n");
        return 2;
    }
    return aerial::testing::soak(options);
}
