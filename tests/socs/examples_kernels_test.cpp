// Every example scene through its kernels: with all kernels the kernel image is the Abbe image of
// the same source points within 1e-6 of its peak; with 24 the error is reported (as a test
// property and on stdout) and bounded by the dropped weight. And every example through the real
// commands: `aerial kernels` writes its files, `aerial image --method socs` gives the image of
// `aerial image`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "physical/imaging/image.hpp"
#include "physical/imaging/scene_file.hpp"
#include "io/npy/npy.hpp"
#include "physical/socs/scene_kernels.hpp"
#include "support/command_capture.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

// Collects the scenes in sorted order, since a directory iterator promises none; the output and
// any failure then come in the same order on each machine. A missing examples folder gives an
// empty list, on which the tests skip, where the iterator itself would throw.
std::vector<std::string> exampleScenes() {
    std::vector<std::string> out;
    const std::filesystem::path root = std::filesystem::path(AERIAL_SOURCE_DIR) / "examples";
    if (!std::filesystem::exists(root)) {
        return out;
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        // A scene with a film stack is the Abbe method's alone (the kernels refuse it).
        if (e.is_regular_file() && e.path().extension() == ".toml" &&
            !imaging::readScene(e.path().string()).scene.stack) {
            out.push_back(e.path().string());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Largest absolute difference, element by element. The loop runs over a, so b must be at least as
// long; empty input gives 0.
double maxDifference(const std::vector<double>& a, const std::vector<double>& b) {
    double w = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        w = std::max(w, std::abs(a[i] - b[i]));
    }
    return w;
}

TEST(ExampleKernelsTest, EveryExampleImagesLikeAbbe) {
    const std::vector<std::string> scenes = exampleScenes();
    if (scenes.empty()) {
        GTEST_SKIP() << "no example scenes under examples/";
    }
    for (const std::string& path : scenes) {
        SCOPED_TRACE(path);
        // The kernels against Abbe on the same points: the draft source keeps the test quick.
        imaging::Scene scene = imaging::readScene(path).scene;
        scene.source.accuracy = imaging::SourceAccuracy::Draft;
        socs::KernelOptions options;
        options.threads = 4;
        // The comparison with Abbe needs the same source points on both sides; kernels made for a
        // whole period of masks would not promise that.
        options.sourceForThisMask = true;
        const socs::SceneKernels k = socs::sceneKernels(scene, options);
        const imaging::AerialImage abbe = imaging::computeImage(scene, {4, {}});
        // Uses the grid of the Abbe image, so that equal indices mean equal positions in the
        // comparison.
        const imaging::AerialImage all = socs::socsImage(scene, k.all, abbe.grid, 4);
        const double peak = *std::max_element(abbe.intensity.begin(), abbe.intensity.end());
        const double exact = maxDifference(all.intensity, abbe.intensity);
        // The bound scales with the image: a peak of 0.8 allows 8e-7.
        EXPECT_LT(exact, 1e-6 * peak);
        hopkins::Truncation t;
        // An upper limit: a scene with fewer than 24 kernels keeps them all, and the dropped
        // weight below is then 0.
        t.maxCount = 24;
        const hopkins::KernelSet some = hopkins::truncateKernels(k.all, t);
        const imaging::AerialImage part = socs::socsImage(scene, some, abbe.grid, 4);
        const double error24 = maxDifference(part.intensity, abbe.intensity);
        double dropped = 0.0;
        // Truncation keeps the kernels at the front of the list, so the dropped ones start at
        // index some.count().
        for (std::size_t i = some.count(); i < k.all.count(); ++i) {
            dropped += k.all.weights[i];
        }
        double power = 0.0;
        for (const hopkins::Complex& c : socs::maskOrders(scene.mask, k.all.orders)) {
            power += std::norm(c);
        }
        // A dropped kernel adds its weight times the squared magnitude of its sum over the mask
        // orders. For a kernel of unit norm, Cauchy-Schwarz limits that square to the power of the
        // orders. With 0.002 dropped and a power of 0.5, the error may reach 0.001. The last term
        // covers the small difference that remains between the full kernel set and Abbe.
        EXPECT_LE(error24, dropped * power + 1e-6 * peak);
        // The folder is part of the name, so that scenes with the same file name in different
        // folders get separate properties.
        const std::string name = std::filesystem::path(path).parent_path().filename().string() +
                                 "/" + std::filesystem::path(path).stem().string();
        ::testing::Test::RecordProperty(name + " error24", std::to_string(error24));
        std::printf(
            "%s: %zu kernels, all: %.2e, 24 kernels (%.4f of the energy): %.2e, peak %.3f\n",
            name.c_str(), k.all.count(), exact, some.energyKept(), error24, peak);
    }
}

// Reads a file byte for byte. A file that can't be opened gives an empty string, which the picture
// check below relies on.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ExampleKernelsTest, EveryExampleRunsThroughTheCommands) {
    const std::vector<std::string> scenes = exampleScenes();
    if (scenes.empty()) {
        GTEST_SKIP() << "no example scenes under examples/";
    }
    const testing::TempDir dir;
    // Scenes and commands share one cache folder, so kernels taken from the wrong entry would show
    // up as a wrong image in the last comparison.
    const std::string cache = dir.file("cache");
    // Kernels and Abbe on the same points: the draft source keeps the test quick.
    const std::string draft = "source.accuracy=\"draft\"";
    bool drawn = false;
    for (const std::string& path : scenes) {
        SCOPED_TRACE(path);
        const std::string name = std::filesystem::path(path).stem().string();
        const std::string kernels = dir.file("kernels-" + name);
        // One picture is enough to see that drawing works.
        const testing::CommandResult k =
            testing::runAerial({"kernels", path, "-o", kernels, "--kernels", "24", "--cache", cache,
                                "--threads", "2", "--pictures", drawn ? "0" : "4", "--set", draft});
        // ASSERT leaves the test at once, because the checks that follow read files this command
        // had to write.
        ASSERT_EQ(k.status, 0) << k.err;
        const npy::Array weights = npy::decode(slurp(kernels + "/weights.npy"));
        ASSERT_EQ(weights.shape.size(), 1u);
        EXPECT_GE(weights.shape[0], 1u);
        EXPECT_LE(weights.shape[0], 24u);
        const npy::Array frequency = npy::decode(slurp(kernels + "/kernels_frequency.npy"));
        const npy::Array space = npy::decode(slurp(kernels + "/kernels_space.npy"));
        ASSERT_EQ(frequency.shape.size(), 3u);
        ASSERT_EQ(space.shape.size(), 3u);
        // The first axis of both arrays counts the kernels, so it must agree with the number of
        // weights.
        EXPECT_EQ(frequency.shape[0], weights.shape[0]);
        EXPECT_EQ(space.shape[0], weights.shape[0]);
        const std::string json = slurp(kernels + "/kernels.json");
        // The comma closes the number: without it, a count of 2 would also be found in "count":
        // 24.
        EXPECT_NE(json.find("\"count\": " + std::to_string(weights.shape[0]) + ","),
                  std::string::npos);
        EXPECT_NE(json.find("\"optics.wavelength\": "), std::string::npos);
        if (!drawn) {
            const std::string png = slurp(kernels + "/kernels.png");
            // A run may do without its picture, but then it has to say so on stderr.
            if (png.empty()) {
                EXPECT_NE(k.err.find("no picture"), std::string::npos) << k.err;
            } else {
                // A PNG file starts with one byte that is not a letter, followed by the letters
                // PNG, hence the offset of 1.
                EXPECT_EQ(png.substr(1, 3), "PNG");
            }
            // Set after the first scene whether or not a picture came out, so later scenes pass
            // "--pictures 0".
            drawn = true;
        }

        const std::string abbe = dir.file("abbe-" + name);
        const std::string socs = dir.file("socs-" + name);
        const testing::CommandResult a =
            testing::runAerial({"image", path, "-o", abbe, "-q", "--threads", "2", "--accuracy",
                                "draft"});
        ASSERT_EQ(a.status, 0) << a.err;
        // No "--kernels" here: cut to the 24 of the command above, the image could not be expected
        // to stay within the 1e-6 bound below.
        const testing::CommandResult h =
            testing::runAerial({"image", path, "-o", socs, "-q", "--threads", "2", "--method",
                                "socs", "--cache", cache, "--accuracy", "draft"});
        ASSERT_EQ(h.status, 0) << h.err;
        const npy::Array ia = npy::decode(slurp(abbe + "/intensity.npy"));
        const npy::Array ih = npy::decode(slurp(socs + "/intensity.npy"));
        // Must hold before the values are compared, as maxDifference does not check lengths.
        ASSERT_EQ(ia.shape, ih.shape);
        const double peak = *std::max_element(ia.values.begin(), ia.values.end());
        // Rules out a nearly dark image, for which agreement between the methods would say little.
        EXPECT_GT(peak, 0.1);
        EXPECT_LT(maxDifference(ih.values, ia.values), 1e-6 * peak);
        EXPECT_NE(slurp(socs + "/image.json").find("\"method\": \"socs\""), std::string::npos);
    }
}

}  // namespace
}  // namespace aerial
