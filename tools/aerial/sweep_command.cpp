// aerial sweep: one engine run per parameter value (or pair of values), on a pool of threads in
// this process (one workspace per thread, no child process), each run in its own directory; the
// metrics of every run in summary.csv, written as the runs finish; Bossung curves. A scene file
// is swept the same way through the physical model: each run is the scene with the swept keys
// set, one image per thread; a scene with [resist] is measured on its resist image.
//
// The whole plan is checked before the first run: the parameters, the cut, the run count against
// --max-runs, the disk it needs, the warnings of `aerial check` on every run's input. One feature
// is tracked through the sweep: the one at --at X, else the one the auto rule finds in the run
// nearest best focus; a run where it does not print says so instead of measuring another.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "aerial/command.hpp"
#include "study/analysis/image_metrics.hpp"
#include "study/analysis/input_table_edit.hpp"
#include "study/analysis/metrics_report.hpp"
#include "study/analysis/result_table_reader.hpp"
#include "study/analysis/sweep_plan.hpp"
#include "study/image_io/image_files.hpp"
#include "physical/imaging/image.hpp"
#include "physical/imaging/scene_file.hpp"
#include "engine/input/input_layout.hpp"
#include "engine/input/input_table_reader.hpp"
#include "engine/optics/optics_formulas.hpp"
#include "study/inputs/input_check.hpp"
#include "engine/model/protocol.hpp"
#include "base/parallel/thread_pool.hpp"
#include "study/plotting/gnuplot.hpp"
#include "study/plotting/table_plots.hpp"
#include "physical/resist/resist_image.hpp"
#include "io/files/file_io.hpp"
#include "study/support/progress_bar.hpp"
#include "study/support/single_run.hpp"
#include "study/support/terminal_text.hpp"

namespace aerial::tools {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSummaryName = "summary.csv";

struct SweepOptions {
    std::string input;
    std::vector<std::string> set;  // a scene's --set KEY=VALUE, for every run
    std::vector<std::string> params;
    std::vector<std::string> values;
    int jobs = 0;
    std::string output;
    std::string cut;
    std::optional<double> threshold;
    std::string feature = "auto";
    std::string interp = "exact";
    std::optional<double> at;
    std::size_t maxRuns = kDefaultMaxRuns;
    std::string keep = "tables";
    bool plot = false;
    bool force = false;
    bool resume = false;
    bool quiet = false;
};

// A run's problem with paths relative to the sweep directory, so that the summary does not
// depend on where the sweep is.
std::string relativeProblem(std::string problem, const fs::path& runDir) {
    const std::string prefix = runDir.string();
    for (std::size_t at; (at = problem.find(prefix)) != std::string::npos;) {
        problem.replace(at, prefix.size(), runDir.filename().string());
    }
    return problem;
}

// One row of summary.csv: the fields, and what the plots and the tracking need of them.
struct SummaryRow {
    std::vector<std::string> fields;
    std::string status;               // ok, no-feature, failed
    double cd = std::nan("");         // NaN without a feature
    double centre = std::nan("");     // middle of the feature measured
    std::vector<std::size_t> choice;  // per axis: value index
};

struct RunResult {
    bool done = false;
    bool failed = false;
    std::vector<SummaryRow> rows;
    std::optional<Profile> profile;  // a scene run's, for the plot (no table to read back)
};

// What a run leaves for its measurement: the profile along the cut, or why there is none.
struct RunImage {
    std::optional<Profile> profile;
    std::optional<double> pupil;  // the engine's pupil radius in frequency samples
    std::string failure;
};

std::string describeChoice(const SweepPlan& plan, const std::vector<std::size_t>& choice,
                           bool runAxesOnly) {
    std::string text;
    for (std::size_t a = 0; a < plan.axes.size(); ++a) {
        if (runAxesOnly && !plan.axes[a].needsRun) {
            continue;
        }
        text += (text.empty() ? "" : ", ") + plan.axes[a].name + "=" +
                plan.axes[a].values[choice[a]].text;
    }
    return text;
}

bool isFocusAxis(const std::string& name) { return name == "defocus" || name == "optics.defocus"; }

std::string columnName(const SweepAxis& axis) {
    return axis.name == "threshold" ? "base_threshold" : axis.name;
}

std::vector<std::string> summaryHeader(const SweepPlan& plan) {
    std::vector<std::string> header = {"run", "dir"};
    for (const SweepAxis& axis : plan.axes) {
        header.push_back(columnName(axis));
    }
    header.emplace_back("status");
    const std::vector<std::string> metricHeader = metricsCsvHeader();
    header.insert(header.end(), metricHeader.begin(), metricHeader.end());
    header.emplace_back("message");
    return header;
}

std::size_t columnOf(const std::vector<std::string>& header, const std::string& name) {
    for (std::size_t k = 0; k < header.size(); ++k) {
        if (header[k] == name) {
            return k;
        }
    }
    return header.size();
}

double numberField(const std::vector<std::string>& fields, std::size_t column) {
    if (column >= fields.size() || fields[column].empty()) {
        return std::nan("");
    }
    try {
        return std::stod(fields[column]);
    } catch (const std::exception&) {
        return std::nan("");
    }
}

// Where the engine's frequency band sits for this run, as the engine reads its input.
double pupilRadiusOf(const std::string& input) { return pupilRadius(parseInputTable(input)->params); }

struct Tracking {
    std::optional<double> at;  // the position the feature is held to
    std::string origin;        // "x=-80 (--at)" or "run-0003"
};

struct Measurer {
    const SweepPlan& plan;
    CutLine cut;
    double baseThreshold;
    std::optional<FeatureTone> tone;
    EdgeMethod method;
    std::string imageName;  // what is measured: OUT_M.xls, intensity.npy or resist.npy

