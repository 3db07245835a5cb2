// aerial kernels --fit end to end on kernels aerial itself wrote: the contest's folder layout
// (focus/ and defocus/) of a known quadrupole, fitted from a start away from it, read from the
// JSON on stdout; the image residual over a clip on the contest's tile; refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "io/json/json.hpp"
#include "support/command_capture.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

// A quadrupole NA 0.7, σ 0.55–0.85, poles of 40°: the truth, on a period of `period` nm. At
// 2048 nm (the contest's tile) aerial's own layout holds 573 orders, which pin σ down; at 1024 nm
// (about 150) the fit's smooth source and the scene's refined one differ by more than σ's pull.
std::string truth(double defocus, int period) {
    return "[optics]\nwavelength = 193\nna = 0.7\ndefocus = " + std::to_string(defocus) +
           "\n[source]\nshape = \"quadrupole\"\nsigma_in = 0.55\nsigma_out = 0.85\n"
           "opening_angle = 40\nsampling = 12\n[mask]\nperiod = [" +
           std::to_string(period) + ", " + std::to_string(period) +
           "]\nbackground = 0\n[[mask.rect]]\nx = [-100, 100]\ny = [-300, 300]\nt = 1\n"
           "[image]\npixel = 16\n";
}

// The start: every free parameter off the truth.
const char* const kStart = R"([optics]
wavelength = 193
na = 0.75
[source]
shape = "quadrupole"
sigma_in = 0.5
sigma_out = 0.9
opening_angle = 35
sampling = 12
[mask]
period = [2048, 2048]
[image]
pixel = 16
)";

class KernelFitCommandTest : public ::testing::Test {
  protected:
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir.file(name)) << text;
    }
    // `aerial kernels SCENE -o DIR` with the 24 leading kernels.
    void makeKernels(const std::string& scene, const std::string& out,
                     std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"kernels",  scene, "-o",          out, "--kernels",
                                         "24",       "--pictures", "0",  "--no-cache"};
        args.insert(args.end(), extra.begin(), extra.end());
        const testing::CommandResult r = testing::runAerial(args, dir.path().string());
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // `aerial kernels --fit DIR ARGS... --threads 3 --json`, DIR the first of `extra`.
    testing::CommandResult fit(std::vector<std::string> extra) {
        std::vector<std::string> args = {"kernels", "--fit"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"--threads", "3", "--json"});
        return testing::runAerial(args, dir.path().string());
    }
    testing::TempDir dir;
};

TEST_F(KernelFitCommandTest, FindsTheOpticsOfBothSetsAndPrintsThemAsJson) {
    write("focus.toml", truth(0.0, 2048));
    write("defocus.toml", truth(80.0, 2048));
    write("start.toml", kStart);
    std::filesystem::create_directory(dir.file("contest"));
    makeKernels("focus.toml", "contest/focus");
    makeKernels("defocus.toml", "contest/defocus");
    const testing::CommandResult r = fit({"contest", "start.toml", "--fit-candidates", "80"});
    ASSERT_EQ(r.status, 0) << r.err;
    // stdout is the JSON alone; the text lines went to stderr.
    const json::Json j = json::parse(r.out, "stdout");
    EXPECT_NE(r.err.find("focus: best: quadrupole"), std::string::npos) << r.err;
    EXPECT_EQ(j.at("format"), "aerial");
    EXPECT_FALSE(j.contains("reading"));  // only the contest's binary files have two readings
    ASSERT_EQ(j.at("sets").size(), 2u);
    struct Expected {
        const char* name;
        double defocus;
    };
    const Expected expected[] = {{"focus", 0.0}, {"defocus", 80.0}};
    for (std::size_t s = 0; s < 2; ++s) {
        SCOPED_TRACE(expected[s].name);
        const json::Json& set = j.at("sets")[s];
        EXPECT_EQ(set.at("name"), expected[s].name);
        EXPECT_EQ(set.at("kernels"), 24);
        EXPECT_EQ(set.at("period"), json::Json::array({2048, 2048}));
        const json::Json& best = set.at("best");
        // Tolerances as the library's own fit test: NA 0.01, σ 0.02, 3°, defocus 10 nm.
        EXPECT_EQ(best.at("wavelength"), 193);
        EXPECT_EQ(best.at("polarization"), "scalar");
        EXPECT_EQ(best.at("source").at("shape"), "quadrupole");
        EXPECT_NEAR(best.at("na").get<double>(), 0.7, 0.01);
        EXPECT_NEAR(best.at("source").at("sigma_in").get<double>(), 0.55, 0.02);
        EXPECT_NEAR(best.at("source").at("sigma_out").get<double>(), 0.85, 0.02);
        EXPECT_NEAR(best.at("source").at("opening_angle").get<double>(), 40.0, 3.0);
        EXPECT_NEAR(best.at("defocus").get<double>(), expected[s].defocus, 10.0);
        EXPECT_NEAR(best.at("scale").get<double>(), 1.0, 0.03);
        // The 24 kernels' own cut is part of the distance; the fit lies close above it.
        const double cut = set.at("truncation_distance").get<double>();
        EXPECT_GT(cut, 0.0);
        EXPECT_LT(best.at("tcc_distance").get<double>(), cut + 0.05);
        EXPECT_GE(best.at("candidates").get<int>(), 1);
        EXPECT_LE(best.at("candidates").get<int>(), 81);
        EXPECT_FALSE(set.contains("images"));  // no --clips
    }
    EXPECT_EQ(j.at("sets")[0].at("starts").size(), 1u);  // the scene's one start
    EXPECT_TRUE(j.at("sets")[1].contains("everything_free"));
}

