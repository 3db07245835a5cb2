// Replays every input the fuzz targets ever flagged (tests/faults/fuzz_regressions/) through the
// reader and through a whole run on a small grid, as the targets do.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "fuzz_cases.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

namespace fs = std::filesystem;

TEST(FuzzRegressionTest, EveryFoundCaseReadsAndRuns) {
    const fs::path cases = fs::path(AERIAL_SOURCE_DIR) / "tests/faults/fuzz_regressions";
    auto grid = std::make_unique<CellGrid>();
    auto input = std::make_unique<RunInput>();
    fuzzing::SmallRun run;
    int replayed = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(cases)) {
        SCOPED_TRACE(entry.path().filename().string());
        const auto bytes = testing::readBytes(entry.path().string());
        ASSERT_TRUE(bytes.has_value());

        parseInputTable(*bytes, *grid, *input);
        EXPECT_TRUE(fuzzing::readerInvariantsHold(*grid, *input));

        fillCellGrid(*bytes, *grid);
        fuzzing::runOnSmallGrid(*grid, run);
        for (const std::string& table : run.tables) {
            EXPECT_GE(table.size(), 24u + 7u);  // at least title, axis line, empty line
        }
        ++replayed;
    }
    EXPECT_GT(replayed, 0);
}

// The first case found: a negative grid size turns the clamp limits over (halfInt(-5) = -2), so
// every edge becomes -2 (above the lower limit -2) or 2.
TEST(FuzzRegressionTest, NegativeGridSizeClampsEveryEdgeToAHalf) {
    // gridSize in row 2, rectCount in row 22, rectangles from row 25.
    const auto input = parseInputTable("\n\n\t\t-5\n" + std::string(19, '\n') + "\t\t3\n\n\n" +
                                       "\t1\t0\t-7\t-2\t0\t7\n"
                                       "\t1\t0\t-1\t1\tnan\t-2.5\n"
                                       "\t1\t0\t2\t-3\t-1e9\t1e9\n");
    const OpticalParams& p = input->params;
    ASSERT_EQ(p.gridSize, -5);
    ASSERT_EQ(p.rectCount, 3);
    const MaskRectList& r = input->rects;
    EXPECT_EQ(r.x1[0], 2.0);   // -7 is not above -2, but below 2
    EXPECT_EQ(r.x2[0], 2.0);   // -2 is not above -2
    EXPECT_EQ(r.y1[0], -2.0);  // 0 is above -2
    EXPECT_EQ(r.y2[0], -2.0);
    EXPECT_EQ(r.x1[1], -2.0);
    EXPECT_EQ(r.x2[1], -2.0);
    EXPECT_TRUE(std::isnan(r.y1[1]));
    EXPECT_EQ(r.y2[1], 2.0);
    EXPECT_EQ(r.x1[2], -2.0);
    EXPECT_EQ(r.x2[2], 2.0);
    EXPECT_EQ(r.y1[2], 2.0);
    EXPECT_EQ(r.y2[2], -2.0);
}

}  // namespace
}  // namespace aerial
