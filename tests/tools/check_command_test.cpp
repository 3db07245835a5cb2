// aerial check: the warnings on crafted inputs, the exit statuses and the JSON form.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>

#include "inputs/input_check.hpp"
#include "inputs/input_table.hpp"
#include "support/command_capture.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

using testing::runAerial;
using testing::TempDir;
using testing::writeBytes;
using tools::InputTable;

InputTable cleanTable() {
    InputTable t;
    t.gridSize = 64;
    t.pitch = 20.0;
    t.na = 0.93;
    t.sigma = 0.7;
    t.rectangles.push_back({1.0, 0.0, -10.0, -5.0, -20.0, 20.0, "a"});
    t.rectangles.push_back({1.0, 0.0, 0.0, 5.0, -20.0, 20.0, "b"});
    t.rectangles.push_back({0.5, 0.5, 10.0, 15.0, -20.0, 20.0, "c"});
    return t;
}

// The table's text as lines of cells (CR LF line ends).
using Cells = std::vector<std::vector<std::string>>;

Cells split(const std::string& text) {
    Cells lines;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        std::vector<std::string> cells;
        std::stringstream cellsIn(line);
        std::string cell;
        while (std::getline(cellsIn, cell, '\t')) {
            cells.push_back(cell);
        }
        lines.push_back(cells);
    }
    return lines;
}

std::string join(const Cells& lines) {
    std::string text;
    for (const auto& cells : lines) {
        for (std::size_t k = 0; k < cells.size(); ++k) {
            text += (k > 0 ? "\t" : "") + cells[k];
        }
        text += "\r\n";
    }
    return text;
}

// Cell (row, column), counted from 0 as the reader counts them.
void setCell(Cells& lines, int row, int column, const std::string& value) {
    if (lines.size() <= static_cast<std::size_t>(row)) {
        lines.resize(row + 1);
    }
    auto& cells = lines[row];
    if (cells.size() <= static_cast<std::size_t>(column)) {
        cells.resize(column + 1);
    }
    cells[column] = value;
}

struct WarningCase {
    const char* name;
    std::function<void(Cells&)> edit;
    std::set<std::string> codes;
    const char* messagePart;  // in one of the warnings
};

std::set<std::string> codesOf(const tools::InputCheck& check) {
    std::set<std::string> codes;
    for (const auto& w : check.warnings) {
        codes.insert(w.code);
    }
    return codes;
}

std::string messagesOf(const tools::InputCheck& check) {
    std::string all;
    for (const auto& w : check.warnings) {
        all += std::to_string(w.line) + ": " + w.message + "\n";
    }
    return all;
}

