/*
 * Writes input tables with formatInputTable(), reads the text back through the engine's parser and
 * compares the numbers field by field. The fixture joins the two steps and keeps the parsed result
 * alive for the test. One test covers exact values under both line endings; the other covers
 * non-finite numbers, an explicit rectangle count and raw cell text.
 */
#include "study/inputs/input_table.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/input/input_table_reader.hpp"

namespace aerial {
namespace {

using tools::InputTable;

class InputTableText : public ::testing::Test {
  protected:
    // Formats the table and reads it back through the engine's reader.
    const RunInput& readBack(const InputTable& table) {
        // The returned reference points into input_, so it stays valid only until the next
        // readBack().
        input_ = parseInputTable(tools::formatInputTable(table));
        return *input_;
    }

    std::unique_ptr<RunInput> input_;
};

// Every parameter lands in its own field with exactly the value given, awkward doubles included.
TEST_F(InputTableText, ReaderGetsExactlyTheValuesWritten) {
    // Both line endings must give the same values; a CR left in the last cell of a line must not
    // disturb its number.
    for (const char* lineEnd : {"\n", "\r\n"}) {
        SCOPED_TRACE(lineEnd[0] == '\r' ? "CR LF" : "LF");
        InputTable table;
        table.params.gridSize = 100;
        table.params.pitch = 0.1;
        table.params.wavelength = 193e-9;
        table.params.na = 0.93;
        table.params.sigma = 1.0 / 3.0;
        // Negative zero equals zero in a comparison, so the check below uses signbit instead.
        table.params.tiltX = -0.0;
        // The smallest positive double; defocus below takes the largest negative one.
        table.params.tiltY = 5e-324;
        table.params.defocus = -1.7976931348623157e308;
        table.lineEnd = lineEnd;
        for (int power = 1; power <= 6; ++power) {
            // The 1e-17 changes only the last bits of the number, so text written with too few
            // digits would not read back equal.
            table.params.aberrX[power - 1] = power * 0.01 + 1e-17;
            table.params.aberrY[power - 1] = -power * 0.3;
        }
        // With gridSize 100 the edges may run from -50 to 50, so both limits are used and nothing
        // is clamped.
        table.rectangles = {{1.0, -0.245, -50, 12.5, 0.1, 0.2, ""},
                            {0.3, 0.7, 3, -3, -49.999, 50, ""}};
        const RunInput& s = readBack(table);
        const OpticalParams& p = s.params;
        EXPECT_EQ(p.gridSize, 100);
        EXPECT_EQ(p.pitch, table.params.pitch);
        EXPECT_EQ(p.wavelength, table.params.wavelength);
        EXPECT_EQ(p.na, table.params.na);
        EXPECT_EQ(p.sigma, table.params.sigma);
        EXPECT_TRUE(std::signbit(p.tiltX));
        EXPECT_EQ(p.tiltY, 5e-324);
        EXPECT_EQ(p.defocus, table.params.defocus);
        for (int k = 0; k < 6; ++k) {
            EXPECT_EQ(p.aberrX[k], table.params.aberrX[k]) << k;
            EXPECT_EQ(p.aberrY[k], table.params.aberrY[k]) << k;
        }
        // rectCount was not set in the table, so the count written is the number of rectangles.
        ASSERT_EQ(p.rectCount, 2);
        const MaskRect first = s.rects.at(0);
        const MaskRect second = s.rects.at(1);
        EXPECT_EQ(first.transRe, 1.0);
        EXPECT_EQ(first.transIm, -0.245);
        EXPECT_EQ(first.x1, -50.0);
        EXPECT_EQ(first.x2, 12.5);
        EXPECT_EQ(first.y1, 0.1);
        EXPECT_EQ(first.y2, 0.2);
        EXPECT_EQ(second.x1, 3.0);
        EXPECT_EQ(second.x2, -3.0);
        EXPECT_EQ(second.y1, -49.999);
        EXPECT_EQ(second.y2, 50.0);
    }
}

TEST_F(InputTableText, NonFiniteValuesCountAndRawTextPassThrough) {
    InputTable table;
    table.params.gridSize = 8;
    table.params.pitch = std::numeric_limits<double>::infinity();
    table.params.wavelength = std::numeric_limits<double>::quiet_NaN();
    table.params.na = -std::numeric_limits<double>::infinity();
    table.rectangles = {{1, 0, 0, 1, 0, 1, ""}};
    // An explicit count is written as given, though only one rectangle follows.
    table.rectCount = 3;
    // Raw text replaces the number. The reader skips the leading space and stops at the letters,
    // so 3.5e2 gives 350.
    table.parameterText[4] = " 3.5e2abc";  // sigma, row 6
    const RunInput& s = readBack(table);
    EXPECT_EQ(s.params.pitch, std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(s.params.wavelength));
    EXPECT_EQ(s.params.na, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(s.params.sigma, 350.0);
    EXPECT_EQ(s.params.rectCount, 3);
    EXPECT_EQ(s.rects.at(0).x2, 1.0);
    EXPECT_EQ(s.rects.at(2).transRe, 0.0);  // no line for it: an empty row
}

}  // namespace
}  // namespace aerial