TEST_F(KernelFitCommandTest, ImageResidualOverClipsOnTheContestTile) {
    write("focus.toml", truth(0.0, 2048));
    write("start.toml", kStart);
    makeKernels("focus.toml", "k", {"--format", "iccad"});
    std::filesystem::create_directory(dir.file("clips"));
    write("clips/one.glp",
          "EQUIV 1 1000 MICRON +X,+Y\nCELL a PRIME\nRECT N M1 100 100 80 600\n"
          "RECT N M1 300 100 400 90\nENDMSG\n");
    // Few candidates: the residual's shape is checked here, the fit's accuracy above.
    const testing::CommandResult r =
        fit({"k", "start.toml", "--fit-candidates", "3", "--clips", "clips"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json::Json j = json::parse(r.out, "stdout");
    EXPECT_EQ(j.at("format"), "iccad");
    EXPECT_EQ(j.at("reading"), "byte20");
    const json::Json& set = j.at("sets")[0];
    EXPECT_EQ(set.at("name"), "kernels");
    EXPECT_EQ(set.at("orders"), 35 * 35);
    const json::Json& images = set.at("images");
    EXPECT_EQ(images.at("clips"), 1);
    const double clear = images.at("clear_field").get<double>();
    EXPECT_NEAR(clear, 1.0, 0.05);  // aerial's own kernels: a clear field of about 1
    for (const char* which : {"all_fitted_kernels", "as_many_as_the_set"}) {
        SCOPED_TRACE(which);
        const json::Json& res = images.at(which);
        EXPECT_EQ(res.at("clip"), "one.glp");
        const double worst = res.at("max_abs_difference").get<double>();
        EXPECT_GT(worst, 0.0);
        EXPECT_LT(worst, 0.5);
        EXPECT_NEAR(res.at("relative_to_clear_field").get<double>(), worst / clear, 1e-12);
    }
    EXPECT_EQ(images.at("as_many_as_the_set").at("kernels"), 24);
}

TEST_F(KernelFitCommandTest, RefusesClipsForKernelsOfAnotherPeriodAndAnOutputDirectory) {
    write("focus.toml", truth(0.0, 1024));
    makeKernels("focus.toml", "k");
    std::filesystem::create_directory(dir.file("clips"));
    write("clips/one.glp", "EQUIV 1 1000 MICRON +X,+Y\nCELL a PRIME\nRECT N M1 0 0 80 600\nENDMSG\n");
    struct Refusal {
        std::vector<std::string> args;
        const char* says;
    };
    const Refusal refusals[] = {
        {{"k", "--clips", "clips"}, "the clips are 2048 x 2048 nm tiles"},
        {{"k", "-o", "out"}, "--fit writes nothing"},
        {{"missing"}, "missing"},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        const testing::CommandResult r = fit(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

}  // namespace
}  // namespace aerial
