/*
 * Performs one run from an input file and reports it as a SingleRun with status, problem text,
 * time and key figures. The input is checked first, then runFromFiles does the work, and its
 * outcome is judged in a fixed order: input not opened, tables not written, NaN cells. The first
 * problem found decides the status. The working memory sits in a RunStorage, which a caller can
 * keep for several runs or leave to the shorter overload. A separate function turns the report
 * into one line of text.
 */
#include "study/support/single_run.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "engine/model/protocol.hpp"
#include "engine/output/result_table.hpp"
#include "base/platform/file_stream.hpp"

namespace aerial::tools {

namespace {

namespace fs = std::filesystem;

// "a/in.txt" gives "a", while a bare "in.txt" has an empty parent and gives ".", the current
// directory.
std::string directoryOf(const std::string& path) {
    const fs::path parent = fs::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

std::string tablePath(const std::string& directory, const char* fileName) {
    return (fs::path(directory) / fileName).string();
}

void countNans(const OpticalParams& p, const RunResult& s, SingleRun& run) {
    const int n = p.gridSize;
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
            const double ii = s.intensity.values[r][c];
            if (std::isnan(ii)) {
                // NaN is counted and skipped, since its comparisons are always false and would
                // make the minimum and maximum depend on the cell order. If every cell is NaN,
                // both stay unset.
                ++run.nan.intensity;
                continue;
            }
            run.minIntensity = run.minIntensity ? std::min(*run.minIntensity, ii) : ii;
            run.maxIntensity = run.maxIntensity ? std::max(*run.maxIntensity, ii) : ii;
        }
    }
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
            const double re = s.spectrum.re[r][c];
            const double im = s.spectrum.im[r][c];
            // Amplitude and phase are derived from the real and imaginary parts here and tested
            // separately, so one cell can count in both.
            if (std::isnan(std::sqrt(re * re + im * im))) {
                ++run.nan.amplitude;
            }
            if (std::isnan(phaseOf(re, im))) {
                ++run.nan.phase;
            }
        }
    }
}

std::string nanProblem(const SingleRun& run) {
    std::string text;
    auto add = [&](int count, const char* fileName) {
        if (count == 0) {
            return;
        }
        if (!text.empty()) {
            text += "; ";
        }
        text += tablePath(run.outputDirectory, fileName) + ": " + std::to_string(count) + " of " +
                std::to_string(run.cells) + " cells are NaN";
    };
    add(run.nan.amplitude, kAmplitudeFileName);
    add(run.nan.phase, kPhaseFileName);
    add(run.nan.intensity, kIntensityFileName);
    return text;
}

}  // namespace

std::optional<std::string> inputFileProblem(const std::string& path, std::string_view kind) {
    std::error_code error;
    // status follows symbolic links, so a link to a regular file is accepted.
    const fs::file_status status = fs::status(path, error);
    if (!fs::exists(status)) {
        return path + ": no such file";
    }
    if (fs::is_directory(status)) {
        return path + ": is a directory, not " + std::string(kind);
    }
    // A FIFO or a device would block the open or never end: only regular files are read.
    const std::string notRegular =
        path + ": not a regular file (" +
        (fs::is_fifo(status)                                          ? "a FIFO"
         : fs::is_character_file(status) || fs::is_block_file(status) ? "a device"
         : fs::is_socket(status)                                      ? "a socket"
                                                                      : "a special file") +
        "): not read";
    if (!fs::is_regular_file(status)) {
        return notRegular;
    }
    // Opened as the engine opens it: without blocking, and kept only when regular.
    errno = 0;
    platform::InputFile file(path);
    // Saved at once, because later calls may change errno before the message is built.
    const int openError = errno;
    // The path may have been replaced since the status check, so the opened file itself is judged
    // again.
    if (file.result() == platform::OpenResult::NotRegular) {
        return notRegular;
    }
    if (!file.isOpen()) {
        return path + ": cannot open for reading (" + std::strerror(openError) + ")";
    }
    char byte = 0;
    errno = 0;
    // Opening can succeed where reading fails, hence the trial byte. An empty file also yields no
    // byte but no read error, and passes.
    if (file.read(&byte, 1) == 0 && file.readFailed()) {
        return path + ": cannot read (" + std::strerror(errno) + ")";
    }
    return std::nullopt;
}

