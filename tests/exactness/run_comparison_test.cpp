// How a difference between two runs is found and reported, and `aerial verify` end to end.
#include "reference/run_comparison.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "study/inputs/input_table.hpp"
#include "reference/random_rects.hpp"
#include "study/support/child_process.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

using reference::RunRecord;

std::unique_ptr<RunRecord> smallRecord() {
    auto record = std::make_unique<RunRecord>();
    record->gridSize = 3;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Gives each row its own values, for example 2.5 at [2][1].
            record->spectrumRe[r][c] = r + 0.5 * c;
        }
    }
    // The table texts are written by hand and do not match the grids. Each test can thus change a
    // grid or a text alone and see which of them is reported.
    record->tables[0] = "title\r\n\t-1.000000\t0.000000\t1.000000\t\r\n";
    record->tables[1] = record->tables[0];
    record->tables[2] = "t\r\n\t0.000000\t\r\n0.000000\t0.250000\t1.500000\t\r\n\r\n";
    return record;
}

TEST(RunComparison, EqualRecordsHaveNoDifference) {
    const auto a = smallRecord();
    const auto b = smallRecord();
    // Inside the 3 x 3 block, where a comparison of raw bits would report the opposite signs.
    b->intensity[1][1] = std::numeric_limits<double>::quiet_NaN();
    a->intensity[1][1] = -std::numeric_limits<double>::quiet_NaN();  // payloads aside
    a->spectrumIm[5][5] = 1.0;                                       // outside the 3 x 3 block
    EXPECT_FALSE(reference::firstDifference(*a, *b).has_value());
}

TEST(RunComparison, GridDifferenceNamesTableCellAndBits) {
    const auto a = smallRecord();
    const auto b = smallRecord();
    b->spectrumIm[2][1] = -0.0;  // element [j][i] is line i + 3, column j + 2
    const auto d = reference::firstDifference(*a, *b);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->where, "OUT_MI.xls line 4 column 4 (spectrum FieldIm[2][1])");
    EXPECT_EQ(d->engineValue, "0.000000 (0, bits 0x0000000000000000)");
    EXPECT_EQ(d->referenceValue, "-0.000000 (-0, bits 0x8000000000000000)");
}

TEST(RunComparison, TableDifferenceNamesLineColumnAndCells) {
    const auto a = smallRecord();
    const auto b = smallRecord();
    b->tables[2][b->tables[2].find("1.5")] = '2';
    auto d = reference::firstDifference(*a, *b);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->where, "OUT_M.xls line 3 column 3");
    EXPECT_EQ(d->engineValue, "\"1.500000\"");
    EXPECT_EQ(d->referenceValue, "\"2.500000\"");

    b->tables[2] = a->tables[2].substr(0, a->tables[2].size() - 2);  // one table shorter
    d = reference::firstDifference(*a, *b);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->where, "OUT_M.xls line 4 column 1");
    EXPECT_EQ(d->referenceValue, "<end of file>");
}

// The real command, on an input that reaches the zero-skipping and the tabulated paths.
TEST(VerifyCommand, ReportsIdenticalAndFailsOnMissingInput) {
    testing::TempDir dir;
    tools::InputTable content;
    content.params.gridSize = 24;
    content.params.pitch = 40;
    content.params.wavelength = 193;
    content.params.na = 0.9;
    content.params.sigma = 0.6;
    content.params.defocus = 25;
    content.rectangles = tools::inputRectangles(reference::randomRects(12, 24, 4));
    testing::writeBytes(dir.file("IN_FM.txt"), tools::formatInputTable(content));
    const std::string tool = AERIAL_COMMAND_PATH;

    // The path of the tool is handed to the shell as $0 and quoted there, so blanks in it do no
    // harm. The command runs inside dir, which makes "." the directory with the input and puts
    // verify.out there.
    tools::ChildProcess ok("/bin/sh", {"-c", "\"$0\" verify . > verify.out 2>/dev/null", tool},
                           dir.path().string());
    EXPECT_EQ(ok.waitFor(std::chrono::seconds(60)), 0);
    EXPECT_EQ(testing::readBytes(dir.file("verify.out")), "identical\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "OUT_M.xls"));  // DIR left alone

    tools::ChildProcess missing("/bin/sh", {"-c", "\"$0\" verify nowhere 2> verify.err", tool},
                                dir.path().string());
    // The shell passes on the status of its last command, so the 2 comes from the tool itself.
    EXPECT_EQ(missing.waitFor(std::chrono::seconds(60)), 2);
    EXPECT_EQ(testing::readBytes(dir.file("verify.err")),
              "aerial: nowhere/IN_FM.txt: no such file\n");  // the words of run and check
}

}  // namespace
}  // namespace aerial

