// aerial sweep on scene files, end to end: every row is the image `aerial image` makes of that
// run's scene, measured as `aerial metrics` measures it; the resist image measured where the
// printed contour lies; a mask-width sweep against the closed-form coherent image, and its MEEF;
// the line-end example's window as the docs state it; the errors, before any run.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>

#include "study/analysis/sweep_summary.hpp"
#include "support/command_capture.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace aerial::testing {
namespace {

namespace fs = std::filesystem;

constexpr double kPi = 3.14159265358979323846;

// Lines along y, partially coherent, defocus-sensitive; a coarse source keeps each image quick.
constexpr const char* kLinesScene = R"([optics]
wavelength = 193
na = 0.93

[source]
shape = "annular"
sigma_in = 0.4
sigma_out = 0.7
sampling = 8

[mask]
period = [320, 320]
background = 1

[[mask.lines]]
pitch = 320
width = 110
orientation = "vertical"
t = 0

[image]
pixel = 5
)";

tools::SweepSummary readSummary(const std::string& path) {
    return tools::parseSweepSummary(readBytes(path).value_or(""));
}

double field(const tools::SweepSummary& s, std::size_t row, const std::string& column) {
    return std::stod(s.rows.at(row).at(s.column(column)));
}

TEST(SceneSweep, RowsAreTheImagesOfTheirRunsMeasuredAsMetricsDoes) {
    TempDir dir;
    writeBytes(dir.file("lines.toml"), kLinesScene);
    const std::vector<std::string> sweep = {
        "sweep", dir.file("lines.toml"), "--param", "optics.defocus", "--values=-80,0,120",
        "--param", "dose", "--values", "0.8,1,1.25", "--threshold", "0.3", "--cut", "y=0",
        "-q"};
    std::vector<std::string> three = sweep;
    three.insert(three.end(), {"-o", dir.file("three"), "-j", "3"});
    std::vector<std::string> one = sweep;
    one.insert(one.end(), {"-o", dir.file("one"), "-j", "1"});
    const CommandResult a = runAerial(three);
    ASSERT_EQ(a.status, 0) << a.err;
    const CommandResult b = runAerial(one);
    ASSERT_EQ(b.status, 0) << b.err;
    // The same bytes for any thread count.
    EXPECT_EQ(readBytes(dir.file("three/summary.csv")), readBytes(dir.file("one/summary.csv")));

    const tools::SweepSummary s = readSummary(dir.file("three/summary.csv"));
    ASSERT_EQ(s.rows.size(), 9u);
    EXPECT_EQ(s.axes, (std::vector<std::string>{"optics.defocus", "dose"}));
    for (std::size_t r = 0; r < s.rows.size(); ++r) {
        const std::string& focus = s.rows[r][s.column("optics.defocus")];
        const std::string& dose = s.rows[r][s.column("dose")];
        SCOPED_TRACE("defocus " + focus + ", dose " + dose);
        ASSERT_EQ(s.rows[r][s.column("status")], "ok") << s.rows[r].back();
        EXPECT_EQ(s.rows[r][s.column("dir")], "run-000" + std::to_string(r / 3 + 1));
        const std::string image = dir.file("image-" + focus);
        if (!fs::exists(image)) {
            const CommandResult im = runAerial({"image", dir.file("lines.toml"), "--set",
                                                "optics.defocus=" + focus, "-o", image, "-q"});
            ASSERT_EQ(im.status, 0) << im.err;
            // The run's image is the image of its scene, to the bit.
            EXPECT_EQ(readBytes(image + "/intensity.npy"),
                      readBytes(dir.file("three/run-000" + std::to_string(r / 3 + 1) +
                                         "/intensity.npy")));
        }
        // Measured at threshold / dose, as metrics measures the table; the table's six decimals
        // (half a unit of 1e-6 in intensity) move each edge by up to 5e-7 / slope.
        char threshold[32];
        (void)std::snprintf(threshold, sizeof threshold, "%.17g", 0.3 / std::stod(dose));
        const CommandResult m = runAerial(
            {"metrics", image + "/OUT_M.xls", "--cut", "y=0", "--threshold", threshold, "--csv"});
        ASSERT_EQ(m.status, 0) << m.err;
        const auto rows = tools::parseCsv(m.out);
        ASSERT_EQ(rows.size(), 2u);
        const auto cd = std::find(rows[0].begin(), rows[0].end(), "cd") - rows[0].begin();
        const double t = field(s, r, "threshold");
        const double rounding =
            5e-7 / (field(s, r, "ils_left") * t) + 5e-7 / (field(s, r, "ils_right") * t);
        EXPECT_NEAR(field(s, r, "cd"), std::stod(rows[1].at(static_cast<std::size_t>(cd))),
                    1.5 * rounding);
        EXPECT_NEAR(field(s, r, "threshold"), 0.3 / std::stod(dose), 1e-15);
    }
    // Through focus the line changes and the dose narrows it: the rows are not all alike.
    EXPECT_GT(field(s, 0, "cd"), field(s, 2, "cd"));
    EXPECT_GT(std::fabs(field(s, 1, "cd") - field(s, 4, "cd")), 0.5);
}

