// Hostile files as IN_FM.txt: each read completes and gives exactly what the reading rules give.
// The rules relied on: LF ends a row, TAB a cell, CR is dropped anywhere, every other byte (NUL and
// 0x1A included) is stored; a cell's text ends at its first NUL; the cursor is capped at column 9,
// row 1000 and position 99 before every store; numbers follow atoi / atof on the cell's text.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>

#include "engine/input/input_table_reader.hpp"
#include "engine/model/run_data.hpp"
#include "support/file_bytes.hpp"
#include "support/run_data.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

using namespace std::string_literals;

// The expected value where a decimal or hex number overflows a double, and where the cell spells
// infinity.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Rows 0 and 1, then the parameter rows with `cells` in column 2 from row 2 on.
std::string params(std::initializer_list<std::string> cells) {
    // These two line feeds use up rows 0 and 1, so the first cell lands in row 2 (gridSize), the
    // second in row 3 (pitch), the third in row 4 (wavelength).
    std::string text = "title\n\n";
    for (const std::string& cell : cells) {
        // The cell is joined as a std::string, so NUL bytes inside it reach the file.
        text += "\t\t" + cell + "\n";
    }
    return text;
}

// The bytes come from a function, so the 100 MB input is built only when its test runs, not with
// the table.
struct HostileCase {
    const char* name;
    std::function<std::string()> bytes;
    std::function<void(const RunInput&, const CellGrid&)> check;
};

// GoogleTest finds this by argument-dependent lookup; without it a failure would dump the struct's
// raw bytes instead of the case name.
void PrintTo(const HostileCase& c, std::ostream* out) {
    *out << c.name;
}

// Zero is what atoi and atof give for empty text. The aberration arrays are not looked at here.
void expectAllParamsZero(const OpticalParams& p) {
    EXPECT_EQ(p.gridSize, 0);
    EXPECT_EQ(p.rectCount, 0);
    for (double v : {p.pitch, p.wavelength, p.na, p.sigma, p.tiltX, p.tiltY, p.defocus}) {
        EXPECT_EQ(v, 0.0);
    }
}

