// The input table has one definition (input/input_layout.hpp): the reader, `aerial check`,
// `aerial template` and docs/input-format.md must agree with it on every cell.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "engine/input/input_layout.hpp"
#include "engine/input/input_table_reader.hpp"
#include "study/inputs/input_check.hpp"
#include "study/inputs/input_table.hpp"
#include "support/command_capture.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

// The docs' name cell: "`name`", or "`name` 1..D" for a numbered group. Parsed by hand:
// std::regex draws false warnings from GCC 12 in the sanitizer build.
struct NameCell {
    // The text between the backticks. For a numbered group it is only the stem, and the number is
    // added per row.
    std::string name;
    // True when the cell carried " 1..D". D itself is not kept, because the Row column gives the
    // size of the group.
    bool numbered = false;
};

// Accepts exactly the two documented forms and returns nullopt for the rest, so that a misspelt
// docs cell fails the test instead of being skipped. "`na`" gives {na, false}; "`aberrX` 1..6"
// gives {aberrX, true}.
std::optional<NameCell> parseNameCell(const std::string& cell) {
    // The shortest valid cell is three characters, a backtick on each side of one letter. Testing
    // the size first also keeps cell[0] in range.
    if (cell.size() < 3 || cell[0] != '`') {
        return std::nullopt;
    }
    const std::size_t close = cell.find('`', 1);
    // A closing backtick at position 1 means an empty name.
    if (close == std::string::npos || close == 1) {
        return std::nullopt;
    }
    NameCell out;
    out.name = cell.substr(1, close - 1);
    for (const char c : out.name) {
        // The cast matters: isalnum is undefined for a negative char, which a non-ASCII byte can
        // be.
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_') {
            return std::nullopt;
        }
    }
    const std::string rest = cell.substr(close + 1);
    if (rest.empty()) {
        return out;
    }
    // The suffix is exactly five characters with one digit at the end, so " 1..6" passes and "
    // 1..12" does not. The size test comes first because rest[4] is read after it.
    if (rest.size() != 5 || rest.compare(0, 4, " 1..") != 0 ||
        std::isdigit(static_cast<unsigned char>(rest[4])) == 0) {
        return std::nullopt;
    }
    out.numbered = true;
    return out;
}

// A table with a different value in every parameter cell and every rectangle cell.
tools::InputTable distinctTable() {
    // Distinct values make a swapped pair of cells show up as a mismatch. expectedValue() holds
    // the same rule as numbers, so the two must be changed together.
    tools::InputTable table;
    table.lengthUnit = "um";
    for (int k = 0; k < kParameterCount; ++k) {
        const bool integer = kParameterCells[k].conversion == CellConversion::Integer;
        // For k = 3 the text is "13" in an integer cell and "3.125" in any other. The fraction
        // .125 is exact in binary, so the tests can compare doubles for equality.
        table.parameterText[k] = integer ? std::to_string(10 + k) : std::to_string(k) + ".125";
    }
    // Overwrites the generated value, since the count has to match the two rectangles below.
    table.parameterText[kRectCountIndex] = "2";
    // gridSize reads 10: edges are clamped to -5 .. 5, transmittances are not.
    table.rectangles = {{0.5, -0.25, -3.5, 4.5, -2.5, 1.5, "first"},
                        {0.75, 7.0, -1.0, 2.0, -3.0, 7.0, "second"}};
    // Deliberately differs from the cell text: the tests expect 10, so text given in parameterText
    // must win over the number in params.
    table.params.gridSize = 16;
    return table;
}

// The number the reader should get from cell k of distinctTable(), with the rectangle count as the
// one exception to the pattern.
double expectedValue(int k) {
    if (k == kRectCountIndex) {
        return 2.0;
    }
    return kParameterCells[k].conversion == CellConversion::Integer ? 10.0 + k : k + 0.125;
}

