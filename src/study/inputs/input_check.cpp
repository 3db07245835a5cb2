/*
 * Feeds an input table through the engine's own grid filler and conversions, then compares each
 * cell's text with the value that came out and gathers warnings. checkInputTable and
 * checkInputText fill a CellGrid, convert it to a RunInput and pass both to checkGrid. The three
 * check steps there share one InputCheck for the figures and one WarningList for the messages.
 * Order matters: the counts as read come first, the rectangles must be stored before checkPhysics
 * reads them, and the warnings are taken out and sorted last.
 */
#include "study/inputs/input_check.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "engine/input/input_table_reader.hpp"
#include "engine/input/number_conversion.hpp"
#include "engine/model/protocol.hpp"
#include "study/inputs/model_limits.hpp"
#include "study/support/single_run.hpp"
#include "study/support/terminal_text.hpp"

namespace aerial::tools {

namespace {

// Per kind, this many warnings are listed one by one; the rest are summed up in one.
constexpr int kListedPerCode = 10;

// Spelt out instead of calling std::isspace, so the answer depends on no locale and a negative
// char is no problem.
bool isSpace(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

// An empty cell counts as blank too, since all_of is true for an empty range.
bool isBlank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), isSpace);
}

// Only `text` is lowered, so `word` must be given in lower case. It is a prefix test: "Infinity"
// starts with "inf".
bool startsWithWord(std::string_view text, std::string_view word) {
    if (text.size() < word.size()) {
        return false;
    }
    for (std::size_t k = 0; k < word.size(); ++k) {
        // The cast keeps std::tolower defined for bytes above 127, which may be negative as char.
        if (std::tolower(static_cast<unsigned char>(text[k])) != word[k]) {
            return false;
        }
    }
    return true;
}

bool isDigit(char ch) {
    return ch >= '0' && ch <= '9';
}

// Whether the conversion finds a number at the start of the cell (else it reads 0).
bool hasLeadingNumber(std::string_view text, CellConversion conversion) {
    // Skips blanks and then at most one sign: " -5" leaves "5", while "+-5" leaves "-5" and counts
    // as no number.
    std::size_t k = 0;
    while (k < text.size() && isSpace(text[k])) {
        ++k;
    }
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) {
        ++k;
    }
    const std::string_view rest = text.substr(k);
    // A blank cell or a lone sign ends here; rest[0] below needs at least one character.
    if (rest.empty()) {
        return false;
    }
    if (isDigit(rest[0])) {
        return true;
    }
    // An integer must begin with a digit, so ".5" and "inf" are numbers in a Real cell but not in
    // an Integer one.
    if (conversion == CellConversion::Integer) {
        return false;
    }
    // A point needs a digit after it: ".5" is a number, "." is not.
    return (rest[0] == '.' && rest.size() > 1 && isDigit(rest[1])) || startsWithWord(rest, "inf") ||
           startsWithWord(rest, "nan");
}

// A cell's text in a message: control bytes escaped, since messages go to a terminal.
std::string quoted(std::string_view text) {
    // The parentheses select the count-and-character constructor; braces would make a string of
    // two characters.
    std::string out(1, '"');
    out += terminalText(text);
    out += '"';
    return out;
}

// Keeps the warnings in the order they are added and counts them by code, so that one fault
// repeated over hundreds of rows takes ten entries and a summary. finish() empties the list, so it
// is called once, after the last add().
class WarningList {
  public:
    // `unlisted`: further warnings of the code, counted by the caller but not worded.
    void add(const std::string& code, int line, const std::string& message,
             long long unlisted = 0) {
        // A code seen for the first time starts at 0 here.
        long long& count = counts_[code];
        // The increment comes first, so this warning is counted whether or not it is listed.
        if (++count <= kListedPerCode) {
            warnings_.push_back({code, line, message});
        }
        // Added after the test, so the extra ones do not push out the warning that carries them: a
        // tenth warning with 5 unlisted is still listed, and the count becomes 15.
        count += unlisted;
    }
    // Adds one summary for each code past the limit: 25 warnings of one code give 10 entries and
    // "and 15 more like these". Its line is 0, which checkGrid sorts to the end.
    std::vector<CheckWarning> finish() {
        for (const auto& [code, count] : counts_) {
            if (count > kListedPerCode) {
                warnings_.push_back({code, 0,
                                     "and " + std::to_string(count - kListedPerCode) +
                                         " more like these (" + code + ")"});
            }
        }
        // A member is not moved by a plain return; without std::move the whole list would be
        // copied.
        return std::move(warnings_);
    }

