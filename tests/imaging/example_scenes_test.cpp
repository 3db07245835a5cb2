// Every scene in examples/scenes runs through `aerial image` and gives a sound image: finite,
// non-negative, below the peak a thin mask can reach, with the files that the docs promise.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/command_capture.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

TEST(ExampleScenes, EveryExampleSceneImages) {
    const std::filesystem::path scenes =
        std::filesystem::path(AERIAL_SOURCE_DIR) / "examples/scenes";
    testing::TempDir out;
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(scenes)) {
        if (entry.path().extension() != ".toml") {
            continue;
        }
        ++count;
        const std::string name = entry.path().stem().string();
        const std::string dir = out.file(name);
        const auto r = testing::runAerial({"image", entry.path().string(), "-o", dir, "-q"});
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
        for (const char* file : {"intensity.npy", "image.json", "source.csv", "OUT_M.xls"}) {
            EXPECT_TRUE(std::filesystem::exists(dir + "/" + file)) << name << " " << file;
        }
        // "intensity LO .. HI" closes the summary line.
        const std::size_t at = r.out.find("intensity ");
        ASSERT_NE(at, std::string::npos) << r.out;
        double lo = 0.0;
        double hi = 0.0;
        ASSERT_EQ(std::sscanf(r.out.c_str() + at, "intensity %lf .. %lf", &lo, &hi), 2) << r.out;
        EXPECT_GE(lo, 0.0) << name;
        EXPECT_GT(hi, lo) << name;
        EXPECT_LT(hi, 4.0) << name;  // |t| <= 1 everywhere: |E| <= sum |c| stays small here
    }
    EXPECT_GE(count, 7);
}

}  // namespace
}  // namespace aerial
