/*
 * Checks how the text of an input table becomes optical parameters and mask rectangles. inputTable
 * builds the bytes, and the fixture's read writes them to a file, reads that into run_ and parses
 * the same bytes in memory, so nearly each test also compares the two routes. Tests then look at
 * the converted values in run_.params and run_.rects, or at the raw cell texts through grid(). The
 * last test drives CellGridFiller directly. Expected row numbers depend on the layout made by
 * inputTable: parameters from row 2, rectangles from row 25.
 */
#include "engine/input/input_table_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/model/run_data.hpp"
#include "support/file_bytes.hpp"
#include "support/run_data.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

// The 21 parameter cells in row order, as text.
struct ParamCells {
    // The index is the distance from row 2: 0 is the grid size, 1 to 4 pitch, wavelength, na and
    // sigma, 5 to 7 the tilts and defocus, 8 to 13 aberrX, 14 to 19 aberrY, 20 the rectangle
    // count. The lone 0.1 at index 17 is thus aberrY[3].
    std::string cell[21] = {"64", "10", "193", "0.93", "0.5", "0", "0",   "0", "0", "0", "0",
                            "0",  "0",  "0",   "0",    "0",   "0", "0.1", "0", "0", "1"};
};

// A table laid out like a spreadsheet export: labels in the columns the reader ignores.
std::string inputTable(const ParamCells& params, const std::vector<std::string>& rectLines,
                       const std::string& lineEnd = "\n") {
    // Two heading rows, 0 and 1, put parameter i in row 2 + i; its value must stay in column 2,
    // behind two tabs.
    std::string text = "aerial input" + lineEnd + "name\tunit\tvalue" + lineEnd;
    for (const std::string& value : params.cell) {
        text += "param\t-\t" + value + "\tnote" + lineEnd;
    }
    // The leading line end makes row 23 empty and the labels fill row 24, so the first rectangle
    // line is row 25, with its six numbers in columns 1 to 6.
    text += lineEnd + "\ttransRe\ttransIm\tx1\tx2\ty1\ty2" + lineEnd;
    for (const std::string& line : rectLines) {
        text += line + lineEnd;
    }
    return text;
}

class InputTableReaderTest : public ::testing::Test {
  protected:
    // Reads `bytes` as the file IN_FM.txt, by blocks, into the run's input; the bytes parsed at
    // once give the same input.
    void read(const std::string& bytes) {
        const std::string path = dir_.file("IN_FM.txt");
        testing::writeBytes(path, bytes);
        readFile(path);
        // Starts fresh for each call, while run_ keeps what earlier reads in the same test left,
        // so parameters that survive from an earlier read show up as a difference here.
        RunData whole;
        parseInputTable(bytes, whole.work.input->cells, whole.input);
        EXPECT_EQ(std::memcmp(&whole.params, &run_.params, sizeof(OpticalParams)), 0);
        // The count may be negative, which skips the loop, and the capacity bound keeps the
        // indexes inside the arrays if the cap on the count ever failed.
        for (int i = 0; i < run_.params.rectCount && i < kRectCapacity; ++i) {
            for (int f = 0; f < 6; ++f) {
                const double a = rectField(whole.rects, i, f);
                const double b = rectField(run_.rects, i, f);
                EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << i << " " << f;
            }
        }
    }

    void readFile(const std::string& path) {
        opened_ = readInputFile(path, *run_.work.input, run_.input);
    }

    const CellGrid& grid() const { return run_.work.input->cells; }

    // Field numbers follow the column order of the table, so f is the file's column minus one.
    static double rectField(const MaskRectList& r, int i, int f) {
        const double* fields[] = {r.transRe, r.transIm, r.x1, r.x2, r.y1, r.y2};
        return fields[f][i];
    }

    using RunData = testing::RunData;
    RunData run_;
    bool opened_ = false;
    testing::TempDir dir_;
};