  private:
    std::vector<CheckWarning> warnings_;
    // Ordered by code, so the summaries come out in the same order on every run.
    std::map<std::string, long long> counts_;
};

// Line of the file (from 1) that holds parameter `index`.
int lineOf(int index) {
    // Grid rows count from 0, file lines from 1. The index is not checked, so it must be below
    // kParameterCount.
    return kParameterCells[static_cast<std::size_t>(index)].row + 1;
}

// Shared by parameters and rectangles; `row` counts from 0. The two tests are independent, so one
// cell can give both warnings.
void checkCellText(WarningList& warnings, int row, const char* name, std::string_view text,
                   CellConversion conversion) {
    // A blank cell gives no warning here; only text that cannot start a number does.
    if (!isBlank(text) && !hasLeadingNumber(text, conversion)) {
        warnings.add("no-number", row + 1,
                     std::string(name) + ": " + quoted(text) + " holds no number: read as 0");
    }
    if (hasDecimalComma(text)) {
        // The value shown comes from the cell's own conversion, so the message tells what the run
        // will really use.
        warnings.add("decimal-comma", row + 1,
                     std::string(name) + ": " + quoted(text) +
                         " has a decimal comma: the engine reads only up to it, as " +
                         numberText(conversion == CellConversion::Integer
                                        ? static_cast<double>(convertInteger(text))
                                        : convertReal(text)) +
                         " (write a point)");
    }
}

// The first word of a label cell ("tiltY", "defocus (nm)" -> "defocus"), lower case.
std::string labelWord(std::string_view text) {
    std::size_t k = 0;
    while (k < text.size() && isSpace(text[k])) {
        ++k;
    }
    std::string word;
    // Stops at a blank or at the start of a unit, so "wavelength[nm]" gives "wavelength". A cell
    // that is blank or begins with "(" gives an empty word, which checkLabels treats as no label.
    while (k < text.size() && !isSpace(text[k]) && text[k] != '(' && text[k] != ':' &&
           text[k] != '[') {
        word += static_cast<char>(std::tolower(static_cast<unsigned char>(text[k])));
        ++k;
    }
    return word;
}

