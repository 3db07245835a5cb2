/*
 * Compares rendered result tables byte for byte with hand-worked text, title bytes and line ends
 * included. Tests set the parameters and grids held by the fixture, then render through a file
 * that is read back, or straight into a string, whole or in parts. Grid values persist between
 * renderings within one test, so a loop over sizes has to set what it depends on. The phase rule
 * is checked apart, on single (Re, Im) pairs.
 */
#include "engine/output/result_table.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <filesystem>

#include "engine/model/protocol.hpp"
#include "support/file_bytes.hpp"
#include "support/run_data.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

using testing::readBytes;
using testing::withCrLf;

// The titles are spelled as bytes, so the expected text does not depend on how this source is
// encoded; adjacent literals join into one string.
const std::string kMrTitle =
    "\x83\x74\x81\x5B\x83\x8A\x83\x47\x95\xCF\x8A\xB7\x8C\xE3\x82\xCC\x94\x67\x93\xAE\x90\x55"
    "\x95\x9D";
const std::string kMiTitle =
    "\x83\x74\x81\x5B\x83\x8A\x83\x47\x95\xCF\x8A\xB7\x8C\xE3\x82\xCC\x8C\xF5\x82\xCC\x88\xCA"
    "\x91\x8A";
const std::string kMTitle =
    "\x93\x8A\x89\x65\x91\x9C\x8C\xF5\x8B\xAD\x93\x78\x95\xAA\x95\x7A\x49\x49\x5B\x69\x5D\x5B"
    "\x6A\x5D";

class ResultTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        run_.fillGrids(99.0);  // outside the block: must never show up
    }

    // Rendered, written as the file and read back.
    std::string write(const ResultTableLayout& layout) {
        run_.writeTable(layout, dir_.path().string());
        // An unreadable file becomes "<missing>", so the comparisons fail with a readable text.
        const std::string bytes = readBytes(dir_.file(layout.fileName)).value_or("<missing>");
        EXPECT_EQ(bytes, run_.table(layout));
        return bytes;
    }

    testing::RunData run_;
    testing::TempDir dir_;
};

// The worked example: N = 2, wavelength 1, pitch 0.5; (Re, Im) at [0][0] = (3, 4),
// [0][1] = (0, 2), [1][0] = (-1, 0), [1][1] = (-1, 1).
TEST_F(ResultTableTest, WorkedExampleComesOutByteForByte) {
    testing::RunData& s = run_;
    s.params.gridSize = 2;
    s.params.wavelength = 1.0;
    s.params.pitch = 0.5;
    s.spectrum.re[0][0] = 3;
    s.spectrum.im[0][0] = 4;
    s.spectrum.re[0][1] = 0;
    s.spectrum.im[0][1] = 2;
    s.spectrum.re[1][0] = -1;
    s.spectrum.im[1][0] = 0;
    s.spectrum.re[1][1] = -1;
    s.spectrum.im[1][1] = 1;
    s.image[0][0] = 0.25;
    s.image[1][0] = -1e-9;
    s.image[0][1] = 1e6;
    s.image[1][1] = 2.5e-7;

    // The magnitudes are sqrt(9 + 16) = 5 and sqrt(1 + 1) = 1.414214. The axis step of 1 equals
    // wavelength / (N · pitch) = 1 / (2 · 0.5), while the intensity table below steps by the
    // pitch, 0.5.
    EXPECT_EQ(write(kAmplitudeTable), withCrLf(kMrTitle + "\n\t-1.000000\t0.000000\t\n"
                                                          "-1.000000\t5.000000\t1.000000\t\n"
                                                          "0.000000\t2.000000\t1.414214\t\n\n"));
    // (3, 4) gives atan(4/3) = 0.927295, (-1, 0) gives -pi, (0, 2) gives 0 because Re is 0, and
    // (-1, 1) gives atan(-1) + pi = 2.356194.
    EXPECT_EQ(write(kPhaseTable), withCrLf(kMiTitle + "\n\t-1.000000\t0.000000\t\n"
                                                      "-1.000000\t0.927295\t-3.141593\t\n"
                                                      "0.000000\t0.000000\t2.356194\t\n\n"));
    // Position j of data line i is element [j][i]; a tiny negative keeps its sign.
    EXPECT_EQ(write(kIntensityTable),
              withCrLf(kMTitle + "\n\t-0.500000\t0.000000\t\n"
                                 "-0.500000\t0.250000\t-0.000000\t\n"
                                 "0.000000\t1000000.000000\t0.000000\t\n\n"));
}

TEST_F(ResultTableTest, SingleSampleGrid) {
    testing::RunData& s = run_;
    s.params.gridSize = 1;
    s.params.pitch = 2.0;
    s.params.wavelength = 1.0;
    s.image[0][0] = 0.5;
    EXPECT_EQ(write(kIntensityTable),
              withCrLf(kMTitle + "\n\t0.000000\t\n0.000000\t0.500000\t\n\n"));
}

