// The plan of a parameter sweep: which runs to make, how each run's input differs from the
// original, and which metric settings (threshold, dose) each run is measured at.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "physical/imaging/scene_file.hpp"
#include "study/analysis/input_table_edit.hpp"

namespace aerial::tools {

class SweepError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// One value of a swept parameter: the number and the text written into the input cell (and
// into summary.csv); `integral` when the text is a whole number, which a scene takes as an
// integer as TOML would.
struct SweepValue {
    double number;
    std::string text;
    bool integral = false;
};

// What an axis varies. Focus is a run parameter that the tracking and the Bossung plots put on
// their x axis; threshold and dose change only the measurement (threshold / dose) of a resist
// linear in dose, while for one that is not each dose is run through the resist's chain on the
// run's one aerial image. Height (resist.height) is where in the developed resist the CD is
// taken: the level 1 − height of its profile.
enum class AxisKind { Parameter, Focus, Threshold, Dose, Height };

// The kind of the axis named `name` (an engine parameter, or a scene key): the one place where
// a name says what the axis is.
AxisKind sweepAxisKind(const std::string& name);

struct SweepAxis {
    std::string name;
    AxisKind kind = AxisKind::Parameter;
    bool needsRun;  // an input parameter; threshold and dose are applied to the measurement only
    int row = -1;   // the input row of an engine run parameter (-1 for a scene key)
    std::vector<SweepValue> values;
    bool isFocus() const { return kind == AxisKind::Focus; }
    bool isThreshold() const { return kind == AxisKind::Threshold; }
    bool isDose() const { return kind == AxisKind::Dose; }
    bool isHeight() const { return kind == AxisKind::Height; }
};

// At most this many values on one axis: the values are held in memory before the run count is
// checked against --max-runs.
inline constexpr int kMaxSweepValues = 1000000;
// The run count a sweep makes unless asked for more (--max-runs).
inline constexpr std::size_t kDefaultMaxRuns = 1000;

// "A:B:COUNT" (COUNT evenly spaced values from A to B, both included) or "v1,v2,...". List
// entries keep their text; generated values are written as the shortest exact decimal.
std::vector<SweepValue> parseSweepValues(const std::string& text);

// Checks the name (defocus, sigma, na, tiltX, tiltY, aberrX1..6, aberrY1..6, threshold, dose)
// and the values (threshold and dose must be positive). Throws SweepError.
SweepAxis makeSweepAxis(const std::string& name, const std::string& text);

// A scene key to sweep ("optics.defocus", "mask.lines.0.width", "mask.lines.width", ...), or a
// measurement-only axis: threshold and dose, or resist.threshold and resist.dose (the Gaussian
// resist image is dose times the diffused image, so a dose is a threshold of the diffused
// image), or resist.height (0 <= height < 1, of a developed profile). The key itself is checked
// when the plan's scenes are read. Throws SweepError.
SweepAxis makeSceneSweepAxis(const std::string& name, const std::string& text);

// One run: the value index on each axis that needs a run (in axis order).
struct SweepRun {
    int index = 0;                    // 0-based, in plan order
    std::string directory;            // "run-0001", relative to the sweep directory
    std::vector<std::size_t> choice;  // per axis: value index, or 0 for metric axes
};

// One measurement of a run: the metric axes' value indices and the resulting threshold.
struct SweepMeasurement {
    std::vector<std::size_t> choice;  // per axis: value index (run axes copy the run's)
    double threshold;  // base threshold / dose; 1 − height on a developed profile
    double dose;       // the dose of the resist image measured (the scene's unless swept)
};

struct SweepPlan {
    std::string original;  // the input table (or scene) as given
    std::vector<SweepAxis> axes;
    std::vector<SweepRun> runs;
    // The dose the measurement divides the threshold by when no dose is swept: the scene's own.
    double baseDose = 1.0;
    // The resist is not linear in dose: each dose is its own resist image (the run's aerial
    // image through exposure, bake and development), measured at the threshold undivided.
    bool dosePerImage = false;
    // The bytes of a run's IN_FM.txt, made when needed: one run's input at a time in memory.
    std::string inputOf(const SweepRun& run) const;
    // A scene's run: the swept keys and their typed values.
    std::vector<imaging::SceneValue> valuesOf(const SweepRun& run) const;
    // The measurements of a run, in the order of the summary rows.
    std::vector<SweepMeasurement> measurementsOf(const SweepRun& run, double baseThreshold) const;
    // The doses a run's resist images are made at when each dose is its own image: the dose
    // axis's values, else the scene's dose.
    std::vector<double> imageDoses() const;
    // Which of imageDoses() a measurement takes.
    std::size_t imageDoseIndex(const SweepMeasurement& m) const;
};

// Every combination of the run axes' values, the first axis varying slowest; one run of the
// unchanged input when no axis needs a run. Each run's input is the original with the swept
// cells (column 2 of the parameter's row) replaced and every other byte kept.
// Refuses (SweepError) a plan of more than `maxRuns` runs before making any, and an input that
// lacks a swept parameter's line.
SweepPlan makeSweepPlan(const std::string& originalInput, std::vector<SweepAxis> axes,
                        std::size_t maxRuns = kDefaultMaxRuns);

// The same plan for a scene file: the runs differ by their overrides, not by their bytes.
SweepPlan makeSceneSweepPlan(const std::string& sceneText, std::vector<SweepAxis> axes,
                             std::size_t maxRuns = kDefaultMaxRuns);

// The number of runs the axes make (the product of the run axes' value counts), saturated at
// SIZE_MAX.
std::size_t sweepRunCount(const std::vector<SweepAxis>& axes);

}  // namespace aerial::tools
