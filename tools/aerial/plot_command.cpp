// aerial plot: a heat map of a result table, or the profile along one cut, through gnuplot.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "aerial/command.hpp"
#include "analysis/image_metrics.hpp"
#include "analysis/input_table_edit.hpp"
#include "analysis/result_table_reader.hpp"
#include "model/protocol.hpp"
#include "plotting/gnuplot.hpp"
#include "plotting/table_plots.hpp"

namespace aerial::tools {

namespace {

namespace fs = std::filesystem;

struct PlotOptions {
    std::string table;
    std::string output;
    std::string size = "800x600";
    std::vector<double> contours;
    std::string cut;
    std::optional<double> threshold;
    std::optional<double> range;
    bool log = false;
};

// The input table written beside the result table, when there is one.
std::optional<InputTableText> inputBeside(const std::string& tablePath) {
    const fs::path input = fs::path(tablePath).parent_path() / kInputFileName;
    std::ifstream in(input, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return InputTableText(bytes.str());
}

std::string defaultOutput(const std::string& tablePath, const std::optional<CutLine>& cut) {
    fs::path out = fs::path(tablePath);
    std::string stem = out.stem().string();
    if (cut) {
        std::ostringstream name;
        name << stem << "-cut-" << cut->axis << cut->value;
        stem = name.str();
    }
    return (out.parent_path() / (stem + ".png")).string();
}

std::string tableTitle(const ResultTable& table, const std::string& path) {
    std::string kind = tableKindName(table.kind);
    kind[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(kind[0])));
    return kind + " \xE2\x80\x94 " + fs::path(path).filename().string();
}

void runPlot(const PlotOptions& o) {
    PlotTarget target;
    std::optional<CutLine> cut;
    try {
        if (!o.cut.empty()) {
            cut = parseCut(o.cut);
        }
        parseImageSize(o.size, target.width, target.height);
        target.path = o.output.empty() ? defaultOutput(o.table, cut) : o.output;
        target.format = imageFormatFor(target.path);
    } catch (const std::invalid_argument& e) {
        throw CommandFailure(std::string("plot: ") + e.what(), 2);
    } catch (const PlotError& e) {
        throw CommandFailure(std::string("plot: ") + e.what(), 2);
    }

    ResultTable table;
    try {
        table = readResultTable(o.table);
    } catch (const TableFormatError& e) {
        throw CommandFailure(e.what());
    }
    if (table.kind != TableKind::Intensity && (!o.contours.empty() || o.threshold)) {
        throw CommandFailure(o.table + ": a " + std::string(tableKindName(table.kind)) +
                             " table; --contour and --threshold need the intensity table");
    }
    if (table.size < 1) {
        throw CommandFailure(o.table + ": the table holds no samples");
    }
    const std::optional<InputTableText> input = inputBeside(o.table);
    const std::string subtitle = input ? runDescription(*input) : "";

    std::string script;
    try {
        if (cut) {
            ProfileOptions po;
            const Profile profile = extractProfile(table, *cut);
            po.title = tableTitle(table, o.table) + ", cut " + std::string(1, cut->axis) + " = " +
                       gnuplotNumber(profile.cutPosition);
            po.subtitle = subtitle;
            if (o.threshold) {
                po.metrics = measureProfile(profile, *o.threshold, std::nullopt, false);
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
            if (input) {
                ho.pupilRadius = input->realParameter(findInputParameter("na")->row);
            }
            script = heatMapScript(table, ho);
        }
    } catch (const MetricsError& e) {
        throw CommandFailure(o.table + ": " + e.what());
    }
    try {
        runGnuplot(target, script);
    } catch (const PlotError& e) {
        throw CommandFailure(std::string("plot: ") + e.what());
    }
}

}  // namespace

void addPlotCommand(CLI::App& app) {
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
    cmd->footer("gnuplot is taken from $AERIAL_GNUPLOT, else from PATH (Debian: gnuplot-nox).");
    cmd->callback([options]() { runPlot(*options); });
}

}  // namespace aerial::tools