    // The rows of one finished run.
    RunResult measure(const SweepRun& run, const RunImage& image, const Tracking& tracking,
                      std::string& methodNote) const {
        RunResult result;
        result.done = true;
        const std::optional<Profile>& profile = image.profile;
        const std::optional<double>& pupil = image.pupil;
        const std::string& failure = image.failure;
        for (const SweepMeasurement& m : plan.measurementsOf(run, baseThreshold)) {
            SummaryRow row;
            row.choice = m.choice;
            row.status = "failed";
            std::vector<std::string> metricFields(metricsCsvHeader().size());
            metricFields[1] = exactNumber(m.threshold);
            std::string message = failure;
            if (failure.empty()) {
                try {
                    MeasureOptions options;
                    options.wanted = tone;
                    options.requireFeature = false;
                    options.method = method;
                    options.pupilRadius = pupil;
                    options.near = tracking.at;
                    options.mustContain = tracking.at.has_value();
                    const ProfileMetrics metrics = measureProfile(*profile, m.threshold, options);
                    metricFields = metricsCsvFields(*profile, metrics);
                    if (!metrics.methodNote.empty() && methodNote.empty()) {
                        methodNote = run.directory + ": " + metrics.methodNote;
                    }
                    row.status = metrics.tone ? "ok" : "no-feature";
                    if (metrics.tone) {
                        row.cd = metrics.cd;
                        row.centre = 0.5 * (metrics.left.position + metrics.right.position);
                    } else if (tracking.at) {
                        message = "threshold bounds no " +
                                  std::string(tone ? featureToneName(*tone) : "feature") + " at " +
                                  std::string(1, profile->alongAxis) + "=" +
                                  legendNumber(*tracking.at) + " (the feature tracked from " +
                                  tracking.origin + ")";
                    } else {
                        message = "threshold bounds no feature";
                    }
                } catch (const MetricsError& e) {
                    message = imageName + ": " + e.what();
                }
            }
            result.failed = result.failed || row.status == "failed";
            row.fields = {std::to_string(run.index + 1), run.directory};
            for (std::size_t a = 0; a < plan.axes.size(); ++a) {
                row.fields.push_back(plan.axes[a].values[m.choice[a]].text);
            }
            row.fields.push_back(row.status);
            row.fields.insert(row.fields.end(), metricFields.begin(), metricFields.end());
            row.fields.push_back(terminalText(message));  // one line, no control bytes
            result.rows.push_back(std::move(row));
        }
        return result;
    }
};

// The rows of an earlier, interrupted run of the same sweep that can stand: complete runs that
// did not fail. Refuses a summary.csv of another plan.
std::vector<RunResult> resumedResults(const SweepPlan& plan, const fs::path& summaryPath,
                                      double baseThreshold) {
    std::vector<RunResult> results(plan.runs.size());
    std::string text;
    try {
        text = readWholeFile(summaryPath.string());
    } catch (const FileError&) {
        return results;  // nothing measured yet
    }
    const std::vector<std::string> header = summaryHeader(plan);
    const std::size_t statusColumn = columnOf(header, "status");
    const std::size_t cdColumn = columnOf(header, "cd");
    const std::size_t leftColumn = columnOf(header, "left_edge");
    const std::size_t rightColumn = columnOf(header, "right_edge");
    std::vector<std::vector<std::vector<std::string>>> rowsOfRun(plan.runs.size());
    std::size_t start = 0;
    bool first = true;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            break;  // a line cut off by the kill: not a row
        }
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        std::vector<std::string> fields = parseCsvLine(line);
        if (first) {
            first = false;
            if (fields != header) {
                throw CommandFailure(
                    summaryPath.string() +
                        ": its columns are not this sweep's: --resume continues the "
                        "same sweep only (or use --force to start again)",
                    kExitUsage);
            }
            continue;
        }
        if (fields.size() != header.size()) {
            continue;
        }
        std::size_t run = 0;
        try {
            run = static_cast<std::size_t>(std::stoul(fields[0]));
        } catch (const std::exception&) {
            continue;
        }
        if (run < 1 || run > plan.runs.size()) {
            continue;
        }
        rowsOfRun[run - 1].push_back(std::move(fields));
    }
    for (std::size_t r = 0; r < plan.runs.size(); ++r) {
        const SweepRun& run = plan.runs[r];
        const std::vector<SweepMeasurement> measurements = plan.measurementsOf(run, baseThreshold);
        const auto& rows = rowsOfRun[r];
        if (rows.size() != measurements.size()) {
            continue;  // not measured, or only in part: run again
        }
        RunResult result;
        result.done = true;
        for (std::size_t k = 0; k < rows.size(); ++k) {
            const auto& fields = rows[k];
            bool same = fields[1] == run.directory;
            for (std::size_t a = 0; a < plan.axes.size(); ++a) {
                same = same && fields[2 + a] == plan.axes[a].values[measurements[k].choice[a]].text;
            }
            if (!same) {
                throw CommandFailure(summaryPath.string() + ": run " + fields[0] +
                                         " has other values than this sweep's: --resume continues "
                                         "the same sweep only (or use --force to start again)",
                                     kExitUsage);
            }
            SummaryRow row;
            row.fields = fields;
            row.status = fields[statusColumn];
            row.cd = numberField(fields, cdColumn);
            row.centre = 0.5 * (numberField(fields, leftColumn) + numberField(fields, rightColumn));
            row.choice = measurements[k].choice;
            result.failed = result.failed || row.status == "failed";
            result.rows.push_back(std::move(row));
        }
        if (!result.failed) {
            results[r] = std::move(result);
        }
    }
    return results;
}