TEST(InputSchema, TemplateWritesEveryValueWhereTheReaderTakesIt) {
    const std::string text = tools::formatInputTable(distinctTable());
    const auto grid = std::make_unique<CellGrid>();
    const auto input = std::make_unique<RunInput>();
    // Fills both views of the same text: the grid holds the cells as written, the input holds the
    // converted and clamped values.
    parseInputTable(text, *grid, *input);
    for (int k = 0; k < kParameterCount; ++k) {
        const ParameterCell& cell = kParameterCells[k];
        SCOPED_TRACE(cell.name);
        EXPECT_EQ(grid->text(cell.row, 0), cell.name);  // the label beside the value
        // A unit of "length" is a placeholder that the writer replaces by the table's lengthUnit,
        // here "um". Other units are written as they stand.
        EXPECT_EQ(grid->text(cell.row, 1),
                  std::string_view(cell.unit) == "length" ? "um" : cell.unit);
        EXPECT_EQ(grid->text(cell.row, cell.column), distinctTable().parameterText[k]);
        EXPECT_EQ(parameterValue(input->params, k), expectedValue(k));
        // Looking up each name must lead back to its own index, which also fails if two parameters
        // share a name.
        EXPECT_EQ(parameterIndex(cell.name), k);
    }
    // The values after reading. The second y2 was written as 7 and comes back as 5, half of
    // gridSize 10, while the second transIm stays 7 because only edges are clamped.
    const double rects[2][kRectangleFields] = {{0.5, -0.25, -3.5, 4.5, -2.5, 1.5},
                                               {0.75, 7.0, -1.0, 2.0, -3.0, 5.0}};
    for (int i = 0; i < 2; ++i) {
        for (int f = 0; f < kRectangleFields; ++f) {
            const RectangleCell& cell = kRectangleCells[f];
            SCOPED_TRACE(cell.name);
            // The header labels stand in the row directly above the first rectangle.
            EXPECT_EQ(grid->text(kFirstRectangleRow - 1, cell.column), cell.name);  // header
            EXPECT_EQ(rectangleValue(input->rects, i, f), rects[i][f]);
        }
    }
}

// The checker shows each parameter under its own name with the reader's text and value, warns
// at the file line of the cell, and reports the caps of the definition.
TEST(InputSchema, CheckerReportsEveryCellAtItsPlace) {
    testing::TempDir dir;
    testing::writeBytes(dir.file("IN_FM.txt"), tools::formatInputTable(distinctTable()));
    const auto check = tools::checkInputTable(dir.file("IN_FM.txt"));
    ASSERT_TRUE(check.has_value());
    for (int k = 0; k < kParameterCount; ++k) {
        SCOPED_TRACE(kParameterCells[k].name);
        // Compares addresses: the checker has to point at the entry of the shared definition, not
        // at a copy of it.
        EXPECT_EQ(check->parameters[k].cell, &kParameterCells[k]);
        EXPECT_EQ(check->parameters[k].text, distinctTable().parameterText[k]);
        EXPECT_EQ(check->parameters[k].value, expectedValue(k));
    }
    ASSERT_EQ(check->rectangles.size(), 2u);
    // Rows count from 0 and file lines from 1. Rectangle 1 is in row kFirstRectangleRow + 1, hence
    // one line further.
    EXPECT_EQ(check->rectangles[1].line, kFirstRectangleRow + 2);
    // Field 5 is y2. The checker keeps the text as written, 7, although the reader clamps the
    // value to 5.
    EXPECT_EQ(check->rectangles[1].text[5], "7");

    for (int k : {kGridSizeIndex, kRectCountIndex}) {
        const ParameterCell& cell = kParameterCells[k];
        SCOPED_TRACE(cell.name);
        tools::InputTable table = distinctTable();
        // One above the cap is the smallest value that has to be cut back.
        table.parameterText[k] = std::to_string(cell.cap + 1);
        testing::writeBytes(dir.file("IN_FM.txt"), tools::formatInputTable(table));
        const auto capped = tools::checkInputTable(dir.file("IN_FM.txt"));
        ASSERT_TRUE(capped.has_value());
        EXPECT_EQ(capped->parameters[k].value, cell.cap);
        // The altered table may draw other warnings too, so the loop looks for one with both the
        // right code and the right line.
        bool warned = false;
        for (const tools::CheckWarning& w : capped->warnings) {
            warned =
                warned || (w.code.find("capped") != std::string::npos && w.line == cell.row + 1);
        }
        EXPECT_TRUE(warned) << "no cap warning at line " << cell.row + 1;
    }
    // A cell holding no number is named by its own name at its own line.
    for (int k = 0; k < kParameterCount; ++k) {
        const ParameterCell& cell = kParameterCells[k];
        tools::InputTable table = distinctTable();
        // Holds no digits at all, so no leading part of it can be taken as a number.
        table.parameterText[k] = "none";
        testing::writeBytes(dir.file("IN_FM.txt"), tools::formatInputTable(table));
        const auto bad = tools::checkInputTable(dir.file("IN_FM.txt"));
        ASSERT_TRUE(bad.has_value());
        bool warned = false;
        for (const tools::CheckWarning& w : bad->warnings) {
            // rfind(name, 0) == 0 is a prefix test: the message has to begin with the parameter's
            // name.
            warned = warned || (w.code == "no-number" && w.line == cell.row + 1 &&
                                w.message.rfind(cell.name, 0) == 0);
        }
        EXPECT_TRUE(warned) << cell.name;
    }
}

