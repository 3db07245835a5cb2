// aerial check: the warnings on crafted inputs, the exit statuses and the JSON form.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>

#include "study/inputs/input_check.hpp"
#include "study/inputs/input_table.hpp"
#include "study/inputs/model_limits.hpp"
#include "reference/random_rects.hpp"
#include "support/command_capture.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

using namespace std::chrono_literals;
using testing::runAerial;
using testing::TempDir;
using testing::writeBytes;
using tools::InputTable;

// Clear of every limit of the model: even N, NA 0.5 (scalar model sound), pupil radius 10.3
// samples, (1 + sigma) R = 16.4 inside N/2 - 1, source shifts 3 and 6 (effective sigma 0.583,
// 2.7 % off), rectangles apart.
InputTable cleanTable() {
    // A case edits one or two cells of this table and expects the exact set of codes, so a change
    // of values here can bring new warnings into many cases at once. The wavelength is left at its
    // default; the numbers above hold for 193: 62 x 0.5 x 64 / 193 = 10.28 samples.
    InputTable t;
    t.params.gridSize = 64;
    t.params.pitch = 62.0;
    t.params.na = 0.5;
    t.params.sigma = 0.6;
    // The fields are transRe, transIm, x1, x2, y1, y2 and a label. The three strips are 5 wide
    // with gaps of 5 between them, so moving one edge is enough to make two of them touch or
    // overlap, and all edges lie inside the +-32 of a 64-sample grid.
    t.rectangles.push_back({1.0, 0.0, -10.0, -5.0, -20.0, 20.0, "a"});
    t.rectangles.push_back({1.0, 0.0, 0.0, 5.0, -20.0, 20.0, "b"});
    t.rectangles.push_back({0.5, 0.5, 10.0, 15.0, -20.0, 20.0, "c"});
    return t;
}

// The table's text as lines of cells (CR LF line ends).
using Cells = std::vector<std::vector<std::string>>;

// Cuts at line feeds and drops the carriage return before each. A blank line gives a row without
// cells, and an empty cell after a line's last tab is not kept, because getline ends there;
// setCell grows such a row again when a case writes to it.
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

// The inverse of split: tabs only between cells, and CR LF after every line, the last one too. A
// row without cells becomes a blank line, so the rows after it keep their line numbers, on which
// the reader's choice of values depends.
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
    // The reference is taken only after the resize above, which may move the rows in memory.
    auto& cells = lines[row];
    if (cells.size() <= static_cast<std::size_t>(column)) {
        cells.resize(column + 1);
    }
    cells[column] = value;
}

// One edit of the clean table with the complete set of codes it must draw; a code missing from the
// set fails the case as much as one too many. An empty messagePart is found in any text, so such a
// case tests the codes alone.
struct WarningCase {
    const char* name;
    std::function<void(Cells&)> edit;
    std::set<std::string> codes;
    const char* messagePart;  // in one of the warnings
};

// A set, so a code drawn twice counts once and the order of the warnings does not matter: "na
// negative, pitch missing" has two cells that are not positive and expects one code.
std::set<std::string> codesOf(const tools::InputCheck& check) {
    std::set<std::string> codes;
    for (const auto& w : check.warnings) {
        codes.insert(w.code);
    }
    return codes;
}

// One "line: message" per warning, used both to search for a message part and to show every
// warning when a case fails. The prefix also lets a test match the line number with the text.
std::string messagesOf(const tools::InputCheck& check) {
    std::string all;
    for (const auto& w : check.warnings) {
        all += std::to_string(w.line) + ": " + w.message + "\n";
    }
    return all;
}