// Bossung curves (CD against defocus, or the first parameter) and the profiles through focus.
void drawSweepPlots(const SweepPlan& plan, const std::vector<RunResult>& results,
                    const fs::path& dir, const std::string& subtitle, double baseThreshold,
                    bool tablesKept, const CutLine& cut, const std::string& unit,
                    const std::string& valueLabel) {
    if (plan.axes.empty()) {
        return;
    }
    std::size_t xAxis = 0;
    for (std::size_t a = 0; a < plan.axes.size(); ++a) {
        if (isFocusAxis(plan.axes[a].name)) {
            xAxis = a;
        }
    }
    const bool family = plan.axes.size() == 2;
    const std::size_t familyAxis = family ? 1 - xAxis : 0;
    const std::size_t curveCount = family ? plan.axes[familyAxis].values.size() : 1;
    std::vector<Curve> curves(curveCount);
    for (std::size_t c = 0; c < curveCount; ++c) {
        curves[c].label =
            family ? plan.axes[familyAxis].name + " " + plan.axes[familyAxis].values[c].text : "CD";
    }
    bool anyFeature = false;
    for (const RunResult& result : results) {
        for (const SummaryRow& row : result.rows) {
            Curve& curve = curves[family ? row.choice[familyAxis] : 0];
            curve.x.push_back(plan.axes[xAxis].values[row.choice[xAxis]].number);
            curve.y.push_back(row.cd);
            anyFeature = anyFeature || !std::isnan(row.cd);
        }
    }
    PlotTarget target;
    if (anyFeature) {
        CurvesOptions bossung;
        bossung.title = "Bossung curves: CD against " + plan.axes[xAxis].name;
        bossung.subtitle = subtitle;
        bossung.xLabel = isFocusAxis(plan.axes[xAxis].name)
                             ? plan.axes[xAxis].name + " (" + unit + ")"
                             : plan.axes[xAxis].name;
        bossung.yLabel = "CD (" + unit + ")";
        target.path = (dir / "bossung.png").string();
        runGnuplot(target, curvesScript(curves, bossung));
    } else {
        std::cerr << "aerial: sweep: plot: no run has a feature bounded by the threshold: no "
                     "Bossung curves drawn (see the status column of summary.csv)\n";
    }

    // Profiles through focus: one curve per run along the x axis's parameter (the other run
    // parameter, if any, at its first value); negative values dashed, so that -z and +z curves,
    // which coincide for a symmetric image, both show.
    if (!plan.axes[xAxis].needsRun) {
        return;
    }
    const bool inMemory = !results.empty() && results.front().profile.has_value();
    if (!tablesKept && !inMemory) {
        std::cerr << "aerial: sweep: plot: --keep none removed the tables: no profiles drawn\n";
        return;
    }
    std::vector<Curve> lines;
    char along = 'x';
    for (const SweepRun& run : plan.runs) {
        bool first = true;
        for (std::size_t a = 0; a < plan.axes.size(); ++a) {
            first = first && (a == xAxis || !plan.axes[a].needsRun || run.choice[a] == 0);
        }
        if (!first || results[static_cast<std::size_t>(run.index)].failed) {
            continue;
        }
        try {
            const RunResult& result = results[static_cast<std::size_t>(run.index)];
            const Profile p =
                result.profile ? *result.profile
                               : extractProfile(readResultTable(
                                                    (dir / run.directory / kIntensityFileName)
                                                        .string()),
                                                cut);
            along = p.alongAxis;
            const SweepValue& value = plan.axes[xAxis].values[run.choice[xAxis]];
            Curve curve{plan.axes[xAxis].name + " " + value.text, p.position, p.value};
            curve.dashed = value.number < 0.0;
            lines.push_back(std::move(curve));
        } catch (const std::exception&) {
            continue;  // a run whose table is gone is left out of the picture
        }
    }
    // The dashed curves drawn last, on top: through their gaps the solid ones they cover show.
    std::stable_partition(lines.begin(), lines.end(), [](const Curve& c) { return !c.dashed; });
    CurvesOptions po;
    po.title = "Image profiles through " + plan.axes[xAxis].name;
    po.subtitle = subtitle;
    po.points = false;
    po.xLabel = std::string(1, along) + " (" + unit + ")";
    po.yLabel = valueLabel;
    bool thresholdSwept = false;
    for (const SweepAxis& axis : plan.axes) {
        thresholdSwept = thresholdSwept || isThresholdAxis(axis.name);
    }
    if (!thresholdSwept) {
        po.horizontalLine = baseThreshold / plan.baseDose;
        po.horizontalLabel = "threshold " + legendNumber(baseThreshold / plan.baseDose);
    }
    target.path = (dir / "profiles.png").string();
    runGnuplot(target, curvesScript(lines, po));
}

std::string megabytes(double bytes) {
    char text[48];
    // Bounded: a byte count below 1e30 prints in well under 48 chars.
    (void)std::snprintf(text, sizeof text, bytes >= 1e9 ? "%.1f GB" : "%.1f MB",
                        bytes >= 1e9 ? bytes / 1e9 : bytes / 1e6);
    return text;
}

// Bytes one run leaves on disk: its input, three tables of (N + 1) lines of N + 1 cells of
// about ten characters, a short log.
double bytesPerRun(const SweepPlan& plan) {
    const InputTableText table(plan.original);
    const int n = std::clamp(table.integerParameter(findInputParameter("gridSize")->row), 0,
                             kParameterCells[kGridSizeIndex].cap);
    const double cells = static_cast<double>(n + 1) * static_cast<double>(n + 1);
    return static_cast<double>(plan.original.size()) + 3.0 * cells * 10.0 + 4096.0;
}

// The cut against the grid the input describes, before any run: the same rule as the
// measurement's (half a step of slack outside the outermost samples).
void checkCut(const SweepPlan& plan, const CutLine& cut) {
    const InputTableText table(plan.original);
    const int n = std::min(table.integerParameter(findInputParameter("gridSize")->row),
                           kParameterCells[kGridSizeIndex].cap);
    const double pitch = table.realParameter(findInputParameter("pitch")->row);
    if (n < 2 || !(pitch > 0.0) || !std::isfinite(pitch)) {
        return;  // every run will say what is wrong with the grid
    }
    const int half = n / 2;
    const double lo = (0 - half) * pitch;
    const double hi = (n - 1 - half) * pitch;
    if (!(cut.value >= lo - 0.5 * pitch && cut.value <= hi + 0.5 * pitch)) {
        throw CommandFailure("sweep: cut " + std::string(1, cut.axis) + "=" +
                                 exactNumber(cut.value) + " lies outside the grid, which spans " +
                                 exactNumber(lo) + " to " + exactNumber(hi),
                             kExitUsage);
    }
}

