// aerial image and aerial compare as a user runs them: the files they write, their errors, and
// the one case where the engine and the physical model must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "physical/imaging/scene_file.hpp"
#include "study/analysis/result_table_reader.hpp"
#include "study/image_io/image_run.hpp"
#include "study/inputs/input_table.hpp"
#include "support/command_capture.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

using testing::runAerial;
using testing::TempDir;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void spit(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The doubles of a float64 C-order .npy, and its shape.
std::vector<double> readNpy(const std::string& path, int& rows, int& columns) {
    const std::string bytes = slurp(path);
    EXPECT_EQ(bytes.substr(0, 6), "\x93NUMPY");
    const std::size_t headerLength =
        static_cast<unsigned char>(bytes[8]) + 256u * static_cast<unsigned char>(bytes[9]);
    const std::string header = bytes.substr(10, headerLength);
    EXPECT_NE(header.find("'descr': '<f8'"), std::string::npos);
    EXPECT_NE(header.find("'fortran_order': False"), std::string::npos);
    EXPECT_EQ((10 + headerLength) % 64, 0u);
    const std::size_t open = header.find("'shape': (");
    std::sscanf(header.c_str() + open + 10, "%d, %d", &rows, &columns);
    std::vector<double> v((bytes.size() - 10 - headerLength) / 8);
    std::memcpy(v.data(), bytes.data() + 10 + headerLength, v.size() * 8);
    return v;
}

const char* kGrating = R"([optics]
wavelength = 193
na = 0.93

[source]
shape = "conventional"
sigma = 0.5

[mask]
period = [160, 80]
background = 1

[[mask.lines]]
pitch = 160
width = 80
t = 0

[image]
pixel = 4
)";

TEST(ImageCommand, WritesTheArrayTheJsonAndTheTable) {
    TempDir dir;
    spit(dir.file("g.toml"), kGrating);
    const auto r = runAerial(
        {"image", dir.file("g.toml"), "-o", dir.file("out"), "--set", "mask.period=[160, 160]"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("40 x 40 pixels of 4 nm"), std::string::npos) << r.out;
    int rows = 0, columns = 0;
    const std::vector<double> values = readNpy(dir.file("out/intensity.npy"), rows, columns);
    ASSERT_EQ(rows, 40);
    ASSERT_EQ(columns, 40);
    ASSERT_EQ(values.size(), 1600u);
    // Vertical lines: every row the same; the dark line at x = 0 (column 20, x0 = -80).
    EXPECT_NEAR(values[20], *std::min_element(values.begin(), values.begin() + 40), 1e-12);
    EXPECT_NEAR(values[5 * 40 + 7], values[7], 1e-12);
    const std::string json = slurp(dir.file("out/image.json"));
    EXPECT_NE(json.find("\"x0\": -80"), std::string::npos) << json;
    EXPECT_NE(json.find("\"pixel\": 4"), std::string::npos);
    EXPECT_NE(json.find("\"source_points\": "), std::string::npos);
    const tools::ResultTable table = tools::readResultTable(dir.file("out/OUT_M.xls"));
    ASSERT_EQ(table.size, 40);
    EXPECT_EQ(table.axis[0], -80.0);
    for (int i = 0; i < 40; ++i) {
        for (int j = 0; j < 40; ++j) {
            ASSERT_NEAR(table.value(j, i), values[static_cast<std::size_t>(i) * 40 + j], 5e-7);
        }
    }
    // aerial metrics reads it.
    const auto m =
        runAerial({"metrics", dir.file("out/OUT_M.xls"), "--cut", "y=0", "--threshold", "0.3"});
    EXPECT_EQ(m.status, 0) << m.err;
    EXPECT_NE(m.out.find("contrast"), std::string::npos);
}

// The bar shows once a run has taken its time (here made zero), one line per tenth on a
// non-terminal, ending at every source point; never with quiet, nor on a run shorter than the
// default second.
TEST(ImageCommand, ProgressBarOnLongRunsOnly) {
    TempDir dir;
    const imaging::SceneFile scene = imaging::parseScene(kGrating, "g.toml");
    struct Case {
        bool quiet;
        double after;
        bool shown;
    };
    for (const Case& c :
         {Case{false, 0.0, true}, Case{true, 0.0, false}, Case{false, 1.0, false}}) {
        tools::ImageRunOptions o;
        o.quiet = c.quiet;
        o.progressAfter = c.after;
        o.threads = 3;
        ::testing::internal::CaptureStderr();
        const tools::ImageRun run = tools::runImage(scene, "g.toml", dir.file("out"), o);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_LT(run.seconds, 1.0);  // the small grating: the default second never passes
        if (!c.shown) {
            EXPECT_EQ(err, "") << c.quiet;
            continue;
        }
        const std::string total = std::to_string(run.image.sourcePointCount);
        const std::string last =
            "image [" + std::string(30, '#') + "] " + total + "/" + total + " source points\n";
        ASSERT_GE(err.size(), last.size()) << err;
        EXPECT_EQ(err.substr(err.size() - last.size()), last) << err;
        const auto lines = std::count(err.begin(), err.end(), '\n');
        EXPECT_GE(lines, 2) << err;
        EXPECT_LE(lines, 11) << err;
    }
}

TEST(ImageCommand, BadScenesAndUsage) {
    TempDir dir;
    spit(dir.file("bad.toml"), "[optics]\nna = 1.2\n[mask]\nperiod = [100, 100]\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {{"image", dir.file("bad.toml"), "-o", dir.file("o")},
         2,
         "bad.toml:2: optics.na: na 1.200000 is above immersion_index"},
        {{"image", dir.file("missing.toml"), "-o", dir.file("o")}, 2, "missing.toml: no such file"},
        {{"image", dir.file("bad.toml")}, 2, "-o DIR is required"},
        {{"image", dir.file("bad.toml"), "-o", dir.file("o"), "--set", "optics.na"},
         2,
         "expected key=value"},
        {{"image", "-o", dir.file("o")}, 2, "give a scene file or --from"},
    };
    for (const Case& c : cases) {
        const auto r = runAerial(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("o/intensity.npy")));
    EXPECT_EQ(runAerial({"image", "--help"}).status, 0);
    EXPECT_EQ(runAerial({"compare", "--help"}).status, 0);
}

