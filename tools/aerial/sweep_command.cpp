// aerial sweep: one engine run per parameter value (or pair of values), in parallel worker
// processes, each in its own directory; the metrics of every run in summary.csv; Bossung curves.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>

#include "aerial/command.hpp"
#include "analysis/image_metrics.hpp"
#include "analysis/input_table_edit.hpp"
#include "analysis/metrics_report.hpp"
#include "analysis/result_table_reader.hpp"
#include "analysis/sweep_plan.hpp"
#include "model/protocol.hpp"
#include "plotting/gnuplot.hpp"
#include "plotting/table_plots.hpp"

extern char** environ;

namespace aerial::tools {

namespace {

namespace fs = std::filesystem;

struct SweepOptions {
    std::string input;
    std::vector<std::string> params;
    std::vector<std::string> values;
    int jobs = 0;
    std::string output;
    std::string cut;
    std::optional<double> threshold;
    std::string feature = "auto";
    bool plot = false;
    bool force = false;
    bool quiet = false;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw CommandFailure(path + ": cannot open");
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    out.close();
    if (!out) {
        throw CommandFailure(path.string() + ": cannot write");
    }
}

// The aerial executable itself, to start `aerial run` in the workers.
std::string selfExecutable() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        throw CommandFailure("cannot find the aerial executable (/proc/self/exe): " +
                             error.message());
    }
    return self.string();
}

constexpr const char* kRunLogName = "run.log";

// One run as `aerial run RUNDIR --quiet` in a worker process; its messages go to RUNDIR/run.log.
pid_t startWorker(const std::string& self, const fs::path& runDir) {
    const std::string log = (runDir / kRunLogName).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> args = {self, "run", runDir.string(), "--quiet"};
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw CommandFailure(std::string("cannot start a worker process: ") +
                             std::strerror(spawned));
    }
    return pid;
}

// Why a worker failed: the last line `aerial run` wrote, without its "aerial: " prefix.
std::string workerFailure(int raw, const fs::path& runDir) {
    std::ifstream in(runDir / kRunLogName);
    std::string line;
    std::string last;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            last = line;
        }
    }
    if (last.rfind("aerial: ", 0) == 0) {
        last = last.substr(8);
    }
    // Paths relative to the sweep directory, so that the summary does not depend on where it is.
    const std::string prefix = runDir.string();
    for (std::size_t at; (at = last.find(prefix)) != std::string::npos;) {
        last.replace(at, prefix.size(), runDir.filename().string());
    }
    if (WIFSIGNALED(raw)) {
        return "the run was ended by signal " + std::to_string(WTERMSIG(raw));
    }
    return last.empty() ? "aerial run failed with status " + std::to_string(WEXITSTATUS(raw))
                        : last;
}

class ProgressBar {
  public:
    ProgressBar(std::size_t total, bool quiet)
        : total_(total), quiet_(quiet), tty_(isatty(STDERR_FILENO) != 0) {}

    void update(std::size_t done, std::size_t failed) {
        if (quiet_) {
            return;
        }
        const std::size_t tenth = total_ ? done * 10 / total_ : 10;
        if (!tty_ && tenth == lastTenth_ && done != total_) {
            return;  // a log gets a line per tenth, not per run
        }
        lastTenth_ = tenth;
        constexpr std::size_t kWidth = 30;
        const std::size_t filled = total_ ? done * kWidth / total_ : kWidth;
        std::cerr << (tty_ ? "\r" : "") << "sweep [" << std::string(filled, '#')
                  << std::string(kWidth - filled, '.') << "] " << done << "/" << total_ << " runs"
                  << (failed ? ", " + std::to_string(failed) + " failed" : "")
                  << (tty_ && done != total_ ? "" : "\n") << std::flush;
    }
    // A message on its own line, the bar redrawn after it.
    void message(const std::string& text, std::size_t done, std::size_t failed) {
        if (tty_ && !quiet_) {
            std::cerr << "\r\033[K";
        }
        std::cerr << text << "\n";
        if (tty_) {
            lastTenth_ = static_cast<std::size_t>(-1);
            update(done, failed);
        }
    }

  private:
    std::size_t total_;
    bool quiet_;
    bool tty_;
    std::size_t lastTenth_ = static_cast<std::size_t>(-1);
};