// The warnings of `aerial check` on the input, and those that only some runs' inputs draw, once
// each with the number of runs, before any run.
void reportPlanWarnings(const SweepOptions& o, const SweepPlan& plan, bool quiet) {
    std::set<std::string> known;
    if (const auto check = checkInputTable(o.input)) {
        for (const CheckWarning& w : check->warnings) {
            known.insert(w.code);
            if (!quiet) {
                std::cerr << terminalText(o.input +
                                          (w.line > 0 ? ":" + std::to_string(w.line) : "") +
                                          ": warning: " + w.message)
                          << "\n";
            }
        }
    }
    if (quiet || plan.runs.size() < 2) {
        return;
    }
    struct Seen {
        std::size_t runs = 0;
        std::string first;
        std::string message;
    };
    std::map<std::string, Seen> seen;
    TemporaryDirectory scratch("aerial-sweep-check");
    const std::string path = scratch.file(kInputFileName);
    for (const SweepRun& run : plan.runs) {
        replaceFile(path, plan.inputOf(run));
        const auto check = checkInputTable(path);
        if (!check) {
            continue;
        }
        std::set<std::string> codes;
        for (const CheckWarning& w : check->warnings) {
            if (known.count(w.code) || !codes.insert(w.code).second) {
                continue;
            }
            Seen& s = seen[w.code];
            if (s.runs++ == 0) {
                s.first = run.directory + " (" + describeChoice(plan, run.choice, true) + ")";
                s.message = w.message;
            }
        }
    }
    for (const auto& [code, s] : seen) {
        std::cerr << terminalText("aerial: sweep: warning in " + std::to_string(s.runs) + " of " +
                                  std::to_string(plan.runs.size()) + " runs, first " + s.first +
                                  ": " + s.message)
                  << "\n";
    }
}

// Makes `path` a fresh, empty, real directory: a link planted there is removed, not followed.
void freshDirectory(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (fs::exists(status) || fs::is_symlink(status)) {
        fs::remove_all(path, error);  // removes a link itself, never what it points to
        if (error) {
            throw CommandFailure(path.string() + ": cannot remove: " + error.message(),
                                 kExitOutput);
        }
    }
    fs::create_directory(path, error);
    if (error) {
        throw CommandFailure(path.string() + ": cannot create: " + error.message(), kExitOutput);
    }
}

// Entries "run-..." of an earlier sweep that this plan does not make.
void removeStaleRuns(const fs::path& dir, const SweepPlan& plan) {
    std::set<std::string> planned;
    for (const SweepRun& run : plan.runs) {
        planned.insert(run.directory);
    }
    std::error_code error;
    std::vector<fs::path> stale;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("run-", 0) == 0 && !planned.count(name)) {
            stale.push_back(entry.path());
        }
    }
    for (const fs::path& path : stale) {
        fs::remove_all(path, error);
    }
}

// "[optics]", "[[mask.rect]]", "  [ mask.gds ]  # comment": a TOML table header.
bool isTableHeader(std::string_view line) {
    const auto skipBlanks = [&line]() {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
    };
    skipBlanks();
    int depth = 0;
    while (depth < 2 && !line.empty() && line.front() == '[') {
        line.remove_prefix(1);
        ++depth;
    }
    skipBlanks();
    std::size_t name = 0;
    while (name < line.size() && (std::isalnum(static_cast<unsigned char>(line[name])) != 0 ||
                                  line[name] == '_' || line[name] == '.' || line[name] == '-')) {
        ++name;
    }
    if (depth == 0 || name == 0) {
        return false;
    }
    line.remove_prefix(name);
    skipBlanks();
    for (int k = 0; k < depth; ++k) {
        if (line.empty() || line.front() != ']') {
            return false;
        }
        line.remove_prefix(1);
    }
    skipBlanks();
    return line.empty() || line.front() == '#' || line == "\r";
}

// Whether the input is a scene file: by its extension, else by a TOML table header and no line
// of the input table's grid size.
bool isSceneInput(const std::string& path, const std::string& text) {
    if (fs::path(path).extension() == ".toml") {
        return true;
    }
    bool tomlHeader = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        const std::string line = text.substr(start, end - start);
        if (line.rfind("gridSize\t", 0) == 0) {
            return false;
        }
        tomlHeader = tomlHeader || isTableHeader(line);
        start = end + 1;
    }
    return tomlHeader;
}

// A scene being swept: its file, the overrides every run shares (--set), and the base scene's
// grid and resist.
struct SceneSweep {
    std::string path;
    std::string baseDirectory;
    std::vector<imaging::SceneOverride> common;
    imaging::SceneFile base;
    ImageGrid grid;
    bool resist = false;  // measured on the resist image, else on the aerial image
    std::string imageName() const { return resist ? "resist.npy" : "intensity.npy"; }
};

// The scene of one run: the file with --set and then the run's swept values applied.
imaging::SceneFile sceneOfRun(const SceneSweep& sweep, const SweepPlan& plan, const SweepRun& run) {
    std::vector<imaging::SceneOverride> overrides = sweep.common;
    for (const auto& [key, value] : plan.overridesOf(run)) {
        overrides.push_back({key, value});
    }
    return imaging::parseScene(plan.original, sweep.path, sweep.baseDirectory, overrides);
}

