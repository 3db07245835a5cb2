// aerial metrics: Imax, Imin, contrast, threshold crossings, CD, ILS and NILS along one cut of
// an intensity table.
#include <cmath>
#include <filesystem>
#include <iostream>
#include <memory>

#include "aerial/command.hpp"
#include "aerial/command_errors.hpp"
#include "engine/model/protocol.hpp"
#include "io/files/file_io.hpp"
#include "io/json/json.hpp"
#include "io/npy/npy.hpp"
#include "study/analysis/contact_metrics.hpp"
#include "study/analysis/image_metrics.hpp"
#include "study/analysis/metrics_report.hpp"
#include "study/analysis/result_table_reader.hpp"
#include "study/image_io/image_files.hpp"
#include "study/inputs/input_check.hpp"
#include "study/inputs/input_layout.hpp"
#include "study/support/single_run.hpp"
#include "study/support/terminal_text.hpp"

namespace aerial::tools {

namespace {

// Values bound to the parser by addMetricsCommand, which CLI11 fills in when the command line is
// parsed. runMetrics works on its own copy, so it can replace the threshold without changing
// these.
struct MetricsOptions {
    std::string table;
    std::string cut;
    // Also receives the level worked out from height. The command's callback insists on
    // --threshold or --height, so this initial zero is never measured by default.
    double threshold = 0.0;
    std::optional<double> height;  // of a developed profile: the level 1 − height
    std::string feature = "auto";
    bool json = false;
    bool csv = false;
    std::string interp = "exact";
    // Position along the cut, used by the profile measurement only; the contact branch does not
    // read it.
    std::optional<double> at;
    // Empty means --contact was not given, which is how runMetrics tells the two modes apart.
    // Otherwise the parser has stored two values, and the code below indexes 0 and 1 without
    // checking the size again.
    std::vector<double> contact;  // X, Y
};

// Writes one contact measurement to stdout in a single format. JSON is tried first, then CSV, then
// plain text; the parser refuses --json together with --csv, so the order of the tests does not
// hide a choice.
void printContact(const MetricsOptions& o, const ContactMetrics& m) {
    const auto n = [](double v) { return exactNumber(v); };
    if (o.json) {
        using json::number;
        json::Json j;
        j["table"] = json::string(o.table);
        j["at"] = {number(o.contact[0]), number(o.contact[1])};
        j["threshold"] = number(m.threshold);
        j["edges"] = edgeMethodName(m.method);
        j["feature"] = featureToneName(m.tone);
        j["area"] = number(m.area);
        j["equivalent_diameter"] = number(m.equivalentDiameter);
        j["centroid"] = {number(m.centroidX), number(m.centroidY)};
        j["width_x"] = number(m.widthX);
        j["width_y"] = number(m.widthY);
        // The names of the first release, kept for the readers written against them.
        j["equivalentDiameter"] = number(m.equivalentDiameter);
        j["widthX"] = number(m.widthX);
        j["widthY"] = number(m.widthY);
        std::cout << json::report(j);
        return;
    }
    if (o.csv) {
        // The header and the row are two separate lists of twelve entries each, matched by
        // position only. A column added to one must go into the other at the same place.
        std::cout << csvLine({"table", "x", "y", "threshold", "feature", "area",
                              "equivalent_diameter", "centroid_x", "centroid_y", "width_x",
                              "width_y", "edges"})
                  << csvLine({o.table, n(o.contact[0]), n(o.contact[1]), n(m.threshold),
                              featureToneName(m.tone), n(m.area), n(m.equivalentDiameter),
                              n(m.centroidX), n(m.centroidY), n(m.widthX), n(m.widthY),
                              edgeMethodName(m.method)});
        return;
    }
    // The text form is meant for a terminal, so the table's name goes through terminalText here,
    // while JSON and CSV carry it through their own quoting helpers.
    std::cout << "table      " << terminalText(o.table) << "\n"
              << "contact    at (" << n(o.contact[0]) << ", " << n(o.contact[1])
              << "): " << featureToneName(m.tone)
              << (m.tone == FeatureTone::Space ? " (bright: intensity at or above the threshold)"
                                               : " (dark: intensity below the threshold)")
              << "\n"
              << "threshold  " << n(m.threshold) << "\n"
              << "edges      "
              << (m.method == EdgeMethod::Exact
                      ? "exact (the trigonometric interpolant, " + std::to_string(m.subdivision) +
                            " x " + std::to_string(m.subdivision) + " points per sample)"
                      : "linear (bilinear between samples)" +
                            (m.methodNote.empty() ? std::string() : ": " + m.methodNote))
              << "\n"
              << "area       " << n(m.area) << "\n"
              << "diameter   " << n(m.equivalentDiameter) << " (the circle of that area)\n"
              << "centroid   (" << n(m.centroidX) << ", " << n(m.centroidY) << ")\n"
              << "width x    " << n(m.widthX) << " (through the centroid)\n"
              << "width y    " << n(m.widthY) << "\n";
}

// The band of the physical model's image, from the image.json that `aerial image` wrote beside
// the table, when the table holds whole periods of it.
std::optional<double> bandLimitBeside(const std::string& tablePath) {
    // For run/OUT_M.xls this looks for run/image.json; a bare file name has an empty parent path,
    // so image.json is then sought in the working directory.
    const auto grid = readWrittenImageGrid(
        (std::filesystem::path(tablePath).parent_path() / "image.json").string());
    // Having no readable grid is not an error here, unlike in readArrayImageOrFail: the table
    // carries its own positions, and the measurement simply gets no band limit from this source. A
    // window that is not periodic is treated the same way.
    if (!grid || !grid->periodic) {
        return std::nullopt;
    }
    return grid->bandLimit;
}

// An image `aerial image` wrote as an array (intensity.npy, resist.npy), with its grid from the
// image.json beside it: any shape and pixel, measured like the table.
struct ArrayImage {
    // Holds ny x nx values; readArrayImageOrFail has compared the array's shape with the grid
    // before filling this.
    std::vector<double> values;
    WrittenImageGrid grid;
};

// Decides by the extension alone, in all lower or all upper case. Any other spelling, such as
// .Npy, sends the file to the table reader.
bool isArrayFile(const std::string& path) {
    const std::string ext = std::filesystem::path(path).extension().string();
    return ext == ".npy" || ext == ".NPY";
}

// Reads the grid first, because the array's expected shape comes from it, then the array, and
// accepts the pair only if they agree. A missing grid, an unreadable file, a malformed array and a
// wrong shape all end as a CommandFailure with the usage status.
ArrayImage readArrayImageOrFail(const std::string& path) {
    const std::string json =
        (std::filesystem::path(path).parent_path() / "image.json").string();
    const auto grid = readWrittenImageGrid(json);
    if (!grid) {
        throw CommandFailure(path + ": no image.json beside it to give the grid (measure the "
                                    ".npy in the directory aerial image wrote it to)",
                             kExitUsage);
    }
    npy::Array a;
    try {
        // The size argument is 2147483648 bytes. The shift is done in size_t because that value is
        // one more than a 32-bit int can hold.
        a = npy::decode(readWholeFile(path, std::size_t{1} << 31));
    } catch (const FileError& e) {
        throw CommandFailure(e.what(), kExitUsage);
    } catch (const npy::FormatError& e) {
        throw CommandFailure(path + ": " + e.what(), kExitUsage);
    }
    // Rows come first: a grid with nx = 300 and ny = 200 needs the shape 200 x 300, and 300 x 200
    // is refused. The number of dimensions is tested before shape[0] and shape[1] are read, so a
    // shorter shape is never indexed.
    if (a.dtype != npy::DType::Float64 || a.shape.size() != 2 ||
        a.shape[0] != static_cast<std::size_t>(grid->ny) ||
        a.shape[1] != static_cast<std::size_t>(grid->nx)) {
        std::string shape;
        // Joins the dimensions for the message, putting the separator before all but the first: 5,
        // 200, 300 becomes "5 x 200 x 300".
        for (const std::size_t d : a.shape) {
            shape += (shape.empty() ? "" : " x ") + std::to_string(d);
        }
        throw CommandFailure(path + ": a " + (a.dtype == npy::DType::Float64 ? "float64" : "complex") +
                                 " array of " + shape + ", not the float64 " +
                                 std::to_string(grid->ny) + " x " + std::to_string(grid->nx) +
                                 " image of " + json +
                                 (a.shape.size() == 3 ? " (depth slices: measure one image)" : ""),
                             kExitUsage);
    }
    return {std::move(a.values), *grid};
}

// The array as the contact measure's image: its own positions along each axis.
ContactImage contactImageOf(const ArrayImage& image) {
    const WrittenImageGrid& g = image.grid;
    ContactImage c;
    // Each position is computed from its index instead of by repeated addition, so rounding errors
    // do not build up across the image. With x0 = -100 and a pixel of 4, column 25 lies at 0.
    for (int k = 0; k < g.nx; ++k) {
        c.x.push_back(g.x0 + g.pixelX * k);
    }
    for (int k = 0; k < g.ny; ++k) {
        c.y.push_back(g.y0 + g.pixelY * k);
    }
    // Copied, not moved, since the image belongs to the caller and arrives as const.
    c.values = image.values;
    return c;
}

// The level of a developed profile (resist.npy of the chemically amplified resist: the developed
// depth over the thickness) where it is cleared down to `height` of the thickness from the
// bottom: 1 − height. Refuses any other image.
double heightLevel(const std::string& path, const std::optional<ArrayImage>& array, double height) {
    // Written as a negated range so that NaN, for which every comparison is false, is refused too.
    // A height of 1 is excluded because its level would be 0.
    if (!(height >= 0.0 && height < 1.0)) {
        throw CommandFailure("metrics: --height " + exactNumber(height) +
                                 " is not in 0 .. 1 (1 excluded): a fraction of the resist's "
                                 "thickness from the bottom",
                             kExitUsage);
    }
    // The presence of the array is tested first, because a plain table has none and the grid could
    // not be read. The file's name is passed along with the grid because one image.json can stand
    // beside both intensity.npy and resist.npy.
    if (!array || !array->grid.isDevelopedProfile(std::filesystem::path(path).filename().string())) {
        throw CommandFailure(path + ": --height measures a developed resist profile (the resist.npy "
                                    "aerial image writes for a [resist] of model \"car\"); "
                                    "give --threshold for this image",
                             kExitUsage);
    }
    // Depth is counted from the top and height from the bottom, hence the complement: a height of
    // 0.1 gives the level 0.9, where nine tenths of the thickness has been developed away.
    return 1.0 - height;
}

// Checks the choice of mode, loads the image, settles the threshold and then measures either a
// contact or a profile. Results go to stdout and warnings to stderr, so JSON or CSV can be piped
// onwards without the warnings mixed in. Takes the options by value because --height overwrites
// the threshold.
int runMetrics(MetricsOptions o) {
    // The two flags are equal when both options are given or neither is, so this one test refuses
    // both cases.
    if (o.cut.empty() == o.contact.empty()) {
        throw CommandFailure("metrics: give --cut (a profile) or --contact X,Y (a contact hole)",
                             kExitUsage);
    }
    // Stays default-constructed in contact mode, where it is not read.
    CutLine cut;
    try {
        if (!o.cut.empty()) {
            cut = parseCut(o.cut);
        }
    } catch (const std::invalid_argument& e) {
        throw CommandFailure(std::string("metrics: ") + e.what(), kExitUsage);
    }
    std::optional<ArrayImage> array;
    if (isArrayFile(o.table)) {
        array = readArrayImageOrFail(o.table);
    }
    // Has to follow the loading of the array, whose grid tells whether the image is a developed
    // profile, and come before either measurement reads the threshold.
    if (o.height) {
        o.threshold = heightLevel(o.table, array, *o.height);
    }
    // A developed profile steps where a column clears a slice: not band-limited, so its edges
    // are placed on straight lines between samples, never on the trigonometric interpolant.
    const bool developed =
        array && array->grid.isDevelopedProfile(std::filesystem::path(o.table).filename().string());
    // With an array, an empty table marked as intensity takes this place: it passes the kind check
    // below, and both measuring branches then read the array instead.
    const ResultTable table =
        array ? ResultTable{TableKind::Intensity, 0, {}, {}} : readTableOrFail(o.table);
    if (table.kind != TableKind::Intensity) {
        throw CommandFailure(o.table + ": a " + tableKindName(table.kind) +
                                 " table; metrics need the intensity table (OUT_M.xls)",
                             kExitUsage);
    }
    if (!o.contact.empty()) {
        measureOrFail(o.table, [&] {
            // A developed profile forces linear edges whatever --interp says. The pupil radius is
            // looked up only for a table; an array passes none.
            const ContactMetrics m = measureContact(
                array ? contactImageOf(*array) : contactImageOf(table), o.threshold, o.contact[0],
                o.contact[1], parseFeatureTone(o.feature),
                developed ? EdgeMethod::Linear : parseEdgeMethod(o.interp),
                array ? std::nullopt : pupilRadiusBeside(o.table));
            // The JSON and CSV forms name the edge method but not the reason for it, so this
            // warning is where their user learns why it was chosen.
            if (!m.methodNote.empty()) {
                std::cerr << "aerial: metrics: " << o.table << ": warning: " << m.methodNote
                          << "\n";
            }
            if (m.merged()) {
                std::cerr << "aerial: metrics: " << o.table << ": warning: "
                          << contactMergedMessage(m) << "\n";
            }
            printContact(o, m);
        });
        return kExitSuccess;
    }
    measureOrFail(o.table, [&] {
        MeasureOptions options;
        options.wanted = parseFeatureTone(o.feature);
        options.method = developed ? EdgeMethod::Linear : parseEdgeMethod(o.interp);
        // Left empty without --at, in which case the help promises the feature at the grid centre.
        options.near = o.at;
        Profile profile;
        if (array) {
            const WrittenImageGrid& g = array->grid;
            profile = extractProfile(
                SampledImage{array->values, g.nx, g.ny, g.x0, g.y0, g.pixelX, g.pixelY}, cut);
            // The same rule as in bandLimitBeside: the limit is passed on only for a periodic
            // grid, and otherwise the option stays unset.
            if (g.periodic) {
                options.bandLimit = g.bandLimit;
            }
        } else {
            // A table draws on two neighbours for its band, the pupil radius and the written grid;
            // either may be absent, and both are handed over as found.
            profile = extractProfile(table, cut);
            options.pupilRadius = pupilRadiusBeside(o.table);
            options.bandLimit = bandLimitBeside(o.table);
        }
        const ProfileMetrics m = measureProfile(profile, o.threshold, options);
        if (!m.methodNote.empty()) {
            std::cerr << "aerial: metrics: " << o.table << ": warning: " << m.methodNote << "\n";
        }
        if (m.merged) {
            std::cerr << "aerial: metrics: " << o.table << ": warning: "
                      << mergedMessage(m, profile.alongAxis) << "\n";
        }
        if (o.json) {
            std::cout << metricsJson(o.table, profile, m);
        } else if (o.csv) {
            // The report's column lists do not include the file, so its name is put in front of
            // both the header and the row to keep them aligned.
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
    });
    return kExitSuccess;
}

}  // namespace

// Declares the options and returns the parser's subcommand with the function that runs it. The
// options live in a shared pointer held by that function, because CLI11 keeps references to the
// fields and writes to them after this function has returned.
Command addMetricsCommand(CLI::App& app) {
    auto options = std::make_shared<MetricsOptions>();
    CLI::App* cmd = app.add_subcommand(
        "metrics",
        "Measure an intensity table along one cut: Imax, Imin, contrast, threshold crossings,\n"
        "the CD of the feature at the grid centre (or nearest it), the image log-slope and the\n"
        "NILS at its two edges.");
    cmd->add_option("table", options->table,
                    "intensity table (OUT_M.xls), or an image aerial image wrote as an array\n"
                    "(intensity.npy, resist.npy: any shape, the grid from the image.json beside it)")
        ->required();
    // Not marked as required, since --contact may stand in for it; runMetrics enforces that
    // exactly one is given.
    cmd->add_option("--cut", options->cut,
                    "y=VALUE: the table line nearest y = VALUE, a profile along x;\n"
                    "x=VALUE: the column nearest x = VALUE, a profile along y\n"
                    "(positions in the table's length unit)");
    // The delimiter splits an argument such as 120,80 into two values, and the expected count
    // refuses one or three.
    cmd->add_option("--contact", options->contact,
                    "measure the contact hole (or island) at X,Y in two dimensions instead: the\n"
                    "area of the printed region, the diameter of a circle of that area, the\n"
                    "widths through its centroid along x and y")
        ->delimiter(',')
        ->expected(2)
        ->type_name("X,Y");
    auto* threshold =
        cmd->add_option("--threshold", options->threshold, "intensity threshold T (> 0)");
    // The parser only keeps this apart from --threshold. The range is checked later, in
    // heightLevel, together with the kind of image.
    cmd->add_option("--height", options->height,
                    "instead of --threshold, for a developed resist profile (resist.npy of the\n"
                    "chemically amplified resist): the CD where the resist is cleared down to\n"
                    "this fraction of its thickness from the bottom (0 .. 1; 0.9 top, 0.5\n"
                    "middle, 0.1 bottom), the level 1 - H of the developed depth / thickness")
        ->excludes(threshold)
        ->type_name("H");
    cmd->add_option("--feature", options->feature,
                    "which feature to measure: auto (the one at the centre), line (dark, below T)\n"
                    "or space (bright, above T)")
        ->check(CLI::IsMember({"auto", "line", "space"}))
        ->capture_default_str();
    cmd->add_option("--interp", options->interp,
                    "exact: edges on the trigonometric interpolant of the samples, which is the\n"
                    "band-limited image itself (falls back to linear, with a warning, when the\n"
                    "band does not fit the grid); linear: straight lines between samples")
        ->check(CLI::IsMember({"exact", "linear"}))
        ->capture_default_str();
    cmd->add_option("--at,--feature-near", options->at,
                    "measure the feature containing this position along the cut (else the one\n"
                    "nearest it) instead of the one at the grid centre")
        ->type_name("X");
    // The pointer is kept so that --csv can be declared exclusive with it.
    auto* json = cmd->add_flag("--json", options->json, "print JSON");
    cmd->add_flag("--csv", options->csv, "print a CSV header and one row")->excludes(json);
    cmd->footer(
        "The feature is the stretch between two neighbouring crossings that contains position 0\n"
        "(the grid centre, or X of --at); when none does, the one whose nearer edge is closest.\n"
        "Crossings are roots of the trigonometric interpolant (--interp exact: the image between\n"
        "the samples, exact as long as its band, 2 x the pupil radius read from the IN_FM.txt\n"
        "beside the table or else from the profile's spectrum, fits the grid), or on straight\n"
        "lines between samples (--interp linear, with dI/dx from the cubic through the four\n"
        "samples around the edge). ILS = |dI/dx| / T at each edge; NILS = CD x ILS. The method\n"
        "used is printed (edges, and the CSV column edges).\n" +
        std::string(kExitStatusHelp));
    return {cmd, [options, cmd] {
                // Asks the parser how often each option occurred, because a threshold left at its
                // initial zero looks the same as one typed as 0.
                if (cmd->count("--threshold") + cmd->count("--height") == 0) {
                    throw CommandFailure("metrics: give --threshold (or --height for a developed "
                                         "resist profile)",
                                         kExitUsage);
                }
                return runMetrics(*options);
            }};
}

}  // namespace aerial::tools
