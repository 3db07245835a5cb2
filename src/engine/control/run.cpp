#include "engine/control/run.hpp"

#include "engine/model/protocol.hpp"
#include "engine/output/result_table.hpp"
#include "base/parallel/thread_pool.hpp"
#include "base/platform/file_stream.hpp"
#include "base/platform/memory.hpp"

namespace aerial {

namespace {

void engineSpectrum(const RunInput& input, Workspace& work, Spectrum& out, ThreadPool* pool) {
    computeMaskSpectrum(input, *work.spectrum, out, pool);
}

void engineImage(const OpticalParams& params, const Spectrum& spectrum, Workspace& work,
                 Intensity& out, ThreadPool* pool) {
    imagePartiallyCoherent(params, spectrum, *work.imaging, out, pool);
}

std::string joinPath(const std::string& directory, const char* name) {
    if (directory.empty()) {
        return name;
    }
    std::string path = directory;
    if (path.back() != '/' && path.back() != '\\') {
        path += '/';
    }
    return path + name;
}

// A fresh workspace's pages are faulted in here, on one thread, and not by every thread of the
// pool at once, contending for the process's page tables: in a fresh process that contention
// cost more than the run (a workspace of one lane is left to fault in as it is used).
template <class T>
void faultIn(T& object) {
    platform::prefault(&object, sizeof(T));
}

// Below this grid size rendering the three tables takes well under a millisecond.
constexpr int kParallelTableSize = 32;

}  // namespace

void renderTables(const OpticalParams& params, const RunResult& result, Workspace& work,
                  ThreadPool* pool) {
    if (pool == nullptr || params.gridSize < kParallelTableSize) {
        for (int t = 0; t < 3; ++t) {
            renderResultTable(*kResultTables[t], params, result, work.tableText[t]);
        }
        return;
    }
    const int parts = pool->size();
    const std::size_t partCount = std::size_t{3} * static_cast<std::size_t>(parts);
    work.tableParts.resize(partCount);
    pool->forEach(static_cast<int>(partCount), [&](int task, int) {
        renderResultTablePart(*kResultTables[task / parts], params, result, task % parts, parts,
                              work.tableParts[static_cast<std::size_t>(task)]);
    });
    for (int t = 0; t < 3; ++t) {
        std::string& text = work.tableText[t];
        text.clear();
        for (int part = 0; part < parts; ++part) {
            const int index = t * parts + part;
            text += work.tableParts[static_cast<std::size_t>(index)];
        }
    }
}

const OpticalStages kEngineStages{engineSpectrum, engineImage};

std::unique_ptr<Workspace> Workspace::create(int laneCount) {
    auto work = std::make_unique<Workspace>();
    work->input = std::unique_ptr<InputReadBuffers>(new InputReadBuffers);
    work->spectrum = SpectrumWorkspace::create();
    work->imaging = ImagingWorkspace::create(laneCount);
    // One lane has no threads to contend: populating would only fault in the pages (sized for
    // the largest grid) that a small run never touches, 2.5-5 ms of a 13-20 ms run.
    if (laneCount <= 1) {
        return work;
    }
    faultIn(*work->input);
    faultIn(*work->spectrum);
    faultIn(*work->imaging);
    for (const auto& source : work->imaging->sources) {
        faultIn(*source);
    }
    for (const auto& lane : work->imaging->lanes) {
        faultIn(*lane);
    }
    return work;
}

void runOnce(const RunInput& input, Workspace& work, RunResult& result, ThreadPool* pool,
             const OpticalStages& stages) {
    stages.computeMaskSpectrum(input, work, result.spectrum, pool);
    stages.imagePartiallyCoherent(input.params, result.spectrum, work, result.intensity, pool);
}

RunFiles RunFiles::inWorkingDirectory() {
    return at(kInputFileName, "");
}

RunFiles RunFiles::at(const std::string& inputPath, const std::string& outputDirectory) {
    RunFiles files;
    files.inputPath = inputPath;
    for (int t = 0; t < 3; ++t) {
        files.tablePaths[t] = joinPath(outputDirectory, kTableFileNames[t]);
    }
    return files;
}

RunOutcome runFromFiles(const RunFiles& files, Workspace& work, RunInput& input, RunResult& result,
                        ThreadPool* pool, const OpticalStages& stages) {
    RunOutcome outcome;
    outcome.inputOpened = readInputFile(files.inputPath, *work.input, input);
    runOnce(input, work, result, pool, stages);
    renderTables(input.params, result, work, pool);
    for (int t = 0; t < 3; ++t) {
        const std::string& path = files.tablePaths[t];
        const bool written = platform::writeTemporary(path, work.tableText[t], files.syncToDisk);
        if (!written || !platform::commitTemporary(path)) {
            ++outcome.tablesNotWritten;
            outcome.lastTableNotWritten = path;
            outcome.pendingTables.push_back({t, written});
        }
    }
    return outcome;
}

}  // namespace aerial