// Reads the base scene and every run's scene before any run: a value the scene reader refuses
// stops the sweep here, naming the run. Warnings as for an engine input: the base scene's, then
// those only some runs draw, once each with their count.
SceneSweep prepareSceneSweep(const SweepOptions& o, const SweepPlan& plan) {
    SceneSweep sweep;
    sweep.path = o.input;
    const fs::path p(o.input);
    sweep.baseDirectory = p.has_parent_path() ? p.parent_path().string() : ".";
    try {
        for (const std::string& text : o.set) {
            sweep.common.push_back(imaging::parseOverride(text));
        }
        sweep.base = imaging::parseScene(plan.original, sweep.path, sweep.baseDirectory,
                                         sweep.common);
        sweep.grid = imaging::imageGrid(sweep.base.scene.image, sweep.base.scene.mask,
                                        sweep.base.scene.optics);
    } catch (const std::exception& e) {
        throw CommandFailure(std::string(e.what()), kExitUsage);
    }
    sweep.resist = sweep.base.scene.resist.has_value();
    if (sweep.resist && sweep.base.scene.resist->diffusion > 0.0 &&
        !(sweep.grid.periodicX && sweep.grid.periodicY)) {
        // Every run would fail the same way: say so once, before any.
        throw CommandFailure(o.input +
                                 ": resist diffusion needs the image over whole periods: choose "
                                 "image.pixel or image.size so that the pixels divide the period",
                             kExitUsage);
    }
    const std::set<std::string> known(sweep.base.warnings.begin(), sweep.base.warnings.end());
    std::map<std::string, std::pair<std::size_t, std::string>> seen;  // runs, first run
    for (const SweepRun& run : plan.runs) {
        imaging::SceneFile file;
        try {
            file = sceneOfRun(sweep, plan, run);
            (void)imaging::imageGrid(file.scene.image, file.scene.mask, file.scene.optics);
        } catch (const std::exception& e) {
            throw CommandFailure("sweep: " + run.directory + " (" +
                                     describeChoice(plan, run.choice, true) + "): " + e.what(),
                                 kExitUsage);
        }
        for (const std::string& w : std::set<std::string>(file.warnings.begin(),
                                                          file.warnings.end())) {
            if (!known.count(w) && seen[w].first++ == 0) {
                seen[w].second =
                    run.directory + " (" + describeChoice(plan, run.choice, true) + ")";
            }
        }
    }
    if (!o.quiet) {
        for (const std::string& w : sweep.base.warnings) {
            std::cerr << terminalText(o.input + ": warning: " + w) << "\n";
        }
        for (const auto& [message, count] : seen) {
            std::cerr << terminalText("aerial: sweep: warning in " + std::to_string(count.first) +
                                      " of " + std::to_string(plan.runs.size()) +
                                      " runs, first " + count.second + ": " + message)
                      << "\n";
        }
    }
    return sweep;
}

// The cut against the base scene's grid, the same rule as the measurement's.
void checkSceneCut(const SceneSweep& sweep, const CutLine& cut) {
    const ImageGrid& g = sweep.grid;
    const bool y = cut.axis == 'y';
    const double lo = y ? g.y0 : g.x0;
    const double step = y ? g.pixel[1] : g.pixel[0];
    const double hi = lo + step * ((y ? g.ny : g.nx) - 1);
    if (!(cut.value >= lo - 0.5 * step && cut.value <= hi + 0.5 * step)) {
        throw CommandFailure("sweep: cut " + std::string(1, cut.axis) + "=" +
                                 exactNumber(cut.value) + " lies outside the grid, which spans " +
                                 exactNumber(lo) + " to " + exactNumber(hi),
                             kExitUsage);
    }
}

// One scene run: its image on this thread alone (the pool is the parallelism), the resist image
// at dose 1 when there is a resist (the dose divides the threshold at the measurement), the
// files kept, and the profile along the cut.
RunImage sceneRunImage(const SceneSweep& sweep, const SweepPlan& plan, const SweepRun& run,
                       const CutLine& cut, const fs::path& runDir, bool keep) {
    RunImage out;
    try {
        const auto start = std::chrono::steady_clock::now();
        const imaging::SceneFile file = sceneOfRun(sweep, plan, run);
        imaging::ImagingOptions options;
        options.threads = 1;
        const imaging::AerialImage image = imaging::computeImage(file.scene, options);
        std::vector<double> diffused;
        if (file.scene.resist) {
            imaging::ResistModel atUnitDose = *file.scene.resist;
            atUnitDose.dose = 1.0;
            diffused = resist::resistImage(image, atUnitDose);
        }
        const ImageGrid& g = image.grid;
        if (keep) {
            freshDirectory(runDir);
            writeFile((runDir / "intensity.npy").string(), npyBytes(image.intensity, g.ny, g.nx));
            if (file.scene.resist) {
                std::vector<double> dosed = diffused;
                for (double& v : dosed) {
                    v *= file.scene.resist->dose;
                }
                writeFile((runDir / "resist.npy").string(), npyBytes(dosed, g.ny, g.nx));
            }
            ImageRunInfo info;
            info.scene = sweep.path;
            info.threads = 1;
            info.totalSeconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            info.warnings = file.warnings;
            writeFile((runDir / "image.json").string(), imageJson(file.scene, image, info));
        }
        try {
            out.profile = extractProfile(
                SampledImage{file.scene.resist ? diffused : image.intensity, g.nx, g.ny, g.x0,
                             g.y0, g.pixel[0], g.pixel[1]},
                cut);
        } catch (const MetricsError& e) {
            out.failure = sweep.imageName() + ": " + e.what();
        }
    } catch (const std::exception& e) {
        out.failure = relativeProblem(e.what(), runDir);
    }
    return out;
}

// One engine run's table, read back for its measurement.
RunImage engineRunImage(const SweepPlan& plan, const SweepRun& run, const CutLine& cut,
                        const fs::path& runDir, std::string failure) {
    RunImage out;
    out.failure = std::move(failure);
    if (out.failure.empty()) {
        try {
            const ResultTable table = readResultTable((runDir / kIntensityFileName).string());
            out.profile = extractProfile(table, cut);
            out.pupil = pupilRadiusOf(plan.inputOf(run));
        } catch (const std::exception& e) {
            out.failure = e.what();
        }
    }
    return out;
}

