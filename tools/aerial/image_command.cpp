// aerial image: the physical imaging model on a scene file, or on the scene equivalent to an
// engine input table.
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "aerial/command.hpp"
#include "aerial/command_errors.hpp"
#include "aerial/socs_method.hpp"
#include "study/image_io/engine_scene.hpp"
#include "study/image_io/image_files.hpp"
#include "study/image_io/image_run.hpp"
#include "physical/imaging/scene_file.hpp"
#include "study/plotting/gnuplot.hpp"
#include "io/files/file_io.hpp"
#include "study/support/single_run.hpp"

namespace aerial::tools {

namespace {

// What the command line fills in for one run. Exactly one of scene and from must be given, and
// output may stay empty only with from, when the scene is printed instead of imaged. The socs
// settings are read only when method is "socs".
struct ImageOptions {
    std::string scene;
    std::string output;
    std::string from;
    std::vector<std::string> set;
    std::string accuracy;
    int threads = 0;
    bool quiet = false;
    std::string method = "abbe";
    SocsOptions socs;
};

// The scene of an engine input table, as the scene file text (one reader for both).
std::string engineSceneText(const std::string& path, std::vector<std::string>& warnings) {
    // The path is tested before the table is parsed, so that an unsuitable file gets its specific
    // message; the "cannot read" below is left for a table that checkInputTable does not return.
    if (const auto problem = inputFileProblem(path)) {
        throw CommandFailure(*problem, kExitUsage);
    }
    const auto checked = checkInputTable(path);
    if (!checked) {
        throw CommandFailure(path + ": cannot read", kExitUsage);
    }
    EngineScene engine;
    try {
        engine = sceneFromInputTable(*checked);
    } catch (const std::invalid_argument& e) {
        throw CommandFailure(e.what(), kExitUsage);  // values that leave no physical scene
    }
    // The warnings leave by two ways: through this out-parameter for stderr, and as "note:" lines
    // in the header, so that a printed scene still carries them after stdout is redirected to a
    // file.
    warnings = engine.warnings;
    std::vector<std::string> header = {
        "The scene equivalent to " + path + " (aerial image --from): same mask in nm, a",
        "conventional source of the same sigma, the engine's "
        "wavefront as the axis polynomial."};
    for (const std::string& w : engine.warnings) {
        header.push_back("note: " + w);
    }
    return imaging::formatScene(engine.scene, header);
}

// Checks the options, turns either input into one parsed scene, prints its warnings, then images
// it with the chosen method. Both inputs meet in the same SceneFile, so nothing after the reading
// depends on which one was given, except for the extra scene.toml.
int runImageCommand(const ImageOptions& o) {
    // Equal emptiness catches both mistakes in one test: neither given is true == true, both given
    // is false == false, and exactly one given makes the sides differ.
    if (o.scene.empty() == o.from.empty()) {
        throw CommandFailure("image: give a scene file or --from IN_FM.txt (one of the two)", kExitUsage);
    }
    if (o.from.empty() && o.output.empty()) {
        throw CommandFailure("image: -o DIR is required", kExitUsage);
    }
    std::vector<imaging::SceneOverride> overrides;
    try {
        // withAccuracy joins --accuracy to the --set values before the parsing, so a value from
        // either option that does not parse is refused with the same usage status.
        for (const std::string& s : withAccuracy(o.set, o.accuracy)) {
            overrides.push_back(imaging::parseOverride(s));
        }
    } catch (const imaging::SceneError& e) {
        throw CommandFailure(std::string("image: ") + e.what(), kExitUsage);
    }
    // Before the reading below, whose failures are the content's (status 2 as well: nothing is
    // imaged), or the output's (status 3).
    if (const auto problem = o.scene.empty() ? inputFileProblem(o.from)
                                             : inputFileProblem(o.scene, "a scene file")) {
        throw CommandFailure(*problem, kExitUsage);
    }
    imaging::SceneFile scene;
    std::string name = o.scene;
    std::vector<std::string> fromWarnings;
    std::string sceneText;  // the scene an engine input became: scene.toml with the set
    try {
        if (!o.from.empty()) {
            name = o.from;
            const std::string text = engineSceneText(o.from, fromWarnings);
            // The table's scene goes through the scene parser as text, so the overrides and the
            // scene checks act on it as they do on a scene file.
            scene = imaging::parseScene(text, o.from + " (as a scene)", ".", overrides);
            if (o.output.empty()) {
                // Without overrides the text goes out as built, header included. With overrides it
                // would show the old values, so the parsed scene is formatted again. Warnings go
                // to stderr to keep stdout usable as a scene file.
                std::cout << (overrides.empty() ? text : imaging::formatScene(scene.scene));
                for (const std::string& w : fromWarnings) {
                    std::cerr << "aerial image: warning: " << w << "\n";
                }
                return kExitSuccess;
            }
            // Formatted after the overrides, so that DIR/scene.toml describes the scene that was
            // imaged and not the bare table. A non-empty text is also the sign, further down, that
            // this file has to be written.
            sceneText = imaging::formatScene(scene.scene);
        } else {
            scene = imaging::readScene(o.scene, overrides);
        }
    } catch (const imaging::SceneError& e) {
        throw CommandFailure(e.what(), kExitUsage);
    } catch (const std::exception&) {
        throwOutputFailure(o.output);
    }
    // The engine's warnings go in front and become part of the scene's own list, which the run
    // receives and the loop after the run counts from.
    scene.warnings.insert(scene.warnings.begin(), fromWarnings.begin(), fromWarnings.end());
    for (const std::string& w : scene.warnings) {
        std::cerr << "aerial image: warning: " << w << "\n";
    }
    // Owned here, outside the try block below, because the run options hold just a raw pointer to
    // it and its name is still needed once the run is over.
    std::unique_ptr<const ImagingMethod> method;
    try {
        method = makeImagingMethod(o.method, o.method == "socs" ? kernelSettings(o.socs)
                                                               : KernelSettings{});
    } catch (const std::invalid_argument& e) {
        throw CommandFailure(e.what(), kExitUsage);  // usage errors before any work
    }
    try {
        ImageRunOptions ro;
        ro.threads = o.threads;
        ro.quiet = o.quiet;
        ro.method = method.get();
        if (!sceneText.empty()) {
            ro.extraFiles.emplace_back("scene.toml", sceneText);
        }
        // The progress callbacks belong to the building and decomposing of the TCC, a step that
        // the Abbe sum does not have.
        if (o.method == "socs") {
            ro.methodProgress = tccProgressBar(o.quiet);
            ro.decomposing = decompositionNotice(o.quiet);
        }
        const ImageRun run = runImage(scene, name, o.output, ro);
        if (!run.report.note.empty() && !o.quiet) {
            std::cerr << "aerial image: " << method->name() << ": " << run.report.note << "\n";
        }
        if (!run.report.warning.empty()) {
            std::cerr << "aerial image: warning: " << run.report.warning << "\n";
        }
        // Starts behind the warnings printed before the run, since run.warnings is taken to begin
        // with them: with 2 in the scene and 3 in the run, just the one at index 2 is printed.
        for (std::size_t k = scene.warnings.size(); k < run.warnings.size(); ++k) {
            std::cerr << "aerial image: warning: " << run.warnings[k] << "\n";
        }
        std::cout << imageSummary(o.output, run) << "\n";
    } catch (const CommandFailure&) {
        // Kept ahead of the broader handlers so that a failure which already has its message and
        // exit status leaves with both unchanged.
        throw;
    } catch (const std::invalid_argument& e) {
        // The scene's values leave nothing to image (no source point, too many orders...).
        throw CommandFailure(name + ": " + e.what(), kExitUsage);
    } catch (const std::exception&) {
        throwOutputFailure(o.output);
    }
    return kExitSuccess;
}

}  // namespace

Command addImageCommand(CLI::App& app) {
    // The parser writes into these fields through references after this function has returned, so
    // the options live on the heap and the returned callback shares their ownership.
    auto options = std::make_shared<ImageOptions>();
    CLI::App* cmd = app.add_subcommand(
        "image",
        "The physical imaging model (Abbe sum over a finely sampled source, exact orders,\n"
        "exact defocus, Zernike terms, scalar or vector imaging) on a scene file, written as\n"
        "DIR/intensity.npy, DIR/image.json, DIR/source.csv and DIR/OUT_M.xls. Beside the\n"
        "engine, not in it.");
    cmd->add_option("scene", options->scene, "scene file (TOML; docs/physics.md)");
    cmd->add_option("-o,--output", options->output, "output directory (created)");
    // One value per --set, repeated as often as needed. Without the limit of one, a vector option
    // would also take the words after it, such as the scene path in "--set optics.na=1.2
    // scene.toml".
    cmd->add_option("--set", options->set,
                    "KEY=VALUE: change one scene value before the checks, e.g.\n"
                    "--set optics.na=1.2 --set source.shape='\"annular\"' --set mask.rect.0.t=0.5")
        ->take_all()
        ->expected(1);
    addAccuracyOption(cmd, options->accuracy);
    cmd->add_option("--from", options->from,
                    "IN_FM.txt: the scene equivalent to an engine input; printed on stdout,\n"
                    "or with -o imaged and written to DIR/scene.toml as well");
    cmd->add_option("--threads", options->threads, "threads (default: every core)")
        ->check(CLI::Range(0, 1024));
    cmd->add_flag("-q,--quiet", options->quiet, "no progress bar");
    cmd->add_option("--method", options->method,
                    "abbe (default): the sum over source points; socs: coherent kernels of the\n"
                    "TCC, cached per optical setting (docs/kernels.md)")
        ->check(CLI::IsMember({"abbe", "socs"}));
    addSocsOptions(cmd, options->socs, 1.0);
    addKernelSourceOption(cmd, options->socs);
    cmd->footer(
        "intensity.npy: float64, shape (ny, nx), row index along y, column along x, both\n"
        "ascending; x = x0 + pixel * column (image.json). A clear mask images to 1.\n"
        "With [stack] the image is inside the resist (docs/stack-and-resist.md); with\n"
        "stack.slices and no average, intensity.npy is (nz, ny, nx), depths in image.json.\n"
        "A scene that cannot be imaged (a bad key or value: the message names the file, line and\n"
        "key) is status 2, nothing written.\n" +
        std::string(kExitStatusHelp));
    return {cmd, [options] { return runImageCommand(*options); }};
}

}  // namespace aerial::tools