TEST(CheckCommand, EachKindOfTroubleGivesItsWarningAndNoOther) {
    const WarningCase cases[] = {
        {"clean", [](Cells&) {}, {}, ""},
        {"gridSize above the cap",
         [](Cells& c) { setCell(c, 2, 2, "200"); },
         {"grid-size-capped"},
         "gridSize 200 is above 128: read as 128"},
        {"rectCount above the cap",
         [](Cells& c) { setCell(c, 22, 2, "1500"); },
         {"rect-count-capped", "missing-rectangles", "beyond-line-1001"},
         "rectCount 1500 is above 1000: read as 1000"},
        {"edges clamped",
         [](Cells& c) {
             setCell(c, 26, 3, "-70");
             setCell(c, 26, 6, "33.5");
         },
         {"edge-clamped"},
         "rectangle 2: edges beyond +-32 clamped: x1 -70 to -32, y2 33.5 to 32"},
        {"text without a number in a parameter",
         [](Cells& c) { setCell(c, 6, 2, "partial"); },
         {"no-number"},
         "sigma: \"partial\" holds no number: read as 0"},
        {"text without a number in a rectangle",
         [](Cells& c) { setCell(c, 27, 2, "n/a"); },
         {"no-number"},
         "transIm: \"n/a\" holds no number: read as 0"},
        {"number then a unit is fine", [](Cells& c) { setCell(c, 4, 2, "193 nm"); }, {}, ""},
        {"fraction in an integer cell",
         [](Cells& c) { setCell(c, 2, 2, "64.5"); },
         {"integer-truncated"},
         "gridSize: \"64.5\" is read as the integer 64"},
        {"rectCount beyond the rows",
         [](Cells& c) { setCell(c, 22, 2, "5"); },
         {"missing-rectangles"},
         "rectangles 4 to 5 read as all 0"},
        {"rows beyond rectCount",
         [](Cells& c) { setCell(c, 22, 2, "1"); },
         {"unread-rectangles"},
         "rectangles 2 to 3 are not read"},
        {"rectCount reaching past line 1001",
         [](Cells& c) {
             setCell(c, 22, 2, "980");
             for (int row = 28; row <= 1000; ++row) {
                 setCell(c, row, 1, "1");
             }
         },
         {"beyond-line-1001"},
         "rectangles 977 to 980 would stand beyond line 1001"},
        {"lines beyond line 1001",
         [](Cells& c) { setCell(c, 1099, 0, "note"); },
         {"beyond-line-1001"},
         "the file has 1100 lines: lines 1002 to 1100 all land in line 1001"},
        {"wavelength 0",
         [](Cells& c) { setCell(c, 4, 2, "0"); },
         {"not-positive"},
         "wavelength 0 is not above 0"},
        {"na negative, pitch missing",
         [](Cells& c) {
             setCell(c, 5, 2, "-0.9");
             setCell(c, 3, 2, "");
         },
         {"not-positive"},
         "na -0.9 is not above 0"},
        {"NaN parameter",
         [](Cells& c) { setCell(c, 9, 2, "nan"); },
         {"not-finite"},
         "defocus: \"nan\" reads as nan"},
        {"infinite transmittance",
         [](Cells& c) { setCell(c, 25, 1, "-inf"); },
         {"not-finite"},
         "rectangle 1: transRe \"-inf\" reads as -inf"},
        {"source points off the grid",
         [](Cells& c) { setCell(c, 6, 2, "30"); },
         {"source-outside-grid"},
         "the source points at i or j = +-1 shift the spectrum by 93 samples"},
        {"pupil below one sample",
         [](Cells& c) {
             setCell(c, 2, 2, "8");
             setCell(c, 3, 2, "5");
             for (int row = 25; row < 28; ++row) {
                 setCell(c, row, 3, "-1");
                 setCell(c, row, 4, "1");
                 setCell(c, row, 5, "-1");
                 setCell(c, row, 6, "1");
             }
         },
         {"pupil-below-one-sample"},
         "pupil radius ((pitch * na) * N) / wavelength = 0.19"},
        {"no grid",
         [](Cells& c) { setCell(c, 2, 2, "0"); },
         {"grid-size-small", "edge-clamped"},
         "gridSize 0: no grid at all"},
        {"no rectangles",
         [](Cells& c) {
             setCell(c, 22, 2, "0");
             c.resize(25);
         },
         {"no-rectangles"},
         "rectCount 0: the mask has no rectangles"},
    };
    for (const WarningCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Cells cells = split(tools::formatInputTable(cleanTable()));
        c.edit(cells);
        writeBytes(dir.file("IN_FM.txt"), join(cells));
        const auto check = tools::checkInputTable(dir.file("IN_FM.txt"));
        ASSERT_TRUE(check.has_value());
        EXPECT_EQ(codesOf(*check), c.codes) << messagesOf(*check);
        EXPECT_NE(messagesOf(*check).find(c.messagePart), std::string::npos) << messagesOf(*check);
    }
}