void runSweep(const SweepOptions& o) {
    if (o.params.size() != o.values.size()) {
        throw CommandFailure("sweep: give one --values for every --param", kExitUsage);
    }
    if (o.params.empty() || o.params.size() > 2) {
        throw CommandFailure("sweep: give one or two --param NAME --values VALUES pairs",
                             kExitUsage);
    }
    if (o.force && o.resume) {
        throw CommandFailure("sweep: --force starts again, --resume continues: give one",
                             kExitUsage);
    }
    // The input is read first to know its kind; a file that cannot be read is reported after
    // the options, as before.
    // A FIFO or a device is refused as run and check refuse it, before anything is opened.
    std::string original;
    std::optional<std::string> readProblem = inputFileProblem(o.input);
    if (!readProblem) {
        try {
            original = readWholeFile(o.input);
        } catch (const FileError& e) {
            readProblem = e.what();
        }
    }
    const bool scene = !readProblem && isSceneInput(o.input, original);
    if (!scene && !o.set.empty()) {
        throw CommandFailure("sweep: --set changes a scene file; " + o.input +
                                 " is an engine input table",
                             kExitUsage);
    }
    CutLine cut;
    std::vector<SweepAxis> axes;
    try {
        cut = parseCut(o.cut);
        for (std::size_t k = 0; k < o.params.size(); ++k) {
            axes.push_back(scene ? makeSceneSweepAxis(o.params[k], o.values[k])
                                 : makeSweepAxis(o.params[k], o.values[k]));
        }
    } catch (const std::invalid_argument& e) {
        throw CommandFailure(std::string("sweep: ") + e.what(), kExitUsage);
    }
    bool thresholdGiven = false;  // swept, or the resist's
    bool resistSwept = false;
    for (const SweepAxis& axis : axes) {
        thresholdGiven = thresholdGiven || isThresholdAxis(axis.name);
        resistSwept = resistSwept || axis.name == "resist.threshold" || axis.name == "resist.dose";
    }
    if (o.threshold && !(*o.threshold > 0.0 && std::isfinite(*o.threshold))) {
        throw CommandFailure("sweep: --threshold must be a positive number", kExitUsage);
    }
    if (readProblem) {
        throw CommandFailure(*readProblem, kExitUsage);
    }
    SweepPlan plan;
    try {
        if (scene) {
            plan = makeSceneSweepPlan(original, std::move(axes), o.maxRuns);
        } else {
            plan = makeSweepPlan(original, std::move(axes), o.maxRuns);
        }
    } catch (const SweepError& e) {
        throw CommandFailure(o.input + ": " + e.what(), kExitUsage);
    }
    std::optional<SceneSweep> sceneSweep;
    double baseThreshold = o.threshold.value_or(1.0);
    if (scene) {
        sceneSweep = prepareSceneSweep(o, plan);
        if (const auto& resist = sceneSweep->base.scene.resist) {
            // The resist's own threshold and dose; a second threshold would be ambiguous.
            if (o.threshold) {
                throw CommandFailure(
                    "sweep: " + o.input +
                        " has [resist]: its threshold is resist.threshold (sweep it, or --set "
                        "it), not --threshold",
                    kExitUsage);
            }
            baseThreshold = resist->threshold;
            plan.baseDose = resist->dose;
            thresholdGiven = true;
        } else if (resistSwept) {
            throw CommandFailure("sweep: " + o.input +
                                     " has no [resist]: sweep threshold or dose (of the aerial "
                                     "image), or add a [resist] table",
                                 kExitUsage);
        }
        checkSceneCut(*sceneSweep, cut);
    } else {
        checkCut(plan, cut);
    }
    if (!o.threshold && !thresholdGiven) {
        throw CommandFailure("sweep: --threshold is needed (or sweep the threshold)", kExitUsage);
    }

    // Never write over an earlier sweep unless asked to.
    const fs::path dir(o.output);
    std::error_code error;
    if (fs::exists(dir, error) && !fs::is_empty(dir, error) && !o.force && !o.resume) {
        throw CommandFailure(
            o.output + ": directory is not empty (--force to start again, --resume to continue)",
            kExitOutput);
    }

    const std::size_t total = plan.runs.size();
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t jobs = std::max<std::size_t>(
        1, std::min<std::size_t>(total, o.jobs > 0 ? static_cast<std::size_t>(o.jobs) : cores));
    const bool keepTables = o.keep == "tables";

    // The disk the plan needs, against what the file system has free.
    const double perRun =
        sceneSweep ? static_cast<double>(sceneSweep->grid.nx) *
                             static_cast<double>(sceneSweep->grid.ny) * 8.0 *
                             (sceneSweep->resist ? 2.0 : 1.0) +
                         8192.0
                   : bytesPerRun(plan);
    const double needed = perRun * static_cast<double>(keepTables ? total : jobs);
    fs::path existing = fs::absolute(dir, error);
    while (!existing.empty() && !fs::exists(existing, error) && existing.has_parent_path() &&
           existing != existing.parent_path()) {
        existing = existing.parent_path();
    }
    const fs::space_info space = fs::space(existing, error);
    if (!error && needed > static_cast<double>(space.available)) {
        throw CommandFailure("sweep: " + std::to_string(total) + " runs need about " +
                                 megabytes(needed) + " in " + o.output + ", but only " +
                                 megabytes(static_cast<double>(space.available)) +
                                 " are free (--keep none keeps only summary.csv)",
                             kExitOutput);
    }
    if (!o.quiet) {
        std::cerr << "sweep: " << total << " run" << (total == 1 ? "" : "s") << " in "
                  << terminalText(o.output) << ", about " << megabytes(needed) << " on disk"
                  << (keepTables ? "" : " at a time (--keep none)") << ", " << jobs
                  << " at a time\n";
    }
    if (!sceneSweep) {
        reportPlanWarnings(o, plan, o.quiet);
    }

    fs::create_directories(dir, error);
    if (error) {
        throw CommandFailure(o.output + ": cannot create: " + error.message(), kExitOutput);
    }
    const fs::path summaryPath = dir / kSummaryName;
    std::vector<RunResult> results(total);
    if (o.resume) {
        results = resumedResults(plan, summaryPath, baseThreshold);
    }
    if (o.force || o.resume) {
        removeStaleRuns(dir, plan);
    }

    // summary.csv holds, at every moment, the rows of the runs finished so far up to the first
    // one still running, in plan order: an interrupted sweep leaves a prefix of the full file.
    std::size_t frontier = 0;
    std::string initial = csvLine(summaryHeader(plan));
    while (frontier < total && results[frontier].done) {
        for (const SummaryRow& row : results[frontier].rows) {
            initial += csvLine(row.fields);
        }
        ++frontier;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> summary(nullptr, &std::fclose);
    try {
        replaceFile(summaryPath.string(), initial);
    } catch (const FileError& e) {
        throw CommandFailure(e.what(), kExitOutput);
    }
    summary.reset(std::fopen(summaryPath.c_str(), "ab"));
    if (!summary) {
        throw CommandFailure(summaryPath.string() + ": cannot append", kExitOutput);
    }
    const auto advance = [&]() {
        while (frontier < total && results[frontier].done) {
            for (const SummaryRow& row : results[frontier].rows) {
                const std::string line = csvLine(row.fields);
                (void)std::fwrite(line.data(), 1, line.size(), summary.get());  // checked below
            }
            ++frontier;
        }
        if (std::fflush(summary.get()) != 0 || std::ferror(summary.get()) != 0) {
            throw CommandFailure(summaryPath.string() + ": cannot write", kExitOutput);
        }
    };

    const Measurer measurer{plan,
                            cut,
                            baseThreshold,
                            parseFeatureTone(o.feature),
                            parseEdgeMethod(o.interp),
                            sceneSweep ? sceneSweep->imageName() : kIntensityFileName};
    std::string methodNote;

    // The feature tracked: at --at, else the one the auto rule finds in the run nearest best
    // focus (the smallest |defocus|, else the first run), measured first.
    std::size_t reference = 0;
    for (std::size_t a = 0; a < plan.axes.size(); ++a) {
        if (!isFocusAxis(plan.axes[a].name)) {
            continue;
        }
        double best = INFINITY;
        for (std::size_t r = 0; r < total; ++r) {
            const double z = std::fabs(plan.axes[a].values[plan.runs[r].choice[a]].number);
            if (z < best) {
                best = z;
                reference = r;
            }
        }
    }
    Tracking tracking;
    if (o.at) {
        tracking.at = o.at;
        tracking.origin = std::string(1, cut.axis == 'y' ? 'x' : 'y') + "=" + exactNumber(*o.at);
    }

    std::size_t done = 0;
    std::size_t failedRuns = 0;
    for (const RunResult& r : results) {
        done += r.done ? 1 : 0;
    }
    ProgressBar progress("sweep", "runs", o.quiet);
    const auto failedNote = [&failedRuns] {
        return failedRuns ? ", " + std::to_string(failedRuns) + " failed" : std::string();
    };
    progress.update(done, total, failedNote());

    // The runs share one pool: one lane per run at a time, each lane with its own workspace,
    // made when the lane first runs. A run's bits do not depend on the lane or the pool.
    ThreadPool pool(static_cast<int>(jobs));
    std::vector<std::optional<RunStorage>> storage(static_cast<std::size_t>(pool.size()));
    std::mutex mutex;  // guards the results, summary.csv, the progress bar and methodNote
    const auto runOne = [&](std::size_t r, int lane) {
        const SweepRun& run = plan.runs[r];
        const fs::path runDir = dir / run.directory;
        RunImage image;
        if (sceneSweep) {
            image = sceneRunImage(*sceneSweep, plan, run, cut, runDir, keepTables);
        } else {
            std::string failure;
            try {
                freshDirectory(runDir);
                const std::string inputPath = (runDir / kInputFileName).string();
                replaceFile(inputPath, plan.inputOf(run));
                std::optional<RunStorage>& mine = storage[static_cast<std::size_t>(lane)];
                if (!mine) {
                    mine = RunStorage::create(1);
                }
                const SingleRun single = runSingle(inputPath, runDir.string(), *mine);
                if (single.status != kExitSuccess) {
                    failure = relativeProblem(single.problem, runDir);
                }
            } catch (const std::exception& e) {
                failure = relativeProblem(e.what(), runDir);
            }
            image = engineRunImage(plan, run, cut, runDir, failure);
        }
        std::string note;
        RunResult result = measurer.measure(run, image, tracking, note);
        if (sceneSweep && o.plot) {
            result.profile = std::move(image.profile);  // the profiles plot has no table to read
        }
        if (!keepTables) {  // and a scene run's directory of an earlier sweep with --force
            std::error_code ignored;
            fs::remove_all(runDir, ignored);
        }
        const std::lock_guard<std::mutex> lock(mutex);
        if (methodNote.empty()) {
            methodNote = note;
        }
        results[r] = std::move(result);
        ++done;
        if (results[r].failed) {
            ++failedRuns;
            std::string first;
            for (const SummaryRow& row : results[r].rows) {
                if (row.status == "failed" && first.empty()) {
                    first = row.fields.back();
                }
            }
            progress.message("aerial: sweep: " + run.directory + " (" +
                                 describeChoice(plan, run.choice, true) + "): " + first,
                             done, total, failedNote());
        }
        advance();
        progress.update(done, total, failedNote());
    };

    // The reference run first, alone: the rest are measured against its feature.
    if (!o.at && total > 0) {
        if (!results[reference].done) {
            runOne(reference, 0);
        }
        for (const SummaryRow& row : results[reference].rows) {
            if (!std::isnan(row.centre)) {
                tracking.at = row.centre;
                tracking.origin = plan.runs[reference].directory;
                break;
            }
        }
    }
    std::vector<std::size_t> pending;
    for (std::size_t r = 0; r < total; ++r) {
        if (!results[r].done) {
            pending.push_back(r);
        }
    }
    pool.forEach(static_cast<int>(pending.size()), [&](int index, int lane) {
        runOne(pending[static_cast<std::size_t>(index)], lane);
    });
    summary.reset();

    if (!methodNote.empty()) {
        progress.message("aerial: sweep: warning: " + methodNote, done, total, failedNote());
    }

    if (o.plot) {
        std::vector<std::string> swept;
        for (const SweepAxis& axis : plan.axes) {
            swept.push_back(axis.name);
        }
        std::string subtitle;
        if (sceneSweep) {
            subtitle = fs::path(o.input).filename().string() + ", the " +
                       (sceneSweep->resist ? "resist image (dose 1)" : "aerial image");
        } else {
            subtitle = runDescription(InputTableText(original), swept);
        }
        try {
            drawSweepPlots(plan, results, dir, subtitle, baseThreshold, keepTables, cut,
                           sceneSweep ? "nm" : inputLengthUnit(InputTableText(original)),
                           sceneSweep && sceneSweep->resist ? "resist image (dose 1)"
                                                            : "intensity");
        } catch (const PlotError& e) {
            throw CommandFailure(std::string("sweep: plot: ") + e.what(), kExitOutput);
        }
    }
    std::size_t failed = 0;
    for (const RunResult& r : results) {
        failed += r.failed ? 1 : 0;
    }
    if (failed > 0) {
        throw CommandFailure("sweep: " + std::to_string(failed) + " of " + std::to_string(total) +
                             " runs failed; see " + summaryPath.string());
    }
}

}  // namespace