// Here are the faults of the file itself: capped, clamped, missing or unreadable values. Rows 2 to
// 9 hold gridSize, pitch, wavelength, na, sigma, tiltX, tiltY and defocus with the value in column
// 2, row 22 holds rectCount, and the rectangles start at row 25 with transRe, transIm, x1, x2, y1,
// y2 in columns 1 to 6.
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
             // The bound is half the grid, 64 / 2 = 32. One edge is too low and one too high, and
             // both must be named in a single message for the rectangle.
             setCell(c, 25, 3, "-70");
             setCell(c, 25, 6, "33.5");
         },
         {"edge-clamped"},
         "rectangle 1: edges beyond +-32 clamped: x1 -70 to -32, y2 33.5 to 32"},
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
             // An empty cell counts as 0 and draws not-positive but not no-number, which is for
             // text that holds no number.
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
         {"source-outside-grid", "sigma-above-one", "orders-truncated"},
         "the source points at i or j = +-1 shift the spectrum by 154 samples"},
        {"pupil below one sample",
         [](Cells& c) {
             // R = 5 x 0.5 x 8 / 193 = 0.1036 samples. A grid of 8 reaches only to +-4, so the
             // strips' edges would be clamped; they are set to -1 and 1 instead. That puts all
             // three rectangles on the same square, hence the expected overlap.
             setCell(c, 2, 2, "8");
             setCell(c, 3, 2, "5");
             for (int row = 25; row < 28; ++row) {
                 setCell(c, row, 3, "-1");
                 setCell(c, row, 4, "1");
                 setCell(c, row, 5, "-1");
                 setCell(c, row, 6, "1");
             }
         },
         {"pupil-below-one-sample", "rectangles-overlap"},
         "pupil radius ((pitch * na) * N) / wavelength = 0.1036"},
        {"no grid",
         [](Cells& c) { setCell(c, 2, 2, "0"); },
         {"grid-size-small", "edge-clamped"},
         "gridSize 0: no grid at all"},
        {"no rectangles",
         [](Cells& c) {
             // The rows of the rectangles are cut off together with the count; left in place they
             // would draw unread-rectangles as well.
             setCell(c, 22, 2, "0");
             c.resize(25);
         },
         {"no-rectangles"},
         "rectCount 0: the mask has no rectangles"},
    };
    // Each case starts from a new clean table in its own directory, so no edit reaches the next
    // case.
    for (const WarningCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Cells cells = split(tools::formatInputTable(cleanTable()));
        c.edit(cells);
        writeBytes(dir.file("IN_FM.txt"), join(cells));
        const auto check = tools::checkInputTable(dir.file("IN_FM.txt"));
        // A failed ASSERT leaves the whole test, so the cases after it do not run; the EXPECTs
        // below let them go on.
        ASSERT_TRUE(check.has_value());
        EXPECT_EQ(codesOf(*check), c.codes) << messagesOf(*check);
        EXPECT_NE(messagesOf(*check).find(c.messagePart), std::string::npos) << messagesOf(*check);
    }
}

