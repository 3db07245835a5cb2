// aerial metrics end to end: output formats and the errors a user meets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "analysis/analysis_support.hpp"
#include "study/analysis/result_table_reader.hpp"
#include "study/inputs/input_table.hpp"

namespace aerial::testing {
namespace {

// A dark line of width 2 (edges at -1 and +1 at T = 0.5, where the ramps have slope -1 and +1)
// in a bright background.
std::string writeLineTable(const TempDir& dir) {
    return writeIntensityTable(dir, 32, 0.25, [](double x, double) {
        return std::fabs(x) <= 0.5 ? 0.0 : (std::fabs(x) >= 1.5 ? 1.0 : std::fabs(x) - 0.5);
    });
}

TEST(MetricsCommand, TextJsonAndCsvAgree) {
    TempDir dir;
    const std::string table = writeLineTable(dir);
    const CommandResult text = runAerial({"metrics", table, "--cut", "y=0", "--threshold", "0.5"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("feature    line (dark"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("CD         2\n"), std::string::npos) << text.out;

    const CommandResult json =
        runAerial({"metrics", table, "--cut", "y=0", "--threshold", "0.5", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"tone\": \"line\", \"cd\": 2,"), std::string::npos) << json.out;

    const CommandResult csv =
        runAerial({"metrics", table, "--cut", "y=0.2", "--threshold", "0.5", "--csv"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    const auto rows = csvRows(csv.out);
    ASSERT_EQ(rows.size(), 2u);
    const auto record = csvRecord(rows[0], rows[1]);
    const auto number = [&](const char* name) { return std::stod(record.at(name)); };
    EXPECT_EQ(record.at("table"), table);
    EXPECT_EQ(record.at("cut"), "y=0.25");  // the nearest grid line
    EXPECT_EQ(record.at("imax"), "1");
    EXPECT_EQ(record.at("imin"), "0");
    EXPECT_EQ(record.at("contrast"), "1");
    EXPECT_EQ(record.at("crossings"), "2");
    EXPECT_EQ(record.at("feature"), "line");
    EXPECT_EQ(record.at("left_edge"), "-1");
    EXPECT_EQ(record.at("right_edge"), "1");
    EXPECT_EQ(record.at("cd"), "2");
    EXPECT_NEAR(number("ils_left"), 2.0, 1e-12);  // |slope| / T
    EXPECT_NEAR(number("ils_right"), 2.0, 1e-12);
    EXPECT_NEAR(number("nils_left"), 4.0, 1e-12);
    EXPECT_NEAR(number("nils_right"), 4.0, 1e-12);
}

TEST(MetricsCommand, ErrorsAreOneLineAndNonZero) {
    TempDir dir;
    const std::string table = writeLineTable(dir);
    writeBytes(dir.file("OUT_MR.xls"),
               withCrLf("\x83\x74\x81\x5B\x83\x8A\x83\x47\x95\xCF\x8A\xB7\x8C\xE3\x82\xCC\x94\x67"
                        "\x93\xAE\x90\x55\x95\x9D\n\t0.000000\t\n0.000000\t1.000000\t\n\n"));
    writeBytes(dir.file("broken.xls"), readBytes(table)->substr(0, 900));
    // A cell that would retitle the terminal window, quoted by the message.
    std::string hostile = *readBytes(table);
    const std::size_t line3 = hostile.find('\n', hostile.find('\n') + 1) + 1;
    hostile.replace(line3, hostile.find('\t', line3) - line3, "\x1b]0;owned\x07");
    writeBytes(dir.file("hostile.xls"), hostile);
    struct Case {
        std::vector<std::string> args;
        const char* message;
        int status;  // 1: nothing to measure there; 2: a request the table cannot answer
    };
    const Case cases[] = {
        {{table, "--cut", "y=9", "--threshold", "0.5"}, "cut y=9 lies outside the grid", 2},
        {{table, "--cut", "x=-4.2", "--threshold", "0.5"}, "lies outside the grid", 2},
        {{table, "--cut", "y=0", "--threshold", "1.5"}, "threshold 1.5 bounds no feature", 1},
        {{table, "--cut", "x=0", "--threshold", "0.5"}, "bounds no feature: 0 crossing(s)", 1},
        {{table, "--cut", "y=0", "--threshold", "0"}, "not a positive number", 2},
        {{table, "--cut", "q=0", "--threshold", "0.5"}, "is not x=VALUE or y=VALUE", 2},
        {{dir.file("OUT_MR.xls"), "--cut", "y=0", "--threshold", "0.5"},
         "a spectrum amplitude table; metrics need the intensity table",
         2},
        {{dir.file("broken.xls"), "--cut", "y=0", "--threshold", "0.5"},
         "broken.xls: line 4: the table ends here, but 32 axis values need 35 lines",
         2},
        {{dir.file("none.xls"), "--cut", "y=0", "--threshold", "0.5"}, "none.xls: no such file", 2},
        {{dir.file("hostile.xls"), "--cut", "y=0", "--threshold", "0.5"},
         "line 3: '\\x1b]0;owned\\x07' is not a number",
         2},
        {{table, "--cut", "y=0", "--threshold", "0.5", "--interp", "cubic"}, "--interp", 2},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"metrics"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CommandResult r = runAerial(args);
        SCOPED_TRACE(c.message);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        const auto controlBytes = std::count_if(r.err.begin(), r.err.end(), [](char ch) {
            return static_cast<unsigned char>(ch) < 0x20 && ch != '\n';
        });
        EXPECT_EQ(controlBytes, 0) << "a control byte reaches the terminal";
    }
}

}  // namespace
}  // namespace aerial::testing

namespace aerial::testing {
namespace {

// A contact of the real engine's image: the 2-D widths agree with the exact 1-D CD along the
// row and the column through the hole, and the circle of the printed area is close to them.
TEST(MetricsCommand, ContactHoleIn2DAgreesWithTheProfiles) {
    TempDir dir;
    writeBytes(dir.file("IN_FM.txt"),
               readBytes(std::string(AERIAL_SOURCE_DIR) + "/examples/contact-holes/IN_FM.txt")
                   .value_or(""));
    ASSERT_EQ(runAerial({"run", dir.path().string(), "-q"}).status, 0);
    const std::string table = dir.file("OUT_M.xls");
    const CommandResult contact =
        runAerial({"metrics", table, "--contact", "-80,-80", "--threshold", "0.2", "--csv"});
    ASSERT_EQ(contact.status, 0) << contact.err;
    const auto c = csvRows(contact.out);
    ASSERT_EQ(c.size(), 2u);
    auto hole = csvRecord(c[0], c[1]);
    EXPECT_EQ(hole["edges"], "exact");
    EXPECT_EQ(hole["feature"], "space");
    for (const auto& [cut, width] :
         {std::pair{"y=-80", "width_x"}, std::pair{"x=-80", "width_y"}}) {
        const CommandResult profile = runAerial(
            {"metrics", table, "--cut", cut, "--at", "-80", "--threshold", "0.2", "--csv"});
        ASSERT_EQ(profile.status, 0) << profile.err;
        const auto p = csvRows(profile.out);
        EXPECT_NEAR(std::stod(hole[width]), std::stod(csvRecord(p[0], p[1])["cd"]), 1e-3) << cut;
    }
    EXPECT_NEAR(std::stod(hole["equivalent_diameter"]), std::stod(hole["width_x"]), 2.0);
    EXPECT_NEAR(std::stod(hole["centroid_x"]), -80.0, 1e-6);

    const CommandResult neither = runAerial({"metrics", table, "--threshold", "0.2"});
    EXPECT_EQ(neither.status, 2);
    EXPECT_NE(neither.err.find("give --cut (a profile) or --contact X,Y"), std::string::npos);
}

}  // namespace
}  // namespace aerial::testing

namespace aerial::testing {
namespace {

// The 90 nm dark line of examples/isolated-line in its 1280 nm field, sampled at `pitch`, its
// centre moved by `shift` nm.
std::string isolatedLine(double pitch, double shift) {
    tools::InputTable t;
    t.params.gridSize = static_cast<int>(1280.0 / pitch);
    t.params.pitch = pitch;
    t.params.wavelength = 193.0;
    t.params.na = 0.93;
    t.params.sigma = 0.7;
    const double half = t.params.gridSize / 2.0;
    t.rectangles.push_back({1.0, 0.0, -half, half, -half, half, "clear field"});
    t.rectangles.push_back(
        {-1.0, 0.0, (shift - 45.0) / pitch, (shift + 45.0) / pitch, -half, half, "line"});
    return tools::formatInputTable(t);
}

struct LineRun {
    tools::ResultTable table;
    std::map<std::string, std::map<std::string, std::string>> metrics;  // by --interp
    std::string exactErr;                                               // its stderr
};

LineRun runLine(const TempDir& dir, double pitch, double shift) {
    std::string name = std::to_string(static_cast<int>(pitch));
    name += shift != 0.0 ? "nm-moved" : "nm";
    const std::string run = dir.file(name);
    std::filesystem::create_directories(run);
    writeBytes(run + "/IN_FM.txt", isolatedLine(pitch, shift));
    const CommandResult r = runAerial({"run", run, "--quiet"});
    EXPECT_EQ(r.status, 0) << r.err;
    LineRun line{tools::readResultTable(run + "/OUT_M.xls"), {}, {}};
    for (const char* method : {"exact", "linear"}) {
        const CommandResult m = runAerial({"metrics", run + "/OUT_M.xls", "--cut", "y=0",
                                           "--threshold", "0.3", "--interp", method, "--csv"});
        EXPECT_EQ(m.status, 0) << m.err;
        if (std::string(method) == "exact") {
            line.exactErr = m.err;
        }
        const auto rows = csvRows(m.out);
        EXPECT_EQ(rows.size(), 2u) << m.out;
        if (rows.size() == 2) {
            line.metrics[method] = csvRecord(rows[0], rows[1]);
        }
    }
    return line;
}

double field(const std::map<std::string, std::string>& record, const char* name) {
    return std::stod(record.at(name));
}

// The engine's own image of the 90 nm line: its intensity is band-limited to 2R = 12.3 samples,
// which fits 128, 64 and 32 samples, so the exact edges at 10, 20 and 40 nm are those of one
// function. The true edge is checked without any interpolation: the line moved so that its
// left edge, as found exactly at 10 nm, falls on the sample at x = -40, where each table then
// reads the threshold (to its six decimals, 0.0001 nm at this slope). Straight lines between
// samples are off by 0.08, 0.69 and 1.35 nm per edge. At 80 nm the band does not fit.
TEST(MetricsCommand, ExactEdgesOfTheEngineImageAtCoarseSampling) {
    TempDir dir;
    const LineRun fine = runLine(dir, 10.0, 0.0);
    ASSERT_EQ(fine.metrics.size(), 2u);
    const double edge = field(fine.metrics.at("exact"), "left_edge");
    EXPECT_NEAR(edge, -48.8496, 1e-3) << "the line's edge at T = 0.3";
    const struct {
        double pitch;
        double linearAtLeast;  // the linear edge's error, at least
    } cases[] = {{10.0, 0.05}, {20.0, 0.5}, {40.0, 1.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("pitch " + std::to_string(c.pitch));
        const LineRun centred = c.pitch == 10.0 ? fine : runLine(dir, c.pitch, 0.0);
        ASSERT_EQ(centred.metrics.size(), 2u);
        const auto& exact = centred.metrics.at("exact");
        const auto& linear = centred.metrics.at("linear");
        EXPECT_EQ(exact.at("edges"), "exact");
        EXPECT_EQ(linear.at("edges"), "linear");
        EXPECT_NEAR(field(exact, "left_edge"), edge, 2e-4);
        EXPECT_NEAR(field(exact, "right_edge"), -edge, 2e-4);
        EXPECT_GT(std::fabs(field(linear, "left_edge") - edge), c.linearAtLeast);

        const LineRun moved = runLine(dir, c.pitch, -40.0 - edge);
        const tools::ResultTable& t = moved.table;
        int column = -1;
        for (int k = 0; k < t.size; ++k) {
            column = t.axis[static_cast<std::size_t>(k)] == -40.0 ? k : column;
        }
        ASSERT_GE(column, 0);
        // The row y = 0; a linear edge's error of 0.08 nm would read 0.3 -+ 0.0007 here.
        EXPECT_NEAR(t.value(column, t.size / 2), 0.3, 1.5e-6);
        EXPECT_NEAR(field(moved.metrics.at("exact"), "left_edge"), -40.0, 2e-4);
        EXPECT_NEAR(field(moved.metrics.at("exact"), "right_edge"), -40.0 - 2.0 * edge, 2e-4);
        EXPECT_EQ(moved.exactErr, "");
    }
    // At 80 nm (N 16) the band no longer fits: linear edges, said so.
    const LineRun coarse = runLine(dir, 80.0, 0.0);
    ASSERT_EQ(coarse.metrics.size(), 2u);
    EXPECT_EQ(coarse.metrics.at("exact").at("edges"), "linear");
    EXPECT_NE(coarse.exactErr.find(": warning: the image's band (2 x 6 frequency samples) does "
                                   "not fit 16 samples: edges and extremes placed by linear "
                                   "interpolation\n"),
              std::string::npos)
        << coarse.exactErr;
}

// Metrics take the arrays `aerial image` writes, of any shape: on a square image intensity.npy
// gives the CD of OUT_M.xls; a 2:1 window (no OUT_M.xls) is measured along both axes, its
// resist.npy too, and a contact on it takes the two axes (its width along x is the cut's CD);
// an array without its image.json, or of another shape than image.json says, is refused with
// status 2.
TEST(MetricsCommand, MeasuresTheArraysImageWrites) {
    namespace fs = std::filesystem;
    TempDir dir;
    const std::string lines = std::string(AERIAL_SOURCE_DIR) + "/examples/line-end/lines.toml";
    ASSERT_EQ(runAerial({"image", "-q", lines, "--set", "source.sampling=6", "-o",
                         dir.file("sq")}).status, 0);
    writeBytes(dir.file("wide.toml"), R"([optics]
wavelength = 193
na = 1.2
immersion_index = 1.44
[source]
shape = "annular"
sigma_in = 0.5
sigma_out = 0.8
sampling = 6
[mask]
period = [800, 400]
background = 1
[[mask.rect]]
x = [-45, 45]
y = [-150, 150]
t = 0
[image]
pixel = 8
[resist]
threshold = 0.3
diffusion = 10
dose = 1
)");
    ASSERT_EQ(runAerial({"image", "-q", dir.file("wide.toml"), "-o", dir.file("wide")}).status, 0);
    ASSERT_FALSE(fs::exists(dir.path() / "wide/OUT_M.xls"));
    const auto cdOf = [](const std::string& out) {
        const std::size_t at = out.find("\nCD ");
        return at == std::string::npos ? std::nan("") : std::stod(out.substr(at + 4));
    };
    const auto table = runAerial({"metrics", dir.file("sq/OUT_M.xls"), "--cut", "y=0",
                                  "--threshold", "0.3"});
    const auto array = runAerial({"metrics", dir.file("sq/intensity.npy"), "--cut", "y=0",
                                  "--threshold", "0.3"});
    ASSERT_EQ(table.status, 0) << table.err;
    ASSERT_EQ(array.status, 0) << array.err;
    EXPECT_NEAR(cdOf(array.out), cdOf(table.out), 1e-4);  // the table's six digits
    for (const char* file : {"wide/intensity.npy", "wide/resist.npy"}) {
        for (const char* cut : {"y=0", "x=0"}) {
            SCOPED_TRACE(std::string(file) + " " + cut);
            const auto r = runAerial({"metrics", dir.file(file), "--cut", cut, "--threshold",
                                      "0.3", "--feature", "line"});
            ASSERT_EQ(r.status, 0) << r.err;
            // The 90 x 300 nm chrome rectangle prints narrower than drawn along x, shorter along y.
            const double cd = cdOf(r.out);
            EXPECT_GT(cd, cut[0] == 'y' ? 40.0 : 200.0) << r.out;
            EXPECT_LT(cd, cut[0] == 'y' ? 110.0 : 320.0) << r.out;
        }
    }
    // The island at the centre of the 2:1 image, measured in two dimensions: the width through
    // its centroid (y = 0) along x is the cut's CD at y = 0, its width along y the x = 0 cut's,
    // within the fine grid's straight lines (1/16 of the 8 nm pixel) and the text's three
    // decimals.
    for (const char* cut : {"y=0", "x=0"}) {
        SCOPED_TRACE(cut);
        const auto along = runAerial({"metrics", dir.file("wide/intensity.npy"), "--cut", cut,
                                      "--threshold", "0.3", "--feature", "line"});
        const auto island = runAerial({"metrics", dir.file("wide/intensity.npy"), "--contact",
                                       "0,0", "--threshold", "0.3", "--csv"});
        ASSERT_EQ(island.status, 0) << island.err;
        const auto rows = csvRows(island.out);
        ASSERT_EQ(rows.size(), 2U) << island.out;
        auto measured = csvRecord(rows[0], rows[1]);
        EXPECT_EQ(measured["feature"], "line");
        EXPECT_NEAR(std::stod(measured[cut[0] == 'y' ? "width_x" : "width_y"]), cdOf(along.out),
                    2e-3)
            << island.out << along.out;
    }
    fs::create_directory(dir.path() / "alone");
    fs::copy_file(dir.path() / "sq/intensity.npy", dir.path() / "alone/intensity.npy");
    fs::copy_file(dir.path() / "wide/image.json", dir.path() / "alone/image.json");
    struct Refused {
        std::vector<std::string> args;
        const char* says;
    };
    const std::vector<Refused> refused = {
        {{dir.file("alone/intensity.npy"), "--cut", "y=0"}, "not the float64 50 x 100 image"},
        {{dir.file("sq/source.csv.npy"), "--cut", "y=0"}, "no image.json beside it"},
    };
    fs::copy_file(dir.path() / "sq/intensity.npy", dir.path() / "sq/source.csv.npy");
    fs::remove(dir.path() / "sq/image.json");
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> args = {"metrics"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--threshold", "0.3"});
        const auto r = runAerial(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace aerial::testing