Command addSweepCommand(CLI::App& app) {
    auto options = std::make_shared<SweepOptions>();
    CLI::App* cmd = app.add_subcommand(
        "sweep",
        "Run the engine once per parameter value (two parameters: every pair), in parallel,\n"
        "each run in its own directory DIR/run-NNNN, and measure every image along a cut into\n"
        "DIR/summary.csv. A scene file is run through the physical model instead.");
    cmd->add_option("input", options->input,
                    "the input table IN_FM.txt to vary, or a scene file (.toml, or any file\n"
                    "with a [table] header and no gridSize line)")
        ->required();
    cmd->add_option("--param", options->params,
                    "parameter to sweep: defocus, sigma, na, tiltX, tiltY, aberrX1..6,\n"
                    "aberrY1..6, or threshold / dose (measurement only: the threshold used is\n"
                    "threshold / dose); give once or twice. For a scene: any dotted key, as\n"
                    "--set of `aerial image` takes it (optics.defocus, source.sigma,\n"
                    "mask.lines.0.width, resist.diffusion, ...), or threshold / dose, or with\n"
                    "[resist] resist.threshold / resist.dose (measurement only)")
        ->required()
        ->take_all();
    cmd->add_option("--set", options->set,
                    "KEY=VALUE: a scene value for every run, before the swept ones (as for\n"
                    "`aerial image`)")
        ->take_all()
        ->expected(1);
    cmd->add_option("--values", options->values,
                    "values of the matching --param: A:B:COUNT (COUNT evenly spaced values,\n"
                    "A and B included) or v1,v2,...; write --values=-1:1:5 for a negative start")
        ->required()
        ->take_all();
    cmd->add_option("-j,--jobs", options->jobs,
                    "runs at a time, on threads of this process (default: the core count)");
    cmd->add_option("-o,--output", options->output, "directory for the runs and summary.csv")
        ->required();
    cmd->add_option("--cut", options->cut, "the cut measured: y=VALUE or x=VALUE")->required();
    cmd->add_option("--threshold", options->threshold,
                    "intensity threshold (the base for dose); a scene with [resist] uses\n"
                    "resist.threshold instead");
    cmd->add_option("--feature", options->feature, "auto, line or space (as for metrics)")
        ->check(CLI::IsMember({"auto", "line", "space"}))
        ->capture_default_str();
    cmd->add_option("--interp", options->interp, "edges: exact or linear (as for metrics)")
        ->check(CLI::IsMember({"exact", "linear"}))
        ->capture_default_str();
    cmd->add_option("--at,--feature-near", options->at,
                    "track the feature containing X along the cut in every run (default: the\n"
                    "feature the auto rule finds in the run nearest best focus)")
        ->type_name("X");
    cmd->add_option("--max-runs", options->maxRuns,
                    "refuse a plan of more runs than this before starting any")
        ->capture_default_str();
    cmd->add_option("--keep", options->keep,
                    "tables: keep every run's directory; none: keep only summary.csv (each run's\n"
                    "directory is removed once it is measured)")
        ->check(CLI::IsMember({"tables", "none"}))
        ->capture_default_str();
    cmd->add_flag("--plot", options->plot,
                  "draw DIR/bossung.png (CD against defocus, one curve per value of the other\n"
                  "parameter) and DIR/profiles.png (the profiles along the cut through focus,\n"
                  "negative values dashed)");
    cmd->add_flag("--force", options->force,
                  "start again in a directory that is not empty: run directories of an earlier\n"
                  "sweep that this one does not make are removed, links are replaced, never\n"
                  "followed");
    cmd->add_flag("--resume", options->resume,
                  "continue an interrupted sweep in DIR: runs already in summary.csv (and not\n"
                  "failed) are kept, the others run");
    cmd->add_flag("-q,--quiet", options->quiet, "no progress bar, plan line or warnings");
    cmd->footer(
        "Before the first run the whole plan is checked: the parameters and values, the cut\n"
        "against the grid, the run count against --max-runs, the disk it needs against the free\n"
        "space, and the warnings of `aerial check` on the input and on every run's input.\n"
        "Each run's IN_FM.txt is the original with only the swept cell (column 2 of the\n"
        "parameter's line) replaced; one run's input is held at a time. summary.csv grows as the\n"
        "runs finish, always in plan order, identical for any -j. A run that fails, or whose\n"
        "image cannot be measured, is reported and marked failed in summary.csv; the others go\n"
        "on, and the exit status is 1. A threshold that bounds no feature at the tracked\n"
        "position is a result (status no-feature), not a failure.\n"
        "A scene: every run's scene is read before the first run (a refused value names the\n"
        "run); each image is computed on one thread, the runs in parallel; DIR/run-NNNN holds\n"
        "intensity.npy, image.json and, with [resist], resist.npy. With [resist] the profile is\n"
        "the resist image at dose 1 (the Gaussian diffusion of the aerial image), measured at\n"
        "resist.threshold / resist.dose: the printed edge of `aerial image`'s contour. Without\n"
        "it, the aerial image at --threshold / dose.\n" +
        std::string(kExitStatusHelp));
    return {cmd, [options] {
        runSweep(*options);
        return kExitSuccess;
    }};
}

}  // namespace aerial::tools