TEST_F(InputTableReaderTest, ReadsEveryParameterAndRectangle) {
    ParamCells p;
    // Each cell gets its own value, so two swapped parameters cannot pass; quarters are exact in
    // binary, which permits EXPECT_EQ on doubles. Cells 0 and 20 are integers and are set apart.
    for (int i = 1; i < 20; ++i) {
        p.cell[i] = std::to_string(i) + ".25";
    }
    p.cell[0] = "32";
    p.cell[20] = "2";
    // Grid 32 allows edges from -16 to 16, so the second rectangle's y edges sit right on the
    // limits and must come through unchanged. The text in column 7 must have no effect.
    read(inputTable(p, {"r0\t1\t0.5\t-3\t4\t-5\t6\tcomment", "r1\t-0.25\t0\t1.5\t2.5\t-16\t16"}));

    const OpticalParams& q = run_.params;
    EXPECT_EQ(q.gridSize, 32);
    EXPECT_EQ(q.pitch, 1.25);
    EXPECT_EQ(q.wavelength, 2.25);
    EXPECT_EQ(q.na, 3.25);
    EXPECT_EQ(q.sigma, 4.25);
    EXPECT_EQ(q.tiltX, 5.25);
    EXPECT_EQ(q.tiltY, 6.25);
    EXPECT_EQ(q.defocus, 7.25);
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(q.aberrX[k], 8.25 + k);
        EXPECT_EQ(q.aberrY[k], 14.25 + k);
    }
    EXPECT_EQ(q.rectCount, 2);
    const MaskRect r0 = run_.rects.at(0);
    EXPECT_EQ(r0.transRe, 1.0);
    EXPECT_EQ(r0.transIm, 0.5);
    EXPECT_EQ(r0.x1, -3.0);
    EXPECT_EQ(r0.x2, 4.0);
    EXPECT_EQ(r0.y1, -5.0);
    EXPECT_EQ(r0.y2, 6.0);
    const MaskRect r1 = run_.rects.at(1);
    EXPECT_EQ(r1.transRe, -0.25);
    EXPECT_EQ(r1.x1, 1.5);
    EXPECT_EQ(r1.y1, -16.0);
    EXPECT_EQ(r1.y2, 16.0);
    EXPECT_TRUE(opened_);
}

TEST_F(InputTableReaderTest, CarriageReturnsAreDroppedAnywhere) {
    const std::vector<std::string> rects = {"\t1\t0\t-2\t2\t-3\t3"};
    read(inputTable(ParamCells{}, rects, "\n"));
    const OpticalParams lf = run_.params;
    const MaskRect lfRect = run_.rects.at(0);

    read(inputTable(ParamCells{}, rects, "\r\n"));
    EXPECT_EQ(std::memcmp(&lf, &run_.params, sizeof lf), 0);
    EXPECT_EQ(run_.rects.at(0).x2, lfRect.x2);

    ParamCells p;
    // A carriage return inside a number must vanish without ending the cell: left in place, it
    // would stop the conversion after "1." and give 1.
    p.cell[1] = "1.\r5";
    read(inputTable(p, {}));
    EXPECT_EQ(run_.params.pitch, 1.5);
}

// Edges are limited to plus and minus half the grid, in integer division: 200 is capped to 128 and
// gives 64, 7 gives 3. For -7 the half is -3 and the limits cross; the expected values fit a clamp
// that tests the upper limit first and stops there: 0 exceeds -3 and becomes -3, while -9 does
// not, is below 3 and becomes 3.
TEST_F(InputTableReaderTest, CapsClampsAndConversions) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::string gridSize;
        std::string rectCount;
        std::string rectLine;
        int expectGrid;
        int expectCount;
        double expectEdges[4];
    } cases[] = {
        {"capped grid clamps to 64",
         "200",
         "1",
         "\t1\t0\t-100\t100\t65\t-64.5",
         128,
         1,
         {-64, 64, 64, -64}},
        {"grid 128 kept", "128", "1", "\t1\t0\t-64\t64\t0\t1", 128, 1, {-64, 64, 0, 1}},
        {"odd grid: halfInt 3", "7", "1", "\t1\t0\t3.5\t-3.5\t3\t2.9", 7, 1, {3, -3, 3, 2.9}},
        {"grid 0: every edge 0 but NaN", "0", "1", "\t1\t0\t5\t-5\tnan\t0.1", 0, 1, {0, 0, nan, 0}},
        {"edges are not swapped", "64", "1", "\t1\t0\t10\t-10\t3\t-3", 64, 1, {10, -10, 3, -3}},
        {"grid 3.7 reads 3", "3.7", "1", "\t1\t0\t-9\t9\t0\t0", 3, 1, {-1, 1, 0, 0}},
        {"grid 1e2 reads 1", "1e2", "0", "", 1, 0, {0, 0, 0, 0}},
        {"grid of letters reads 0", "abc", "0", "", 0, 0, {0, 0, 0, 0}},
        {"negative grid: halfInt -3", "-7", "1", "\t1\t0\t-9\t9\t0\t-2", -7, 1, {3, -3, -3, -3}},
    };
    for (const Case& c : cases) {
        ParamCells p;
        p.cell[0] = c.gridSize;
        p.cell[20] = c.rectCount;
        read(inputTable(p, {c.rectLine}));
        const OpticalParams& q = run_.params;
        EXPECT_EQ(q.gridSize, c.expectGrid) << c.name;
        EXPECT_EQ(q.rectCount, c.expectCount) << c.name;
        if (c.expectCount > 0) {
            const MaskRect r = run_.rects.at(0);
            const double got[4] = {r.x1, r.x2, r.y1, r.y2};
            for (int k = 0; k < 4; ++k) {
                // NaN fails both comparisons of a clamp and so passes through; it is also unequal
                // to itself, so EXPECT_EQ could not confirm it.
                if (std::isnan(c.expectEdges[k])) {
                    EXPECT_TRUE(std::isnan(got[k])) << c.name << " edge " << k;
                } else {
                    EXPECT_EQ(got[k], c.expectEdges[k]) << c.name << " edge " << k;
                }
            }
        }
    }
}

