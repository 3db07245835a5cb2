// One complete run inside this process, on the engine's own code path, with what the engine
// leaves unsaid: a missing input, a table that could not be written, results that hold NaN.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/status/exit_status.hpp"
#include "engine/control/run.hpp"
#include "base/parallel/thread_pool.hpp"

namespace aerial::tools {

struct NanCounts {
    int amplitude = 0;
    int phase = 0;
    int intensity = 0;
};

struct SingleRun {
    std::string inputPath;
    std::string outputDirectory;
    int gridSize = 0;
    int rectCount = 0;
    int cells = 0;  // N x N, 0 when N <= 0
    double seconds = 0.0;
    // Over the cells of the intensity table that are not NaN; none when there is no such cell.
    std::optional<double> minIntensity;
    std::optional<double> maxIntensity;
    NanCounts nan;
    // kExitSuccess, or kExitFlawed (NaN cells), kExitUsage (input unreadable), kExitOutput
    // (a table not written)
    int status = kExitSuccess;
    std::string problem;  // one line naming the file; empty when status is 0
};

// Why `path` cannot serve as an input table ("PATH: no such file", "PATH: not a regular file",
// ...), or nothing when it can be opened and read. The engine itself would read such a file as
// an empty table. Never blocks: a FIFO or a device is refused before it is opened. `kind` names
// what the file should be, for the message on a directory.
std::optional<std::string> inputFileProblem(const std::string& path,
                                            std::string_view kind = "an input table");

// Checks the input, then runs it with the tables going to `outputDirectory` (empty: the
// directory of the input). The tables are byte for byte those aerial-engine writes. `stages` are
// the engine's, or the literal reference evaluation of the same formulas; the engine's use `pool`
// when given.
SingleRun runSingle(const std::string& inputPath, const std::string& outputDirectory,
                    const OpticalStages& stages = kEngineStages, ThreadPool* pool = nullptr);

// What runs made one after another on one thread reuse (a sweep keeps one per lane): the
// workspace, the input and the result, made once.
struct RunStorage {
    std::unique_ptr<Workspace> work;
    std::unique_ptr<RunInput> input;
    std::unique_ptr<RunResult> result;
    // For runs given a pool of `lanes` threads (1: no pool).
    static RunStorage create(int lanes = 1);
};

// The same on storage the caller owns.
SingleRun runSingle(const std::string& inputPath, const std::string& outputDirectory,
                    RunStorage& storage, const OpticalStages& stages = kEngineStages,
                    ThreadPool* pool = nullptr);

// "PATH: N 64, 3 rectangles, 0.41 s, intensity min 0.0012 max 1.31"
std::string summaryLine(const SingleRun& run);

}  // namespace aerial::tools
