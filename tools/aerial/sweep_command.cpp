// aerial sweep: the options of a parameter sweep, the sweep itself (study/sweep/sweep_run.hpp),
// its progress on stderr.
#include <iostream>
#include <memory>

#include "aerial/command.hpp"
#include "physical/imaging/scene_file.hpp"
#include "study/support/progress_bar.hpp"
#include "study/support/terminal_text.hpp"
#include "study/sweep/sweep_run.hpp"

namespace aerial::tools {

namespace {

// The raw command line, bound to CLI11 in addSweepCommand and copied into a SweepRequest by
// sweepCommand. The initial values here double as the defaults that the help prints through
// capture_default_str, so changing one changes both.
struct SweepOptions {
    std::string input;
    std::vector<std::string> set;  // a scene's --set KEY=VALUE, for every run
    std::string accuracy;          // --accuracy: one more of them
    std::vector<std::string> params;
    std::vector<std::string> values;
    // Stays 0 when -j is not given and is passed on as such; the help promises the core count for
    // that case.
    int jobs = 0;
    std::string output;
    std::string cut;
    // Unset is kept apart from 0, so the sweep can tell a missing threshold from a given one; the
    // same holds for at.
    std::optional<double> threshold;
    std::string feature = "auto";
    std::string interp = "exact";
    std::optional<double> at;
    std::size_t maxRuns = kDefaultMaxRuns;
    std::string keep = "tables";
    std::vector<std::string> noWarn;
    bool plot = false;
    bool force = false;
    bool resume = false;
    bool quiet = false;
};

// The sweep's lines on stderr, the bar redrawn under them.
class StderrReporter final : public SweepReporter {
  public:
    // quiet reaches the bar here, while runSweep gets its own copy in the request. note() does not
    // look at it.
    explicit StderrReporter(bool quiet) : bar_("sweep", "runs", quiet) {}
    // Written straight to stderr, past the bar, unlike message(), which hands its line to the bar
    // together with the current counts.
    void note(const std::string& line) override { std::cerr << terminalText(line) << "\n"; }
    // Has to come before the first update() or message(): both pass total_ to the bar, and it is 0
    // until then.
    void start(std::size_t runs) override { total_ = runs; }
    void update(std::size_t done, std::size_t failed) override {
        bar_.update(done, total_, failedNote(failed));
    }
    void message(const std::string& line, std::size_t done, std::size_t failed) override {
        bar_.message(line, done, total_, failedNote(failed));
    }