TEST(CheckCommand, ValuesAreThoseTheEngineStores) {
    TempDir dir;
    Cells cells = split(tools::formatInputTable(cleanTable()));
    setCell(cells, 2, 2, "300");        // capped to 128
    setCell(cells, 3, 2, " 3.5e1xyz");  // 35
    setCell(cells, 25, 4, "99");        // clamped to 64
    writeBytes(dir.file("IN_FM.txt"), join(cells));
    const auto check = tools::checkInputTable(dir.file("IN_FM.txt"));
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ(check->gridSizeRead, 300);
    EXPECT_EQ(check->parameters[0].value, 128.0);
    EXPECT_EQ(check->parameters[1].text, " 3.5e1xyz");
    EXPECT_EQ(check->parameters[1].value, 35.0);
    ASSERT_EQ(check->rectangles.size(), 3u);
    EXPECT_EQ(check->rectangles[0].line, 26);
    EXPECT_EQ(check->rectangles[0].text[3], "99");
    EXPECT_EQ(check->rectangles[0].value[3], 64.0);
    EXPECT_EQ(check->rectangles[2].value[1], 0.5);
}

TEST(CheckCommand, ExitStatusSaysCleanWarnedOrUnreadable) {
    TempDir dir;
    writeBytes(dir.file("clean.txt"), tools::formatInputTable(cleanTable()));
    Cells cells = split(tools::formatInputTable(cleanTable()));
    setCell(cells, 2, 2, "200");
    writeBytes(dir.file("capped.txt"), join(cells));

    const auto clean = runAerial({"check", dir.file("clean.txt")});
    EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
    EXPECT_NE(clean.out.find("no warnings"), std::string::npos);

    const auto warned = runAerial({"check", dir.file("capped.txt")});
    EXPECT_EQ(warned.status, 1);
    EXPECT_NE(warned.out.find(dir.file("capped.txt") +
                              ":3: warning: gridSize 200 is above 128: read as 128\n"),
              std::string::npos)
        << warned.out;

    const auto missing = runAerial({"check", dir.file("missing.txt")});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "aerial: " + dir.file("missing.txt") + ": no such file\n");
    EXPECT_EQ(missing.out, "");

    const auto directory = runAerial({"check", dir.path().string()});
    EXPECT_EQ(directory.status, 2);
    EXPECT_NE(directory.err.find("is a directory"), std::string::npos) << directory.err;
}

TEST(CheckCommand, JsonCarriesValuesWarningsAndNonFiniteAsStrings) {
    TempDir dir;
    Cells cells = split(tools::formatInputTable(cleanTable()));
    setCell(cells, 9, 2, "nan");
    setCell(cells, 6, 2, "0.7 \x93\x8A\"q\"");  // Shift_JIS bytes and quotes after the number
    writeBytes(dir.file("IN_FM.txt"), join(cells));
    const auto result = runAerial({"check", "--json", dir.file("IN_FM.txt")});
    EXPECT_EQ(result.status, 1);
    const std::string& json = result.out;
    EXPECT_EQ(json.front(), '{');
    EXPECT_NE(json.find("{\"name\": \"gridSize\", \"unit\": \"samples\", \"line\": 3, "
                        "\"column\": 2, \"text\": \"64\", \"value\": 64}"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"text\": \"nan\", \"value\": \"nan\"}"), std::string::npos) << json;
    EXPECT_NE(json.find("{\"number\": 3, \"line\": 28, \"transRe\": 0.5, \"transIm\": 0.5, "
                        "\"x1\": 10, \"x2\": 15, \"y1\": -20, \"y2\": 20, \"text\": [\"0.5\", "
                        "\"0.5\", \"10\", \"15\", \"-20\", \"20\"]}"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("{\"code\": \"not-finite\", \"line\": 10, \"message\": \"defocus: "
                        "\\\"nan\\\" reads as nan"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"text\": \"0.7 \\u0093\\u008a\\\"q\\\"\", \"value\": 0.7}"),
              std::string::npos)
        << json;
    for (unsigned char ch : json) {
        EXPECT_LT(ch, 0x80) << "non-UTF-8 bytes are escaped";
    }
}

}  // namespace
}  // namespace aerial