// A negative N gives the same bytes as 0: the axis line shrinks to its leading tab and no data
// lines follow.
TEST_F(ResultTableTest, EmptyGridWritesTitleTabAndEmptyLine) {
    for (int n : {0, -3}) {
        run_.params.gridSize = n;
        EXPECT_EQ(write(kAmplitudeTable), withCrLf(kMrTitle + "\n\t\n\n")) << "N = " << n;
        EXPECT_EQ(write(kIntensityTable), withCrLf(kMTitle + "\n\t\n\n")) << "N = " << n;
    }
}

TEST_F(ResultTableTest, NonFiniteAxisOfZeroPitch) {
    testing::RunData& s = run_;
    s.params.gridSize = 2;
    s.params.wavelength = 1.0;
    s.params.pitch = 0.0;
    // ((k - 1) * 1) / 0: -inf, then 0/0 = NaN (negative on x86 for 0/0 results is not assumed).
    const std::string table = write(kAmplitudeTable);
    // The eight characters are CR, LF, tab, "-inf" and tab, so the comparison stops before the
    // NaN, whose sign may vary.
    EXPECT_EQ(table.substr(kMrTitle.size(), 8), "\r\n\t-inf\t");
}

// The rule differs from atan2: Re = 0 gives 0 whatever Im is, even NaN, where atan2(2, 0) would
// give pi/2. For Re < 0, pi is added when Im > 0 and subtracted when Im is zero or negative.
TEST(PhaseRule, Corners) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double re, im, expected;
    } cases[] = {
        {0.0, 2.0, 0.0},
        {-0.0, -5.0, 0.0},
        {0.0, nan, 0.0},
        {-1.0, 0.0, -kPi},  // Re < 0, Im = 0 gives -pi, not +pi
        {-1.0, -0.0, -kPi},
        {-1.0, 1.0, std::atan(-1.0) + kPi},
        {-1.0, -1.0, std::atan(1.0) - kPi},
        {3.0, 4.0, std::atan(4.0 / 3.0)},
        {2.0, -2.0, std::atan(-1.0)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(phaseOf(c.re, c.im), c.expected) << c.re << " " << c.im;
    }
    // A NaN compares unequal even to itself, so these two cases cannot go in the table above.
    EXPECT_TRUE(std::isnan(phaseOf(nan, 1.0)));
    EXPECT_TRUE(std::isnan(phaseOf(-1.0, nan)));
}

TEST_F(ResultTableTest, UnwritableTableIsReportedAndLeftAlone) {
    // A directory in the file's place prevents opening it for writing even for root, whom
    // read-only permissions would not stop.
    std::filesystem::create_directory(dir_.path() / kIntensityFileName);
    EXPECT_FALSE(writeTableFile(dir_.file(kIntensityFileName), "bytes"));
    EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / kIntensityFileName));
    EXPECT_TRUE(writeTableFile(dir_.file(kAmplitudeFileName), "bytes"));
    EXPECT_EQ(readBytes(dir_.file(kAmplitudeFileName)), "bytes");
}

// Rendering into one string run after run gives each table exactly, whatever the string held.
TEST_F(ResultTableTest, RenderingReplacesWhatTheStringHeld) {
    run_.params.gridSize = 2;
    run_.params.pitch = 0.5;
    run_.params.wavelength = 1.0;
    std::string text = "left over from a larger table, longer than this one";
    renderResultTable(kIntensityTable, run_.params, run_.result, text);
    EXPECT_EQ(text, run_.table(kIntensityTable));
    // The string now holds the 2 x 2 table, longer than the empty one, so appended text or a
    // leftover tail would show.
    run_.params.gridSize = 0;
    renderResultTable(kIntensityTable, run_.params, run_.result, text);
    EXPECT_EQ(text, withCrLf(kMTitle + "\n\t\n\n"));
}

// The parts of a table, one after another, are the table, however many parts (more parts than
// lines included) and whatever N.
TEST_F(ResultTableTest, PartsJoinToTheWholeTable) {
    for (int n : {0, 1, 5, 16}) {
        run_.params.gridSize = n;
        run_.params.pitch = 0.25;
        run_.params.wavelength = 1.0;
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) {
                // In the larger grids Re is 0 at c = 2r and negative beyond it, which brings in
                // the special phase cases; the image values tell [1][2] = 201 from [2][1] = 102.
                run_.spectrum.re[r][c] = r - 0.5 * c;
                run_.spectrum.im[r][c] = 0.125 * r * c - 1.0;
                run_.image[r][c] = r + 100.0 * c;
            }
        }
        for (const ResultTableLayout* layout : kResultTables) {
            const std::string whole = run_.table(*layout);
            for (int parts : {1, 2, 3, 7, 20}) {
                std::string joined;
                // Declared outside the loop over k, so each call has to replace the text of the
                // one before; a part without lines must come out empty, or old text would be
                // joined again.
                std::string part = "stale";
                for (int k = 0; k < parts; ++k) {
                    renderResultTablePart(*layout, run_.params, run_.result, k, parts, part);
                    joined += part;
                }
                EXPECT_EQ(joined, whole) << layout->fileName << " N " << n << " parts " << parts;
            }
        }
    }
}

}  // namespace
}  // namespace aerial