TEST_F(InputTableReaderTest, RectCountCapsAndRowsBeyondTheGrid) {
    ParamCells p;
    p.cell[20] = "1500";
    std::vector<std::string> rects;
    // 990 lines would need rows 25 to 1014, so those from i = 975 on all end up in row 1000. The
    // y2 values stay at 20 or less, inside the limit of 32 for grid 64, so clamping cannot blur
    // which line was kept: i = 989 gives 10.
    for (int i = 0; i < 990; ++i) {
        rects.push_back("\t1\t0\t-1\t1\t-1\t" + std::to_string(1 + i % 20));
    }
    read(inputTable(p, rects));
    EXPECT_EQ(run_.params.rectCount, 1000);
    // Row 25 + 975 = 1000 is the last row that receives text; it holds the last line read.
    EXPECT_EQ(run_.rects.at(975).y2, 1.0 + 989 % 20);
    // These rectangles would come from rows 1001, 1005 and 1024, which get no text, and empty
    // cells convert to zero.
    for (int i : {976, 980, 999}) {
        const MaskRect r = run_.rects.at(i);
        EXPECT_EQ(r.transRe, 0.0) << i;
        EXPECT_EQ(r.y2, 0.0) << i;
    }

    // A marker that any write to the first rectangle would replace. The count is capped only from
    // above: -5 stays as it is and means no rectangles.
    run_.rects.x1[0] = 42.0;
    p.cell[20] = "-5";
    read(inputTable(p, {"\t1\t0\t-1\t1\t-1\t1"}));
    EXPECT_EQ(run_.params.rectCount, -5);
    EXPECT_EQ(run_.rects.x1[0], 42.0);  // nothing read
}

TEST_F(InputTableReaderTest, CellCursorCaps) {
    // 150 characters: the first 99 survive, the rest lands on position 99 and the NUL over it.
    std::string digits;
    // The repeating 1 to 9 makes a shifted or overwritten character visible in the comparison with
    // the first 99 digits.
    for (int i = 0; i < 150; ++i) {
        digits += static_cast<char>('1' + i % 9);
    }
    ParamCells p;
    p.cell[1] = "0." + std::string(148, '5');
    p.cell[3] = digits;
    // A line of twelve cells: only the first nine keep their columns.
    const std::string twelve = "a\tb\tc\td\te\tf\tg\th\ti\tj\tk\tl";
    // The rectangle line is over-long too, yet its six fields in columns 1 to 6 must survive. The
    // appended line of twelve cells becomes row 26.
    read(inputTable(p, {"\t0.5\t0.25\t1\t2\t3\t4\t7\t8\t9\t10\t11\t12"}) + twelve + "\n");
    const CellGrid& grid = this->grid();
    EXPECT_EQ(grid.text(3, 2).size(), 99u);
    EXPECT_EQ(grid.text(5, 2), digits.substr(0, 99));
    EXPECT_EQ(run_.params.na, std::stod(digits.substr(0, 99)));
    EXPECT_EQ(grid.text(26, 8), "i");
    const MaskRect r = run_.rects.at(0);
    EXPECT_EQ(r.transRe, 0.5);
    EXPECT_EQ(r.transIm, 0.25);
    EXPECT_EQ(r.y2, 4.0);
}

