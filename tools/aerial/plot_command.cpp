// aerial plot: a heat map of a result table, or the profile along one cut, through gnuplot.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "aerial/command.hpp"
#include "aerial/command_errors.hpp"
#include "study/analysis/image_metrics.hpp"
#include "study/analysis/input_table_edit.hpp"
#include "study/analysis/result_table_reader.hpp"
#include "engine/input/input_table_reader.hpp"
#include "engine/model/protocol.hpp"
#include "study/plotting/gnuplot.hpp"
#include "study/plotting/table_plots.hpp"
#include "io/files/file_io.hpp"
#include "study/support/single_run.hpp"

namespace aerial::tools {

namespace {

namespace fs = std::filesystem;

// runPlot reads these after parsing. Contours, range, log and mask shape the map branch, threshold
// belongs to the profile branch, and unit serves both. The optional numbers tell "not given" from
// a given 0, so --threshold 0 still counts as a threshold.
struct PlotOptions {
    std::string table;
    std::string output;
    std::string size = "800x600";
    std::vector<double> contours;
    std::string cut;
    std::optional<double> threshold;
    std::optional<double> range;
    bool log = false;
    std::string unit;
    bool mask = false;
};

// The input table written beside the result table, when there is one.
std::optional<InputTableText> inputBeside(const std::string& tablePath) {
    // For a bare file name parent_path() is empty, and joining an empty path with the name gives
    // the name alone, so a table in the working directory finds its input there too.
    const fs::path input = fs::path(tablePath).parent_path() / kInputFileName;
    try {
        return InputTableText(readWholeFile(input.string()));
    } catch (const FileError&) {
        return std::nullopt;  // no input beside the table: the title names the table alone
    }
}

// The name used without -o: out/OUT_M.xls gives out/OUT_M.png, and with --cut y=0.25 it gives
// out/OUT_M-cut-y0.25.png. The name carries the position asked for, not the grid line found later,
// because the table has not been read yet.
std::string defaultOutput(const std::string& tablePath, const std::optional<CutLine>& cut) {
    fs::path out = fs::path(tablePath);
    std::string stem = out.stem().string();
    if (cut) {
        std::ostringstream name;
        name << stem << "-cut-" << cut->axis << cut->value;
        stem = name.str();
    }
    // The extension is joined as text: replace_extension would take the ".25" of "OUT_M-cut-y0.25"
    // for an extension and drop it.
    return (out.parent_path() / (stem + ".png")).string();
}

std::string tableTitle(const ResultTable& table, const std::string& path) {
    std::string kind = tableKindName(table.kind);
    // toupper is undefined for negative values, which a plain char may hold, hence the step
    // through unsigned char.
    kind[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(kind[0])));
    // The escaped bytes are an em dash in UTF-8, which keeps the title independent of the source
    // file's encoding.
    return kind + " \xE2\x80\x94 " + fs::path(path).filename().string();
}

// The work goes from cheap to costly: options, then the table, then the script as text, and
// gnuplot last. A command refused by one of the checks therefore never starts gnuplot.
int runPlot(const PlotOptions& o) {
    if (o.threshold && o.cut.empty()) {
        throw CommandFailure(
            "plot: --threshold marks a profile: give --cut too (or --contour "
            "for the map)",
            kExitUsage);
    }
    PlotTarget target;
    std::optional<CutLine> cut;
    try {
        // The cut has to be parsed before the output path, because defaultOutput puts its axis and
        // value in the name; the image format in turn is taken from the finished path, whether
        // given or made up.
        if (!o.cut.empty()) {
            cut = parseCut(o.cut);
        }
        parseImageSize(o.size, target.width, target.height);
        target.path = o.output.empty() ? defaultOutput(o.table, cut) : o.output;
        target.format = imageFormatFor(target.path);
    } catch (const std::invalid_argument& e) {
        throw CommandFailure(std::string("plot: ") + e.what(), kExitUsage);
    } catch (const PlotError& e) {
        throw CommandFailure(std::string("plot: ") + e.what(), kExitUsage);
    }

    const ResultTable table = readTableOrFail(o.table);
    // This can't be checked with the other options, since the kind is known only once the table is
    // read. It holds for maps and cuts alike.
    if (table.kind != TableKind::Intensity && (!o.contours.empty() || o.threshold)) {
        throw CommandFailure(o.table + ": a " + std::string(tableKindName(table.kind)) +
                                 " table; --contour and --threshold need the intensity table",
                             kExitUsage);
    }
    // This comes before the search for finite values because none_of is true for an empty range:
    // an empty table would otherwise be reported as all NaN or infinite.
    if (table.size < 1) {
        throw CommandFailure(o.table + ": the table holds no samples", kExitUsage);
    }
    // One finite sample is enough to go on; scattered NaN cells do not stop the plot.
    if (std::none_of(table.values.begin(), table.values.end(),
                     [](double v) { return std::isfinite(v); })) {
        throw CommandFailure(o.table +
                             ": every value is NaN or infinite: nothing to draw (see "
                             "`aerial check` on the run's input)");
    }
    const std::optional<InputTableText> input = inputBeside(o.table);
    const std::string subtitle = input ? runDescription(*input) : "";
    // --unit wins over the unit from the input table, and without either the axes carry the plain
    // words instead of a guessed unit.
    const std::string unit =
        !o.unit.empty() ? o.unit
                        : (input ? inputLengthUnit(*input) : std::string("input length unit"));

    std::string script;
    // The lambda captures by reference and leaves its result in script, so everything that can
    // fail on the table's contents happens before gnuplot is involved.
    measureOrFail(o.table, [&] {
        if (cut) {
            ProfileOptions po;
            po.unit = unit;
            const Profile profile = extractProfile(table, *cut);
            // The title gives the position of the extracted profile, which lies on the nearest
            // grid line and so can differ from the value in --cut and in the default file name.
            po.title = tableTitle(table, o.table) + ", cut " + std::string(1, cut->axis) + " = " +
                       gnuplotNumber(profile.cutPosition);
            po.subtitle = subtitle;
            if (o.threshold) {
                po.metrics = measureProfile(profile, *o.threshold, std::nullopt, false);
                // Without a tone there is no feature to mark. That is a note on stderr and not a
                // failure: the profile is still drawn and the command still succeeds.
                if (!po.metrics->tone) {
                    std::cerr << "aerial: plot: " << o.table << ": threshold "
                              << gnuplotNumber(*o.threshold)
                              << " bounds no feature on this cut; no CD marked\n";
                }
            }
            script = profileScript(table.kind, profile, po);
        } else {
            HeatMapOptions ho;
            ho.title = tableTitle(table, o.table);
            ho.subtitle = subtitle;
            ho.contourLevels = o.contours;
            ho.halfRange = o.range;
            ho.logScale = o.log;
            ho.unit = unit;
            if (o.mask) {
                // The outline needs the rectangles from the input table and an image to lie over,
                // so a missing input and a spectrum table are refused with the same message.
                if (!input || table.kind != TableKind::Intensity) {
                    throw CommandFailure(o.table +
                                             ": --mask needs the intensity table with its "
                                             "IN_FM.txt beside it",
                                         kExitUsage);
                }
                const auto run = parseInputTable(input->bytes());
                const double pitch = run->params.pitch;
                // The cap bounds the index however large a count the input gives, and a count of
                // zero or less adds no outline.
                for (int k = 0; k < std::min(run->params.rectCount, kRectCountCap); ++k) {
                    const MaskRect r = run->rects.at(k);
                    // Corners are stored as fractions of the pitch and become lengths here: with a
                    // pitch of 400, x1 = -0.25 and x2 = 0.25 give an outline from -100 to 100.
                    ho.outline.push_back({r.x1 * pitch, r.x2 * pitch, r.y1 * pitch, r.y2 * pitch});
                }
            }
            if (input) {
                // The lookup result is dereferenced unchecked, so "na" must remain a name that
                // findInputParameter knows.
                ho.pupilRadius = input->realParameter(findInputParameter("na")->row);
            }
            script = heatMapScript(table, ho);
        }
    });
    try {
        runGnuplot(target, script);
    } catch (const PlotError& e) {
        // The same exception type meant a usage error while the options were parsed; here the
        // drawing itself failed, so the status is the one for output.
        throw CommandFailure(std::string("plot: ") + e.what(), kExitOutput);
    }
    std::cout << target.path << "\n";
    return kExitSuccess;
}

}  // namespace

