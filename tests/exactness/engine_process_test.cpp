// The real aerial-engine process, driven through flag.txt under a 1 MiB stack limit, against
// the literal reference run in this process: the three tables byte for byte.
#include <gtest/gtest.h>

#include "study/inputs/input_table.hpp"
#include "reference/random_rects.hpp"
#include "reference/run_comparison.hpp"
#include "support/engine_driver.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

// Engine and reference read the same IN_FM.txt, so rounding of the numbers on their way into the
// file affects both alike and cannot cause a difference.
TEST(EngineProcess, TablesEqualReferenceUnderSmallStack) {
    tools::InputTable content;
    content.params.gridSize = 128;
    content.params.pitch = 25;
    content.params.wavelength = 193;
    content.params.na = 0.93;
    content.params.sigma = 0.8;
    content.params.defocus = -60;
    content.params.aberrX[1] = 4;
    content.params.aberrY[4] = -2;
    content.rectangles = tools::inputRectangles(reference::randomRects(1000, 128, 99));

    testing::TempDir dir;
    testing::writeBytes(dir.file("IN_FM.txt"), tools::formatInputTable(content));
    testing::EngineDriver engine(dir, "ulimit -s 1024;");
    ASSERT_TRUE(engine.run());
    engine.writeFlag("Z");

    // The reference gets an output directory of its own, so that nothing it writes can replace the
    // engine's tables, which are read only in the loop below.
    std::filesystem::create_directory(dir.path() / "reference");
    const auto literal = reference::recordRun(reference::Stages::Reference, dir.file("IN_FM.txt"),
                                              (dir.path() / "reference").string());
    for (int t = 0; t < 3; ++t) {
        const auto table = testing::readBytes(dir.file(kTableFileNames[t]));
        ASSERT_TRUE(table.has_value()) << kTableFileNames[t];
        EXPECT_TRUE(*table == literal->tables[t]) << kTableFileNames[t] << " differs";
    }
    // Z was written before the reference run, so the engine has had that time to stop as well; it
    // gets at most 10 s more to exit with status 0.
    EXPECT_EQ(engine.process().waitFor(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace aerial
