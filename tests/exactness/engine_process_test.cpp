// The real aerial-engine process, driven through flag.txt under a 1 MiB stack limit, against
// the literal reference run in this process: the three tables byte for byte.
#include <gtest/gtest.h>

#include "reference/input_text.hpp"
#include "reference/run_comparison.hpp"
#include "support/engine_driver.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

TEST(EngineProcess, TablesEqualReferenceUnderSmallStack) {
    reference::InputTable content;
    OpticalParams& p = content.params;
    p.gridSize = 128;
    p.pitch = 25;
    p.wavelength = 193;
    p.na = 0.93;
    p.sigma = 0.8;
    p.defocus = -60;
    p.aberrX[1] = 4;
    p.aberrY[4] = -2;
    p.rectCount = 1000;
    content.rects = reference::randomRects(1000, 128, 99);

    testing::TempDir dir;
    testing::writeBytes(dir.file("IN_FM.txt"), reference::inputTableText(content));
    testing::EngineDriver engine(dir, "ulimit -s 1024;");
    ASSERT_TRUE(engine.run());
    engine.writeFlag("Z");

    std::filesystem::create_directory(dir.path() / "reference");
    const auto literal = reference::recordRun(reference::Stages::Reference, dir.file("IN_FM.txt"),
                                              (dir.path() / "reference").string());
    for (int t = 0; t < 3; ++t) {
        const auto table = testing::readBytes(dir.file(reference::kTableFileNames[t]));
        ASSERT_TRUE(table.has_value()) << reference::kTableFileNames[t];
        EXPECT_TRUE(*table == literal->tables[t]) << reference::kTableFileNames[t] << " differs";
    }
    EXPECT_EQ(engine.process().waitFor(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace aerial