// `aerial template` itself writes the labels of the definition at its rows.
TEST(InputSchema, TemplateCommandLabelsEveryParameterRow) {
    const auto result = testing::runAerial({"template"});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto grid = std::make_unique<CellGrid>();
    // The command's output is split into cells here; only the labels and the presence of a value
    // are checked, not the values themselves.
    fillCellGrid(result.out, *grid);
    for (const ParameterCell& cell : kParameterCells) {
        EXPECT_EQ(grid->text(cell.row, 0), cell.name);
        EXPECT_FALSE(grid->text(cell.row, cell.column).empty()) << cell.name;
    }
}

// Splits a markdown table row "| a | b |" into its cells.
std::vector<std::string> markdownCells(const std::string& line) {
    // The line must begin with a bar, as tableAfter() ensures; an empty line would make substr(1)
    // throw.
    std::vector<std::string> cells;
    std::stringstream in(line.substr(1));
    std::string cell;
    // getline yields nothing after a final bar, so "| a | b |" gives two cells and no empty third
    // one.
    while (std::getline(in, cell, '|')) {
        const auto first = cell.find_first_not_of(' ');
        const auto last = cell.find_last_not_of(' ');
        // A blank cell has no first non-space character, and substr(npos) would throw, so it
        // becomes an empty string.
        cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    }
    return cells;
}

// The rows of the markdown table that follows `heading`.
std::vector<std::vector<std::string>> tableAfter(const std::string& doc,
                                                 const std::string& heading) {
    // Without the heading the result is empty, which the callers catch through their row counts.
    // Otherwise the first table after the heading is taken, whatever text lies between.
    std::vector<std::vector<std::string>> rows;
    const auto at = doc.find(heading);
    if (at == std::string::npos) {
        return rows;
    }
    std::stringstream in(doc.substr(at));
    std::string line;
    bool inTable = false;
    while (std::getline(in, line)) {
        if (line.rfind("|", 0) == 0) {
            inTable = true;
            // Drops the separator under the header. A data row containing "---" would be dropped
            // as well.
            if (line.find("---") == std::string::npos) {
                rows.push_back(markdownCells(line));
            }
        } else if (inTable) {
            // The first line without a bar ends the table, so rows of later tables are not mixed
            // in.
            break;
        }
    }
    if (!rows.empty()) {
        rows.erase(rows.begin());  // the header
    }
    return rows;
}

// "10-15" -> {10, 15}; "2" -> {2, 2}.
std::pair<int, int> rangeOf(const std::string& text) {
    // stoi throws on text that does not start with a number, so a malformed Row or Line cell fails
    // the test.
    const auto dash = text.find('-');
    if (dash == std::string::npos) {
        return {std::stoi(text), std::stoi(text)};
    }
    return {std::stoi(text.substr(0, dash)), std::stoi(text.substr(dash + 1))};
}

