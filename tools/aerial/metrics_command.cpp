// aerial metrics: Imax, Imin, contrast, threshold crossings, CD, ILS and NILS along one cut of
// an intensity table.
#include <iostream>
#include <memory>

#include "aerial/command.hpp"
#include "analysis/image_metrics.hpp"
#include "analysis/metrics_report.hpp"
#include "analysis/result_table_reader.hpp"

namespace aerial::tools {

namespace {

struct MetricsOptions {
    std::string table;
    std::string cut;
    double threshold = 0.0;
    std::string feature = "auto";
    bool json = false;
    bool csv = false;
};

void runMetrics(const MetricsOptions& o) {
    CutLine cut;
    try {
        cut = parseCut(o.cut);
    } catch (const std::invalid_argument& e) {
        throw CommandFailure(std::string("metrics: ") + e.what(), 2);
    }
    ResultTable table;
    try {
        table = readResultTable(o.table);
    } catch (const TableFormatError& e) {
        throw CommandFailure(e.what());
    }
    if (table.kind != TableKind::Intensity) {
        throw CommandFailure(o.table + ": a " + tableKindName(table.kind) +
                             " table; metrics need the intensity table (OUT_M.xls)");
    }
    try {
        const Profile profile = extractProfile(table, cut);
        const ProfileMetrics m = measureProfile(profile, o.threshold, parseFeatureTone(o.feature));
        if (o.json) {
            std::cout << metricsJson(o.table, profile, m);
        } else if (o.csv) {
            std::vector<std::string> header = {"table"};
            std::vector<std::string> fields = {o.table};
            for (const std::string& h : metricsCsvHeader()) {
                header.push_back(h);
            }
            for (const std::string& f : metricsCsvFields(profile, m)) {
                fields.push_back(f);
            }
            std::cout << csvLine(header) << csvLine(fields);
        } else {
            std::cout << metricsText(o.table, profile, m);
        }
    } catch (const MetricsError& e) {
        throw CommandFailure(o.table + ": " + e.what());
    }
}

}  // namespace

void addMetricsCommand(CLI::App& app) {
    auto options = std::make_shared<MetricsOptions>();
    CLI::App* cmd = app.add_subcommand(
        "metrics",
        "Measure an intensity table along one cut: Imax, Imin, contrast, threshold crossings,\n"
        "the CD of the feature at the grid centre (or nearest it), the image log-slope and the\n"
        "NILS at its two edges.");
    cmd->add_option("table", options->table, "intensity table (OUT_M.xls)")->required();
    cmd->add_option("--cut", options->cut,
                    "y=VALUE: the table line nearest y = VALUE, a profile along x;\n"
                    "x=VALUE: the column nearest x = VALUE, a profile along y\n"
                    "(positions in the table's length unit)")
        ->required();
    cmd->add_option("--threshold", options->threshold, "intensity threshold T (> 0)")->required();
    cmd->add_option("--feature", options->feature,
                    "which feature to measure: auto (the one at the centre), line (dark, below T)\n"
                    "or space (bright, above T)")
        ->check(CLI::IsMember({"auto", "line", "space"}))
        ->capture_default_str();
    auto* json = cmd->add_flag("--json", options->json, "print JSON");
    cmd->add_flag("--csv", options->csv, "print a CSV header and one row")->excludes(json);
    cmd->footer(
        "The feature is the stretch between two neighbouring crossings that contains position 0\n"
        "(the grid centre); when none does, the one whose nearer edge is closest to 0. Crossings\n"
        "are placed by linear interpolation between samples; ILS = |dI/dx| / T at each edge, with\n"
        "dI/dx from the cubic through the four samples around the edge; NILS = CD x ILS.");
    cmd->callback([options]() { runMetrics(*options); });
}

}  // namespace aerial::tools
