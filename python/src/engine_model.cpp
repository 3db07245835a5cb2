#include "engine_model.hpp"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>

#include "control/run_files.hpp"
#include "control/sim_state.hpp"
#include "input/input_table_reader.hpp"
#include "inputs/input_table.hpp"
#include "optics/mask_spectrum.hpp"
#include "optics/partially_coherent_image.hpp"
#include "output/result_table.hpp"
#include "reference/optics.hpp"
#include "support/single_run.hpp"

namespace aerial::python {

namespace {

// The core still keeps a run in process-wide state; until its stages take their data as
// arguments, one run at a time holds it.
std::mutex& stateMutex() {
    static std::mutex mutex;
    return mutex;
}

// The process-wide paths for one call; the defaults come back after it.
class RunFilesScope {
  public:
    RunFilesScope(const std::string& inputPath, const std::string& outputDirectory)
        : saved_(runFiles()) {
        runFiles().inputPath = inputPath;
        runFiles().outputDirectory = outputDirectory;
        runOutcome() = RunOutcome{};
    }
    ~RunFilesScope() { runFiles() = saved_; }
    RunFilesScope(const RunFilesScope&) = delete;
    RunFilesScope& operator=(const RunFilesScope&) = delete;

  private:
    RunFiles saved_;
};

void storeTable(const EngineTable& table) {
    SimState& s = simState();
    s.params = table.params;
    s.params.rectCount = static_cast<int>(table.rects.size());
    for (std::size_t i = 0; i < table.rects.size(); ++i) {
        s.rects.set(static_cast<int>(i), table.rects[i]);
    }
    s.pi = kPi;
}

std::vector<double> copyGrid(const FieldGrid& grid, int n) {
    std::vector<double> out(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
    for (int r = 0; r < n; ++r) {
        std::copy_n(grid[r].begin(), n, out.begin() + static_cast<std::ptrdiff_t>(r) * n);
    }
    return out;
}

void restoreGrid(FieldGrid& grid, const std::vector<double>& values, int n) {
    for (int r = 0; r < n; ++r) {
        std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(r) * n, n, grid[r].begin());
    }
}

double clampEdge(double value, int half) {
    if (value > half) {
        return half;
    }
    if (value < -half) {
        return -half;
    }
    return value;  // NaN is kept, as the reader keeps it
}

}  // namespace

EngineTable readEngineTable(const std::string& path) {
    if (auto problem = tools::inputFileProblem(path)) {
        throw FileProblem(*problem);
    }
    std::lock_guard lock(stateMutex());
    RunFilesScope scope(path, "");
    readInputTable();
    if (!runOutcome().inputOpened) {  // gone between the check and the read
        throw FileProblem(path + ": cannot open for reading");
    }
    const SimState& s = simState();
    EngineTable table;
    table.params = s.params;
    const int count = std::max(s.params.rectCount, 0);
    table.rects.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        table.rects.push_back(s.rects.at(i));
    }
    table.params.rectCount = count;
    return table;
}

int clampEdges(EngineTable& table) {
    const int half = halfInt(table.params.gridSize);
    int moved = 0;
    for (MaskRect& r : table.rects) {
        for (double* edge : {&r.x1, &r.x2, &r.y1, &r.y2}) {
            const double clamped = clampEdge(*edge, half);
            if (clamped != *edge) {
                *edge = clamped;
                ++moved;
            }
        }
    }
    return moved;
}

EngineResult runEngine(const EngineTable& table, bool reference) {
    // The state's storage holds no more; the module's setters refuse such tables already.
    if (table.params.gridSize > kLargestGridSize) {
        throw std::invalid_argument("gridSize " + std::to_string(table.params.gridSize) +
                                    " is above " + std::to_string(kLargestGridSize));
    }
    if (table.rects.size() > static_cast<std::size_t>(kLargestRectCount)) {
        throw std::invalid_argument(std::to_string(table.rects.size()) + " rectangles: more than " +
                                    std::to_string(kLargestRectCount));
    }
    EngineResult result;
    result.table = table;
    (void)clampEdges(result.table);
    const int n = std::max(table.params.gridSize, 0);
    result.gridSize = n;
    std::lock_guard lock(stateMutex());
    storeTable(result.table);
    if (reference) {
        reference::computeMaskSpectrum();
    } else {
        computeMaskSpectrum();
    }
    SimState& s = simState();
    result.spectrumRe = copyGrid(s.FieldRe, n);
    result.spectrumIm = copyGrid(s.FieldIm, n);
    if (reference) {
        reference::imagePartiallyCoherent();
    } else {
        imagePartiallyCoherent();
    }
    result.intensity = copyGrid(s.II, n);
    return result;
}

void writeEngineTables(const EngineResult& result, const std::string& directory) {
    std::error_code error;
    if (!std::filesystem::is_directory(directory, error)) {
        throw FileProblem(directory + ": no such directory");
    }
    std::lock_guard lock(stateMutex());
    RunFilesScope scope("", directory);
    storeTable(result.table);
    SimState& s = simState();
    const int n = result.gridSize;
    restoreGrid(s.FieldRe, result.spectrumRe, n);
    restoreGrid(s.FieldIm, result.spectrumIm, n);
    restoreGrid(s.II, result.intensity, n);
    writeResultTable(kAmplitudeTable);
    writeResultTable(kPhaseTable);
    writeResultTable(kIntensityTable);
    const RunOutcome& outcome = runOutcome();
    if (outcome.tablesNotWritten > 0) {
        throw FileProblem(outcome.lastTableNotWritten + ": cannot write the table");
    }
}

std::string engineTableText(const EngineTable& table, const std::string& title) {
    tools::InputTable text;
    text.title = title;
    const OpticalParams& p = table.params;
    text.gridSize = p.gridSize;
    text.pitch = p.pitch;
    text.wavelength = p.wavelength;
    text.na = p.na;
    text.sigma = p.sigma;
    text.tiltX = p.tiltX;
    text.tiltY = p.tiltY;
    text.defocus = p.defocus;
    std::copy(std::begin(p.aberrX), std::end(p.aberrX), text.aberrX.begin());
    std::copy(std::begin(p.aberrY), std::end(p.aberrY), text.aberrY.begin());
    for (const MaskRect& r : table.rects) {
        text.rectangles.push_back({r.transRe, r.transIm, r.x1, r.x2, r.y1, r.y2, ""});
    }
    return tools::formatInputTable(text);
}

}  // namespace aerial::python