struct SummaryRow {
    const SweepRun* run;
    SweepMeasurement measurement;
    std::string status;  // ok, no-feature, failed
    std::string message;
    std::vector<std::string> metricFields;  // the columns of `aerial metrics --csv`
    std::optional<ProfileMetrics> metrics;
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

std::string summaryCsv(const SweepPlan& plan, const std::vector<SummaryRow>& rows) {
    std::vector<std::string> header = {"run", "dir"};
    for (const SweepAxis& axis : plan.axes) {
        header.push_back(columnName(axis));
    }
    header.push_back("status");
    const std::vector<std::string> metricHeader = metricsCsvHeader();
    header.insert(header.end(), metricHeader.begin(), metricHeader.end());
    header.push_back("message");
    std::string out = csvLine(header);
    for (const SummaryRow& row : rows) {
        std::vector<std::string> f = {std::to_string(row.run->index + 1), row.run->directory};
        for (std::size_t a = 0; a < plan.axes.size(); ++a) {
            f.push_back(plan.axes[a].values[row.measurement.choice[a]].text);
        }
        f.push_back(row.status);
        f.insert(f.end(), row.metricFields.begin(), row.metricFields.end());
        f.push_back(row.message);
        out += csvLine(f);
    }
    return out;
}

// The measurements of one finished run; `failure` is the run's own failure, if any.
std::vector<SummaryRow> measureRun(const SweepPlan& plan, const SweepRun& run,
                                   const fs::path& runDir, const CutLine& cut, double baseThreshold,
                                   std::optional<FeatureTone> feature, std::string failure,
                                   std::optional<Profile>& profileOut) {
    std::vector<SummaryRow> rows;
    std::optional<Profile> profile;
    if (failure.empty()) {
        try {
            const ResultTable table = readResultTable((runDir / kIntensityFileName).string());
            profile = extractProfile(table, cut);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    for (const SweepMeasurement& m : plan.measurementsOf(run, baseThreshold)) {
        SummaryRow row{&run, m, "failed", "", {}, std::nullopt};
        row.metricFields.resize(metricsCsvHeader().size());
        row.metricFields[1] = exactNumber(m.threshold);
        if (failure.empty()) {
            try {
                const ProfileMetrics metrics =
                    measureProfile(*profile, m.threshold, feature, false);
                row.metricFields = metricsCsvFields(*profile, metrics);
                row.metrics = metrics;
                row.status = metrics.tone ? "ok" : "no-feature";
                if (!metrics.tone) {
                    row.message = "threshold bounds no feature";
                }
            } catch (const MetricsError& e) {
                row.message = std::string(kIntensityFileName) + ": " + e.what();
            }
        } else {
            row.message = failure;
        }
        rows.push_back(std::move(row));
    }
    profileOut = profile;
    return rows;
}

// Bossung curves (CD against defocus, or the first parameter) and the profiles through focus.
void drawSweepPlots(const SweepPlan& plan, const std::vector<SummaryRow>& rows,
                    const std::vector<std::optional<Profile>>& profiles, const fs::path& dir,
                    const std::string& subtitle, double baseThreshold) {
    if (plan.axes.empty()) {
        return;
    }
    std::size_t xAxis = 0;
    for (std::size_t a = 0; a < plan.axes.size(); ++a) {
        if (plan.axes[a].name == "defocus") {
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
    for (const SummaryRow& row : rows) {
        Curve& curve = curves[family ? row.measurement.choice[familyAxis] : 0];
        curve.x.push_back(plan.axes[xAxis].values[row.measurement.choice[xAxis]].number);
        curve.y.push_back(row.metrics && row.metrics->tone ? row.metrics->cd : std::nan(""));
    }
    CurvesOptions bossung;
    bossung.title = "Bossung curves: CD against " + plan.axes[xAxis].name;
    bossung.subtitle = subtitle;
    bossung.xLabel =
        plan.axes[xAxis].name == "defocus" ? "defocus (input length unit)" : plan.axes[xAxis].name;
    bossung.yLabel = "CD (input length unit)";
    PlotTarget target;
    target.path = (dir / "bossung.png").string();
    runGnuplot(target, curvesScript(curves, bossung));

    // Profiles through focus: one curve per run along the x axis's parameter (the other run
    // parameter, if any, at its first value).
    if (!plan.axes[xAxis].needsRun) {
        return;
    }
    std::vector<Curve> lines;
    for (const SweepRun& run : plan.runs) {
        const std::optional<Profile>& p = profiles[static_cast<std::size_t>(run.index)];
        bool first = true;
        for (std::size_t a = 0; a < plan.axes.size(); ++a) {
            first = first && (a == xAxis || !plan.axes[a].needsRun || run.choice[a] == 0);
        }
        if (!first || !p) {
            continue;
        }
        lines.push_back(
            {plan.axes[xAxis].name + " " + plan.axes[xAxis].values[run.choice[xAxis]].text,
             p->position, p->value});
    }
    CurvesOptions po;
    po.title = "Image profiles through " + plan.axes[xAxis].name;
    po.subtitle = subtitle;
    po.points = false;
    po.xLabel =
        std::string(1, profiles.empty() || !profiles.front() ? 'x' : profiles.front()->alongAxis) +
        " (input length unit)";
    po.yLabel = "intensity";
    bool thresholdSwept = false;
    for (const SweepAxis& axis : plan.axes) {
        thresholdSwept = thresholdSwept || axis.name == "threshold";
    }
    if (!thresholdSwept) {
        po.horizontalLine = baseThreshold;
        po.horizontalLabel = "threshold " + exactNumber(baseThreshold);
    }
    target.path = (dir / "profiles.png").string();
    runGnuplot(target, curvesScript(lines, po));
}

void runSweep(const SweepOptions& o) {
    if (o.params.size() != o.values.size()) {
        throw CommandFailure("sweep: give one --values for every --param", 2);
    }
    if (o.params.empty() || o.params.size() > 2) {
        throw CommandFailure("sweep: give one or two --param NAME --values VALUES pairs", 2);
    }
    CutLine cut;
    std::vector<SweepAxis> axes;
    try {
        cut = parseCut(o.cut);
        for (std::size_t k = 0; k < o.params.size(); ++k) {
            axes.push_back(makeSweepAxis(o.params[k], o.values[k]));
        }
    } catch (const std::invalid_argument& e) {
        throw CommandFailure(std::string("sweep: ") + e.what(), 2);
    }
    bool thresholdSwept = false;
    for (const SweepAxis& axis : axes) {
        thresholdSwept = thresholdSwept || axis.name == "threshold";
    }
    if (!o.threshold && !thresholdSwept) {
        throw CommandFailure("sweep: --threshold is needed (or sweep the threshold)", 2);
    }
    if (o.threshold && !(*o.threshold > 0.0 && std::isfinite(*o.threshold))) {
        throw CommandFailure("sweep: --threshold must be a positive number", 2);
    }
    const double baseThreshold = o.threshold.value_or(1.0);

    const std::string original = readFile(o.input);
    SweepPlan plan;
    try {
        plan = makeSweepPlan(original, std::move(axes));
    } catch (const SweepError& e) {
        throw CommandFailure(o.input + ": " + e.what());
    }

    // Never write over an earlier sweep unless asked to.
    const fs::path dir(o.output);
    std::error_code error;
    if (fs::exists(dir, error) && !fs::is_empty(dir, error) && !o.force) {
        throw CommandFailure(o.output + ": directory is not empty (use --force to write into it)");
    }
    fs::create_directories(dir, error);
    if (error) {
        throw CommandFailure(o.output + ": cannot create: " + error.message());
    }

    const std::string self = selfExecutable();
    const std::size_t total = plan.runs.size();
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t jobs =
        std::min<std::size_t>(total, o.jobs > 0 ? static_cast<std::size_t>(o.jobs) : cores);
    const std::optional<FeatureTone> feature = parseFeatureTone(o.feature);

    std::vector<std::vector<SummaryRow>> rowsOfRun(total);
    std::vector<std::optional<Profile>> profiles(total);
    std::map<pid_t, std::size_t> running;
    std::size_t next = 0;
    std::size_t done = 0;
    std::size_t failedRuns = 0;
    ProgressBar progress(total, o.quiet);
    progress.update(0, 0);

    const auto finish = [&](std::size_t r, std::string failure) {
        const SweepRun& run = plan.runs[r];
        rowsOfRun[r] = measureRun(plan, run, dir / run.directory, cut, baseThreshold, feature,
                                  std::move(failure), profiles[r]);
        ++done;
        std::string firstFailure;
        for (const SummaryRow& row : rowsOfRun[r]) {
            if (row.status == "failed" && firstFailure.empty()) {
                firstFailure = row.message;
            }
        }
        if (!firstFailure.empty()) {
            ++failedRuns;
            progress.message("aerial: sweep: " + run.directory + " (" +
                                 describeChoice(plan, run.choice, true) + "): " + firstFailure,
                             done, failedRuns);
        }
        progress.update(done, failedRuns);
    };

    while (done < total) {
        while (running.size() < jobs && next < total) {
            const SweepRun& run = plan.runs[next];
            const fs::path runDir = dir / run.directory;
            std::string failure;
            fs::create_directories(runDir, error);
            if (error) {
                failure = runDir.string() + ": cannot create: " + error.message();
            } else {
                try {
                    writeFile(runDir / kInputFileName, run.input);
                } catch (const CommandFailure& e) {
                    failure = e.what();
                }
            }
            if (failure.empty()) {
                running[startWorker(self, runDir)] = next;
            } else {
                finish(next, failure);
            }
            ++next;
        }
        if (running.empty()) {
            continue;
        }
        int raw = 0;
        const pid_t pid = waitpid(-1, &raw, 0);
        if (pid < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw CommandFailure(std::string("sweep: waiting for a run: ") + std::strerror(errno));
        }
        const auto it = running.find(pid);
        if (it == running.end()) {
            continue;
        }
        const std::size_t r = it->second;
        running.erase(it);
        const bool ok = WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
        finish(r, ok ? "" : workerFailure(raw, dir / plan.runs[r].directory));
    }

    std::vector<SummaryRow> rows;
    for (std::vector<SummaryRow>& runRows : rowsOfRun) {
        for (SummaryRow& row : runRows) {
            rows.push_back(std::move(row));
        }
    }
    writeFile(dir / "summary.csv", summaryCsv(plan, rows));

    if (o.plot) {
        std::vector<std::string> swept;
        for (const SweepAxis& axis : plan.axes) {
            swept.push_back(axis.name);
        }
        const std::string subtitle = runDescription(InputTableText(original), swept);
        try {
            drawSweepPlots(plan, rows, profiles, dir, subtitle, baseThreshold);
        } catch (const PlotError& e) {
            throw CommandFailure(std::string("sweep: plot: ") + e.what());
        }
    }
    if (failedRuns > 0) {
        throw CommandFailure("sweep: " + std::to_string(failedRuns) + " of " +
                             std::to_string(total) + " runs failed; see " +
                             (dir / "summary.csv").string());
    }
}

}  // namespace

void addSweepCommand(CLI::App& app) {
    auto options = std::make_shared<SweepOptions>();
    CLI::App* cmd = app.add_subcommand(
        "sweep",
        "Run the engine once per parameter value (two parameters: every pair), in parallel,\n"
        "each run in its own directory DIR/run-NNNN, and measure every image along a cut into\n"
        "DIR/summary.csv.");
    cmd->add_option("input", options->input, "the input table IN_FM.txt to vary")
        ->required()
        ->check(CLI::ExistingFile);
    cmd->add_option("--param", options->params,
                    "parameter to sweep: defocus, sigma, na, tiltX, tiltY, aberrX1..6,\n"
                    "aberrY1..6, or threshold / dose (measurement only: the threshold used is\n"
                    "threshold / dose); give once or twice")
        ->required()
        ->take_all();
    cmd->add_option("--values", options->values,
                    "values of the matching --param: A:B:COUNT (COUNT evenly spaced values,\n"
                    "A and B included) or v1,v2,...; write --values=-1:1:5 for a negative start")
        ->required()
        ->take_all();
    cmd->add_option("-j,--jobs", options->jobs, "worker processes (default: the core count)");
    cmd->add_option("-o,--output", options->output, "directory for the runs and summary.csv")
        ->required();
    cmd->add_option("--cut", options->cut, "the cut measured: y=VALUE or x=VALUE")->required();
    cmd->add_option("--threshold", options->threshold, "intensity threshold (the base for dose)");
    cmd->add_option("--feature", options->feature, "auto, line or space (as for metrics)")
        ->check(CLI::IsMember({"auto", "line", "space"}))
        ->capture_default_str();
    cmd->add_flag("--plot", options->plot,
                  "draw DIR/bossung.png (CD against defocus, one curve per value of the other\n"
                  "parameter) and DIR/profiles.png (the profiles along the cut through focus)");
    cmd->add_flag("--force", options->force, "write into a directory that is not empty");
    cmd->add_flag("-q,--quiet", options->quiet, "no progress bar");
    cmd->footer(
        "Each run's IN_FM.txt is the original with only the swept cell (column 2 of the\n"
        "parameter's line) replaced. A run that fails, or whose image cannot be measured, is\n"
        "reported and marked failed in summary.csv; the others go on, and the exit status is 1.\n"
        "A threshold that bounds no feature is a result (status no-feature), not a failure.");
    cmd->callback([options]() { runSweep(*options); });
}

}  // namespace aerial::tools