// The engine reads the values by their rows alone; the labels beside them are the user's only
// guide. A label that names another row's parameter means lines were deleted or added above (the
// values have moved under other names); any other label that is not the row's name is compared
// with it, since a misspelt one cannot be told from a misplaced value.
void checkLabels(const CellGrid& grid, WarningList& warnings) {
    // A shifted run of labels is told once, at its first line.
    int runShift = 0;
    // Holds a real index only while runLength is above 0; endRun returns before using it
    // otherwise.
    int runFirst = -1;
    int runLength = 0;
    std::string runText;
    // Words the run collected so far as one warning and clears it. It runs whenever a row does not
    // continue the run, and once more after the loop.
    const auto endRun = [&] {
        if (runLength == 0) {
            return;
        }
        const ParameterCell& first = kParameterCells[static_cast<std::size_t>(runFirst)];
        // Undoes runShift = index - named: a label at index 5 that names parameter 3 has shift 2,
        // and 5 - 2 gives 3 again. The result is therefore a valid index.
        const ParameterCell& named =
            kParameterCells[static_cast<std::size_t>(runFirst - runShift)];
        const int lines = std::abs(runShift);
        std::string text = "line " + std::to_string(first.row + 1) + " is labelled " + runText +
                           " but the engine reads its value as " + first.name + ", not " +
                           named.name + " (which it reads from line " +
                           std::to_string(named.row + 1) + ")";
        if (runLength > 1) {
            text += ", and the labels of the " + std::to_string(runLength - 1) + " line" +
                    (runLength > 2 ? "s" : "") + " below it are as far off";
        }
        // A positive shift means the labels stand below their own rows, as after an added line; a
        // negative one means they stand above, as after a deleted line.
        text += ": the values stand " + std::to_string(lines) + " line" + (lines == 1 ? "" : "s") +
                (runShift > 0 ? " below" : " above") + " their places, under other names (a line " +
                (runShift > 0 ? "added" : "deleted") + " above?)";
        warnings.add("label-mismatch", first.row + 1, text);
        // Clearing the length keeps the next call from reporting the same run again.
        runLength = 0;
    };
    for (int index = 0; index < kParameterCount; ++index) {
        const ParameterCell& cell = kParameterCells[static_cast<std::size_t>(index)];
        const std::string_view text = grid.text(cell.row, 0);
        const std::string word = labelWord(text);
        int named = -1;
        // An empty word skips the search altogether, so an unlabelled row names nothing. The row's
        // own name is left out, as it is no mismatch. There is no break, so the last match would
        // win.
        for (int other = 0; other < kParameterCount && !word.empty(); ++other) {
            if (other != index &&
                word == labelWord(kParameterCells[static_cast<std::size_t>(other)].name)) {
                named = other;
            }
        }
        // Only the same shift continues a run: labels at 5 and 6 that name 4 and 5 both have shift
        // 1 and make one run of two lines. A correct label, an empty one or another shift ends it.
        if (named >= 0 && runLength > 0 && index - named == runShift) {
            ++runLength;
            continue;
        }
        // Must come before the run variables are overwritten below, since the message is built
        // from them.
        endRun();
        if (named >= 0) {
            runShift = index - named;
            runFirst = index;
            runLength = 1;
            runText = quoted(text);
        } else if (!word.empty() && word != labelWord(cell.name)) {
            // Reached for a word that matches neither this row's name nor another's. Each such
            // label is told singly, because it gives no shift to group by.
            warnings.add("label-mismatch", cell.row + 1,
                         "line " + std::to_string(cell.row + 1) + " is labelled " + quoted(text) +
                             " but the engine reads its value as " + cell.name +
                             ": the label is not read; check that the value is the " + cell.name +
                             " meant (a misspelt label?)");
        }
    }
    // A run that reaches the last parameter has no later row to end it.
    endRun();
}

// Relies on gridSizeRead and rectCountRead having been set in `check` by checkGrid.
void checkParameters(const CellGrid& grid, InputCheck& check, WarningList& warnings) {
    checkLabels(grid, warnings);
    for (const ParameterCell& cell : parameterCells()) {
        const std::string_view text = grid.text(cell.row, cell.column);
        checkCellText(warnings, cell.row, cell.name, text, cell.conversion);
        // Text without a leading digit is left out, as checkCellText has already reported it as no
        // number.
        if (cell.conversion == CellConversion::Integer && hasLeadingNumber(text, cell.conversion)) {
            const int integer = convertInteger(text);
            const double real = convertReal(text);
            // Converting the same text both ways shows what the integer loses: "12.7" gives 12
            // against 12.7.
            if (real != static_cast<double>(integer)) {
                warnings.add("integer-truncated", cell.row + 1,
                             std::string(cell.name) + ": " + quoted(text) + " is read as the " +
                                 "integer " + std::to_string(integer));
            }
        }
        // Typed "nan" or "inf" passes hasLeadingNumber as a number, so it needs this test of its
        // own.
        if (cell.conversion == CellConversion::Real && !std::isfinite(convertReal(text))) {
            warnings.add("not-finite", cell.row + 1,
                         std::string(cell.name) + ": " + quoted(text) + " reads as " +
                             numberText(convertReal(text)) +
                             ": the values it enters become NaN or infinite");
        }
    }
    const int gridSizeCap = kParameterCells[kGridSizeIndex].cap;
    const int rectCountCap = kParameterCells[kRectCountIndex].cap;
    // Compares the number as read, because input.params already holds the capped one and could not
    // show the difference. A value equal to the cap gives no warning.
    if (check.gridSizeRead > gridSizeCap) {
        warnings.add("grid-size-capped", lineOf(kGridSizeIndex),
                     "gridSize " + std::to_string(check.gridSizeRead) + " is above " +
                         std::to_string(gridSizeCap) + ": read as " + std::to_string(gridSizeCap));
    }
    if (check.rectCountRead > rectCountCap) {
        warnings.add("rect-count-capped", lineOf(kRectCountIndex),
                     "rectCount " + std::to_string(check.rectCountRead) + " is above " +
                         std::to_string(rectCountCap) + ": read as " +
                         std::to_string(rectCountCap));
    }
}

