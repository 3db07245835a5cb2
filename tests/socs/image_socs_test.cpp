// aerial image --method socs end to end: the same files as the Abbe method, the same image
// within 1e-6 with every kernel, kernels cached between runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "io/npy/npy.hpp"
#include "support/command_capture.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

// A file that can't be opened reads as an empty string, so a search for text in it finds nothing
// and the check fails.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The name appears in failure messages only; the test's own name is built from the index.
struct ImageCase {
    std::string name;
    std::string scene;
};

// The order matters: tests below take entry 0 for its annular source and entry 1 for its
// mask.lines table, so new scenes belong at the end. A static inside a function is built on first
// use, so it is ready when the suite is instantiated, whatever the order of other static objects.
const std::vector<ImageCase>& imageCases() {
    static const std::vector<ImageCase> cases = {
        {"scalar annular contacts, defocus and spherical", R"([optics]
wavelength = 193
na = 0.93
defocus = 60
zernike = { Z9 = 0.03 }
[source]
shape = "annular"
sigma_in = 0.5
sigma_out = 0.8
sampling = 8
[mask]
period = [300, 300]
background = 0.06
[[mask.holes]]
pitch = [150, 150]
size = [70, 80]
t = 1
[image]
pixel = 5
)"},
        {"unpolarised immersion lines, coma", R"([optics]
wavelength = 193
na = 1.2
immersion_index = 1.44
polarization = "unpolarized"
zernike = { Z7 = 0.02 }
[source]
shape = "conventional"
sigma = 0.7
sampling = 8
[mask]
period = [200, 200]
[[mask.lines]]
pitch = 100
width = 45
t = 1
[[mask.rect]]
x = [-20, 20]
y = [-60, 60]
t = 1
[image]
pixel = 4
)"},
    };
    return cases;
}

class ImageSocsTest : public ::testing::TestWithParam<ImageCase> {};

// Runs the command three times on one scene: Abbe, the full kernel set, then 8 kernels. The third
// run depends on the second having filled the cache.
TEST_P(ImageSocsTest, SocsGivesTheAbbeFilesAndImage) {
    const testing::TempDir dir;
    std::ofstream(dir.file("scene.toml")) << GetParam().scene;
    const std::string cache = dir.file("cache");
    // File names are relative to the temporary folder, which is passed as the working directory,
    // so the outputs land there.
    const auto run = [&](const std::string& out, std::vector<std::string> extra) {
        std::vector<std::string> args = {"image", "scene.toml", "-o", out, "-q"};
        args.insert(args.end(), extra.begin(), extra.end());
        return testing::runAerial(args, dir.path().string());
    };
    const testing::CommandResult abbe = run("abbe", {});
    ASSERT_EQ(abbe.status, 0) << abbe.err;
    const testing::CommandResult socs = run("socs", {"--method", "socs", "--cache", cache});
    ASSERT_EQ(socs.status, 0) << socs.err;
    // Checks one direction: each file Abbe wrote must exist for socs as well, while additional
    // socs files are accepted.
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("abbe"))) {
        EXPECT_TRUE(std::filesystem::exists(dir.file("socs/" + entry.path().filename().string())))
            << entry.path().filename();
    }
    const npy::Array a = npy::decode(slurp(dir.file("abbe/intensity.npy")));
    const npy::Array b = npy::decode(slurp(dir.file("socs/intensity.npy")));
    // The loop below uses one index for both arrays, so a difference in shape has to end the test
    // here.
    ASSERT_EQ(a.shape, b.shape);
    double worst = 0.0;
    double peak = 0.0;
    for (std::size_t i = 0; i < a.values.size(); ++i) {
        worst = std::max(worst, std::abs(a.values[i] - b.values[i]));
        peak = std::max(peak, a.values[i]);
    }
    EXPECT_LT(worst, 1e-6 * peak) << GetParam().name;
    // A nearly dark image would make the agreement above worth little.
    EXPECT_GT(peak, 0.1);
    EXPECT_NE(slurp(dir.file("socs/image.json")).find("\"method\": \"socs\""), std::string::npos);
    // The first run named no method, so this also pins Abbe as the default.
    EXPECT_NE(slurp(dir.file("abbe/image.json")).find("\"method\": \"abbe\""), std::string::npos);

    // Again with 8 kernels: read from the cache, and no longer exact.
    const testing::CommandResult few =
        testing::runAerial({"image", "scene.toml", "-o", "few", "--method", "socs", "--kernels",
                            "8", "--cache", cache},
                           dir.path().string());
    ASSERT_EQ(few.status, 0) << few.err;
    EXPECT_NE(few.err.find("8 kernels of"), std::string::npos) << few.err;
    EXPECT_NE(few.err.find("read from the cache"), std::string::npos) << few.err;
    const npy::Array c = npy::decode(slurp(dir.file("few/intensity.npy")));
    double worstFew = 0.0;
    for (std::size_t i = 0; i < a.values.size(); ++i) {
        worstFew = std::max(worstFew, std::abs(a.values[i] - c.values[i]));
    }
    // The lower bound shows that the cut to 8 kernels really reached the image; the upper one that
    // it stays a usable approximation. With a peak of 0.5 the worst error must lie between 5e-7
    // and 0.05.
    EXPECT_GT(worstFew, 1e-6 * peak);
    EXPECT_LT(worstFew, 0.1 * peak);
}

