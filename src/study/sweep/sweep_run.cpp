#include "study/sweep/sweep_run.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "study/analysis/image_metrics.hpp"
#include "study/analysis/input_table_edit.hpp"
#include "study/analysis/metrics_report.hpp"
#include "study/analysis/result_table_reader.hpp"
#include "study/image_io/image_files.hpp"
#include "physical/imaging/image.hpp"
#include "physical/imaging/scene_file.hpp"
#include "engine/input/input_layout.hpp"
#include "engine/input/input_table_reader.hpp"
#include "engine/optics/optics_formulas.hpp"
#include "engine/optics/pupil_transform.hpp"
#include "study/inputs/input_check.hpp"
#include "engine/model/protocol.hpp"
#include "base/parallel/thread_pool.hpp"
#include "base/status/exit_status.hpp"
#include "study/plotting/gnuplot.hpp"
#include "study/plotting/table_plots.hpp"
#include "physical/resist/resist_model.hpp"
#include "io/files/file_io.hpp"
#include "study/support/single_run.hpp"
#include "study/sweep/lane_memory.hpp"
#include "study/support/terminal_text.hpp"

namespace aerial::tools {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSummaryName = "summary.csv";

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
    std::string status;               // ok, no-feature, merged, failed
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
    // With a dose per resist image: the profile of each of the plan's imageDoses(), `profile`
    // being the one nearest the scene's dose.
    std::vector<Profile> doseProfiles;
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
        const std::optional<double>& pupil = image.pupil;
        const std::string& failure = image.failure;
        for (const SweepMeasurement& m : plan.measurementsOf(run, baseThreshold)) {
            // Set whenever there is no failure.
            const Profile* const profile = !image.doseProfiles.empty()
                                         ? &image.doseProfiles[plan.imageDoseIndex(m)]
                                     : image.profile ? &*image.profile
                                                     : nullptr;
            SummaryRow row;
            row.choice = m.choice;
            row.status = "failed";
            std::vector<std::string> metricFields(metricsCsvHeader().size());
            metricFields[1] = exactNumber(m.threshold);
            std::string message = failure;
            if (failure.empty() && profile != nullptr) {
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
                    row.status = metrics.tone ? (metrics.merged ? "merged" : "ok") : "no-feature";
                    if (metrics.merged) {
                        // Not one feature: no CD for a window to take, the reason in the row.
                        message = mergedMessage(metrics, profile->alongAxis);
                    } else if (metrics.tone) {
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
                throw SweepFailure(
                    summaryPath.string() +
                        ": its columns are not this sweep's: --resume continues the "
                        "same sweep only (or use --force to start again)",
                    SweepFailure::Usage);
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
                throw SweepFailure(summaryPath.string() + ": run " + fields[0] +
                                         " has other values than this sweep's: --resume continues "
                                         "the same sweep only (or use --force to start again)",
                                     SweepFailure::Usage);
            }
            SummaryRow row;
            row.fields = fields;
            row.status = fields[statusColumn];
            if (row.status == "ok") {  // a merged row's CD is not one feature's
                row.cd = numberField(fields, cdColumn);
                row.centre =
                    0.5 * (numberField(fields, leftColumn) + numberField(fields, rightColumn));
            }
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
void drawSweepPlots(SweepReporter& reporter, const SweepPlan& plan,
                    const std::vector<RunResult>& results,
                    const fs::path& dir, const std::string& subtitle, double baseThreshold,
                    bool tablesKept, const CutLine& cut, const std::string& unit,
                    const std::string& valueLabel) {
    if (plan.axes.empty()) {
        return;
    }
    std::size_t xAxis = 0;
    for (std::size_t a = 0; a < plan.axes.size(); ++a) {
        if (plan.axes[a].isFocus()) {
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
        bossung.xLabel = plan.axes[xAxis].isFocus()
                             ? plan.axes[xAxis].name + " (" + unit + ")"
                             : plan.axes[xAxis].name;
        bossung.yLabel = "CD (" + unit + ")";
        target.path = (dir / "bossung.png").string();
        runGnuplot(target, curvesScript(curves, bossung));
    } else {
        reporter.note("aerial: sweep: plot: no run has a feature bounded by the threshold: no "
                      "Bossung curves drawn (see the status column of summary.csv)");
    }

    // Profiles through focus: one curve per run along the x axis's parameter (the other run
    // parameter, if any, at its first value); negative values dashed, so that -z and +z curves,
    // which coincide for a symmetric image, both show.
    if (!plan.axes[xAxis].needsRun) {
        return;
    }
    const bool inMemory = !results.empty() && results.front().profile.has_value();
    if (!tablesKept && !inMemory) {
        reporter.note("aerial: sweep: plot: --keep none removed the tables: no profiles drawn");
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
        thresholdSwept = thresholdSwept || axis.isThreshold();
    }
    if (!thresholdSwept) {
        const double level = plan.dosePerImage ? baseThreshold : baseThreshold / plan.baseDose;
        po.horizontalLine = level;
        po.horizontalLabel = "threshold " + legendNumber(level);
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
        throw SweepFailure("sweep: cut " + std::string(1, cut.axis) + "=" +
                                 exactNumber(cut.value) + " lies outside the grid, which spans " +
                                 exactNumber(lo) + " to " + exactNumber(hi),
                             SweepFailure::Usage);
    }
}

// The warnings of `aerial check` on the input, and those that only some runs' inputs draw, once
// each with the number of runs, before any run; the codes of --no-warn are left out. Every run's
// input is checked in memory from the plan's values (no file is written), the runs spread over
// `jobs` threads, the counts taken in plan order.
void reportPlanWarnings(const SweepRequest& o, const SweepPlan& plan, bool quiet,
                        std::size_t jobs, SweepReporter& reporter) {
    const auto silenced = [&o](const std::string& code) {
        return std::find(o.noWarn.begin(), o.noWarn.end(), code) != o.noWarn.end();
    };
    std::set<std::string> known;
    const InputCheck base = checkInputText(plan.original, o.input);
    for (const CheckWarning& w : base.warnings) {
        known.insert(w.code);
        if (!quiet && !silenced(w.code)) {
            reporter.note(o.input + (w.line > 0 ? ":" + std::to_string(w.line) : "") +
                          ": warning: " + w.message);
        }
    }
    if (quiet || plan.runs.size() < 2) {
        return;
    }
    // Per run: the codes it draws beyond the base's, with their messages.
    std::vector<std::vector<std::pair<std::string, std::string>>> drawn(plan.runs.size());
    ThreadPool pool(static_cast<int>(std::max<std::size_t>(1, jobs)));
    pool.forEach(static_cast<int>(plan.runs.size()), [&](int r, int /*lane*/) {
        const SweepRun& run = plan.runs[static_cast<std::size_t>(r)];
        const InputCheck check = checkInputText(plan.inputOf(run), o.input);
        std::set<std::string> codes;
        for (const CheckWarning& w : check.warnings) {
            if (!known.count(w.code) && !silenced(w.code) && codes.insert(w.code).second) {
                drawn[static_cast<std::size_t>(r)].emplace_back(w.code, w.message);
            }
        }
    });
    struct Seen {
        std::size_t runs = 0;
        std::string first;
        std::string message;
    };
    std::map<std::string, Seen> seen;
    for (std::size_t r = 0; r < plan.runs.size(); ++r) {
        for (const auto& [code, message] : drawn[r]) {
            Seen& s = seen[code];
            if (s.runs++ == 0) {
                const SweepRun& run = plan.runs[r];
                s.first = run.directory + " (" + describeChoice(plan, run.choice, true) + ")";
                s.message = message;
            }
        }
    }
    for (const auto& [code, s] : seen) {
        reporter.note("aerial: sweep: warning in " + std::to_string(s.runs) + " of " +
                      std::to_string(plan.runs.size()) + " runs, first " + s.first + ": " +
                      s.message);
    }
}

// Makes `path` a fresh, empty, real directory: a link planted there is removed, not followed.
void freshDirectory(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (fs::exists(status) || fs::is_symlink(status)) {
        fs::remove_all(path, error);  // removes a link itself, never what it points to
        if (error) {
            throw SweepFailure(path.string() + ": cannot remove: " + error.message(),
                                 SweepFailure::Output);
        }
    }
    fs::create_directory(path, error);
    if (error) {
        throw SweepFailure(path.string() + ": cannot create: " + error.message(), SweepFailure::Output);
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

// The measurement axes a resist takes: a height of a developed profile (1 − height is its
// level), the threshold of one linear in dose, not the other way round.
void checkResistAxes(const SweepRequest& o, const SweepPlan& plan, const resist::ResistModel& model) {
    for (const SweepAxis& axis : plan.axes) {
        if (axis.isHeight() && model.linearInDose()) {
            throw SweepFailure("sweep: 'resist.height': the " + model.kind() + " resist of " +
                                   o.input +
                                   " prints at a threshold, not at a height of a developed "
                                   "profile: sweep resist.threshold",
                               SweepFailure::Usage);
        }
        if (axis.isThreshold() && !model.linearInDose()) {
            throw SweepFailure("sweep: '" + axis.name + "': the " + model.kind() +
                                   " resist of " + o.input +
                                   " is measured at a height of its developed profile: sweep "
                                   "resist.height (0 .. 1 from the bottom)",
                               SweepFailure::Usage);
        }
    }
}

// A scene being swept: its text parsed once with the overrides every run shares (--set), the
// base scene's grid and resist.
struct SceneSweep {
    std::string path;
    std::shared_ptr<const imaging::SceneSource> source;
    imaging::SceneFile base;
    ImageGrid grid;
    bool resist = false;  // measured on the resist image, else on the aerial image
    // The resist is not linear in dose (a developed profile): each dose is its own resist
    // image, measured with linear edges (the profile is not band-limited).
    bool dosePerImage = false;
    double threshold = 0.0;  // the base scene's resist's (1 − height for a developed profile)
    int slices = 1;          // depth slices of the resist volume
    std::string imageName() const { return resist ? "resist.npy" : "intensity.npy"; }
};

// The scene of one run: the parsed scene with the run's swept values set.
imaging::SceneFile sceneOfRun(const SceneSweep& sweep, const SweepPlan& plan, const SweepRun& run) {
    return sweep.source->scene(plan.valuesOf(run));
}

// Reads the base scene and every run's scene before any run: a value the scene reader refuses
// stops the sweep here, naming the run. Warnings as for an engine input: the base scene's, then
// those only some runs draw, once each with their count.
SceneSweep prepareSceneSweep(const SweepRequest& o, const SweepPlan& plan,
                             SweepReporter& reporter) {
    SceneSweep sweep;
    sweep.path = o.input;
    const fs::path p(o.input);
    const std::string baseDirectory =
        o.baseDirectory ? *o.baseDirectory
                        : (p.has_parent_path() ? p.parent_path().string() : ".");
    try {
        sweep.source = o.source ? o.source
                                : std::make_shared<const imaging::SceneSource>(
                                      plan.original, o.input, baseDirectory, o.set);
        sweep.base = sweep.source->scene();
        sweep.grid = imaging::imageGrid(sweep.base.scene.image, sweep.base.scene.mask,
                                        sweep.base.scene.optics);
    } catch (const imaging::SceneError& e) {
        throw SweepSceneFailure(e.what());
    } catch (const std::exception& e) {
        throw SweepFailure(std::string(e.what()), SweepFailure::Usage);
    }
    const auto model = resist::resistOf(sweep.base.scene);
    sweep.resist = model != nullptr;
    if (model) {
        // Every run would fail the same way: say so once, before any.
        if (const std::string problem = model->gridProblem(sweep.grid); !problem.empty()) {
            throw SweepFailure(o.input + ": " + problem, SweepFailure::Usage);
        }
        sweep.dosePerImage = !model->linearInDose();
        sweep.threshold = model->threshold();
        checkResistAxes(o, plan, *model);
    } else {
        for (const SweepAxis& axis : plan.axes) {
            if (axis.isHeight()) {
                throw SweepFailure("sweep: 'resist.height': " + o.input +
                                       " has no [resist]: a height is one of a developed resist "
                                       "profile (a [resist] of model \"car\")",
                                   SweepFailure::Usage);
            }
        }
    }
    if (sweep.base.scene.stack && sweep.base.scene.stack->keepsSlices()) {
        sweep.slices = static_cast<int>(sweep.base.scene.stack->depths().size());
    }
    const std::set<std::string> known(sweep.base.warnings.begin(), sweep.base.warnings.end());
    std::map<std::string, std::pair<std::size_t, std::string>> seen;  // runs, first run
    for (const SweepRun& run : plan.runs) {
        imaging::SceneFile file;
        try {
            file = sceneOfRun(sweep, plan, run);
            (void)imaging::imageGrid(file.scene.image, file.scene.mask, file.scene.optics);
        } catch (const std::exception& e) {
            const std::string what = "sweep: " + run.directory + " (" +
                                     describeChoice(plan, run.choice, true) + "): " + e.what();
            if (dynamic_cast<const imaging::SceneError*>(&e) != nullptr) {
                throw SweepSceneFailure(what);
            }
            throw SweepFailure(what, SweepFailure::Usage);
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
            reporter.note(o.input + ": warning: " + w);
        }
        for (const auto& [message, count] : seen) {
            reporter.note("aerial: sweep: warning in " + std::to_string(count.first) + " of " +
                          std::to_string(plan.runs.size()) + " runs, first " + count.second +
                          ": " + message);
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
        throw SweepFailure("sweep: cut " + std::string(1, cut.axis) + "=" +
                                 exactNumber(cut.value) + " lies outside the grid, which spans " +
                                 exactNumber(lo) + " to " + exactNumber(hi),
                             SweepFailure::Usage);
    }
}

// The resist images of one scene run and the files they are kept in: for a resist linear in
// dose the image at dose 1 (the dose divides the threshold at the measurement; resist.npy holds
// it at the scene's dose), else one image per dose of the plan, each the run's aerial image
// through the whole chain (resist.npy, or resist-dose-VALUE.npy per swept dose).
struct RunResistImages {
    std::vector<std::vector<double>> images;  // measured: one, or one per imageDoses()
    std::vector<std::string> files;           // kept, beside the doses they hold
    std::vector<double> fileDoses;
};

RunResistImages runResistImages(const resist::ResistModel& model, const SweepPlan& plan,
                                const imaging::AerialImage& image) {
    RunResistImages out;
    if (model.linearInDose()) {
        out.images.push_back(model.image(image, 1.0));
        out.files = {"resist.npy"};
        out.fileDoses = {model.dose()};
        return out;
    }
    const std::vector<double> doses = plan.imageDoses();
    const SweepAxis* doseAxis = nullptr;
    for (const SweepAxis& axis : plan.axes) {
        doseAxis = axis.isDose() ? &axis : doseAxis;
    }
    for (std::size_t d = 0; d < doses.size(); ++d) {
        out.images.push_back(model.image(image, doses[d]));
        // A dose's text is a number (checked with the plan): safe in a file name.
        out.files.push_back(doseAxis ? "resist-dose-" + doseAxis->values[d].text + ".npy"
                                     : "resist.npy");
        out.fileDoses.push_back(doses[d]);
    }
    return out;
}

// The index of the dose nearest `dose` (the first of equals).
std::size_t nearestDose(const std::vector<double>& doses, double dose) {
    std::size_t best = 0;
    for (std::size_t d = 1; d < doses.size(); ++d) {
        if (std::fabs(doses[d] - dose) < std::fabs(doses[best] - dose)) {
            best = d;
        }
    }
    return best;
}

// One scene run: its image on this thread alone (the pool is the parallelism), its resist
// images when there is a resist, the files kept, and the profiles along the cut.
RunImage sceneRunImage(const SceneSweep& sweep, const SweepPlan& plan, const SweepRun& run,
                       const CutLine& cut, const fs::path& runDir, bool keep) {
    RunImage out;
    try {
        const auto start = std::chrono::steady_clock::now();
        const imaging::SceneFile file = sceneOfRun(sweep, plan, run);
        imaging::ImagingOptions options;
        options.threads = 1;
        const imaging::AerialImage image = imaging::computeImage(file.scene, options);
        const auto model = resist::resistOf(file.scene, 1);
        RunResistImages resist;
        if (model) {
            resist = runResistImages(*model, plan, image);
        }
        const ImageGrid& g = image.grid;
        if (keep) {
            freshDirectory(runDir);
            writeFile((runDir / "intensity.npy").string(), npyBytes(image.intensity, g.ny, g.nx));
            for (std::size_t f = 0; f < resist.files.size(); ++f) {
                std::vector<double> kept = resist.images[f];
                if (model->linearInDose()) {
                    for (double& v : kept) {
                        v *= model->dose();
                    }
                }
                writeFile((runDir / resist.files[f]).string(), npyBytes(kept, g.ny, g.nx));
            }
            ImageRunInfo info;
            info.scene = sweep.path;
            info.threads = 1;
            info.totalSeconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            info.warnings = file.warnings;
            info.resistFiles = resist.files;
            info.resistDoses = resist.fileDoses;
            writeFile((runDir / "image.json").string(), imageJson(file.scene, image, info));
        }
        try {
            const auto profileOf = [&](const std::vector<double>& values) {
                return extractProfile(
                    SampledImage{values, g.nx, g.ny, g.x0, g.y0, g.pixel[0], g.pixel[1]}, cut);
            };
            if (!model) {
                out.profile = profileOf(image.intensity);
            } else if (model->linearInDose()) {
                out.profile = profileOf(resist.images.front());
            } else {
                for (const std::vector<double>& developed : resist.images) {
                    out.doseProfiles.push_back(profileOf(developed));
                }
                out.profile = out.doseProfiles[nearestDose(plan.imageDoses(), model->dose())];
            }
        } catch (const MetricsError& e) {
            out.failure = sweep.imageName() + ": " + e.what();
        }
    } catch (const std::exception& e) {
        out.failure = relativeProblem(e.what(), runDir);
    }
    return out;
}

// The run's intensity at full precision as a table: axis (k - N/2) * pitch, values [y][x].
ResultTable engineDoubles(const RunStorage& storage, const std::string& input) {
    const InputTableText text(input);
    const int n = std::min(text.integerParameter(findInputParameter("gridSize")->row), 128);
    const double pitch = text.realParameter(findInputParameter("pitch")->row);
    ResultTable table;
    table.kind = TableKind::Intensity;
    table.size = n;
    const int half = n / 2;
    for (int k = 0; k < n; ++k) {
        table.axis.push_back(static_cast<double>(k - half) * pitch);
    }
    table.values.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
    for (int iy = 0; iy < n; ++iy) {
        for (int ix = 0; ix < n; ++ix) {
            table.values[static_cast<std::size_t>(iy) * static_cast<std::size_t>(n) +
                         static_cast<std::size_t>(ix)] =
                storage.result->intensity.values[static_cast<std::size_t>(ix)]
                                                [static_cast<std::size_t>(iy)];
        }
    }
    return table;
}

// One engine run's table, read back for its measurement.
RunImage engineRunImage(const SweepPlan& plan, const SweepRun& run, const CutLine& cut,
                        const fs::path& runDir, std::string failure, const RunStorage* doubles) {
    RunImage out;
    out.failure = std::move(failure);
    if (out.failure.empty()) {
        try {
            const ResultTable table = doubles != nullptr
                                          ? engineDoubles(*doubles, plan.inputOf(run))
                                          : readResultTable((runDir / kIntensityFileName).string());
            out.profile = extractProfile(table, cut);
            out.pupil = pupilRadiusOf(plan.inputOf(run));
        } catch (const std::exception& e) {
            out.failure = e.what();
        }
    }
    return out;
}

// Everything a sweep is checked for before it touches the output directory.
struct PreparedSweep {
    SweepPlan plan;
    std::optional<SceneSweep> sceneSweep;
    CutLine cut;
    double baseThreshold = 1.0;
    std::string original;
};

PreparedSweep prepareSweep(const SweepRequest& o, SweepReporter& reporter) {
    if (o.params.size() != o.values.size()) {
        throw SweepFailure("sweep: give one --values for every --param", SweepFailure::Usage);
    }
    if (o.params.empty() || o.params.size() > 2) {
        throw SweepFailure("sweep: give one or two --param NAME --values VALUES pairs",
                             SweepFailure::Usage);
    }
    if (o.jobs < 0) {
        throw SweepFailure("sweep: -j " + std::to_string(o.jobs) +
                               ": give 0 (the core count) or a positive count of runs at a time",
                           SweepFailure::Usage);
    }
    if (o.force && o.resume) {
        throw SweepFailure("sweep: --force starts again, --resume continues: give one",
                             SweepFailure::Usage);
    }
    // The input is read first to know its kind; a file that cannot be read is reported after
    // the options, as before.
    // A FIFO or a device is refused as run and check refuse it, before anything is opened.
    std::string original;
    std::optional<std::string> readProblem;
    if (o.source) {
        original.clear();  // parsed already
    } else if (o.text) {
        original = *o.text;
    } else if (!(readProblem = inputFileProblem(o.input))) {
        try {
            original = readWholeFile(o.input);
        } catch (const FileError& e) {
            readProblem = e.what();
        }
    }
    const bool scene =
        o.source || (!readProblem && (o.scene ? *o.scene : isSceneInput(o.input, original)));
    if (!scene && !o.set.empty()) {
        throw SweepFailure("sweep: --set changes a scene file; " + o.input +
                                 " is an engine input table",
                             SweepFailure::Usage);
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
        throw SweepFailure(std::string("sweep: ") + e.what(), SweepFailure::Usage);
    }
    bool thresholdGiven = false;  // swept, or the resist's
    bool resistSwept = false;
    for (const SweepAxis& axis : axes) {
        thresholdGiven = thresholdGiven || axis.isThreshold();
        resistSwept = resistSwept ||
                      ((axis.isThreshold() || axis.isDose()) && axis.name.rfind("resist.", 0) == 0);
    }
    if (o.threshold && !(*o.threshold > 0.0 && std::isfinite(*o.threshold))) {
        throw SweepFailure("sweep: --threshold must be a positive number", SweepFailure::Usage);
    }
    if (readProblem) {
        throw SweepFailure(*readProblem, SweepFailure::Usage);
    }
    SweepPlan plan;
    try {
        if (scene) {
            plan = makeSceneSweepPlan(original, std::move(axes), o.maxRuns);
        } else {
            plan = makeSweepPlan(original, std::move(axes), o.maxRuns);
        }
    } catch (const SweepError& e) {
        throw SweepFailure(o.input + ": " + e.what(), SweepFailure::Usage);
    }
    std::optional<SceneSweep> sceneSweep;
    double baseThreshold = o.threshold.value_or(1.0);
    if (scene) {
        sceneSweep = prepareSceneSweep(o, plan, reporter);
        if (const auto& resist = sceneSweep->base.scene.resist) {
            // The resist's own threshold and dose; a second threshold would be ambiguous.
            if (o.threshold) {
                throw SweepFailure(
                    "sweep: " + o.input +
                        " has [resist]: its threshold is resist.threshold (sweep it, or --set "
                        "it), not --threshold",
                    SweepFailure::Usage);
            }
            baseThreshold = sceneSweep->threshold;
            plan.baseDose = resist->dose;
            plan.dosePerImage = sceneSweep->dosePerImage;
            thresholdGiven = true;
        } else if (resistSwept) {
            std::string name;
            for (const SweepAxis& axis : plan.axes) {
                name = (axis.isThreshold() || axis.isDose()) && axis.name.rfind("resist.", 0) == 0
                           ? axis.name
                           : name;
            }
            throw SweepFailure("sweep: '" + name + "': this sweep measures the aerial image: " +
                                   o.input +
                                   " has no [resist]: sweep threshold or dose (of the aerial "
                                   "image), or add a [resist] table",
                               SweepFailure::Usage);
        }
        checkSceneCut(*sceneSweep, cut);
    } else {
        checkCut(plan, cut);
    }
    if (!o.threshold && !thresholdGiven) {
        throw SweepFailure("sweep: --threshold is needed (or sweep the threshold)", SweepFailure::Usage);
    }

    return PreparedSweep{std::move(plan), std::move(sceneSweep), cut, baseThreshold,
                         std::move(original)};
}

// The memory one run touches. An engine run: its workspace (fixed by the largest grid) and the
// three tables of (N + 1)^2 cells as text and as doubles read back. A scene run: its image's
// fields and spectra, an allowance of 24 complex grids of nx x ny (counted from the grids the
// Abbe and Hopkins paths allocate, not measured), and the table of the source; with a developed
// profile, the bake's six volumes of nx x ny x slices doubles (intensity, acid, the bake's
// acid, quencher and inhibitor, the slices themselves) and the profile of each dose.
double workingBytesPerRun(const PreparedSweep& p) {
    if (p.sceneSweep) {
        const double cells =
            static_cast<double>(p.sceneSweep->grid.nx) * static_cast<double>(p.sceneSweep->grid.ny);
        const double bake = p.sceneSweep->dosePerImage
                                ? cells * 8.0 *
                                      (6.0 * static_cast<double>(p.sceneSweep->slices) +
                                       static_cast<double>(p.plan.imageDoses().size()))
                                : 0.0;
        return cells * 16.0 * 24.0 + bake + 4.0 * 1024 * 1024;
    }
    const InputTableText table(p.plan.original);
    const int n = std::clamp(table.integerParameter(findInputParameter("gridSize")->row), 0,
                             kParameterCells[kGridSizeIndex].cap);
    const double cells = static_cast<double>(n + 1) * static_cast<double>(n + 1);
    const double workspace = static_cast<double>(
        sizeof(InputReadBuffers) + sizeof(SpectrumWorkspace) + sizeof(ImagingWorkspace) +
        sizeof(ImagingWorkspace::Source) + sizeof(PupilLane) + sizeof(aerial::RunInput) +
        sizeof(aerial::RunResult));
    return workspace + 3.0 * cells * (24.0 + 8.0) + 1024.0 * 1024;
}

// At most `wanted` runs at a time, fewer when their memory would not fit in what is available
// (MemAvailable, and the room under RLIMIT_AS with each thread's stack and allocator arena):
// a run that cannot get its memory fails with std::bad_alloc, so too many lanes lose runs
// instead of being slower. Says so on stderr when it lowers -j.
std::size_t lanesForMemory(std::size_t wanted, const PreparedSweep& p, SweepReporter& reporter) {
    const LaneCost cost{workingBytesPerRun(p), threadReservation()};
    const MemoryRoom room = memoryRoom();
    const std::size_t lanes = lanesThatFit(wanted, cost, room);
    if (lanes < wanted) {
        std::string left;
        if (room.available) {
            left += megabytes(*room.available) + " of memory available";
        }
        if (room.addressSpace) {
            left += (left.empty() ? "" : ", ") + megabytes(*room.addressSpace) +
                    " of address space left under its limit";
        }
        reporter.note("sweep: -j " + std::to_string(wanted) + " lowered to " +
                      std::to_string(lanes) + " runs at a time: each needs about " +
                      megabytes(cost.working) + " and a thread about " +
                      megabytes(cost.reserved) + " of address space; " + left);
    }
    return lanes;
}

// The output directory and the disk the plan needs; the plan line and its warnings. Returns
// the runs at a time.
std::size_t checkOutput(const SweepRequest& o, const PreparedSweep& p, SweepReporter& reporter) {
    // Never write over an earlier sweep unless asked to.
    const SweepPlan& plan = p.plan;
    const std::optional<SceneSweep>& sceneSweep = p.sceneSweep;
    const fs::path dir(o.output);
    std::error_code error;
    if (fs::exists(dir, error) && !fs::is_empty(dir, error) && !o.force && !o.resume) {
        throw SweepFailure(
            o.output + ": directory is not empty (--force to start again, --resume to continue)",
            SweepFailure::Output);
    }

    const std::size_t total = plan.runs.size();
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t wanted = std::max<std::size_t>(
        1, std::min<std::size_t>(total, o.jobs > 0 ? static_cast<std::size_t>(o.jobs) : cores));
    const std::size_t jobs = lanesForMemory(wanted, p, reporter);
    const bool keepTables = o.keepTables;

    // The disk the plan needs, against what the file system has free.
    // A scene run keeps intensity.npy and a resist image (one per dose for a developed profile).
    const double resistFiles =
        !sceneSweep || !sceneSweep->resist
            ? 0.0
            : static_cast<double>(sceneSweep->dosePerImage ? plan.imageDoses().size() : 1);
    const double perRun =
        sceneSweep ? static_cast<double>(sceneSweep->grid.nx) *
                             static_cast<double>(sceneSweep->grid.ny) * 8.0 * (1.0 + resistFiles) +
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
        throw SweepFailure("sweep: " + std::to_string(total) + " runs need about " +
                                 megabytes(needed) + " in " + o.output + ", but only " +
                                 megabytes(static_cast<double>(space.available)) +
                                 " are free (--keep none keeps only summary.csv)",
                             SweepFailure::Output);
    }
    if (!o.quiet) {
        reporter.note("sweep: " + std::to_string(total) + " run" + (total == 1 ? "" : "s") +
                      " in " + o.output + ", about " + megabytes(needed) + " on disk" +
                      (keepTables ? "" : " at a time (--keep none)") + ", " +
                      std::to_string(jobs) + " at a time");
    }
    if (!sceneSweep) {
        reportPlanWarnings(o, plan, o.quiet, jobs, reporter);
    }
    return jobs;

}

// Bossung curves and profiles of a finished sweep (--plot).
void plotSweep(const SweepRequest& o, const PreparedSweep& p, const std::vector<RunResult>& results,
               bool keepTables, SweepReporter& reporter) {
    const SweepPlan& plan = p.plan;
    const std::optional<SceneSweep>& sceneSweep = p.sceneSweep;
    std::vector<std::string> swept;
    for (const SweepAxis& axis : plan.axes) {
        swept.push_back(axis.name);
    }
    std::string subtitle;
    if (sceneSweep) {
        subtitle = fs::path(o.input).filename().string() + ", the " +
                   (sceneSweep->dosePerImage ? "developed profile"
                    : sceneSweep->resist     ? "resist image (dose 1)"
                                             : "aerial image");
    } else {
        subtitle = runDescription(InputTableText(p.original), swept);
    }
    try {
        drawSweepPlots(reporter, plan, results, fs::path(o.output), subtitle, p.baseThreshold, keepTables,
                       p.cut, sceneSweep ? "nm" : inputLengthUnit(InputTableText(p.original)),
                       sceneSweep && sceneSweep->dosePerImage
                           ? "developed depth / thickness (the dose nearest the scene's)"
                       : sceneSweep && sceneSweep->resist ? "resist image (dose 1)"
                                                          : "intensity");
    } catch (const PlotError& e) {
        throw SweepFailure(std::string("sweep: plot: ") + e.what(), SweepFailure::Output);
    }
}

// summary.csv holds, at every moment, the rows of the runs finished so far up to the first one
// still running, in plan order: an interrupted sweep leaves a prefix of the full file.
class SummaryFile {
  public:
    // Replaces the file with the header and the rows of the runs already done (resumed).
    SummaryFile(const fs::path& path, const SweepPlan& plan, const std::vector<RunResult>& results)
        : path_(path), file_(nullptr, &std::fclose) {
        std::string initial = csvLine(summaryHeader(plan));
        while (frontier_ < results.size() && results[frontier_].done) {
            for (const SummaryRow& row : results[frontier_].rows) {
                initial += csvLine(row.fields);
            }
            ++frontier_;
        }
        try {
            replaceFile(path_.string(), initial);
        } catch (const FileError& e) {
            throw SweepFailure(e.what(), SweepFailure::Output);
        }
        file_.reset(std::fopen(path_.c_str(), "ab"));
        if (!file_) {
            throw SweepFailure(path_.string() + ": cannot append", SweepFailure::Output);
        }
    }

    // Appends the rows of the runs done since, up to the first one not done.
    void advance(const std::vector<RunResult>& results) {
        while (frontier_ < results.size() && results[frontier_].done) {
            for (const SummaryRow& row : results[frontier_].rows) {
                const std::string line = csvLine(row.fields);
                (void)std::fwrite(line.data(), 1, line.size(), file_.get());  // checked below
            }
            ++frontier_;
        }
        if (std::fflush(file_.get()) != 0 || std::ferror(file_.get()) != 0) {
            throw SweepFailure(path_.string() + ": cannot write", SweepFailure::Output);
        }
    }

    void close() { file_.reset(); }

  private:
    fs::path path_;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
    std::size_t frontier_ = 0;
};

// The run nearest best focus (the smallest |defocus|), else the first run.
std::size_t referenceRun(const SweepPlan& plan) {
    std::size_t reference = 0;
    for (std::size_t a = 0; a < plan.axes.size(); ++a) {
        if (!plan.axes[a].isFocus()) {
            continue;
        }
        double best = INFINITY;
        for (std::size_t r = 0; r < plan.runs.size(); ++r) {
            const double z = std::fabs(plan.axes[a].values[plan.runs[r].choice[a]].number);
            if (z < best) {
                best = z;
                reference = r;
            }
        }
    }
    return reference;
}

// One run of the engine's model on the run's input table, in its own directory; `storage` is
// the lane's workspace, made on its first run.
RunImage engineRun(const SweepPlan& plan, const SweepRun& run, const CutLine& cut,
                   const fs::path& runDir, std::optional<RunStorage>& storage,
                   bool measureDoubles) {
    std::string failure;
    try {
        freshDirectory(runDir);
        const std::string inputPath = (runDir / kInputFileName).string();
        replaceFile(inputPath, plan.inputOf(run));
        if (!storage) {
            storage = RunStorage::create(1);
        }
        const SingleRun single = runSingle(inputPath, runDir.string(), *storage);
        if (single.status != kExitSuccess) {
            failure = relativeProblem(single.problem, runDir);
        }
    } catch (const std::exception& e) {
        failure = relativeProblem(e.what(), runDir);
    }
    return engineRunImage(plan, run, cut, runDir, failure,
                          measureDoubles && storage ? &*storage : nullptr);
}

SweepOutcome outcomeOf(const SweepPlan& plan, const fs::path& summaryPath,
                       const std::string& methodNote, std::vector<RunResult>& results) {
    SweepOutcome outcome;
    outcome.header = summaryHeader(plan);
    outcome.summaryPath = summaryPath.string();
    outcome.runs = plan.runs.size();
    outcome.methodNote = methodNote;
    for (RunResult& r : results) {
        outcome.failed += r.failed ? 1 : 0;
        for (SummaryRow& row : r.rows) {
            outcome.rows.push_back({std::move(row.fields), std::move(row.choice)});
        }
    }
    return outcome;
}

}  // namespace

SweepOutcome runSweep(const SweepRequest& o, SweepReporter& reporter) {
    PreparedSweep p = prepareSweep(o, reporter);
    const std::size_t jobs = checkOutput(o, p, reporter);
    const SweepPlan& plan = p.plan;
    const std::optional<SceneSweep>& sceneSweep = p.sceneSweep;
    const CutLine& cut = p.cut;
    const double baseThreshold = p.baseThreshold;
    const std::size_t total = plan.runs.size();
    const bool keepTables = o.keepTables;
    const fs::path dir(o.output);
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) {
        throw SweepFailure(o.output + ": cannot create: " + error.message(), SweepFailure::Output);
    }
    const fs::path summaryPath = dir / kSummaryName;
    std::vector<RunResult> results(total);
    if (o.resume) {
        results = resumedResults(plan, summaryPath, baseThreshold);
    }
    if (o.force || o.resume) {
        removeStaleRuns(dir, plan);
    }

    SummaryFile summary(summaryPath, plan, results);
    const EdgeMethod asked = parseEdgeMethod(o.interp);
    const Measurer measurer{plan,
                            cut,
                            baseThreshold,
                            parseFeatureTone(o.feature),
                            // A developed profile is not band-limited: its steps would ring
                            // in the trigonometric interpolant.
                            sceneSweep && sceneSweep->dosePerImage ? EdgeMethod::Linear : asked,
                            sceneSweep ? sceneSweep->imageName() : kIntensityFileName};
    std::string methodNote;

    // The feature tracked: at --at, else the one the auto rule finds in the reference run,
    // measured first.
    const std::size_t reference = referenceRun(plan);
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
    reporter.start(total);
    reporter.update(done, failedRuns);

    // The runs share one pool: one lane per run at a time, each lane with its own workspace,
    // made when the lane first runs. A run's bits do not depend on the lane or the pool.
    ThreadPool pool(static_cast<int>(jobs));
    std::vector<std::optional<RunStorage>> storage(static_cast<std::size_t>(pool.size()));
    std::mutex mutex;  // guards the results, summary.csv, the progress bar and methodNote
    const auto runOne = [&](std::size_t r, int lane) {
        const SweepRun& run = plan.runs[r];
        const fs::path runDir = dir / run.directory;
        std::optional<RunStorage>& workspace = storage[static_cast<std::size_t>(lane)];
        RunImage image =
            sceneSweep ? sceneRunImage(*sceneSweep, plan, run, cut, runDir, keepTables)
                       : engineRun(plan, run, cut, runDir, workspace, o.measureDoubles);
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
            reporter.message("aerial: sweep: " + run.directory + " (" +
                                 describeChoice(plan, run.choice, true) + "): " + first,
                             done, failedRuns);
        }
        summary.advance(results);
        reporter.update(done, failedRuns);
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
    summary.close();

    if (!methodNote.empty()) {
        reporter.message("aerial: sweep: warning: " + methodNote, done, failedRuns);
    }
    if (o.plot) {
        plotSweep(o, p, results, keepTables, reporter);
    }
    return outcomeOf(plan, summaryPath, methodNote, results);
}

}  // namespace aerial::tools