// First copies out the rectCount rectangles as stored and compares them with their cells, then
// compares rectCount with the rows that really hold text. checkPhysics needs the list this leaves
// in `check`.
void checkRectangles(const CellGrid& grid, const RunInput& input, InputCheck& check,
                     WarningList& warnings) {
    const OpticalParams& p = input.params;
    const MaskRectList& rects = input.rects;
    // Used only for the wording; the clamping itself has already been done in the stored
    // rectangles.
    const int half = halfInt(p.gridSize);
    for (int i = 0; i < p.rectCount; ++i) {
        const int row = kFirstRectangleRow + i;
        CheckedRectangle r{i + 1, row + 1, {}, {}};
        const MaskRect stored = rects.at(i);
        // The order must be that of rectangleCells(), since the loop below pairs value f with cell
        // f.
        r.value = {stored.transRe, stored.transIm, stored.x1, stored.x2, stored.y1, stored.y2};
        std::string clamped;
        for (int f = 0; f < kRectangleFields; ++f) {
            const RectangleCell& cell = rectangleCells()[f];
            const std::string_view text = grid.text(row, cell.column);
            r.text[f] = std::string(text);
            checkCellText(warnings, row, cell.name, text, CellConversion::Real);
            // Converted again from the text, because the stored rectangle no longer has the value
            // from before the clamp.
            const double read = convertReal(text);
            if (!std::isfinite(read)) {
                warnings.add("not-finite", row + 1,
                             "rectangle " + std::to_string(i + 1) + ": " + cell.name + " " +
                                 quoted(text) + " reads as " + numberText(read) +
                                 ": the spectrum and the image become NaN");
            }
            // NaN differs from everything, itself included, so it is kept out here; the warning
            // above covers it. With a half of 256, an edge x2 of 300 is stored as 256 and adds "x2
            // 300 to 256".
            if (cell.clampedToGrid && !std::isnan(read) && read != r.value[f]) {
                clamped += (clamped.empty() ? "" : ", ") + std::string(cell.name) + " " +
                           numberText(read) + " to " + numberText(r.value[f]);
            }
        }
        // One warning per rectangle, however many of its edges were moved.
        if (!clamped.empty()) {
            warnings.add("edge-clamped", row + 1,
                         "rectangle " + std::to_string(i + 1) + ": edges beyond +-" +
                             std::to_string(half) + " clamped: " + clamped);
        }
        check.rectangles.push_back(std::move(r));
    }

    // Rows that hold something the reader would take as a rectangle.
    int present = 0;
    // Finds the last row with any text, not the number of filled rows: if only rectangles 1 and 5
    // are filled, `present` is 5. The break leaves just the cell loop, as a later row may still
    // raise it.
    for (int row = kFirstRectangleRow; row <= kLastFilledRow; ++row) {
        for (const RectangleCell& cell : rectangleCells()) {
            if (!isBlank(grid.text(row, cell.column))) {
                present = row - kFirstRectangleRow + 1;
                break;
            }
        }
    }
    const int count = p.rectCount;
    // Limits this warning to rows the grid can hold; the next one covers the rest. With rectCount
    // 5 and values up to rectangle 3, rectangles 4 to 5 are reported. A zero or negative count
    // never exceeds `present`.
    const int reachable = std::min(count, kRectanglesInFile);
    if (reachable > present) {
        warnings.add("missing-rectangles", lineOf(kRectCountIndex),
                     "rectCount " + std::to_string(count) + " but rectangle rows hold values " +
                         "only up to rectangle " + std::to_string(present) + ": rectangles " +
                         std::to_string(present + 1) + " to " + std::to_string(reachable) +
                         " read as all 0");
    }
    // Rectangle 976 is the last one that fits, so a rectCount of 980 reports 977 to 980.
    if (count > kRectanglesInFile) {
        warnings.add("beyond-line-1001", lineOf(kRectCountIndex),
                     "rectCount " + std::to_string(count) + ": rectangles " +
                         std::to_string(kRectanglesInFile + 1) + " to " + std::to_string(count) +
                         " would stand beyond line 1001, where the reader stores nothing: " +
                         "they read as all 0");
    }
    // A negative count is taken as 0. The warning points at the first unread row: with rectCount 2
    // and values up to rectangle 4, that is the line of rectangle 3.
    if (present > std::max(count, 0)) {
        warnings.add("unread-rectangles", kFirstRectangleRow + std::max(count, 0) + 1,
                     "rows hold values up to rectangle " + std::to_string(present) +
                         " but rectCount is " + std::to_string(count) + ": rectangles " +
                         std::to_string(std::max(count, 0) + 1) + " to " + std::to_string(present) +
                         " are not read");
    }
    // Rows count from 0, so kLastFilledRow + 1 is the last line with a row of its own and + 2 the
    // first line past it.
    if (check.fileLines > kLastFilledRow + 1) {
        warnings.add("beyond-line-1001", kLastFilledRow + 2,
                     "the file has " + std::to_string(check.fileLines) + " lines: lines 1002 " +
                         "to " + std::to_string(check.fileLines) + " all land in line 1001 " +
                         "(rectangle 976), each cell over the one before");
    }
}

