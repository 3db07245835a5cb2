// Every example scene through its kernels: with all kernels the kernel image is the Abbe image of
// the same source points within 1e-6 of its peak; with 24 the error is reported (as a test
// property and on stdout) and bounded by the dropped weight.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/image.hpp"
#include "imaging/scene_file.hpp"
#include "socs/scene_kernels.hpp"

namespace aerial {
namespace {

std::vector<std::string> exampleScenes() {
    std::vector<std::string> out;
    const std::filesystem::path root = std::filesystem::path(AERIAL_SOURCE_DIR) / "examples";
    if (!std::filesystem::exists(root)) {
        return out;
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (e.is_regular_file() && e.path().extension() == ".toml") {
            out.push_back(e.path().string());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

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
        const imaging::Scene scene = imaging::readScene(path).scene;
        socs::KernelOptions options;
        options.threads = 4;
        options.sourceForThisMask = true;
        const socs::SceneKernels k = socs::sceneKernels(scene, options);
        const imaging::AerialImage abbe = imaging::computeImage(scene, {4, {}});
        const imaging::AerialImage all = socs::socsImage(scene, k.all, abbe.grid, 4);
        const double peak = *std::max_element(abbe.intensity.begin(), abbe.intensity.end());
        const double exact = maxDifference(all.intensity, abbe.intensity);
        EXPECT_LT(exact, 1e-6 * peak);
        hopkins::Truncation t;
        t.maxCount = 24;
        const hopkins::KernelSet some = hopkins::truncateKernels(k.all, t);
        const imaging::AerialImage part = socs::socsImage(scene, some, abbe.grid, 4);
        const double error24 = maxDifference(part.intensity, abbe.intensity);
        double dropped = 0.0;
        for (std::size_t i = some.count(); i < k.all.count(); ++i) {
            dropped += k.all.weights[i];
        }
        double power = 0.0;
        for (const hopkins::Complex& c : socs::maskOrders(scene.mask, k.all.orders)) {
            power += std::norm(c);
        }
        EXPECT_LE(error24, dropped * power + 1e-6 * peak);
        const std::string name = std::filesystem::path(path).parent_path().filename().string() +
                                 "/" + std::filesystem::path(path).stem().string();
        ::testing::Test::RecordProperty(name + " error24", std::to_string(error24));
        std::printf(
            "%s: %zu kernels, all: %.2e, 24 kernels (%.4f of the energy): %.2e, peak %.3f\n",
            name.c_str(), k.all.count(), exact, some.energyKept(), error24, peak);
    }
}

}  // namespace
}  // namespace aerial