namespace aerial {
namespace {

// The identity covers every bit but the sign (and payload) of a NaN: "-nan" against "nan" is no
// difference and is counted; "-nan" against any other cell, or "nan" against "-0.000000", is one.
TEST(RunComparison, SignOfNanIsCountedNotADifference) {
    struct Case {
        const char* name;
        const char* engineCell;
        const char* referenceCell;
        // Whether firstDifference must report the pair.
        bool differs;
        // The count expected from nanSignDifferences; it is 0 for a real difference even when one
        // cell is -nan.
        int nanSigns;
    };
    const Case cases[] = {
        {"MinusNanAgainstNan", "-nan", "nan", false, 1},
        {"NanAgainstMinusNan", "nan", "-nan", false, 1},
        {"MinusNanAgainstNumber", "-nan", "1.000000", true, 0},
        {"NanAgainstMinusZero", "nan", "-0.000000", true, 0},
        {"MinusNanAgainstMinusInf", "-nan", "-inf", true, 0},
    };
    for (const Case& c : cases) {
        RunRecord a;
        RunRecord b;
        a.tables[2] = std::string("t\r\n\t0.000000\t\r\n0.000000\t") + c.engineCell + "\t\r\n\r\n";
        b.tables[2] =
            std::string("t\r\n\t0.000000\t\r\n0.000000\t") + c.referenceCell + "\t\r\n\r\n";
        EXPECT_EQ(reference::firstDifference(a, b).has_value(), c.differs) << c.name;
        EXPECT_EQ(reference::nanSignDifferences(a, b), c.nanSigns) << c.name;
    }
}

// The input on which the engine printed "-nan" where the literal evaluation printed "nan": equal
// in everything the identity covers.
TEST(RunComparison, NanSignInputIsIdenticalWhereTheIdentityHolds) {
    testing::TempDir dir;
    tools::InputTable t;
    t.params.gridSize = 8;
    t.params.pitch = 0.05;
    t.params.wavelength = 0.248;
    t.params.na = 0.6;
    t.params.sigma = 0.5;
    // The tilt frequency ((0.05 * 1e308) * 8) / 0.248 is about 1.6e308, still finite but so close
    // to the largest double, about 1.8e308, that doubling it overflows.
    t.params.tiltX = 1e308;
    // One edge is NaN and the real transmittance is 0; their product is NaN, not 0.
    t.rectangles = {{0.0, 1.0, -4.0, 4.0, std::numeric_limits<double>::quiet_NaN(), 4.0, ""}};
    testing::writeBytes(dir.file("IN_FM.txt"), tools::formatInputTable(t));
    std::filesystem::create_directory(dir.file("engine"));
    std::filesystem::create_directory(dir.file("reference"));
    const auto engine =
        reference::recordRun(reference::Stages::Engine, dir.file("IN_FM.txt"), dir.file("engine"));
    const auto literal = reference::recordRun(reference::Stages::Reference, dir.file("IN_FM.txt"),
                                              dir.file("reference"));
    // Without this check the test would also pass on an input that gives no NaN, and would then
    // show nothing about signs. The search matches "-nan" as well as "nan".
    ASSERT_NE(engine->tables[0].find("nan"), std::string::npos) << "the input must give NaN";
    const auto difference = reference::firstDifference(*engine, *literal);
    EXPECT_FALSE(difference.has_value()) << difference->where << ": " << difference->engineValue
                                         << " against " << difference->referenceValue;
}

}  // namespace
}  // namespace aerial