// The source accuracy, from the scene or --accuracy, is the sampling it names: the same bytes as
// --set source.sampling=S, S in image.json; finer accuracies have more points. A scene giving
// both sampling and accuracy, or an unknown level, is refused before anything is written.
TEST(ImageCommand, AccuracyChoosesTheSourceSampling) {
    TempDir dir;
    spit(dir.file("g.toml"), kGrating);
    // The [source] table ends where [mask] begins.
    const char* mask = std::strstr(kGrating, "[mask]");
    spit(dir.file("fine.toml"), std::string(kGrating, mask) + "accuracy = \"fine\"\n" + mask);
    struct Case {
        std::vector<std::string> args;
        int sampling;
    };
    const std::vector<Case> cases = {
        {{dir.file("g.toml"), "--accuracy", "draft"}, 16},
        {{dir.file("g.toml")}, 48},
        {{dir.file("g.toml"), "--accuracy", "default"}, 48},
        {{dir.file("g.toml"), "--accuracy", "fine"}, 96},
        {{dir.file("fine.toml")}, 96},
        {{dir.file("fine.toml"), "--accuracy", "draft"}, 16},  // the command line wins
    };
    int lastPoints = 0;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(k);
        const std::string out = dir.file(std::to_string(k) + ".out");
        const std::string pinned = dir.file(std::to_string(k) + ".pinned");
        std::vector<std::string> args = {"image", "-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"-o", out});
        const auto r = runAerial(args);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(runAerial({"image", "-q", dir.file("g.toml"), "--set",
                             "source.sampling=" + std::to_string(c.sampling), "-o", pinned})
                      .status,
                  0);
        EXPECT_EQ(slurp(out + "/intensity.npy"), slurp(pinned + "/intensity.npy"));
        const std::string json = slurp(out + "/image.json");
        EXPECT_NE(json.find("\"sampling\": " + std::to_string(c.sampling)), std::string::npos)
            << json;
        const std::size_t at = json.find("\"source_points\": ");
        ASSERT_NE(at, std::string::npos);
        const int points = std::stoi(json.substr(at + 17));
        if (k > 0 && c.sampling > cases[k - 1].sampling) {
            EXPECT_GT(points, lastPoints);
        }
        lastPoints = points;
    }
    spit(dir.file("both.toml"),
         std::string(kGrating, mask) + "sampling = 12\naccuracy = \"fine\"\n" + mask);
    struct Refused {
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<Refused> refused = {
        {{dir.file("both.toml")}, "source.accuracy: the scene sets sampling = 12"},
        {{dir.file("g.toml"), "--set", "source.sampling=12", "--accuracy", "fine"},
         "give sampling or accuracy, not both"},
        {{dir.file("g.toml"), "--accuracy", "coarse"}, "--accuracy"},
        {{dir.file("g.toml"), "--set", "source.accuracy=\"coarse\""},
         "'coarse' is not one of draft, default, fine"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = {"image", "-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"-o", dir.file("refused")});
        const auto r = runAerial(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("refused")));
    }
}

// sigma 0 (one source point, which the engine's 13 repeat), no defocus, an NA whose pupil
// circle passes well between orders, and a mask on the engine's own grid: the engine's sum is
// the exact Fourier series too, so the two images agree to the tables' six decimals.
TEST(ImageCommand, CompareFindsTheModelsEqualWhereTheyMustAgree) {
    TempDir dir;
    tools::InputTable t;
    t.params.gridSize = 64;
    t.params.pitch = 10.0;
    t.params.wavelength = 193.0;
    t.params.na = 0.5;  // pupil radius 1.66 orders of 1 / 640 nm: |m|, |n| <= 1 pass, the 2nd do not
    t.params.sigma = 0.0;
    t.rectangles = {{1.0, 0.0, -12, 4, -20, 9, "a"},
                    {0.0, 1.0, 6, 18, -5, 25, "b"},
                    {-0.5, 0.2, -30, -22, 10, 30, "c"}};
    spit(dir.file("IN_FM.txt"), tools::formatInputTable(t));
    const auto r = runAerial({"compare", dir.path().string(), "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::size_t at = r.out.find("max |dI|");
    ASSERT_NE(at, std::string::npos) << r.out;
    const double diff = std::atof(r.out.c_str() + at + 8);
    EXPECT_LE(diff, 1e-6) << r.out;
    // And where they must not: the grating of the dense-lines example at sigma 0.9.
    TempDir dense;
    spit(dense.file("IN_FM.txt"),
         slurp(std::string(AERIAL_SOURCE_DIR) + "/examples/dense-lines/IN_FM.txt"));
    const auto d = runAerial({"compare", dense.path().string(), "-q"});
    ASSERT_EQ(d.status, 0) << d.err;
    const std::size_t at2 = d.out.find("max |dI|");
    EXPECT_GT(std::atof(d.out.c_str() + at2 + 8), 0.01) << d.out;
}

// compare's CDs are those `aerial metrics --cut y=0` gives on the same two tables (edges from
// the band-limited interpolant), not straight lines between samples: the isolated line is
// 97.70 nm by both, 97.53 by straight lines.
TEST(ImageCommand, CompareMeasuresTheCdAsMetricsDoes) {
    TempDir dir;
    spit(dir.file("IN_FM.txt"),
         slurp(std::string(AERIAL_SOURCE_DIR) + "/examples/isolated-line/IN_FM.txt"));
    const auto r = runAerial({"compare", dir.path().string(), "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::size_t at = r.out.find("CD at 0.3");
    ASSERT_NE(at, std::string::npos) << r.out;
    double engineCd = 0.0;
    double physicalCd = 0.0;
    ASSERT_EQ(std::sscanf(r.out.c_str() + at, "CD at 0.3 %lf (line) %lf (line)", &engineCd,
                          &physicalCd),
              2)
        << r.out;
    ASSERT_EQ(runAerial({"run", "-q", dir.path().string()}).status, 0);
    const auto metricsCd = [](const std::string& table) {
        const auto m = runAerial({"metrics", table, "--cut", "y=0", "--threshold", "0.3"});
        EXPECT_EQ(m.status, 0) << m.err;
        const std::size_t line = m.out.find("\nCD ");
        EXPECT_NE(line, std::string::npos) << m.out;
        return line == std::string::npos ? 0.0 : std::atof(m.out.c_str() + line + 4);
    };
    // compare prints its CDs to 2 decimals.
    EXPECT_NEAR(engineCd, metricsCd(dir.file("OUT_M.xls")), 0.006);
    EXPECT_NEAR(physicalCd, metricsCd(dir.file("compare/image/OUT_M.xls")), 0.006);
    EXPECT_NEAR(engineCd, 97.70, 0.006);
}

TEST(ImageCommand, FromAnEngineInputPrintsTheEquivalentScene) {
    TempDir dir;
    tools::InputTable t;
    t.params.gridSize = 32;
    t.params.pitch = 20.0;
    t.params.na = 0.8;
    t.params.sigma = 0.6;
    t.params.defocus = 50.0;
    std::ranges::copy(std::array<double, 6>{0, 0, 12.5, 0, 0, 0}, t.params.aberrX);
    t.rectangles = {{1.0, 0.0, 4, -4, -16, 16, "reversed"}};
    spit(dir.file("IN_FM.txt"), tools::formatInputTable(t));
    const auto r = runAerial({"image", "--from", dir.file("IN_FM.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* expected :
         {"period = [640.0, 640.0]", "shape = \"conventional\"", "sigma = 0.6", "defocus = 50.0",
          "axis_polynomial = { x = [0.0, 0.0, 12.5], y = [] }", "x = [-80.0, 80.0]", "t = -1.0"}) {
        EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out;
    }
    spit(dir.file("scene.toml"), r.out);
    const auto image = runAerial({"image", dir.file("scene.toml"), "-o", dir.file("o"), "-q"});
    EXPECT_EQ(image.status, 0) << image.err;
    EXPECT_NE(image.out.find("32 x 32 pixels of 20 nm"), std::string::npos) << image.out;
}

// aerial metrics on the physical model's table knows the image's band from the image.json beside
// it: a 90 nm line at 180 nm pitch gives the same CD and Imax at 1, 20 and 30 nm pixels (six
// samples a period hold the band 2 NA / lambda x 180 nm = 2.5, so the edges stay exact; the
// table's six decimals leave 1e-3 nm), and at 45 nm the method changes with a warning.
TEST(ImageCommand, MetricsOnTheImagesTableStayExactWhileTheBandFits) {
    TempDir dir;
    spit(dir.file("line.toml"),
         "[optics]\nwavelength = 193\nna = 1.35\nimmersion_index = 1.44\n[source]\n"
         "sigma = 0.5\n[mask]\nperiod = [180, 180]\nbackground = 1\n[[mask.lines]]\n"
         "pitch = 180\nwidth = 90\nt = 0\n");
    struct Measured {
        double cd = 0.0;
        double imax = 0.0;
        std::string err;
    };
    const auto measure = [&](int pixel) {
        const std::string number = std::to_string(pixel);
        std::string out = dir.file("p");
        out += number;
        std::string setting = "image.pixel=";
        setting += number;
        const auto image =
            runAerial({"image", "-q", dir.file("line.toml"), "--set", setting, "-o", out});
        EXPECT_EQ(image.status, 0) << image.err;
        std::string table = out;
        table += "/OUT_M.xls";
        const auto r = runAerial({"metrics", table, "--cut", "y=0", "--threshold", "0.3", "--csv"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::stringstream lines(r.out);
        std::string header;
        std::string row;
        std::getline(lines, header);
        std::getline(lines, row);
        const auto field = [&](const std::string& name) {
            std::vector<std::string> h, v;
            std::stringstream hs(header), vs(row);
            for (std::string x; std::getline(hs, x, ',');)
                h.push_back(x);
            for (std::string x; std::getline(vs, x, ',');)
                v.push_back(x);
            for (std::size_t k = 0; k < h.size(); ++k) {
                if (h[k] == name)
                    return std::stod(v.at(k));
            }
            ADD_FAILURE() << "no column " << name << " in " << header;
            return 0.0;
        };
        return Measured{field("cd"), field("imax"), r.err};
    };
    const Measured fine = measure(1);
    for (const int pixel : {20, 30}) {
        SCOPED_TRACE(pixel);
        const Measured m = measure(pixel);
        EXPECT_NEAR(m.cd, fine.cd, 1e-3);
        EXPECT_NEAR(m.imax, fine.imax, 2e-6);
        EXPECT_EQ(m.err, "");
    }
    const Measured coarse = measure(45);
    EXPECT_NE(coarse.err.find("warning: the image's band (2 frequency samples over 180) does not "
                              "fit 4 samples"),
              std::string::npos)
        << coarse.err;
}

}  // namespace
}  // namespace aerial
