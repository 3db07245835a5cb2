// One complete run as a function of its input: the stages in their fixed order on storage the
// caller owns. Re-entrant: runs with different workspaces and results may go on at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/input/input_table_reader.hpp"
#include "engine/model/run_data.hpp"
#include "engine/optics/mask_spectrum.hpp"
#include "engine/optics/partially_coherent_image.hpp"

namespace aerial {

class ThreadPool;

// Everything a run works in besides its input and result. Create once (about 9 MB on one lane,
// on the heap) and reuse: a run allocates nothing. One run at a time per workspace.
struct Workspace {
    std::unique_ptr<InputReadBuffers> input;
    std::unique_ptr<SpectrumWorkspace> spectrum;
    std::unique_ptr<ImagingWorkspace> imaging;
    std::string tableText[3];             // the tables being written, kept for their storage
    std::vector<std::string> tableParts;  // parts rendered on different threads

    // Lanes for a pool of `laneCount` threads (laneCount(pool) of the pool the runs will use).
    static std::unique_ptr<Workspace> create(int laneCount = 1);
};

// The optical stages of a run: the engine's, or the literal evaluation of the same formulas that
// the engine is checked against (reference/optics.hpp).
struct OpticalStages {
    void (*computeMaskSpectrum)(const RunInput&, Workspace&, Spectrum&, ThreadPool*);
    void (*imagePartiallyCoherent)(const OpticalParams&, const Spectrum&, Workspace&, Intensity&,
                                   ThreadPool*);
};

// The engine's stages.
extern const OpticalStages kEngineStages;

// Computes the spectrum, then the image from it. With a pool the stages use its threads; the
// result has the same bits for any pool or none.
void runOnce(const RunInput& input, Workspace& work, RunResult& result, ThreadPool* pool = nullptr,
             const OpticalStages& stages = kEngineStages);

// The three tables of a run's result into work.tableText, in file order; with a pool their
// parts are rendered on its threads (the bytes are the same).
void renderTables(const OpticalParams& params, const RunResult& result, Workspace& work,
                  ThreadPool* pool = nullptr);

// Where a run finds its input and puts its tables.
struct RunFiles {
    std::string inputPath;
    std::string tablePaths[3];  // OUT_MR.xls, OUT_MI.xls, OUT_M.xls
    // Tables flushed to the disk before they are renamed into place (about 6 ms a table here):
    // the engine's job loop asks for it, so that a "2" stands for tables that survive a power cut
    // too; in-process callers keep the replacement in one step without the cost.
    bool syncToDisk = false;

    // The engine's: the fixed names in the working directory. With a directory, the tables go
    // there (the input stays where it is named).
    static RunFiles inWorkingDirectory();
    static RunFiles at(const std::string& inputPath, const std::string& outputDirectory);
};

// A table of the run that is not in place; its bytes stay in the workspace's tableText.
struct PendingTable {
    int table = 0;         // index into RunFiles::tablePaths and Workspace::tableText
    bool written = false;  // complete under its temporary name: only the rename is left
};

// What happened to the files of a run.
struct RunOutcome {
    bool inputOpened = false;
    int tablesNotWritten = 0;
    std::string lastTableNotWritten;          // path of the latest table that could not be written
    std::vector<PendingTable> pendingTables;  // in file order
};

// One run through files, the engine's sequence: read the input (a file that cannot be opened
// reads as an empty table), compute, write the amplitude, phase and intensity tables, each
// replaced in one step (a reader sees the previous table or the new one, never a part; a link in
// its place is replaced, not written through). A table that cannot be put in place (held open,
// a directory in its place, a full disk) is counted and listed among the pending tables, its
// bytes left in work.tableText and, when only the rename failed, complete under its temporary
// name (platform::temporaryPathFor): the caller may place it later or remove that file. `input`
// and `result` hold the run's data afterwards.
RunOutcome runFromFiles(const RunFiles& files, Workspace& work, RunInput& input, RunResult& result,
                        ThreadPool* pool = nullptr, const OpticalStages& stages = kEngineStages);

}  // namespace aerial