// NaN and infinity fail as well as zero and negative numbers.
bool usable(double value) {
    return std::isfinite(value) && value > 0.0;
}

// Records the derived figures in `check` and warns about values that leave nothing useful to
// compute. The checkRectangles step must have run before, as the model limits are tested on the
// rectangles it stored.
void checkPhysics(const OpticalParams& p, InputCheck& check, WarningList& warnings) {
    const double n = static_cast<double>(p.gridSize);
    check.fieldSize = n * p.pitch;
    LimitInput limits{p, {}};
    // The values passed on are the stored, clamped ones; the line goes with them so that a warning
    // can point at its row.
    for (const CheckedRectangle& r : check.rectangles) {
        limits.rects.push_back(
            {r.line, r.value[0], r.value[1], r.value[2], r.value[3], r.value[4], r.value[5]});
    }
    // Copied into `check` before the early return below, so the figures are there even for a run
    // with unusable values.
    const SourceSampling source = sourceSampling(limits);
    check.pupilRadius = source.pupilRadius;
    check.sourceShifts = source.shifts;
    check.effectiveSigma = source.effectiveSigma;
    // The same limit as WarningList uses is passed in, and the count of those not worded goes on
    // to add(), so the summary still includes them.
    for (const LimitWarning& w : modelLimitWarnings(limits, kListedPerCode)) {
        warnings.add(w.code, w.line, w.message, w.unlisted);
    }

    if (p.gridSize <= 0) {
        warnings.add("grid-size-small", lineOf(kGridSizeIndex),
                     "gridSize " + std::to_string(p.gridSize) +
                         ": no grid at all, the tables hold no values");
    } else if (p.gridSize == 1) {
        warnings.add("grid-size-small", lineOf(kGridSizeIndex),
                     "gridSize 1: the image of a single sample is 0");
    }
    if (p.rectCount <= 0) {
        warnings.add("no-rectangles", lineOf(kRectCountIndex),
                     "rectCount " + std::to_string(p.rectCount) +
                         ": the mask has no rectangles, every table is 0");
    }
    // The effect is chosen by sign, because a negative wavelength or na still gives an image,
    // while zero does not.
    const struct {
        const char* name;
        double value;
        int line;
        const char* effect;
    } positives[] = {
        {"pitch", p.pitch, lineOf(parameterIndex("pitch")),
         "the axes and the image are NaN or infinite"},
        {"wavelength", p.wavelength, lineOf(parameterIndex("wavelength")),
         p.wavelength < 0.0
             ? "the image is that of the positive wavelength with the defocus, the tilt and the "
               "even aberration powers (2, 4, 6) negated; the spectrum tables' axes descend"
             : "the spectrum and the image are NaN or infinite"},
        {"na", p.na, lineOf(parameterIndex("na")),
         p.na < 0.0 ? "the image is that of the positive na with the odd aberration powers (1, 3, "
                      "5) negated: no error is visible, but none was meant"
                    : "the pupil scale divides by na: the image is NaN"},
    };
    // Only noted here, so that all three values get their warning before the function returns.
    bool physical = true;
    for (const auto& v : positives) {
        if (!usable(v.value)) {
            physical = false;
            warnings.add(
                "not-positive", v.line,
                std::string(v.name) + " " + numberText(v.value) + " is not above 0: " + v.effect);
        }
    }
    if (!physical || p.gridSize <= 1) {
        return;  // the figures below mean nothing then
    }
    // Written as a negated >= so that a NaN radius also warns; a plain < would let it pass.
    if (!(check.pupilRadius >= 1.0)) {
        warnings.add(
            "pupil-below-one-sample", lineOf(parameterIndex("na")),
            "pupil radius ((pitch * na) * N) / wavelength = " + numberText(check.pupilRadius) +
                " samples is below 1: only the zero frequency passes, the image is " +
                "uniform (make pitch or N larger)");
    }
    // The array holds the shifts for -2 to 2, so index 2 is the centre: i = 1 looks at indices 3
    // and 1 and takes the larger size.
    for (int i = 1; i <= 2; ++i) {
        const double shift =
            std::max(std::fabs(check.sourceShifts[2 + i]), std::fabs(check.sourceShifts[2 - i]));
        // A shift of exactly N counts as outside, and so does NaN, because of the negation.
        if (!(shift < n)) {
            warnings.add("source-outside-grid", lineOf(parameterIndex("sigma")),
                         "the source points at i or j = +-" + std::to_string(i) +
                             " shift the spectrum by " + numberText(shift) + " samples, not " +
                             "less than N = " + std::to_string(p.gridSize) +
                             ": they add no light (sigma or na too large for this sampling)");
        }
    }
}

