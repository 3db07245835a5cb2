// aerial compare: the engine's fixed model and the physical model on the same input table, and
// where they differ.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>

#include "aerial/command.hpp"
#include "study/analysis/image_metrics.hpp"
#include "study/analysis/result_table_reader.hpp"
#include "study/image_io/engine_scene.hpp"
#include "study/image_io/image_files.hpp"
#include "study/image_io/image_run.hpp"
#include "physical/imaging/scene_file.hpp"
#include "study/inputs/input_check.hpp"
#include "engine/model/protocol.hpp"
#include "io/files/file_io.hpp"
#include "study/support/single_run.hpp"

namespace aerial::tools {

namespace {

// Filled by the parser, with the defaults that --help shows or describes; an empty `output` stands
// for DIR/compare.
struct CompareOptions {
    std::string directory;
    std::string output;
    double threshold = 0.3;
    int threads = 0;
    bool quiet = false;
};

// Gives the physical image the form of a table read from the engine, so that one measuring path
// serves both. The table has a single size and a single axis, both taken from x, which presumes a
// square grid with the same coordinates in y.
ResultTable tableOf(const imaging::AerialImage& image) {
    ResultTable t;
    t.kind = TableKind::Intensity;
    t.size = image.grid.nx;
    for (int k = 0; k < image.grid.nx; ++k) {
        // With x0 = -100 and a pixel of 10 the axis runs -100, -90, -80 and so on, each computed
        // from k so that rounding does not add up.
        t.axis.push_back(image.grid.x0 + image.grid.pixel[0] * k);
    }
    t.values = image.intensity;
    return t;
}

// Figures of one image as ready text for the report; "-" stays where nothing was measured.
struct CutFigures {
    std::string contrast = "-";
    std::string cd = "-";
    double contrastValue = NAN;
};

// Measured as `aerial metrics TABLE --cut y=0` measures: edges from the band-limited
// interpolant where the band fits (the run's pupil radius, when known, tells it), else straight
// lines between samples, said on stderr.
CutFigures measure(const ResultTable& table, double threshold, std::optional<double> pupilRadius,
                   const std::string& tablePath) {
    CutFigures f;
    const Profile profile = extractProfile(table, CutLine{'y', 0.0});
    MeasureOptions options;
    // An image without a feature on the cut is a result here, shown as CD "none", and must not end
    // the comparison.
    options.requireFeature = false;
    options.method = EdgeMethod::Exact;
    // Passed on as it came: an empty value leaves the measurement without a known radius.
    options.pupilRadius = pupilRadius;
    const ProfileMetrics m = measureProfile(profile, threshold, options);
    if (!m.methodNote.empty()) {
        std::cerr << "aerial compare: " << tablePath << ": warning: " << m.methodNote << "\n";
    }
    char buffer[64];
    (void)std::snprintf(buffer, sizeof buffer, "%.4f", m.contrast);
    f.contrast = buffer;
    f.contrastValue = m.contrast;
    // The CD is printed only together with a tone, as it has no meaning without a feature.
    if (m.tone) {
        (void)std::snprintf(buffer, sizeof buffer, "%.2f (%s)", m.cd, featureToneName(*m.tone));
        f.cd = buffer;
    } else {
        f.cd = "none";
    }
    return f;
}

// Order matters here: the input and the threshold are checked and the scene is built before any
// directory is made, so a refused request leaves no files. Then the engine runs, then the physical
// model, and their tables are compared sample by sample and along y = 0. Each stage maps its own
// exceptions to an exit status: usage for the input, output for files that cannot be written.
int runCompare(const CompareOptions& o) {
    const std::filesystem::path dir(o.directory);
    const std::string input = (dir / kInputFileName).string();
    if (const auto problem = inputFileProblem(input)) {
        throw CommandFailure(*problem, kExitUsage);
    }
    // Written as !(x > 0.0) so that NaN is refused along with zero and negative values.
    if (!(o.threshold > 0.0)) {
        throw CommandFailure("compare: --threshold must be positive", kExitUsage);
    }
    const std::filesystem::path out =
        o.output.empty() ? dir / "compare" : std::filesystem::path(o.output);
    // Both runs write a table of the same name, so each needs its own directory.
    const std::string engineDir = (out / "engine").string();
    const std::string imageDir = (out / "image").string();

    // The physical model's scene first: a table it cannot image is refused before either run.
    const auto checked = checkInputTable(input);
    if (!checked) {
        throw CommandFailure(input + ": cannot read", kExitUsage);
    }
    EngineScene equivalent;
    imaging::SceneFile scene;
    std::string sceneText;
    try {
        equivalent = sceneFromInputTable(*checked);
        // The scene is written as text and parsed back, and the parsed scene is the one imaged.
        // The scene.toml saved beside the image is this same text, so it describes exactly what
        // was run.
        sceneText = imaging::formatScene(equivalent.scene);
        scene = imaging::parseScene(sceneText, input + " (as a scene)");
    } catch (const std::exception& e) {
        throw CommandFailure(e.what(), kExitUsage);
    }
    try {
        std::filesystem::create_directories(engineDir);
        std::filesystem::create_directories(imageDir);
        writeFile((std::filesystem::path(imageDir) / "scene.toml").string(), sceneText);
    } catch (const std::filesystem::filesystem_error& e) {
        throw CommandFailure(out.string() + ": cannot create: " + e.code().message(), kExitOutput);
    } catch (const FileError& e) {
        throw CommandFailure(e.what(), kExitOutput);
    }

    // Runs before the physical model, so an engine failure ends the command without the cost of
    // the second run.
    const SingleRun engine = runSingle(input, engineDir);
    if (engine.status != kExitSuccess) {  // the run's own status: unreadable, not written, NaN
        throw CommandFailure("compare: the engine run failed: " + engine.problem, engine.status);
    }
    ResultTable engineTable;
    try {
        engineTable = readResultTable((std::filesystem::path(engineDir) / kIntensityFileName).string());
    } catch (const TableFormatError& e) {
        throw CommandFailure(e.what());
    }
    // Placed in front, so the notes from converting the table come before those from parsing the
    // scene.
    scene.warnings.insert(scene.warnings.begin(), equivalent.warnings.begin(),
                          equivalent.warnings.end());
    for (const std::string& w : scene.warnings) {
        std::cerr << "aerial compare: note: " << w << "\n";
    }
    ImageRunOptions ro;
    ro.threads = o.threads;
    ro.quiet = o.quiet;
    ImageRun physical;
    try {
        physical = runImage(scene, input, imageDir, ro);
    } catch (const std::invalid_argument& e) {
        throw CommandFailure(input + ": " + e.what(), kExitUsage);
    } catch (const FileError& e) {
        throw CommandFailure(e.what(), kExitOutput);
    } catch (const std::filesystem::filesystem_error& e) {
        throw CommandFailure(imageDir + ": cannot create: " + e.code().message(), kExitOutput);
    } catch (const std::exception& e) {
        throw CommandFailure(input + ": " + e.what());
    }
    const ResultTable physicalTable = tableOf(physical.image);
    // The loops below index both tables with the engine's size, so unequal tables would be read
    // out of range.
    if (physicalTable.size != engineTable.size) {
        throw CommandFailure("compare: the two images differ in size");
    }

    // With identical images the difference stays 0 and the place reported is the first sample.
    double maxDiff = 0.0;
    int atJ = 0;
    int atI = 0;
    for (int i = 0; i < engineTable.size; ++i) {
        for (int j = 0; j < engineTable.size; ++j) {
            // j steps along x and i along y, which is why the report looks up x with atJ and y
            // with atI. Both use the one axis, as the grid is square.
            const double d = std::abs(physicalTable.value(j, i) - engineTable.value(j, i));
            if (!(d <= maxDiff)) {
                maxDiff = d;
                atJ = j;
                atI = i;
            }
        }
    }
    CutFigures fe;
    CutFigures fp;
    try {
        // The engine's pupil radius is handed over only for a grid size above 0; otherwise the
        // measurement gets none. The physical image is always measured without one, because the
        // radius in `checked` describes the engine's pupil.
        fe = measure(engineTable, o.threshold,
                     checked->parameters[kGridSizeIndex].value > 0.0
                         ? std::optional<double>(checked->pupilRadius)
                         : std::nullopt,
                     (std::filesystem::path(engineDir) / kIntensityFileName).string());
        fp = measure(physicalTable, o.threshold, std::nullopt,
                     (std::filesystem::path(imageDir) / kIntensityFileName).string());
    } catch (const MetricsError& e) {
        throw CommandFailure(std::string("compare: ") + e.what());
    }
    const auto& g = physical.image.grid;
    // The report is collected first and printed in one go, so a failure up to here leaves no half
    // report on stdout.
    std::ostringstream s;
    char line[256];
    s << input << ": engine (13 source points on the frequency grid) against the physical model ("
      << physical.image.sourcePointCount << " source points, sigma " << scene.scene.source.sigma
      << ")\n";
    (void)std::snprintf(line, sizeof line, "  max |dI|          %.6f at x = %g, y = %g\n", maxDiff,
                        engineTable.axis[static_cast<std::size_t>(atJ)],
                        engineTable.axis[static_cast<std::size_t>(atI)]);
    s << line;
    s << "                    engine        physical\n";
    (void)std::snprintf(line, sizeof line, "  contrast (y = 0)  %-13s %s\n", fe.contrast.c_str(),
                        fp.contrast.c_str());
    s << line;
    (void)std::snprintf(line, sizeof line, "  CD at %-6g      %-13s %s\n", o.threshold,
                        fe.cd.c_str(), fp.cd.c_str());
    s << line;
    s << "  tables: " << engineDir << "/OUT_M.xls, " << imageDir << "/OUT_M.xls (" << g.nx << " x "
      << g.ny << ", pixel " << g.pixel[0] << ")\n";
    std::cout << s.str();
    return kExitSuccess;
}

}  // namespace

// The shared_ptr keeps the options alive after this function returns, for the parser that fills
// them and the callback that reads them.
Command addCompareCommand(CLI::App& app) {
    auto options = std::make_shared<CompareOptions>();
    CLI::App* cmd = app.add_subcommand(
        "compare",
        "Run the engine and the physical model on DIR/IN_FM.txt and show where they differ:\n"
        "the largest intensity difference, and contrast and CD along y = 0.");
    cmd->add_option("directory", options->directory, "directory holding IN_FM.txt")->required();
    cmd->add_option("-o,--output", options->output,
                    "where the two runs' files go (default DIR/compare: engine/, image/)");
    cmd->add_option("--threshold", options->threshold, "intensity threshold of the CD (> 0)")
        ->capture_default_str();
    // The parser itself refuses a count outside 0 to 1024, whereas the threshold is checked in
    // runCompare.
    cmd->add_option("--threads", options->threads, "threads of the physical model")
        ->check(CLI::Range(0, 1024));
    cmd->add_flag("-q,--quiet", options->quiet, "no progress bar");
    cmd->footer(
        "The physical model gets the equivalent scene (aerial image --from): the same mask, a\n"
        "conventional source of the same sigma, exact orders, exact defocus. The two agree\n"
        "(within the tables' six decimals) only for sigma 0 without defocus.\n" +
        std::string(kExitStatusHelp));
    return {cmd, [options] { return runCompare(*options); }};
}

}  // namespace aerial::tools