const HostileCase kCases[] = {
    {"100 MB in one line: the gridSize cell keeps 100 digits, no NUL, saturates to 128",
     [] { return "\n\n\t\t"s + std::string(100'000'000, '5'); },
     [](const RunInput& s, [[maybe_unused]] const CellGrid& grid) {
         EXPECT_EQ(s.params.gridSize, kGridMax);
         // No TAB or LF closes this cell, so positions 0 to 99 all hold digits and every further
         // digit overwrites position 99.
         EXPECT_EQ(grid.text(2, 2), std::string(100, '5'));
         EXPECT_EQ(s.params.pitch, 0.0);
     }},
    {"NUL bytes end a cell's text",
     [] {
         // The literals are split because an octal escape takes up to three digits: "\02" would be
         // one byte of value 2, not NUL and '2'. The s suffix keeps the length, which a plain C
         // string would lose at the NUL.
         return params(
             {"1\0"s
              "2",
              "\0"s
              "0.5",
              "0.25\0"s
              "9"});
     },
     [](const RunInput& s, [[maybe_unused]] const CellGrid& grid) {
         EXPECT_EQ(s.params.gridSize, 1);
         EXPECT_EQ(s.params.pitch, 0.0);
         EXPECT_EQ(s.params.wavelength, 0.25);
     }},
    {"0x1A is an ordinary byte and does not end the file",
     [] {
         // A hex escape has no length limit, so the '0' of "0.5" would join \x1a if the literal
         // were not split.
         return params({"16\x1a",
                        "\x1a"
                        "0.5",
                        "0.25"});
     },
     [](const RunInput& s, [[maybe_unused]] const CellGrid& grid) {
         EXPECT_EQ(s.params.gridSize, 16);
         EXPECT_EQ(s.params.pitch, 0.0);  // no leading number
         EXPECT_EQ(s.params.wavelength, 0.25);
     }},
    {"lone carriage returns are dropped wherever they stand",
     [] { return "x\ry\r\n\r\r\n\r\t\r\t3\r2\r\n\t\t0\r.\r5\r"s; },
     [](const RunInput& s, [[maybe_unused]] const CellGrid& grid) {
         // Without its CRs the input is "xy", an empty row, then "32" and "0.5" in column 2 of
         // rows 2 and 3.
         EXPECT_EQ(s.params.gridSize, 32);
         EXPECT_EQ(s.params.pitch, 0.5);
     }},
    {"a million tabs pile into column 9; the next line starts at column 0",
     [] { return "\n\n"s + std::string(1'000'000, '\t') + "7\n\t\t0.25\n"; },
     [](const RunInput& s, [[maybe_unused]] const CellGrid& grid) {
         EXPECT_EQ(s.params.gridSize, 0);
         EXPECT_EQ(grid.text(2, 9), "7");
         EXPECT_EQ(s.params.pitch, 0.25);
     }},
    {"numbers beyond the double range, NaN, subnormals",
     [] {
         // Twelve cells fill rows 2 to 13 and eight empty rows reach row 21, so the count 1 stands
         // in row 22 and the rectangle in row 25.
         return params({"1e400", "1e400", "-nan", "0x1p-1074", "-1e400", "1e-400", "-1e-400",
                        "infinityx", "nan(123)", "4.9e-324", "0x1P+1024", "2e-324"}) +
                "\n\n\n\n\n\n\n\n\t\t1\n\n\n\t0\t0\t1e400\t-nan\t0x1p-1074\t-inf\n";
     },
     [](const RunInput& s, [[maybe_unused]] const CellGrid& grid) {
         const OpticalParams& p = s.params;
         EXPECT_EQ(p.gridSize, 1);  // atoi stops at the 'e'
         EXPECT_EQ(p.pitch, kInf);
         EXPECT_TRUE(std::isnan(p.wavelength) && std::signbit(p.wavelength));
         EXPECT_EQ(p.na, std::numeric_limits<double>::denorm_min());
         EXPECT_EQ(p.sigma, -kInf);
         // The sign is tested apart because -0.0 == 0.0 holds: an underflow to zero keeps the sign
         // of its text.
         EXPECT_TRUE(p.tiltX == 0.0 && !std::signbit(p.tiltX));
         EXPECT_TRUE(p.tiltY == 0.0 && std::signbit(p.tiltY));
         EXPECT_EQ(p.defocus, kInf);
         EXPECT_TRUE(std::isnan(p.aberrX[0]));
         EXPECT_EQ(p.aberrX[1], std::numeric_limits<double>::denorm_min());
         // 2^1024 is just past the largest double, so it overflows in hex notation too.
         EXPECT_EQ(p.aberrX[2], kInf);
         EXPECT_EQ(p.aberrX[3], 0.0);  // below half the smallest subnormal
         ASSERT_EQ(p.rectCount, 1);
         // N = 1, halfInt 0: infinities clamp to 0, NaN stays, the subnormal clamps to 0.
         const MaskRect r = s.rects.at(0);
         EXPECT_EQ(r.x1, 0.0);
         EXPECT_TRUE(std::isnan(r.x2));
         EXPECT_EQ(r.y1, 0.0);
         EXPECT_EQ(r.y2, 0.0);
     }},
    {"every cell 150 characters: the first 99 are kept",
     [] {
         std::string cell(150, '0');
         cell[0] = '1';
         std::string line;
         // Twelve cells are more than the ten columns, so the last ones run into column 9.
         for (int c = 0; c < 12; ++c) {
             line += cell;
             line += '\t';
         }
         std::string text;
         for (int r = 0; r < 30; ++r) {
             text += line + "\r\n";
         }
         return text;
     },
     [](const RunInput& s, [[maybe_unused]] const CellGrid& grid) {
         EXPECT_EQ(grid.text(2, 2).size(), 99u);
         EXPECT_EQ(s.params.gridSize, kGridMax);  // 1e98 saturates
         // Of the 1 and its 149 zeros, the 1 and 98 zeros are kept, hence 1e98 and not 1e149.
         EXPECT_EQ(s.params.pitch, 1e98);
         EXPECT_EQ(s.params.rectCount, kRectCountCap);
         EXPECT_EQ(s.rects.at(4).transRe, 1e98);
         // The coordinate 1e98 is clamped to half the grid, 128 / 2 = 64, while transRe is not
         // clamped.
         EXPECT_EQ(s.rects.at(4).x1, 64.0);
         EXPECT_EQ(s.rects.at(5).transRe, 0.0);  // row 30: no such line
         EXPECT_EQ(s.rects.at(999).y2, 0.0);
     }},
    {"2000 lines: the lines from the 1001st on land in row 1000, row 1001 stays empty",
     [] {
         std::string text = params({"64"}) + std::string(19, '\n') + "\t\t1000\n\n\n";
         // Line i belongs in row 25 + i. Row 1000 is reached at i = 975, and each later line
         // overwrites it up to i = 1974.
         for (int i = 0; i < 2000 - 25; ++i) {
             const std::string v = std::to_string(i);
             text += "\t" + v + "\t" + v + "\t-1\t1\t-1\t1\n";
         }
         return text;
     },
     [](const RunInput& s, [[maybe_unused]] const CellGrid& grid) {
         ASSERT_EQ(s.params.rectCount, 1000);
         EXPECT_EQ(s.rects.at(974).transRe, 974.0);
         EXPECT_EQ(s.rects.at(975).transRe, 1974.0);  // the last line
         // Rectangle 976 would come from row 1001, which the cursor never reaches, though
         // rectCount still covers it.
         EXPECT_EQ(s.rects.at(976).transRe, 0.0);
         EXPECT_EQ(s.rects.at(976).x2, 0.0);
         EXPECT_EQ(s.rects.at(999).transIm, 0.0);
     }},
    {"an empty file", [] { return ""s; },
     [](const RunInput& s, const CellGrid&) { expectAllParamsZero(s.params); }},
};

class HostileInputTest : public ::testing::TestWithParam<HostileCase> {
  protected:
    void SetUp() override {
        run_.params.gridSize = 77;  // a leftover that every read must overwrite
    }

    testing::RunData run_;
    testing::TempDir dir_;
};

TEST_P(HostileInputTest, ReadCompletesWithTheRuleValues) {
    const std::string path = dir_.file("IN_FM.txt");
    testing::writeBytes(path, GetParam().bytes());
    // EXPECT lets the case's own checks run even if the read reports failure.
    EXPECT_TRUE(readInputFile(path, *run_.work.input, run_.input));
    GetParam().check(run_.input, run_.work.input->cells);
}

// Tests are named by index because case names hold spaces and punctuation, which GoogleTest does
// not accept; a case inserted midway renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Files, HostileInputTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// What cannot be read at all reads as an empty table.
TEST(HostileInputPathTest, MissingFileOrDirectoryReadsAsEmptyTable) {
    testing::TempDir dir;
    // A directory under the input's name exists as a path but has no bytes to read.
    std::filesystem::create_directory(dir.file("IN_FM.txt"));
    for (const std::string& path : {dir.file("missing.txt"), dir.file("IN_FM.txt")}) {
        SCOPED_TRACE(path);
        testing::RunData data;
        data.params.gridSize = 77;
        readInputFile(path, *data.work.input, data.input);
        expectAllParamsZero(data.params);
    }
}

}  // namespace
}  // namespace aerial