// The check of a filled grid and the run input converted from it.
// `sawTab`: the file is empty or holds a tab somewhere.
InputCheck checkGrid(const CellGrid& cells, const RunInput& input, int fileLines, bool sawTab,
                     const std::string& shownPath) {
    InputCheck check;
    check.path = shownPath;
    check.fileLines = fileLines;
    auto cellText = [&cells](int index) {
        const ParameterCell& cell = kParameterCells[static_cast<std::size_t>(index)];
        return cells.text(cell.row, cell.column);
    };
    // Read from the cell text, not from `input`, which holds the values after the caps.
    // checkParameters compares these with the caps, so they must be set before it runs.
    check.gridSizeRead = convertInteger(cellText(kGridSizeIndex));
    check.rectCountRead = convertInteger(cellText(kRectCountIndex));
    for (int k = 0; k < kParameterCount; ++k) {
        // The text is copied into a string of its own, since the caller's grid is gone once the
        // result has been returned.
        check.parameters[k] = {&kParameterCells[static_cast<std::size_t>(k)],
                               std::string(cellText(k)), parameterValue(input.params, k)};
    }

    WarningList warnings;
    if (!sawTab) {
        warnings.add("no-tab", 0,
                     "the file holds no tab at all (saved with spaces?): the engine finds its "
                     "values by tabs, so every cell it reads is empty and the run is an empty "
                     "grid");
    }
    checkParameters(cells, check, warnings);
    // Has to stay ahead of checkPhysics, which reads check.rectangles.
    checkRectangles(cells, input, check, warnings);
    checkPhysics(input.params, check, warnings);
    check.warnings = warnings.finish();
    // In line order; a file without tabs explains every other warning, so it leads.
    const auto order = [](const CheckWarning& w) {
        return w.code == "no-tab" ? -1 : (w.line == 0 ? 1 << 30 : w.line);
    };
    // Stable, so warnings on the same line keep the order in which the checks added them.
    std::stable_sort(
        check.warnings.begin(), check.warnings.end(),
        [&](const CheckWarning& a, const CheckWarning& b) { return order(a) < order(b); });
    return check;
}