// With [resist] the profile is the resist image: at each dose its edges are the printed contour
// of `aerial image` on that run's scene (marching squares: straight lines between pixels, as
// --interp linear places them), and the exact edges lie within the interpolation error of them.
TEST(SceneSweep, ResistImageEdgesAreThePrintedContour) {
    TempDir dir;
    writeBytes(dir.file("resist.toml"),
               std::string(kLinesScene) + "\n[resist]\nthreshold = 0.3\ndiffusion = 15\n"
                                          "dose = 1\n");
    for (const char* interp : {"linear", "exact"}) {
        const CommandResult r = runAerial(
            {"sweep", dir.file("resist.toml"), "--param", "optics.defocus", "--values", "0,60",
             "--param", "resist.dose", "--values", "0.9,1.15", "--cut", "y=0", "--interp",
             interp, "-o", dir.file(interp), "-q", "-j", "2"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "exact/run-0001/resist.npy"));
    const tools::SweepSummary linear = readSummary(dir.file("linear/summary.csv"));
    const tools::SweepSummary exact = readSummary(dir.file("exact/summary.csv"));
    ASSERT_EQ(linear.rows.size(), 4u);
    for (std::size_t r = 0; r < linear.rows.size(); ++r) {
        const std::string& focus = linear.rows[r][linear.column("optics.defocus")];
        const std::string& dose = linear.rows[r][linear.column("resist.dose")];
        SCOPED_TRACE("defocus " + focus + ", dose " + dose);
        ASSERT_EQ(linear.rows[r][linear.column("status")], "ok") << linear.rows[r].back();
        const std::string out = dir.file("image-" + std::to_string(r));
        const CommandResult im = runAerial({"image", dir.file("resist.toml"), "--set",
                                            "optics.defocus=" + focus, "--set",
                                            "resist.dose=" + dose, "-o", out, "-q"});
        ASSERT_EQ(im.status, 0) << im.err;
        // The contour's two points on the row y = 0: the line's printed edges.
        std::vector<double> xs;
        for (const auto& row : tools::parseCsv(readBytes(out + "/contour.csv").value_or(""))) {
            if (row.size() == 4 && row[0] != "line" && std::fabs(std::stod(row[3])) < 1e-9) {
                xs.push_back(std::stod(row[2]));
            }
        }
        ASSERT_EQ(xs.size(), 2u);
        const double printed = std::fabs(xs[1] - xs[0]);
        EXPECT_NEAR(field(linear, r, "cd"), printed, 1e-9);
        EXPECT_NEAR(field(exact, r, "cd"), printed, 0.25);
        EXPECT_NEAR(field(linear, r, "threshold"), 0.3 / std::stod(dose), 1e-15);
    }
}

// Coherent light (sigma 0) on lines of pitch p where only the orders 0 and ±1 pass: the
// amplitude is c0 + 2 c1 cos(2 pi x / p), c0 = 1 − w/p, c1 = −sin(pi w/p) / pi, and the dark
// line ends where it reaches √T: CD = (p / pi) acos((√T − c0) / (2 c1)). The image is a cosine
// polynomial the exact edges solve to rounding; MEEF is the slope of those CDs against w.
TEST(SceneSweep, MaskWidthSweepMatchesTheCoherentTwoBeamImageAndItsMeef) {
    TempDir dir;
    writeBytes(dir.file("grating.toml"), R"([optics]
wavelength = 193
na = 0.93

[source]
shape = "conventional"
sigma = 0

[mask]
period = [300, 300]
background = 1

[[mask.lines]]
pitch = 300
width = 150
orientation = "vertical"
t = 0

[image]
size = [60, 2]
)");
    std::vector<std::string> args = {"sweep", dir.file("grating.toml"), "--param",
                                     "mask.lines.width", "--values", "140:160:5", "--threshold",
                                     "0.3", "--cut", "y=0", "-o", dir.file("bias"), "-q"};
    const CommandResult kept = runAerial(args);
    ASSERT_EQ(kept.status, 0) << kept.err;
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "bias/run-0005/intensity.npy"));
    args.insert(args.end(), {"--keep", "none", "--force"});
    const CommandResult r = runAerial(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "bias"), fs::directory_iterator{}),
              1);  // --keep none: summary.csv alone, the earlier runs' directories gone
    const tools::SweepSummary s = readSummary(dir.file("bias/summary.csv"));
    ASSERT_EQ(s.rows.size(), 5u);
    const double p = 300.0;
    const auto cdOf = [p](double w) {
        const double c0 = 1.0 - w / p;
        const double c1 = -std::sin(kPi * w / p) / kPi;
        return p / kPi * std::acos((std::sqrt(0.3) - c0) / (2.0 * c1));
    };
    double sw = 0;
    double sc = 0;
    double sww = 0;
    double swc = 0;
    for (std::size_t k = 0; k < s.rows.size(); ++k) {
        const double w = field(s, k, "mask.lines.width");
        EXPECT_NEAR(field(s, k, "cd"), cdOf(w), 1e-9) << "w " << w;
        sw += w;
        sc += cdOf(w);
        sww += w * w;
        swc += w * cdOf(w);
    }
    const double n = static_cast<double>(s.rows.size());
    const double meef = (n * swc - sw * sc) / (n * sww - sw * sw);
    const CommandResult m =
        runAerial({"window", dir.file("bias/summary.csv"), "--meef", "mask.lines.width", "--json"});
    ASSERT_EQ(m.status, 0) << m.err;
    const std::size_t at = m.out.find("\"meef\": ", m.out.find("\"points\""));
    ASSERT_NE(at, std::string::npos) << m.out;
    EXPECT_NEAR(std::stod(m.out.substr(at + 8)), meef, 1e-9) << m.out;
}

