// aerial window: the options of a process-window study (study/window/window_study.hpp) of a
// focus × dose sweep (summary.csv of `aerial sweep`), or of MEEF; its report on stdout.
#include <iostream>
#include <memory>
#include <optional>

#include "aerial/command.hpp"
#include "io/json/json.hpp"
#include "study/window/window_study.hpp"

namespace aerial::tools {

namespace {

// The optionals keep "not given" apart from a number, and an empty string means the same for the
// text options: no plots without an output, no MEEF run without a meef column. The values set here
// are what a run gets when the option is absent.
struct WindowOptions {
    std::string summary;
    std::optional<double> target;
    std::string tolerance = "10%";
    std::optional<std::string> el;
    std::optional<double> dof;
    bool json = false;
    std::string output;
    std::string focusColumn;
    std::string doseColumn;
    std::string cdColumn = "cd";
    int fitDegree = 0;
    std::string meef;
};

// Only a failure of kind Output gets the output status; the other kinds count as a wrong request
// or a wrong summary and share the usage status.
int exitStatusOf(const WindowFailure& e) {
    return e.kind() == WindowFailure::Output ? kExitOutput : kExitUsage;
}

// Parses the summary once, then takes one of two routes: the MEEF study or the window study. Both
// write text or a single JSON rendering to stdout, and a WindowFailure from either route leaves as
// a CommandFailure.
void windowCommand(const WindowOptions& o) {
    try {
        const SweepSummary s = parseSummary(readSummaryText(o.summary), o.summary);
        // A MEEF run ends inside this branch, so target, tolerance, el, dof, the focus and dose
        // columns, the fit degree and the output directory have no effect with it.
        if (!o.meef.empty()) {
            const MeefStudy meef = studyMeef(s, o.summary, o.meef, o.cdColumn);
            std::cout << (o.json ? json::line(meefJson(meef)) : meefText(meef)) << std::flush;
            return;
        }
        WindowRequest request;
        request.summary = o.summary;
        request.target = o.target;
        request.tolerance = o.tolerance;
        // Passed on unset when the option was absent, so the study can tell a missing EL or DOF
        // from a given one and apply the default of 5 percent itself.
        request.el = o.el;
        request.dof = o.dof;
        request.focusColumn = o.focusColumn;
        request.doseColumn = o.doseColumn;
        request.cdColumn = o.cdColumn;
        request.fitDegree = o.fitDegree;
        const WindowStudy study = studyWindow(s, request);
        // The report is written and flushed before the plots are made, so it is already on stdout
        // if plotting fails and the command ends with an error status.
        std::cout << (o.json ? json::line(windowJson(study)) : windowText(study)) << std::flush;
        if (!o.output.empty()) {
            const std::vector<std::string> plots = plotWindow(study, o.output);
            // With --json the paths stay unprinted, because a plain text line after the JSON would
            // break a program that parses stdout.
            if (!o.json) {
                std::cout << "plots: " << plots[0] << ", " << plots[1] << "\n";
            }
        }
    } catch (const WindowFailure& e) {
        // The kind is turned into a status here, since CommandFailure carries just the message and
        // the number.
        throw CommandFailure(e.what(), exitStatusOf(e));
    }
}

}  // namespace

Command addWindowCommand(CLI::App& app) {
    // CLI11 keeps references to these fields and writes them while parsing, after this function
    // has returned. The shared pointer, also held by the action below, keeps them alive until the
    // command has run; a local struct would dangle.
    auto options = std::make_shared<WindowOptions>();
    CLI::App* cmd = app.add_subcommand(
        "window",
        "The process window of a focus × dose sweep: where the CD stays within tolerance of the\n"
        "target, the depth of focus (DOF) at an exposure latitude (EL), the EL at a DOF, best\n"
        "focus and the dose to size; or, with --meef, the mask error factor of a sweep of the\n"
        "mask's feature size.");
    cmd->add_option("summary", options->summary, "summary.csv written by aerial sweep")
        ->required();
    cmd->add_option("--target", options->target, "the CD to print (the summary's CD unit)");
    cmd->add_option("--tolerance", options->tolerance, "allowed CD error, percent of the target")
        ->capture_default_str();
    // No capture_default_str here: the field is an empty optional, and the default depends on
    // whether --dof is given, so the help text states it in words.
    cmd->add_option("--el", options->el,
                    "exposure latitude for the DOF, percent (default 5 unless --dof is given)");
    cmd->add_option("--dof", options->dof, "depth of focus for the EL (the focus column's unit)");
    cmd->add_flag("--json", options->json, "print the results as JSON");
    cmd->add_option("-o,--output", options->output,
                    "directory for window.png (the exposure-defocus window) and bossung.png");
    cmd->add_option("--focus-column", options->focusColumn,
                    "focus column (default: defocus or optics.defocus)");
    cmd->add_option("--dose-column", options->doseColumn,
                    "dose column (default: dose or resist.dose)");
    cmd->add_option("--cd-column", options->cdColumn, "CD column")->capture_default_str();
    cmd->add_option("--fit-degree", options->fitDegree,
                    "degree of a polynomial fitted through focus at each dose; 0: straight\n"
                    "lines between the sampled foci (a fit is exact for a polynomial Bossung but\n"
                    "biased for a flat top with steep sides)")
        ->capture_default_str();
    cmd->add_option("--meef", options->meef,
                    "the summary's mask feature size column: print the slope of the CD against\n"
                    "it (one per combination of the other swept columns) instead of a window;\n"
                    "a column named ...bias (mask.gds.bias) is a bias on every side, which\n"
                    "grows the feature by twice it: half the slope");
    // Worked example for the first formula: doses 19 to 21 give (21 - 19) / 20 = 0.1, an exposure
    // latitude of 10 percent.
    cmd->footer(
        "EL is (e2 - e1) / ((e1 + e2) / 2) for the doses e1..e2 of a window; a window is a\n"
        "rectangle of focus x dose inside which every CD is within tolerance. Between sampled\n"
        "doses the CD is interpolated linearly; through focus too, or by a fit. Rows whose\n"
        "status is not ok count as not printing. Best focus is the centre of the window (the\n"
        "one at --el, or at --dof when only that is given). A CSV that is not a sweep summary of\n"
        "focus and dose (or, with --meef, of the named column) is status 2.\n" +
        std::string(kExitStatusHelp));
    // The action captures the pointer by value and reads the options when it is called, so it sees
    // the parsed values and not the defaults of this moment.
    return {cmd, [options] {
        windowCommand(*options);
        return kExitSuccess;
    }};
}

}  // namespace aerial::tools