  private:
    // The tail of the bar's text: 3 gives ", 3 failed", and 0 gives nothing, so a sweep without
    // failures shows only its counts.
    static std::string failedNote(std::size_t failed) {
        return failed ? ", " + std::to_string(failed) + " failed" : std::string();
    }
    ProgressBar bar_;
    std::size_t total_ = 0;
};

// Turns the options into a request, runs the sweep and maps its outcome to an exit status. A
// normal return means that no run failed; the other outcomes leave as a CommandFailure.
void sweepCommand(const SweepOptions& o) {
    SweepRequest request;
    request.input = o.input;
    try {
        // withAccuracy joins --accuracy to the --set texts, so both go through the same parser.
        // Parsing here makes a malformed one a usage failure before runSweep is entered.
        for (const std::string& text : withAccuracy(o.set, o.accuracy)) {
            request.set.push_back(imaging::parseOverride(text));
        }
    } catch (const imaging::SceneError& e) {
        throw CommandFailure(e.what(), kExitUsage);
    }
    request.params = o.params;
    request.values = o.values;
    request.jobs = o.jobs;
    request.output = o.output;
    request.cut = o.cut;
    request.threshold = o.threshold;
    request.feature = o.feature;
    request.interp = o.interp;
    request.at = o.at;
    request.maxRuns = o.maxRuns;
    // IsMember admits only "tables" and "none", so whatever is not "tables" is "none" here.
    request.keepTables = o.keep == "tables";
    request.plot = o.plot;
    request.force = o.force;
    request.resume = o.resume;
    request.quiet = o.quiet;
    request.noWarn = o.noWarn;
    StderrReporter reporter(o.quiet);
    SweepOutcome outcome;
    try {
        outcome = runSweep(request, reporter);
    } catch (const SweepFailure& e) {
        // Usage and Output keep exit statuses of their own; a failure of another kind counts as a
        // flawed result.
        throw CommandFailure(e.what(), e.kind() == SweepFailure::Usage    ? kExitUsage
                                       : e.kind() == SweepFailure::Output ? kExitOutput
                                                                          : kExitFlawed);
    }
    // The sweep itself ended normally here, but some of its runs did not. With 2 failures in 15
    // runs the message reads "sweep: 2 of 15 runs failed; see" and then the summary's path, where
    // the failed runs are marked.
    if (outcome.failed > 0) {
        throw CommandFailure("sweep: " + std::to_string(outcome.failed) + " of " +
                             std::to_string(outcome.runs) + " runs failed; see " +
                             outcome.summaryPath);
    }
}

}  // namespace

Command addSweepCommand(CLI::App& app) {
    // Shared with the returned lambda, because CLI11 writes through references to these fields
    // during the parse, when this function's own pointer is gone.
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
    // Kept in the order given, since each --param is matched with the --values in the same
    // position. Two parameters with 5 and 3 values make 5 x 3 = 15 runs, the number held against
    // --max-runs.
    cmd->add_option("--param", options->params,
                    "parameter to sweep: defocus, sigma, na, tiltX, tiltY, aberrX1..6,\n"
                    "aberrY1..6, or threshold / dose (measurement only: the threshold used is\n"
                    "threshold / dose); give once or twice. For a scene: any dotted key, as\n"
                    "--set of `aerial image` takes it (optics.defocus, source.sigma,\n"
                    "mask.lines.0.width, resist.diffusion, ...), or threshold / dose, or with\n"
                    "[resist] resist.threshold / resist.dose (measurement only), or for a\n"
                    "chemically amplified resist resist.dose (each dose developed) and\n"
                    "resist.height (the CD's height in the developed profile)")
        ->required()
        ->take_all();
    // expected(1) stops one --set from also taking the words after it, while take_all gathers the
    // repeated ones in order.
    cmd->add_option("--set", options->set,
                    "KEY=VALUE: a scene value for every run, before the swept ones (as for\n"
                    "`aerial image`)")
        ->take_all()
        ->expected(1);
    // Stored apart from --set; sweepCommand merges the two through withAccuracy.
    addAccuracyOption(cmd, options->accuracy);
    // Kept as text here. -1:1:5 stands for -1, -0.5, 0, 0.5, 1. The form with the equals sign ties
    // a text that begins with a dash to this option, so it is not read as an option itself.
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
    // The measuring level falls as the dose rises: a threshold of 0.3 at dose 1.2 is measured at
    // 0.3 / 1.2 = 0.25.
    cmd->add_option("--threshold", options->threshold,
                    "intensity threshold (the base for dose); a scene with [resist] uses\n"
                    "resist.threshold instead");
    // The check makes the parser refuse other words, so sweepCommand can pass the text on as it
    // is. The match is case-sensitive.
    cmd->add_option("--feature", options->feature, "auto, line or space (as for metrics)")
        ->check(CLI::IsMember({"auto", "line", "space"}))
        ->capture_default_str();
    cmd->add_option("--interp", options->interp, "edges: exact or linear (as for metrics)")
        ->check(CLI::IsMember({"exact", "linear"}))
        ->capture_default_str();
    // Both names fill the same field. Left unset, the request carries no position and the feature
    // is chosen by the auto rule.
    cmd->add_option("--at,--feature-near", options->at,
                    "track the feature containing X along the cut in every run (default: the\n"
                    "feature the auto rule finds in the run nearest best focus)")
        ->type_name("X");
    cmd->add_option("--max-runs", options->maxRuns,
                    "refuse a plan of more runs than this before starting any")
        ->capture_default_str();
    // sweepCommand reduces this word to the keepTables flag, so a third choice would need more
    // than a new entry in the list.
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
    // Sets both the bar's silence, through the reporter, and the request's quiet flag.
    cmd->add_flag("-q,--quiet", options->quiet, "no progress bar, plan line or warnings");
    // One code per --no-warn, for the same reason as --set: without expected(1) the option could
    // take the input file's name too.
    cmd->add_option("--no-warn", options->noWarn,
                    "CODE: leave this warning of `aerial check` unsaid (as many times as\n"
                    "needed; `aerial check` names the codes)")
        ->type_name("CODE")
        ->take_all()
        ->expected(1);
    // The literals join into one before the + is applied, and the std::string on its right makes
    // that a string concatenation. The exit status help is shared with the other commands.
    cmd->footer(
        "Before the first run the whole plan is checked: the parameters and values, the cut\n"
        "against the grid, the run count against --max-runs, the disk it needs against the free\n"
        "space, and the warnings of `aerial check` on the input and on every run's input (in\n"
        "memory; each warning said once, with the number of runs that draw it).\n"
        "Each run's IN_FM.txt is the original with only the swept cell (column 2 of the\n"
        "parameter's line) replaced; one run's input is held at a time. summary.csv grows as the\n"
        "runs finish, always in plan order, identical for any -j. A run that fails, or whose\n"
        "image cannot be measured, is reported and marked failed in summary.csv; the others go\n"
        "on, and the exit status is 1. A threshold that bounds no feature at the tracked\n"
        "position is a result (status no-feature), not a failure.\n"
        "A scene: it is parsed once, its layout read once; every run's scene is made before the\n"
        "first run (a refused value names the run); each image is computed on one thread, the runs in parallel; DIR/run-NNNN holds\n"
        "intensity.npy, image.json and, with [resist], resist.npy. With [resist] the profile is\n"
        "the resist image at dose 1 (the Gaussian diffusion of the aerial image), measured at\n"
        "resist.threshold / resist.dose: the printed edge of `aerial image`'s contour. A\n"
        "chemically amplified resist ([resist] model = \"car\") is not linear in dose: each\n"
        "dose is the run's aerial image through exposure, bake and development again (kept as\n"
        "resist-dose-VALUE.npy when the dose is swept), and the CD is that of the developed\n"
        "profile at resist.height (the level 1 - height of developed depth / thickness, edges\n"
        "linear), as `aerial metrics resist.npy --height` measures it. Without [resist], the\n"
        "aerial image at --threshold / dose.\n" +
        std::string(kExitStatusHelp));
    // Reaching the return means success, because sweepCommand reports failures by throwing.
    return {cmd, [options] {
        sweepCommand(*options);
        return kExitSuccess;
    }};
}

}  // namespace aerial::tools