// The README's path from the line-end layout to its process window: the sweep of the scene and
// the window of its summary give the figures docs/process-window.md states.
TEST(SceneSweep, LineEndExampleAsDocumented) {
    TempDir dir;
    const CommandResult sweep = runAerial(
        {"sweep", std::string(AERIAL_SOURCE_DIR) + "/examples/line-end/lines.toml", "--param",
         "optics.defocus", "--values=-150:150:13", "--param", "resist.dose", "--values",
         "0.6:1.2:16", "--cut", "x=300", "-o", dir.file("fe"), "-q", "-j", "4", "--keep", "none"});
    ASSERT_EQ(sweep.status, 0) << sweep.err;
    const CommandResult r = runAerial({"window", dir.file("fe/summary.csv"), "--target", "90",
                                       "--el", "5", "--dof", "100"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* line :
         {"DOF at EL 5 %: 225.111 (optics.defocus -112.556 .. 112.556, resist.dose 0.703667 .. "
          "0.739752)",
          "EL at DOF 100: 20.5728 %", "best focus: 0 ", "dose to size at best focus: 0.792492"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
}

// The MEEF of the example's line and of its central contact, as docs/process-window.md states
// them: a sweep of the layout's bias in focus, half the slope of the CD against it.
TEST(SceneSweep, LineEndMeefAsDocumented) {
    TempDir dir;
    struct Case {
        const char* scene;
        std::vector<std::string> cut;
        const char* meef;
    };
    const std::vector<Case> cases = {
        {"lines.toml", {"--cut", "x=300"}, "MEEF 1.01366 (5 points)"},
        {"contacts.toml", {"--cut", "y=0", "--feature", "space", "--at", "0"},
         "MEEF 1.79904 (5 points)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scene);
        const std::string out = dir.file(c.scene);
        std::vector<std::string> args = {
            "sweep", std::string(AERIAL_SOURCE_DIR) + "/examples/line-end/" + c.scene, "--param",
            "mask.gds.bias", "--values=-4:4:5", "-o", out, "-q", "-j", "4", "--keep", "none"};
        args.insert(args.end(), c.cut.begin(), c.cut.end());
        const CommandResult sweep = runAerial(args);
        ASSERT_EQ(sweep.status, 0) << sweep.err;
        const CommandResult r = runAerial({"window", out + "/summary.csv", "--meef", "mask.gds.bias"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.meef), std::string::npos) << r.out;
    }
}

TEST(SceneSweep, ErrorsComeBeforeAnyRun) {
    TempDir dir;
    writeBytes(dir.file("lines.toml"), kLinesScene);
    writeBytes(dir.file("resist.toml"),
               std::string(kLinesScene) + "\n[resist]\nthreshold = 0.3\ndiffusion = 15\n");
    // A scene by its content, whatever its name.
    writeBytes(dir.file("scene.txt"), kLinesScene);
    const std::string lines = dir.file("lines.toml");
    const std::string resist = dir.file("resist.toml");
    const std::string engine = std::string(AERIAL_SOURCE_DIR) + "/examples/isolated-line/IN_FM.txt";
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{lines, "--param", "optics.na", "--values", "0.8,1.5", "--threshold", "0.3"},
         "sweep: run-0002 (optics.na=1.5): "},
        {{lines, "--param", "optics.focus", "--values", "0,1", "--threshold", "0.3"},
         "optics.focus"},
        {{lines, "--param", "defocus", "--values", "0,1", "--threshold", "0.3"},
         "'defocus' is not a scene key"},
        {{lines, "--param", "optics.defocus", "--values", "0,1"}, "--threshold is needed"},
        {{lines, "--param", "resist.dose", "--values", "1", "--threshold", "0.3"},
         "has no [resist]"},
        {{resist, "--param", "resist.dose", "--values", "1", "--threshold", "0.3"},
         "its threshold is resist.threshold"},
        {{resist, "--param", "dose", "--param", "resist.dose", "--values", "1", "--values", "2"},
         "under one name each"},
        {{dir.file("scene.txt"), "--param", "optics.defocus", "--values", "0", "--threshold",
          "0.3", "--cut", "y=200"},
         "cut y=200 lies outside the grid"},
        {{resist, "--set", "image.pixel=7", "--param", "optics.defocus", "--values", "0"},
         "resist diffusion needs the image over whole periods"},
        {{engine, "--set", "optics.na=0.9", "--param", "defocus", "--values", "0", "--threshold",
          "0.3"},
         "--set changes a scene file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = {"sweep"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (std::find(args.begin(), args.end(), "--cut") == args.end()) {
            args.insert(args.end(), {"--cut", "y=0"});
        }
        args.insert(args.end(), {"-o", dir.file("out"), "-q"});
        const CommandResult r = runAerial(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir.path() / "out"));
    }
}

}  // namespace
}  // namespace aerial::testing