Command addPlotCommand(CLI::App& app) {
    // CLI11 keeps references to these fields and fills them during parsing, after this function
    // has returned. The shared pointer captured by the returned lambda keeps them alive until
    // then.
    auto options = std::make_shared<PlotOptions>();
    CLI::App* cmd = app.add_subcommand(
        "plot",
        "Draw a result table with gnuplot: a heat map with a colour bar (intensity, spectrum\n"
        "amplitude or phase, told apart by the table's title), or with --cut the profile along\n"
        "one line. The title names the table and, when IN_FM.txt lies beside it, the run's key\n"
        "parameters.");
    cmd->add_option("table", options->table, "OUT_M.xls, OUT_MR.xls or OUT_MI.xls")->required();
    cmd->add_option("-o,--output", options->output,
                    "image file, .png (pngcairo) or .svg; default: beside the table, TABLE.png or "
                    "TABLE-cut-y0.png");
    cmd->add_option("--size", options->size, "image size WIDTHxHEIGHT in pixels")
        ->capture_default_str();
    // With the delimiter, --contour 0.2,0.3 arrives as two levels.
    cmd->add_option("--contour", options->contours,
                    "threshold contours on the intensity map: LEVEL[,LEVEL...]")
        ->delimiter(',');
    cmd->add_option("--cut", options->cut,
                    "plot the profile along a line instead: y=VALUE (along x) or x=VALUE "
                    "(along y), nearest grid line");
    cmd->add_option("--threshold", options->threshold,
                    "with --cut: mark the threshold, the feature's edges and its CD");
    cmd->add_option("--range", options->range,
                    "limit both axes of a map to [-R, R] (table units), e.g. the pupil of a "
                    "spectrum");
    cmd->add_flag("--log", options->log, "logarithmic colour scale (spectrum amplitude)");
    cmd->add_option("--unit", options->unit,
                    "length unit of the image axes, e.g. nm (default: the unit the IN_FM.txt\n"
                    "beside the table gives for the wavelength)");
    cmd->add_flag("--mask", options->mask,
                  "outline the mask's rectangles (from the IN_FM.txt beside the table) over the\n"
                  "intensity map");
    cmd->footer(
        "The path of the image written goes to stdout. gnuplot is taken from $AERIAL_GNUPLOT,\n"
        "else from PATH (Debian: gnuplot-nox).\n" +
        std::string(kExitStatusHelp));
    return {cmd, [options] { return runPlot(*options); }};
}

}  // namespace aerial::tools