// Reads `in` a block at a time into the grid, counting its lines: an input of any size costs one
// block of memory. Stops after `limit` bytes (false then).
// `sawTab` ends true when the input is empty or holds a tab.
bool fillFromStream(std::istream& in, CellGrid& grid, int& fileLines, bool& sawTab,
                    unsigned long long limit = std::numeric_limits<unsigned long long>::max()) {
    // One filler serves the whole stream, because a block may end in the middle of a cell.
    CellGridFiller filler(grid);
    std::vector<char> buffer(std::size_t{1} << 16);  // the caller's own: checks may run at once
    char* const block = buffer.data();
    const auto blockSize = static_cast<std::streamsize>(buffer.size());
    long long feeds = 0;
    // Starts as a line end so that an empty input counts 0 lines.
    char last = '\n';
    unsigned long long total = 0;
    sawTab = false;
    // The last, short block makes read() fail although it delivered bytes; without the gcount()
    // test, a file smaller than one block would be lost entirely.
    while (in.read(block, blockSize) || in.gcount() > 0) {
        const auto count = static_cast<std::size_t>(in.gcount());
        total += count;
        // Tested before the block is fed. On false the grid is only partly filled and fileLines is
        // not set, so neither may be used.
        if (total > limit) {
            return false;
        }
        const std::string_view piece(block, count);
        filler.feed(piece);
        sawTab = sawTab || piece.find('\t') != std::string_view::npos;
        feeds += std::count(block, block + count, '\n');
        // The loop condition ensures at least one byte here, so count - 1 is a valid index.
        last = block[count - 1];
    }
    // A last line without a line end still counts: "a\nb" has one line end but 2 lines, and so has
    // "a\nb\n".
    const long long lines = feeds + (last != '\n' ? 1 : 0);
    // An empty input is not blamed for lacking tabs, so checkGrid leaves out the "no-tab" warning.
    sawTab = sawTab || total == 0;
    // Held at the largest int, since the cast could not represent a greater count.
    fileLines = lines > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                        : static_cast<int>(lines);
    return true;
}

}  // namespace

std::optional<InputCheck> checkInputTable(const std::string& path) {
    namespace fs = std::filesystem;
    // With an error code, a path that does not exist gives a status instead of an exception.
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    // A pipe on the standard input is read as it comes; any other path must be a regular file
    // (a named FIFO or a device might never end).
    const bool pipedIn =
        path == kStandardInputPath && (fs::is_fifo(status) || fs::is_socket(status));
    if (!pipedIn && inputFileProblem(path)) {
        return std::nullopt;
    }
    // Binary mode keeps the bytes as they are, with no translation of line ends.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    const auto grid = std::make_unique<CellGrid>();  // 1 MB: not for the stack
    const auto input = std::make_unique<RunInput>();
    int fileLines = 0;
    bool sawTab = true;
    // Only a pipe has a real limit. For a regular file the limit is the largest possible total, so
    // false can only mean standard input, as the message says.
    if (!fillFromStream(
            in, *grid, fileLines, sawTab,
            pipedIn ? kStandardInputLimit : std::numeric_limits<unsigned long long>::max())) {
        // Shifting by 20 turns bytes into MiB: 1 << 30 becomes 1024.
        throw std::runtime_error("standard input: more than " +
                                 std::to_string(kStandardInputLimit >> 20) +
                                 " MiB, not an input table");
    }
    // Reaching the end sets only eof and fail; bad means the read itself broke off, and a partly
    // filled grid must not be checked as if it were the whole table.
    if (in.bad()) {
        return std::nullopt;
    }
    convertCellGrid(*grid, *input);
    return checkGrid(*grid, *input, fileLines, sawTab, path);
}

// Takes the same steps as checkInputTable from a string. No limit applies, so the result of the
// fill can be ignored.
InputCheck checkInputText(const std::string& text, const std::string& name) {
    std::istringstream in(text);
    const auto grid = std::make_unique<CellGrid>();  // 1 MB: not for the stack
    const auto input = std::make_unique<RunInput>();
    int fileLines = 0;
    bool sawTab = true;
    (void)fillFromStream(in, *grid, fileLines, sawTab,
                         std::numeric_limits<unsigned long long>::max());
    convertCellGrid(*grid, *input);
    return checkGrid(*grid, *input, fileLines, sawTab, name);
}

std::optional<double> pupilRadiusBeside(const std::string& tablePath) {
    // A bare file name has an empty parent path, so the input is then looked for in the current
    // directory.
    const std::string input =
        (std::filesystem::path(tablePath).parent_path() / kInputFileName).string();
    if (inputFileProblem(input)) {
        return std::nullopt;
    }
    const auto check = checkInputTable(input);
    // The empty result is tested first, as the parameter may only be read when there is one. The
    // value is gridSize after its cap.
    if (!check || check->parameters[kGridSizeIndex].value <= 0.0) {
        return std::nullopt;
    }
    return check->pupilRadius;
}

}  // namespace aerial::tools