// The limits of the fixed model and the traps of the format, each with the warning that names it
// (the clean table of the first case draws none).
TEST(CheckCommand, ModelLimitsAndInputTrapsEachGiveTheirWarning) {
    // Makes the edit for the many cases that change a single cell. The values are captured by copy
    // because the edit runs in the loop below, long after this call has returned.
    const auto cell = [](int row, int column, const char* text) {
        return [=](Cells& c) { setCell(c, row, column, text); };
    };
    const WarningCase cases[] = {
        {"clean", [](Cells&) {}, {}, ""},
        {"source points snapped lopsided: shifts +3 and -2",
         [](Cells& c) {
             // R = 12.5 x 1.25 x 128 / 200 = 10 exactly, so with sigma 0.5 the points at i = +-1
             // belong at +-2.5 samples. The tie goes upward on both sides: 2.5 becomes 3 and -2.5
             // becomes -2, which makes the source lopsided.
             setCell(c, 2, 2, "128");
             setCell(c, 3, 2, "12.5");
             setCell(c, 4, 2, "200");
             setCell(c, 5, 2, "1.25");
             setCell(c, 6, 2, "0.5");
         },
         {"source-snapped", "source-asymmetric", "high-na-scalar"},
         "the source shift for i = +1 is 3 but for i = -1 it is -2"},
        {"source snapped: effective sigma 0.4 and 0.6 for 0.5",
         [](Cells& c) {
             // The same table as in the case before, now for the message of the other warning. A
             // shift of 2 where 2.5 was meant is sigma 2 x 2 / 10 = 0.4, a shift of 3 is 0.6, each
             // 20 % from 0.5; the points at i = +-2 land on 5 and keep 0.5.
             setCell(c, 2, 2, "128");
             setCell(c, 3, 2, "12.5");
             setCell(c, 4, 2, "200");
             setCell(c, 5, 2, "1.25");
             setCell(c, 6, 2, "0.5");
         },
         {"source-snapped", "source-asymmetric", "high-na-scalar"},
         "effective sigma is 0.5 0.4 0.6 0.5 for i = -2, -1, +1, +2: up to 20.0 % off"},
        {"tilt", cell(7, 2, "0.3"), {"tilt"}, "tiltX 0.3: the spectrum's centre frequency"},
        {"tiltY", cell(8, 2, "-0.1"), {"tilt"}, "tiltY -0.1"},
        {"coarse pupil", cell(3, 2, "20"), {"pupil-coarse"}, "= 3.32 samples is below 10"},
        {"orders truncated",
         [](Cells& c) {
             // R = 80 x 1.35 x 64 / 193 = 35.8 samples, and 1.6 x 35.8 = 57.3.
             setCell(c, 3, 2, "80");
             setCell(c, 5, 2, "1.35");
         },
         {"orders-truncated", "high-na-scalar"},
         "(1 + sigma) x R = 57.3 samples exceeds N/2 - 1 = 31"},
        {"odd N", cell(2, 2, "63"), {"odd-grid"}, "gridSize 63 is odd"},
        {"high NA",
         [](Cells& c) {
             // Sigma is changed along with na to keep the source on the grid: R is now 14.39
             // samples, and 0.555 puts the shifts at 3.99 and 7.99, next to whole samples. With
             // 0.6 the outer one would fall at 8.63 and be moved to 9, and the inner one from 4.32
             // to 4, an effective sigma about 7 % off.
             setCell(c, 5, 2, "0.7");
             setCell(c, 6, 2, "0.555");
         },
         {"high-na-scalar"},
         "na 0.7 is above 0.6: the model is scalar and paraxial"},
        {"defocus at high NA",
         [](Cells& c) {
             // The two values of the case before, plus a defocus; the same defocus at na 0.5 draws
             // nothing, as a later case shows.
             setCell(c, 5, 2, "0.7");
             setCell(c, 6, 2, "0.555");
             setCell(c, 9, 2, "100");
         },
         {"high-na-scalar", "high-na-defocus"},
         "defocus 100 at na 0.7: the paraxial defocus phase understates"},
        {"defocus immersed: the engine has no medium",
         [](Cells& c) {
             // Above na 1 the message is another one, about the missing medium, and the defocus is
             // negative to show that its sign does not matter. Pitch 30 keeps R at 11.94, so (1 +
             // sigma) R = 19.9 stays below 31; at pitch 62 it would be 41. Sigma 0.67 again puts
             // the shifts next to whole samples, 4 and 8.
             setCell(c, 3, 2, "30");
             setCell(c, 5, 2, "1.2");
             setCell(c, 6, 2, "0.67");
             setCell(c, 9, 2, "-50");
         },
         {"high-na-scalar", "high-na-defocus"},
         "defocus -50 at na 1.2: the engine has no immersion medium"},
        {"defocus at low NA is fine", cell(9, 2, "100"), {}, ""},
        {"sigma above 1", cell(6, 2, "1.2"), {"sigma-above-one"}, "sigma 1.2 is above 1"},
        {"decimal comma",
         cell(5, 2, "0,5"),
         {"decimal-comma", "not-positive"},
         "na: \"0,5\" has a decimal comma: the engine reads only up to it, as 0"},
        {"decimal comma in a rectangle",
         cell(26, 4, "4,5"),
         {"decimal-comma"},
         "x2: \"4,5\" has a decimal comma: the engine reads only up to it, as 4"},
        {"reversed edges",
         [](Cells& c) {
             // Rectangle 2 keeps its span from 0 to 5 and only the order of its edges changes, so
             // it still overlaps nothing.
             setCell(c, 26, 3, "5");
             setCell(c, 26, 4, "0");
         },
         {"edges-reversed"},
         "rectangle 2: x1 5 > x2 0: the rectangle's transmittance counts negated (-1 instead of "
         "1)"},
        {"both edges reversed cancel",
         [](Cells& c) {
             // Each reversed pair negates the transmittance once; two of them give it back its
             // sign, so there is nothing to warn of.
             setCell(c, 26, 3, "5");
             setCell(c, 26, 4, "0");
             setCell(c, 26, 5, "20");
             setCell(c, 26, 6, "-20");
         },
         {},
         ""},
        {"overlapping rectangles",
         cell(27, 3, "3"),
         {"rectangles-overlap"},
         "rectangles 2 and 3 overlap on 2 x 40 samples: their transmittances add there (1 + 0.5 = "
         "1.5"},
        {"a reversed rectangle adds its negated transmittance where it overlaps",
         [](Cells& c) {
             // Rectangle 3 spans 3 to 15 as in the case before, and meets rectangle 2 on 3 to 5, 2
             // samples wide and 40 high. Being reversed it adds -0.5 instead of 0.5.
             setCell(c, 27, 3, "15");
             setCell(c, 27, 4, "3");
         },
         {"edges-reversed", "rectangles-overlap"},
         "rectangles 2 and 3 overlap on 2 x 40 samples: their transmittances add there (1 + (-0.5) "
         "= 0.5 in the real part)"},
        {"touching rectangles do not overlap", cell(27, 3, "5"), {}, ""},
        {"transmittance above 1",
         cell(25, 1, "1.5"),
         {"transmittance-above-one"},
         "rectangle 1: |t| = 1.5 is above 1"},
        {"na negative: the image of the positive na",
         cell(5, 2, "-0.5"),
         {"not-positive"},
         "na -0.5 is not above 0: the image is that of the positive na"},
        {"wavelength negative",
         cell(4, 2, "-193"),
         {"not-positive"},
         "wavelength -193 is not above 0: the image is that of the positive wavelength"},
        {"na 0", cell(5, 2, "0"), {"not-positive"}, "na 0 is not above 0: the pupil scale divides"},
        {"na 1.5: no system has it",
         cell(5, 2, "1.5"),
         {"na-implausible", "high-na-scalar", "orders-truncated"},
         "na 1.5: no projection system has it: a dry one stays below 1"},
        {"na 1.35 is immersion, not implausible",
         [](Cells& c) {
             // Pitch 30 gives R = 13.43 and (1 + sigma) R = 21.5, inside 31. The message part is
             // empty: what counts here is that na-implausible is absent from the codes.
             setCell(c, 3, 2, "30");
             setCell(c, 5, 2, "1.35");
         },
         {"high-na-scalar"},
         ""},
        {"a misspelt label",
         cell(9, 0, "defocsu"),
         {"label-mismatch"},
         "line 10 is labelled \"defocsu\" but the engine reads its value as defocus: the label is "
         "not read"},
        {"a label with a unit after it is the name", cell(9, 0, "Defocus (nm)"), {}, ""},
        {"a deleted tiltY line: every value below moves up under the wrong label",
         [](Cells& c) { c.erase(c.begin() + 8); },
         {"label-mismatch", "no-rectangles", "unread-rectangles"},
         "line 9 is labelled \"defocus\" but the engine reads its value as tiltY, not defocus "
         "(which it reads from line 10), and the labels of the 13 lines below it are as far off: "
         "the values stand 1 line above their places, under other names (a line deleted above?)"},
        {"an added line: the values move down",
         [](Cells& c) { c.insert(c.begin() + 4, std::vector<std::string>{"note", "", "x"}); },
         {"label-mismatch", "no-number", "not-positive", "tilt", "no-rectangles",
          "unread-rectangles"},
         "the values stand 1 line below their places, under other names (a line added above?)"},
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

// The overlaps are found by a sweep over x and only the listed few are worded: the pairs must be
// exactly those of the all-pairs test, listed in line order, and the rest counted. Whole-sample
// edges make many rectangles touch (no overlap) or share a left edge.
TEST(CheckCommand, OverlapsAreThoseOfAllPairsAndOnlyTheListedAreWorded) {
    using reference::EdgeSteps;
    // Masks of 0 and 1 rectangles have no pair at all. The larger ones are there for the sweep
    // itself, and the edges in hundredths for overlaps narrower than one sample.
    const struct {
        int rects;
        EdgeSteps steps;
    } masks[] = {{0, EdgeSteps::WholeSamples},   {1, EdgeSteps::WholeSamples},
                 {60, EdgeSteps::WholeSamples},  {300, EdgeSteps::WholeSamples},
                 {300, EdgeSteps::Hundredths}};
    for (const auto& mask : masks) {
        SCOPED_TRACE(std::to_string(mask.rects) + (mask.steps == EdgeSteps::Hundredths ? " 0.01" : ""));
        // The limits are tested directly, without a file, so the line numbers are given by hand:
        // 26 for the first rectangle, as in a table.
        tools::LimitInput in{{16, 20.0, 193.0, 0.5, 0.5, 0.0, 0.0, 0.0, {}, {}, 0}, {}};
        int line = 26;
        for (const MaskRect& r : reference::randomRects(mask.rects, 16, 7, mask.steps)) {
            in.rects.push_back({line++, r.transRe, r.transIm, r.x1, r.x2, r.y1, r.y2});
        }
        // The later rectangle comes first in each pair, since the warnings are ordered by its line
        // and then by the earlier one. Numbers count from 1, as in the messages.
        std::vector<std::pair<int, int>> expected;  // (b, a) in line order
        for (std::size_t b = 0; b < in.rects.size(); ++b) {
            for (std::size_t a = 0; a < b; ++a) {
                const auto& p = in.rects[a];
                const auto& q = in.rects[b];
                // The inner min and max put reversed edges in order. The overlap is then the
                // smaller right end less the larger left end: spans 0 to 5 and 3 to 15 give 5 - 3
                // = 2.
                const double w = std::min(std::max(p.x1, p.x2), std::max(q.x1, q.x2)) -
                                 std::max(std::min(p.x1, p.x2), std::min(q.x1, q.x2));
                const double h = std::min(std::max(p.y1, p.y2), std::max(q.y1, q.y2)) -
                                 std::max(std::min(p.y1, p.y2), std::min(q.y1, q.y2));
                // Strictly above 0: rectangles that only share an edge give exactly 0 and are no
                // pair.
                if (w > 0.0 && h > 0.0) {
                    expected.emplace_back(b + 1, a + 1);
                }
            }
        }
        // "rectangles A and B overlap on ..." read by hand: std::regex draws false warnings from
        // GCC 12 in the sanitizer build.
        auto pairOf = [](const std::string& message) -> std::optional<std::pair<int, int>> {
            int a = 0;
            int b = 0;
            // %n stores how many characters were read so far and does not add to sscanf's result.
            // The result is 2 as soon as both numbers are read, whatever follows them; only a
            // count above 0 tells that the words after the second number matched too.
            int used = 0;
            if (std::sscanf(message.c_str(), "rectangles %d and %d overlap on %n", &a, &b,
                            &used) == 2 &&
                used > 0) {
                return std::pair{a, b};
            }
            return std::nullopt;
        };
        // The first limit is beyond any number of pairs, so all are listed; 10 and 1 make the
        // larger masks leave pairs out.
        for (const long long listed : {1LL << 62, 10LL, 1LL}) {
            SCOPED_TRACE(listed);
            std::vector<std::pair<int, int>> found;
            long long unlisted = 0;
            // Warnings of other kinds may come with this input and are skipped; only those about
            // overlaps are compared.
            for (const tools::LimitWarning& w : tools::modelLimitWarnings(in, listed)) {
                if (w.code != "rectangles-overlap") {
                    continue;
                }
                const auto pair = pairOf(w.message);
                ASSERT_TRUE(pair.has_value()) << w.message;
                // The message names the earlier rectangle first, the expected pairs the later one,
                // so the two are swapped here.
                found.emplace_back(pair->second, pair->first);
                EXPECT_EQ(w.line, 25 + found.back().first);
                unlisted += w.unlisted;
            }
            // With fewer pairs than the limit all of them are shown, and for masks without pairs
            // both sides are empty.
            const std::size_t shown = std::min<std::size_t>(expected.size(), listed);
            EXPECT_EQ(found, std::vector(expected.begin(), expected.begin() + shown));
            // No pair is lost: those worded and those only counted make up the whole, whichever
            // warning carries the count.
            EXPECT_EQ(static_cast<long long>(found.size()) + unlisted,
                      static_cast<long long>(expected.size()));
        }
        // Guards the test itself: if the random masks overlapped less, the limit of 10 could stop
        // leaving anything out and the sums above would prove little.
        if (mask.rects == 300) {
            EXPECT_GT(expected.size(), 1000u) << "the case tests the counting";
        }
    }
}

// A file saved with spaces instead of tabs: every cell the engine reads is empty.
TEST(CheckCommand, FileWithoutTabsIsNamedAsSuch) {
    TempDir dir;
    std::string text = tools::formatInputTable(cleanTable());
    // Only the tabs are replaced, so every number is still in the text but each line is one single
    // cell, and the value columns are empty.
    std::replace(text.begin(), text.end(), '\t', ' ');
    writeBytes(dir.file("IN_FM.txt"), text);
    const auto check = tools::checkInputTable(dir.file("IN_FM.txt"));
    ASSERT_TRUE(check.has_value());
    EXPECT_TRUE(codesOf(*check).count("no-tab")) << messagesOf(*check);
    EXPECT_NE(messagesOf(*check).find("0: the file holds no tab at all (saved with spaces?)"),
              std::string::npos)
        << messagesOf(*check);
    // Empty cells may bring further warnings, so the test asks only that this one is among them
    // and leads the list.
    EXPECT_EQ(check->warnings.front().code, "no-tab") << "the cause comes first";
}

// run gives check's warnings on stderr; --strict refuses such an input with status 4 and
// writes nothing.
TEST(CheckCommand, RunRepeatsTheWarningsAndStrictRefuses) {
    TempDir dir;
    InputTable table = cleanTable();
    table.params.tiltX = 0.3;
    writeBytes(dir.file("IN_FM.txt"), tools::formatInputTable(table));
    const auto run = runAerial({"run", dir.path().string(), "--quiet"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(dir.file("IN_FM.txt") + ":8: warning: tiltX 0.3: "), std::string::npos)
        << run.err;
    EXPECT_TRUE(std::filesystem::exists(dir.file("OUT_M.xls")));
    // Removed so that the check after the strict run sees only what that run wrote.
    std::filesystem::remove(dir.file("OUT_M.xls"));

    // The same input, now reported as an error instead of a warning.
    const auto strict = runAerial({"run", dir.path().string(), "--strict"});
    EXPECT_EQ(strict.status, 4) << strict.err;
    EXPECT_NE(strict.err.find(":8: error: tiltX 0.3"), std::string::npos) << strict.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("OUT_M.xls")));

    // An empty grid: a warning for run, an error under --strict.
    table = cleanTable();
    table.params.gridSize = 0;
    writeBytes(dir.file("IN_FM.txt"), tools::formatInputTable(table));
    const auto empty = runAerial({"run", dir.path().string(), "--strict"});
    EXPECT_EQ(empty.status, 4) << empty.err;
    EXPECT_NE(empty.err.find("gridSize 0: no grid at all"), std::string::npos) << empty.err;

    // The counterpart: --strict lets a clean input through, and with --quiet nothing at all is
    // printed on stderr.
    writeBytes(dir.file("IN_FM.txt"), tools::formatInputTable(cleanTable()));
    const auto clean = runAerial({"run", dir.path().string(), "--strict", "--quiet"});
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(clean.err, "");
}

// What the warnings say a negative na or wavelength does is what the runs give: the image of the
// positive value (the odd or even powers and the defocus negated, here all 0), byte for byte.
TEST(CheckCommand, NegativeNaOrWavelengthImagesAsThePositiveOne) {
    TempDir dir;
    // Runs the clean table with the given values in a directory of its own and returns the bytes
    // of OUT_M.xls, or an empty string if that file cannot be read. The checks inside are EXPECTs
    // because an ASSERT cannot be used in a function that returns a value.
    const auto intensity = [&](const char* name, double na, double wavelength) {
        InputTable table = cleanTable();
        table.params.na = na;
        table.params.wavelength = wavelength;
        std::filesystem::create_directories(dir.file(name));
        writeBytes(dir.file(name) + "/IN_FM.txt", tools::formatInputTable(table));
        const auto run = runAerial({"run", dir.file(name), "--quiet"});
        EXPECT_EQ(run.status, 0) << run.err;
        return testing::readBytes(dir.file(name) + "/OUT_M.xls").value_or("");
    };
    const std::string positive = intensity("positive", 0.5, 193.0);
    // Without this, runs that all wrote nothing would compare as equal.
    ASSERT_FALSE(positive.empty());
    // Compared inside EXPECT_TRUE, so that a difference does not print two whole files.
    EXPECT_TRUE(intensity("na", -0.5, 193.0) == positive);
    EXPECT_TRUE(intensity("wavelength", 0.5, -193.0) == positive);
}

// Each value is kept twice, as the cell's text and as the number used after capping, clamping and
// cutting, so that a reader can see both what was written and what counts.
TEST(CheckCommand, ValuesAreThoseTheEngineStores) {
    TempDir dir;
    Cells cells = split(tools::formatInputTable(cleanTable()));
    setCell(cells, 2, 2, "300");        // capped to 128
    setCell(cells, 3, 2, " 3.5e1xyz");  // 35
    // 99 lies within half of the 300 written and beyond half of the 128 used, so the clamp to 64
    // shows that the cap on gridSize is applied before the edges are clamped.
    setCell(cells, 25, 4, "99");        // clamped to 64
    writeBytes(dir.file("IN_FM.txt"), join(cells));
    const auto check = tools::checkInputTable(dir.file("IN_FM.txt"));
    ASSERT_TRUE(check.has_value());
    // The number before the cap is kept apart, while the parameter's value below is the capped
    // 128.
    EXPECT_EQ(check->gridSizeRead, 300);
    EXPECT_EQ(check->parameters[0].value, 128.0);
    EXPECT_EQ(check->parameters[1].text, " 3.5e1xyz");
    EXPECT_EQ(check->parameters[1].value, 35.0);
    ASSERT_EQ(check->rectangles.size(), 3u);
    EXPECT_EQ(check->rectangles[0].line, 26);
    // Index 3 is x2, in the order transRe, transIm, x1, x2, y1, y2; the text stays as written
    // while the value is clamped.
    EXPECT_EQ(check->rectangles[0].text[3], "99");
    EXPECT_EQ(check->rectangles[0].value[3], 64.0);
    EXPECT_EQ(check->rectangles[2].value[1], 0.5);
}

// Status 0 means no warnings, 1 warnings and 2 a path that could not be read. Findings go to
// stdout and failures to stderr, so a script can tell a doubtful input from a missing one.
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
    // Compared whole, so nothing else may be printed with the error, and stdout stays empty.
    EXPECT_EQ(missing.err, "aerial: " + dir.file("missing.txt") + ": no such file\n");
    EXPECT_EQ(missing.out, "");

    const auto directory = runAerial({"check", dir.path().string()});
    EXPECT_EQ(directory.status, 2);
    EXPECT_NE(directory.err.find("is a directory"), std::string::npos) << directory.err;

    // A FIFO nobody writes and a device that never ends: refused at once, not waited on.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    for (const auto& [path, kind] :
         {std::pair{dir.file("fifo"), "a FIFO"}, std::pair{std::string("/dev/zero"), "a device"}}) {
        // Opening a FIFO to read normally blocks until someone opens it to write, and /dev/zero
        // has no end of file. The command therefore has to look at the kind of file before it
        // reads; a read first would never come back.
        const auto special = runAerial({"check", path}, ".", 20s);
        EXPECT_EQ(special.status, 2) << path;
        EXPECT_EQ(special.err,
                  "aerial: " + path + ": not a regular file (" + kind + "): not read\n");
    }
}

