// A parameter sweep, the one for `aerial sweep` and the Python module: one run per value (or pair
// of values) of an engine input table or a scene, on a pool of threads in this process, each run
// in its own directory; the metrics of every run in summary.csv, written as the runs finish;
// Bossung curves on request.
//
// The whole plan is checked before the first run: the parameters, the cut, the run count, the
// disk it needs, the warnings of `aerial check` on every run's input. A scene is parsed once;
// each run is that scene with its typed values set, and a layout it names is read once. One
// feature is tracked through the sweep: the one at `at`, else the one the auto rule finds in the
// run nearest best focus; a run where it does not print says so instead of measuring another.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "physical/imaging/scene_file.hpp"
#include "study/sweep/sweep_plan.hpp"

namespace aerial::tools {

// Why a sweep stopped, and what kind of fault it was: the front end's exit status.
class SweepFailure : public std::runtime_error {
  public:
    enum Kind { Usage, Output, Runs };
    explicit SweepFailure(const std::string& what, Kind kind = Runs)
        : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

// A Usage failure because the scene reader refused the scene or a run's values: a front end may
// name it a scene problem (Python's SceneError).
class SweepSceneFailure : public SweepFailure {
  public:
    explicit SweepSceneFailure(const std::string& what) : SweepFailure(what, Usage) {}
};

struct SweepRequest {
    std::string input;  // the file (and the name in messages)
    // The input's text when it is not to be read from `input`, and whether it is a scene (none:
    // by the file's extension, else by a TOML table header and no gridSize line).
    std::optional<std::string> text;
    std::optional<bool> scene;
    std::optional<std::string> baseDirectory;  // a scene's relative files; none: the input's
    std::vector<imaging::SceneOverride> set;   // a scene's values for every run (--set)
    // A scene parsed already (with its values set), instead of `text` and `set`: the Python
    // module's scene.
    std::shared_ptr<const imaging::SceneSource> source;
    std::vector<std::string> params;           // --param, once or twice
    std::vector<std::string> values;           // --values of each
    int jobs = 0;                              // runs at a time; 0: the core count
    std::string output;                        // the sweep directory
    std::string cut;                           // "y=VALUE" or "x=VALUE"
    std::optional<double> threshold;
    std::string feature = "auto";
    std::string interp = "exact";
    std::optional<double> at;
    std::size_t maxRuns = kDefaultMaxRuns;
    bool keepTables = true;  // false: each run's directory is removed once it is measured
    bool plot = false;
    bool force = false;
    bool resume = false;
    bool quiet = false;                // no plan line or warnings
    std::vector<std::string> noWarn;   // warning codes left unsaid
    // An engine run measured on its own doubles instead of the six-decimal table it wrote.
    bool measureDoubles = false;
};

// What a front end shows while a sweep runs. Called from one thread at a time.
class SweepReporter {
  public:
    virtual ~SweepReporter() = default;
    virtual void note(const std::string& /*line*/) {}  // the plan line, warnings, plot notes
    virtual void start(std::size_t /*runs*/) {}
    virtual void update(std::size_t /*done*/, std::size_t /*failed*/) {}
    // A line while runs go on (a failed run, the edge-method warning).
    virtual void message(const std::string& line, std::size_t /*done*/, std::size_t /*failed*/) {
        note(line);
    }
};

struct SweepRow {
    std::vector<std::string> fields;  // as in summary.csv
    std::vector<std::size_t> choice;  // per axis: the value index
};

struct SweepOutcome {
    std::vector<std::string> header;  // summary.csv's
    std::vector<SweepRow> rows;       // in plan order
    std::size_t runs = 0;
    std::size_t failed = 0;  // runs with a failed row
    std::string summaryPath;
    std::string methodNote;  // "run-0003: ..." when exact edges gave way to linear ones
};

// Runs the sweep. Throws SweepFailure (Usage: the request or the plan; Output: the directory, a
// file, a plot) before or instead of the runs; runs that fail are rows, counted in `failed`.
SweepOutcome runSweep(const SweepRequest& request, SweepReporter& reporter);

}  // namespace aerial::tools
