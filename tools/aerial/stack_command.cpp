// aerial stack: the film stack of a scene: reflectance at normal incidence and over angle, and
// the swing curve against the resist thickness.
#include <filesystem>
#include <iostream>
#include <memory>

#include "aerial/command.hpp"
#include "aerial/command_errors.hpp"
#include "io/files/file_io.hpp"
#include "physical/imaging/scene_file.hpp"
#include "study/image_io/stack_report.hpp"
#include "study/plotting/gnuplot.hpp"
#include "study/support/single_run.hpp"

namespace aerial::tools {

namespace {

// An empty output means that no files are written. from and to stay unset unless given, so a given
// 0 differs from no value.
struct StackOptions {
    std::string scene;
    std::string output;
    std::vector<std::string> set;
    bool json = false;
    std::optional<double> from, to;
    double step = 0.5;
};

// Input problems end as usage failures before stdout gets anything. The report is printed before
// the first file is written, so a failed write does not lose it.
void runStackCommand(const StackOptions& o) {
    std::vector<imaging::SceneOverride> overrides;
    imaging::SceneFile scene;
    try {
        for (const std::string& s : o.set) {
            overrides.push_back(imaging::parseOverride(s));
        }
        if (const auto problem = inputFileProblem(o.scene, "a scene file")) {
            throw CommandFailure(*problem, kExitUsage);
        }
        scene = imaging::readScene(o.scene, overrides);
    } catch (const imaging::SceneError& e) {
        throw CommandFailure(e.what(), kExitUsage);
    }
    // Warnings go to stderr, which keeps stdout a single JSON object under --json.
    for (const std::string& w : scene.warnings) {
        std::cerr << "aerial stack: warning: " << w << "\n";
    }
    StackReport report;
    try {
        StackReportOptions ro;
        ro.from = o.from;
        ro.to = o.to;
        ro.step = o.step;
        report = stackReport(scene.scene, ro);
    } catch (const std::invalid_argument& e) {
        throw CommandFailure(o.scene + ": " + e.what(), kExitUsage);
    }
    std::cout << (o.json ? stackJson(report) : stackText(report));
    if (o.output.empty()) {
        return;
    }
    // One handler covers the directory, the tables and the plot: a failure in one stops the rest
    // and is reported against the output directory. The files are replaced one after another, so
    // those already written stay.
    try {
        std::filesystem::create_directories(o.output);
        const std::filesystem::path dir(o.output);
        replaceFile((dir / "swing.csv").string(), swingCsv(report));
        replaceFile((dir / "angles.csv").string(), angleCsv(report));
        replaceFile((dir / "stack.json").string(), stackJson(report));
        PlotTarget target;
        target.path = (dir / "swing.png").string();
        runGnuplot(target, swingPlotScript(report));
    } catch (const std::exception&) {
        throwOutputFailure(o.output);
    }
    // After the JSON object this line would make stdout unparseable, so only text mode prints it.
    if (!o.json) {
        std::cout << "wrote " << o.output << "/swing.csv, swing.png, angles.csv, stack.json\n";
    }
}

}  // namespace

Command addStackCommand(CLI::App& app) {
    // CLI11 keeps references to these fields and fills them while parsing, after this function has
    // returned. The lambda's copy of the shared pointer keeps them alive, so the returned Command
    // must outlive the parse.
    auto options = std::make_shared<StackOptions>();
    CLI::App* cmd = app.add_subcommand(
        "stack",
        "The film stack of a scene ([[stack.layer]], [stack.substrate]): the power reflectance\n"
        "at normal incidence seen from the immersion medium, over angle for s and p up to the\n"
        "NA, and the swing curve against the resist thickness (docs/stack-and-resist.md).");
    cmd->add_option("scene", options->scene, "scene file (TOML)")->required();
    cmd->add_option("-o,--output", options->output,
                    "directory (created) for swing.csv, swing.png, angles.csv, stack.json");
    // A vector option would otherwise also take the words after it. With expected(1) each --set
    // takes one, so `--set A=1 scene.toml` leaves scene.toml to the positional argument.
    cmd->add_option("--set", options->set, "KEY=VALUE: change one scene value before the checks")
        ->take_all()
        ->expected(1);
    cmd->add_flag("--json", options->json,
                  "print one JSON object (normal_reflectance first) instead of the text");
    cmd->add_option("--from", options->from,
                    "swing range start, nm (default: two swing periods below the resist)")
        ->check(CLI::Range(0.0, 1e6));
    cmd->add_option("--to", options->to,
                    "swing range end, nm (default: two swing periods above the resist)")
        ->check(CLI::Range(0.0, 1e6));
    // The lower bound shuts out a zero or negative step.
    cmd->add_option("--step", options->step, "swing step, nm (default 0.5)")
        ->check(CLI::Range(1e-3, 1e6));
    cmd->footer(std::string(kExitStatusHelp));
    return {cmd, [options] {
        runStackCommand(*options);
        return kExitSuccess;
    }};
}

}  // namespace aerial::tools