// `lanes` sizes the workspace and has to suit the pool used later; the shorter runSingle takes it
// from laneCount(pool).
RunStorage RunStorage::create(int lanes) {
    // One member at a time: the analyzer takes the braced form for a leak when one throws.
    RunStorage storage;
    storage.work = Workspace::create(lanes);
    storage.input = std::make_unique<RunInput>();
    storage.result = std::make_unique<RunResult>();
    return storage;
}

// Allocates the storage for this one run and frees it on return; for many runs, the overload below
// saves the repeated allocation.
SingleRun runSingle(const std::string& inputPath, const std::string& outputDirectory,
                    const OpticalStages& stages, ThreadPool* pool) {
    RunStorage storage = RunStorage::create(laneCount(pool));
    return runSingle(inputPath, outputDirectory, storage, stages, pool);
}

// The run writes into `storage`, so runs at the same time each need their own. An empty
// outputDirectory puts the tables beside the input file.
SingleRun runSingle(const std::string& inputPath, const std::string& outputDirectory,
                    RunStorage& storage, const OpticalStages& stages, ThreadPool* pool) {
    SingleRun run;
    run.inputPath = inputPath;
    run.outputDirectory = outputDirectory.empty() ? directoryOf(inputPath) : outputDirectory;
    if (auto problem = inputFileProblem(inputPath)) {
        run.status = kExitUsage;
        run.problem = *problem;
        return run;
    }

    Workspace* const work = storage.work.get();
    RunInput* const input = storage.input.get();
    RunResult* const result = storage.result.get();
    // The measured time covers the whole runFromFiles call, but not the check of the input.
    const auto start = std::chrono::steady_clock::now();
    const RunFiles files = RunFiles::at(inputPath, run.outputDirectory);
    const RunOutcome outcome = runFromFiles(files, *work, *input, *result, pool, stages);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const OpticalParams& p = input->params;
    run.gridSize = p.gridSize;
    // The figures are filled in before any outcome is judged, so a failed run reports them too.
    // Negative counts become 0, and a grid size of 8 gives 64 cells.
    run.rectCount = std::max(p.rectCount, 0);
    run.cells = p.gridSize > 0 ? p.gridSize * p.gridSize : 0;

    if (!outcome.inputOpened) {  // gone between the check and the run
        run.status = kExitUsage;
        run.problem = inputPath + ": cannot open for reading";
        return run;
    }
    // A pending table's finished content stands under a temporary name; without the removal it
    // would stay behind in the output directory. A failed removal is ignored.
    for (const PendingTable& table : outcome.pendingTables) {  // this command does not wait
        (void)platform::removeFile(platform::temporaryPathFor(files.tablePaths[table.table]));
    }
    // Missing tables take precedence over NaN cells. The text names the last table that failed and
    // adds the count only when there are several.
    if (outcome.tablesNotWritten > 0) {
        run.status = kExitOutput;
        run.problem = outcome.lastTableNotWritten + ": cannot write the table";
        if (outcome.tablesNotWritten > 1) {
            run.problem +=
                " (" + std::to_string(outcome.tablesNotWritten) + " of 3 tables not written)";
        }
        return run;
    }
    // Reached only when the input was opened and no table failed, so earlier returns leave the
    // intensity range unset.
    countNans(p, *result, run);
    if (run.nan.amplitude + run.nan.phase + run.nan.intensity > 0) {
        // The tables have been written at this point; the status marks their content as flawed.
        run.status = kExitFlawed;
        run.problem = nanProblem(run);
    }
    return run;
}

// Gives a line such as "in.txt: N 64, 1 rectangle, 0.52 s, intensity min 0.01 max 1.2".
std::string summaryLine(const SingleRun& run) {
    char figures[160];
    // Two ints and an elapsed time: well under 160 chars.
    (void)std::snprintf(figures, sizeof figures, ": N %d, %d rectangle%s, %.2f s, ", run.gridSize,
                        run.rectCount, run.rectCount == 1 ? "" : "s", run.seconds);
    std::string line = run.inputPath + figures;
    // countNans sets both limits together, at the first cell that is not NaN. They are missing
    // after an early failure or when every cell is NaN.
    if (run.minIntensity && run.maxIntensity) {
        char range[96];
        (void)std::snprintf(range, sizeof range, "intensity min %.6g max %.6g",  // 45 chars at most
                            *run.minIntensity, *run.maxIntensity);
        line += range;
    } else {
        line += "no intensity values";
    }
    return line;
}

}  // namespace aerial::tools