TEST(InputSchema, DocumentationDescribesEveryCellOfTheDefinition) {
    const auto doc =
        testing::readBytes(std::string(AERIAL_SOURCE_DIR) + "/docs/input-format.md").value();
    // Built from the definition, so moving the column or the first or last row requires a new
    // heading in the docs.
    const std::string parameterHeading = "## The parameters: column " +
                                         std::to_string(kParameterColumn) + " of rows " +
                                         std::to_string(kParameterCells.front().row) + " to " +
                                         std::to_string(kParameterCells.back().row);
    EXPECT_NE(doc.find(parameterHeading), std::string::npos) << parameterHeading;

    // | Row | Line | Name | Unit | Meaning |, one line per parameter or per numbered group
    // ("`aberrX` 1..6" over rows 10-15).
    std::set<std::string> described;
    for (const auto& row : tableAfter(doc, parameterHeading)) {
        // Has to be fatal, because row[0] to row[4] are indexed below.
        ASSERT_EQ(row.size(), 5u);
        const auto [first, last] = rangeOf(row[0]);
        const auto [firstLine, lastLine] = rangeOf(row[1]);
        EXPECT_EQ(firstLine, first + 1) << row[0];
        EXPECT_EQ(lastLine, last + 1) << row[0];
        const std::optional<NameCell> name = parseNameCell(row[2]);
        ASSERT_TRUE(name.has_value()) << row[2];
        // Expands a group into single parameters: for `aberrX` 1..6 over rows 10-15, r = 12 gives
        // "aberrX3".
        for (int r = first; r <= last; ++r) {
            const std::string cellName =
                name->numbered ? name->name + std::to_string(r - first + 1) : name->name;
            const int k = parameterIndex(cellName);
            ASSERT_GE(k, 0) << cellName << " is not a parameter";
            const ParameterCell& cell = kParameterCells[k];
            EXPECT_EQ(cell.row, r) << cellName;
            EXPECT_EQ(row[3], cell.unit) << cellName;
            // The Meaning text must contain "Integer" exactly when the reader converts the cell as
            // an integer; the check works in both directions.
            EXPECT_EQ(row[4].find("Integer") != std::string::npos,
                      cell.conversion == CellConversion::Integer)
                << cellName;
            // A cap of 0 means that the parameter has none, and the docs must then not mention
            // one.
            if (cell.cap != 0) {
                EXPECT_NE(row[4].find("Capped at " + std::to_string(cell.cap) + "."),
                          std::string::npos)
                    << cellName;
            } else {
                EXPECT_EQ(row[4].find("Capped"), std::string::npos) << cellName;
            }
            EXPECT_TRUE(described.insert(cellName).second) << cellName << " twice";
        }
    }
    // Each name was found in the definition and inserted only once, so equal counts mean that no
    // parameter is left out.
    EXPECT_EQ(described.size(), static_cast<std::size_t>(kParameterCount));

    const std::string rectangleHeading =
        "## The rectangles: columns " + std::to_string(kRectangleCells.front().column) + " to " +
        std::to_string(kRectangleCells.back().column) + " of rows " +
        std::to_string(kFirstRectangleRow) + " and on";
    EXPECT_NE(doc.find(rectangleHeading), std::string::npos) << rectangleHeading;
    const auto rectRows = tableAfter(doc, rectangleHeading);
    // Guards the indexing of rectRows in the loop, which pairs row f of the docs with field f of
    // the definition.
    ASSERT_EQ(rectRows.size(), static_cast<std::size_t>(kRectangleFields));
    for (int f = 0; f < kRectangleFields; ++f) {
        EXPECT_EQ(std::stoi(rectRows[f][0]), kRectangleCells[f].column);
        EXPECT_EQ(rectRows[f][1], "`" + std::string(kRectangleCells[f].name) + "`");
    }
    EXPECT_NE(doc.find("rectangle i in row " + std::to_string(kFirstRectangleRow) + " + i"),
              std::string::npos);
    EXPECT_NE(doc.find("at most " + std::to_string(kRectanglesInFile) + " rectangles (rows " +
                       std::to_string(kFirstRectangleRow) + " to " +
                       std::to_string(kLastFilledRow) + ")"),
              std::string::npos);
    // The capping rule is also stated in prose, so a changed cap has to be updated there as well
    // as in the table.
    for (const int k : {kGridSizeIndex, kRectCountIndex}) {
        const ParameterCell& cell = kParameterCells[k];
        EXPECT_NE(doc.find("`" + std::string(cell.name) + "` above " + std::to_string(cell.cap) +
                           " becomes " + std::to_string(cell.cap)),
                  std::string::npos)
            << cell.name;
    }
}

}  // namespace
}  // namespace aerial