// The source as the engine places it: every shift, both signs, and the effective sigma of each
// (i = -1 lands on -2 where +1 lands on 3), in the text and in the JSON; and whether the image's
// band fits the grid, so that edges are found exactly.
TEST(CheckCommand, ShowsTheSourcePointsAsRoundedAndHowEdgesWillBeFound) {
    TempDir dir;
    InputTable table = cleanTable();
    // R = 12.5 x 1.25 x 128 / 200 = 10 samples and the field is 128 x 12.5 = 1600. The round
    // numbers put the points at i = +-1 on a tie at 2.5, the lopsided source of the warning cases
    // above.
    table.params.gridSize = 128;
    table.params.pitch = 12.5;
    table.params.wavelength = 200.0;
    table.params.na = 1.25;
    table.params.sigma = 0.5;
    writeBytes(dir.file("IN_FM.txt"), tools::formatInputTable(table));
    const auto text = runAerial({"check", dir.file("IN_FM.txt")});
    EXPECT_EQ(text.status, 1) << text.err;
    EXPECT_NE(text.out.find("derived: field N x pitch = 1600, pupil radius 10.00 samples\n"
                            "source: shifts -5 -2 0 3 5 samples for i or j = -2..2; effective "
                            "sigma 0.5 0.4 0.6 0.5 (i = -2, -1, +1, +2)\n"),
              std::string::npos)
        << text.out;
    // A band of 2 x 10 = 20 samples is well inside 128, so the edges can be found exactly.
    EXPECT_NE(text.out.find("edges: the image's band (2 x 10 frequency samples) fits 128 samples: "
                            "metrics and sweep place edges exactly between samples\n"),
              std::string::npos)
        << text.out;
    // The JSON lists five sigmas where the text lists four: the centre point i = 0, which has no
    // shift to derive one from, carries the nominal 0.5.
    const auto json = runAerial({"check", "--json", dir.file("IN_FM.txt")});
    EXPECT_NE(json.out.find("\"pupilRadius\": 10, \"sourceShifts\": [-5, -2, 0, 3, 5], "
                            "\"effectiveSigma\": [0.5, 0.4, 0.5, 0.6, 0.5], \"edges\": \"exact\"}"),
              std::string::npos)
        << json.out;

    // R = 80 x 1.35 x 64 / 193 = 35.8, counted as 35 whole samples: 2 x 35 = 70 is more than 64,
    // so the edges fall back to linear placing. Sigma stays at 0.5 from above.
    table.params.gridSize = 64;
    table.params.pitch = 80.0;
    table.params.wavelength = 193.0;
    table.params.na = 1.35;  // R = 35.8
    writeBytes(dir.file("IN_FM.txt"), tools::formatInputTable(table));
    const auto coarse = runAerial({"check", dir.file("IN_FM.txt")});
    EXPECT_NE(coarse.out.find("edges: the image's band (2 x 35 frequency samples) does not fit 64 "
                              "samples: metrics and sweep place edges linearly\n"),
              std::string::npos)
        << coarse.out;
    const auto coarseJson = runAerial({"check", "--json", dir.file("IN_FM.txt")});
    EXPECT_NE(coarseJson.out.find("], \"edges\": \"linear\"}"), std::string::npos)
        << coarseJson.out;

    // No pupil (na 0): no source to show, no edges to tell; 0 / 0 in JSON is null.
    table.params.na = 0.0;
    writeBytes(dir.file("IN_FM.txt"), tools::formatInputTable(table));
    const auto none = runAerial({"check", dir.file("IN_FM.txt")});
    EXPECT_NE(none.out.find("source: no pupil to place the 13 points in"), std::string::npos)
        << none.out;
    // The text leaves the edges out altogether, whereas the JSON keeps the key with null, so its
    // form is the same for every input.
    EXPECT_EQ(none.out.find("edges:"), std::string::npos) << none.out;
    const auto noneJson = runAerial({"check", "--json", dir.file("IN_FM.txt")});
    EXPECT_NE(noneJson.out.find("\"effectiveSigma\": [null, null, 0.5, null, null], "
                                "\"edges\": null}"),
              std::string::npos)
        << noneJson.out;
}

// The JSON must stay valid for any bytes in a cell: numbers that JSON cannot express become null,
// and quotes and bytes beyond ASCII in the texts are escaped.
TEST(CheckCommand, JsonCarriesValuesWarningsAndNonFiniteAsNull) {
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
    // The value is null, but the text still says nan, so the reason can be seen.
    EXPECT_NE(json.find("\"text\": \"nan\", \"value\": null}"), std::string::npos) << json;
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
    // The loop variable is unsigned on purpose: where char is signed, a byte such as 0x93 would be
    // negative and pass the comparison.
    for (unsigned char ch : json) {
        EXPECT_LT(ch, 0x80) << "non-UTF-8 bytes are escaped";
    }
}

}  // namespace
}  // namespace aerial
