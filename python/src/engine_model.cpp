/*
 * Carries an input table held as values through one run and out again, as grids, table files or
 * text. A run checks the table's limits, copies it, clamps the edges of the copy once, loads it
 * into the run's fixed storage and hands that to the chosen optical stages, which fill the
 * result's grids. Runs share two process-wide objects, a thread pool and a small shelf of
 * workspaces, both made on first use. The table writer reads the parameters and grids of a
 * finished result.
 */
#include "engine_model.hpp"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/control/run.hpp"
#include "engine/input/input_layout.hpp"
#include "engine/input/input_table_reader.hpp"
#include "study/inputs/input_table.hpp"
#include "engine/model/protocol.hpp"
#include "engine/output/result_table.hpp"
#include "base/parallel/thread_pool.hpp"
#include "reference/optics.hpp"
#include "study/support/single_run.hpp"

namespace aerial::python {

namespace {

// One pool of the machine's cores for every run from Python: runs that come while it is busy
// run inline on their own thread, so Python threads never oversubscribe the cores.
ThreadPool& sharedPool() {
    // A function-local static: the pool starts its threads on the first call, and the language
    // makes that first call safe when several threads arrive together.
    static ThreadPool pool;
    return pool;
}

// Workspaces (about 16 MB each on 15 lanes) kept for the next run instead of made per run; each has a lane
// for every thread of the shared pool. A cache of storage only: no run leaves data in it that
// the next one reads.
class WorkspaceShelf {
  public:
    std::unique_ptr<Workspace> take() {
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                auto work = std::move(free_.back());
                free_.pop_back();
                return work;
            }
        }
        // Made after the lock is released, so a slow allocation doesn't hold up other threads. The
        // lane count is the shared pool's even when the run will use no pool, because any later
        // run may take this workspace.
        return Workspace::create(laneCount(&sharedPool()));
    }
    void give(std::unique_ptr<Workspace> work) {
        std::lock_guard lock(mutex_);
        // With four already on the shelf, the workspace is not stored and is freed as `work` goes
        // out of scope.
        if (free_.size() < kKept) {
            free_.push_back(std::move(work));
        }
    }

  private:
    static constexpr std::size_t kKept = 4;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Workspace>> free_;
};

WorkspaceShelf& shelf() {
    static WorkspaceShelf shelf;
    return shelf;
}

std::unique_ptr<RunInput> runInputOf(const EngineTable& table) {
    auto input = std::make_unique<RunInput>();
    input->params = table.params;
    // The count comes from the list itself, whatever params.rectCount held. The storage is fixed,
    // so checkStorable must have passed before the loop below.
    input->params.rectCount = static_cast<int>(table.rects.size());
    for (std::size_t i = 0; i < table.rects.size(); ++i) {
        input->rects.set(static_cast<int>(i), table.rects[i]);
    }
    return input;
}

}  // namespace

EngineTable readEngineTable(const std::string& path) {
    if (auto problem = tools::inputFileProblem(path)) {
        throw FileProblem(*problem);
    }
    auto buffers = std::make_unique<InputReadBuffers>();
    auto input = std::make_unique<RunInput>();
    if (!readInputFile(path, *buffers, *input)) {  // gone between the check and the read
        throw FileProblem(path + ": cannot open for reading");
    }
    EngineTable table;
    table.params = input->params;
    // A negative count in the file reads as no rectangles, and the table returned carries 0
    // instead.
    const int count = std::max(input->params.rectCount, 0);
    table.rects.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        table.rects.push_back(input->rects.at(i));
    }
    table.params.rectCount = count;
    return table;
}

int clampEdges(EngineTable& table) {
    const int half = halfInt(table.params.gridSize);
    int moved = 0;
    for (MaskRect& r : table.rects) {
        for (double* edge : {&r.x1, &r.x2, &r.y1, &r.y2}) {
            const double clamped = clampEdgeToGrid(*edge, half);
            // An exact comparison is enough: an edge already inside the range is expected back
            // unchanged, so only edges that really moved are counted.
            if (clamped != *edge) {
                *edge = clamped;
                ++moved;
            }
        }
    }
    return moved;
}

namespace {

// The run's storage holds no more; the module's setters refuse such tables already.
void checkStorable(const EngineTable& table) {
    if (table.params.gridSize > kLargestGridSize) {
        throw std::invalid_argument("gridSize " + std::to_string(table.params.gridSize) +
                                    " is above " + std::to_string(kLargestGridSize));
    }
    if (table.rects.size() > static_cast<std::size_t>(kLargestRectCount)) {
        throw std::invalid_argument(std::to_string(table.rects.size()) + " rectangles: more than " +
                                    std::to_string(kLargestRectCount));
    }
}

// Zero passes: it selects the shared pool in runEngine.
void checkThreads(int threads) {
    if (threads < 0) {
        throw std::invalid_argument("threads " + std::to_string(threads) + " is negative");
    }
}

// Clamps the result's own copy, so the caller's table stays as it was. The run must take its input
// from this copy, not clamp again. A negative gridSize is reported as 0 here but kept in the
// table's parameters.
EngineResult emptyResult(const EngineTable& table) {
    EngineResult result;
    result.table = table;
    result.edgesClamped = clampEdges(result.table);
    result.gridSize = std::max(table.params.gridSize, 0);
    result.grids = std::make_unique<RunResult>();
    return result;
}

}  // namespace

EngineResult runEngine(const EngineTable& table, bool reference, int threads) {
    checkStorable(table);
    checkThreads(threads);
    EngineResult result = emptyResult(table);
    const auto input = runInputOf(result.table);
    const OpticalStages& stages = reference ? reference::kReferenceStages : kEngineStages;
    // A workspace needs a lane per thread of its pool. This pool's size is the caller's choice, so
    // its workspace is made to fit and dropped afterwards, never put on the shelf.
    if (threads > 1) {
        ThreadPool pool(threads);
        const auto work = Workspace::create(laneCount(&pool));
        runOnce(*input, *work, *result.grids, &pool, stages);
        return result;
    }
    // If the run throws, give() is not reached and the workspace is freed, not shelved.
    auto work = shelf().take();
    runOnce(*input, *work, *result.grids, threads == 0 ? &sharedPool() : nullptr, stages);
    shelf().give(std::move(work));
    return result;
}


void writeEngineTables(const EngineResult& result, const std::string& directory) {
    // With an error code, a path that can't be examined counts as no directory instead of throwing
    // a filesystem error.
    std::error_code error;
    if (!std::filesystem::is_directory(directory, error)) {
        throw FileProblem(directory + ": no such directory");
    }
    const RunFiles files = RunFiles::at("", directory);
    std::optional<std::string> failed;
    int notWritten = 0;
    std::string text;
    // A failed table doesn't stop the others. The message names the last failure: if the first and
    // third fail, it names the third and adds "(2 of 3 tables not written)".
    for (int t = 0; t < 3; ++t) {
        renderResultTable(*kResultTables[t], result.table.params, *result.grids, text);
        if (!writeTableFile(files.tablePaths[t], text)) {
            failed = files.tablePaths[t];
            ++notWritten;
        }
    }
    if (failed) {
        std::string message = *failed + ": cannot write the table";
        if (notWritten > 1) {
            message += " (" + std::to_string(notWritten) + " of 3 tables not written)";
        }
        throw FileProblem(message);
    }
}

std::string engineTableText(const EngineTable& table, const std::string& title) {
    tools::InputTable text;
    text.title = title;
    text.params = table.params;
    text.rectangles = tools::inputRectangles(table.rects);
    return tools::formatInputTable(text);
}

}  // namespace aerial::python