INSTANTIATE_TEST_SUITE_P(Scenes, ImageSocsTest, ::testing::ValuesIn(imageCases()),
                         [](const ::testing::TestParamInfo<ImageCase>& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, and the case names contain spaces and commas.
                             return "scene" + std::to_string(info.index);
                         });

// --kernel-source period: every mask of the period shares the kernels, so a bias sweep computes
// them once.
TEST(ImageSocsOptionsTest, PeriodSourceSharesKernelsAcrossASweep) {
    const testing::TempDir dir;
    std::ofstream(dir.file("scene.toml")) << imageCases()[1].scene;
    // Width and source are part of the output name, which gives each run its own folder. The
    // "--set" override replaces the width of the first mask.lines entry and leaves scene.toml as
    // it is.
    const auto run = [&](const std::string& width, const std::string& source) {
        return testing::runAerial({"image", "scene.toml", "-o", "out" + width + source, "--method",
                                   "socs", "--kernel-source", source, "--cache", dir.file("cache"),
                                   "--set", "mask.lines.0.width=" + width},
                                  dir.path().string());
    };
    const testing::CommandResult first = run("45", "period");
    ASSERT_EQ(first.status, 0) << first.err;
    // The cache folder is new, so the first width has nothing to read and must compute.
    EXPECT_NE(first.err.find("computed"), std::string::npos) << first.err;
    const testing::CommandResult second = run("40", "period");
    ASSERT_EQ(second.status, 0) << second.err;
    // The width went from 45 to 40 while the period stayed the same, so the kernels of the first
    // run must serve again.
    EXPECT_NE(second.err.find("read from the cache"), std::string::npos) << second.err;
    // A source name the command does not know is a usage error, status 2.
    EXPECT_EQ(run("40", "pupil").status, 2);
}

// The annular source is symmetric, so kernels come in pairs of equal weight (2 and 3 here): a
// count that keeps half a pair is told, even with -q; one that keeps the whole pair is not.
TEST(ImageSocsOptionsTest, ACutInsideAPairOfEqualWeightsIsTold) {
    const testing::TempDir dir;
    std::ofstream(dir.file("scene.toml")) << imageCases()[0].scene;
    // Keeps "-q" on, so that a warning in stderr proves it gets through the quiet mode.
    const auto run = [&](const std::string& count) {
        return testing::runAerial({"image", "scene.toml", "-o", "out" + count, "-q", "--method",
                                   "socs", "--kernels", count, "--cache", dir.file("cache")},
                                  dir.path().string());
    };
    const testing::CommandResult half = run("2");
    ASSERT_EQ(half.status, 0) << half.err;
    // Kernels are numbered from 1. A count of 2 keeps kernel 2 and drops its partner 3; a count of
    // 3 keeps kernel 1 and the whole pair.
    EXPECT_NE(half.err.find("warning: kernels 2 and 3 have equal weights"), std::string::npos)
        << half.err;
    const testing::CommandResult whole = run("3");
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(whole.err.find("equal weights"), std::string::npos) << whole.err;
    // The kernels command must give the same warning for the same cut. It needs no pictures, so
    // drawing is switched off.
    const testing::CommandResult kernels =
        testing::runAerial({"kernels", "scene.toml", "-o", "k", "--kernels", "2", "--pictures", "0",
                            "--cache", dir.file("cache")},
                           dir.path().string());
    ASSERT_EQ(kernels.status, 0) << kernels.err;
    EXPECT_NE(kernels.err.find("kernels 2 and 3 have equal weights"), std::string::npos)
        << kernels.err;
}

TEST(ImageSocsOptionsTest, BadMethodAndEnergyAreUsageErrors) {
    const testing::TempDir dir;
    std::ofstream(dir.file("scene.toml")) << imageCases()[0].scene;
    // Each case pairs bad arguments with the option its message must name: an unknown method, then
    // an energy and a kernel count of 0, neither of which would leave anything to image with.
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--method", "hopkins"}, "--method"},
        {{"--method", "socs", "--energy", "0"}, "--energy"},
        {{"--method", "socs", "--kernels", "0"}, "--kernels"},
    };
    for (const auto& c : cases) {
        // "--no-cache" keeps the runs away from any cache folder, as none is given here.
        std::vector<std::string> args = {"image", "scene.toml", "-o", "out", "--no-cache"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const testing::CommandResult r = testing::runAerial(args, dir.path().string());
        // Status 2 marks wrong usage; the name check after it makes sure the error is about the
        // option under test and not about something else in the command line.
        EXPECT_EQ(r.status, 2) << c.says << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace aerial