TEST_F(InputTableReaderTest, LinesBeyondRow1000LandInRow1000) {
    std::string text = inputTable(ParamCells{}, {});
    int rows = 25;  // inputTable without rectangles fills rows 0..24
    while (rows < 1200) {
        text += "row " + std::to_string(rows++) + "\n";
    }
    // Overwrites "row 1199", which reached row 1000 before it; the exact match on "last" shows
    // that nothing of the longer text remains.
    text += "last\tline";  // no line break after it
    read(text);
    const CellGrid& grid = this->grid();
    EXPECT_EQ(grid.text(999, 0), "row 999");
    EXPECT_EQ(grid.text(1000, 0), "last");
    EXPECT_EQ(grid.text(1000, 1), "line");
    EXPECT_EQ(grid.text(1001, 0), "");
}

TEST_F(InputTableReaderTest, LastLineWithoutLineBreak) {
    std::string text = inputTable(ParamCells{}, {"\t1\t0\t-2\t2\t-3\t3"});
    // Removes the final line feed, so the y2 cell is ended only by the end of the data.
    text.pop_back();
    read(text);
    EXPECT_EQ(run_.rects.at(0).y2, 3.0);
}

TEST_F(InputTableReaderTest, EmptyOrMissingFileReadsAsAllZero) {
    for (bool missing : {false, true}) {
        // Nonzero values beforehand prove that the reader writes the zeros itself. Only the
        // returned flag tells an empty file (true) from a missing one (false).
        run_.params.pitch = 7.0;
        run_.params.gridSize = 9;
        if (missing) {
            readFile(dir_.file("absent.txt"));
        } else {
            read("");
        }
        const OpticalParams& q = run_.params;
        EXPECT_EQ(q.gridSize, 0);
        EXPECT_EQ(q.pitch, 0.0);
        EXPECT_EQ(q.rectCount, 0);
        EXPECT_EQ(opened_, !missing);
    }
}

TEST_F(InputTableReaderTest, EveryCallStartsFromEmptyCells) {
    ParamCells p;
    // Both reads fill row 3, column 2. If the old characters stayed behind the new "7", the pitch
    // would read 723456.
    p.cell[1] = "123456";
    read(inputTable(p, {}));
    EXPECT_EQ(run_.params.pitch, 123456.0);
    // Same position, shorter text, last line without line break: no left-over digits.
    read("\n\n\t\t12\n\t\t7");
    EXPECT_EQ(run_.params.gridSize, 12);
    EXPECT_EQ(run_.params.pitch, 7.0);
}

// The grid does not depend on how the bytes are cut into pieces: a cell, a CR LF or a capped
// cursor may straddle two pieces.
TEST_F(InputTableReaderTest, BytesInPiecesFillTheSameGridAsAtOnce) {
    // The text brings each cap into play: a cell of 130 characters, a line of eleven cells and
    // rows far past 1000, all with CR LF ends.
    ParamCells p;
    p.cell[3] = std::string(130, '7');
    std::string text =
        inputTable(p, {"\t1\t0\t-2\t2\t-3\t3", "a\tb\tc\td\te\tf\tg\th\ti\tj\tk"}, "\r\n");
    for (int row = 0; row < 1100; ++row) {
        text.append("\t").append(std::to_string(row)).append("\r\n");
    }
    const auto whole = std::make_unique<CellGrid>();
    fillCellGrid(text, *whole);
    // Size 1 splits each CR LF pair, 99 equals the number of characters a cell keeps, and 4096
    // cuts this text just once.
    for (std::size_t piece :
         {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{99}, std::size_t{4096}}) {
        SCOPED_TRACE(piece);
        const auto grid = std::make_unique<CellGrid>();
        CellGridFiller filler(*grid);
        // The last piece may be shorter, as substr stops at the end of the text. No closing call
        // follows, so the grid must be complete after the last feed.
        for (std::size_t at = 0; at < text.size(); at += piece) {
            filler.feed(std::string_view(text).substr(at, piece));
        }
        EXPECT_EQ(std::memcmp(grid.get(), whole.get(), sizeof(CellGrid)), 0);
    }
}

}  // namespace
}  // namespace aerial
