/*
 * Reports how the engine will take an input table and what in it is likely to surprise. The table
 * goes through the engine's own reader and conversion, which leave the values in simState(); the
 * checks compare those with the cell text and with the limits of the model. Parameters come first,
 * then rectangles, then the physics, which needs the rectangles already collected. Findings gather
 * in a WarningList that shortens long series, and they are sorted by line at the end. The reader
 * takes its path from the global runFiles(), so that is switched for the read and put back
 * afterwards.
 */
#include "inputs/input_check.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "control/run_files.hpp"
#include "control/sim_state.hpp"
#include "input/input_table_reader.hpp"
#include "input/number_conversion.hpp"
#include "inputs/model_limits.hpp"
#include "support/single_run.hpp"
#include "support/terminal_text.hpp"

namespace aerial::tools {

namespace {

// Per kind, this many warnings are listed one by one; the rest are summed up in one.
constexpr int kListedPerCode = 10;

// A fixed set of characters, so the answer does not depend on the locale, and bytes above 127 need
// no cast as they would with std::isspace.
bool isSpace(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

bool isBlank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), isSpace);
}

// Only the text is lowered, so the word must be given in lower case. It is a prefix test:
// "Infinity" matches "inf".
bool startsWithWord(std::string_view text, std::string_view word) {
    if (text.size() < word.size()) {
        return false;
    }
    for (std::size_t k = 0; k < word.size(); ++k) {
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
    std::size_t k = 0;
    while (k < text.size() && isSpace(text[k])) {
        ++k;
    }
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) {
        ++k;
    }
    const std::string_view rest = text.substr(k);
    if (rest.empty()) {
        return false;
    }
    if (isDigit(rest[0])) {
        return true;
    }
    // As an integer, ".5", "inf" and "nan" hold no number; as a real they do, by the test below.
    if (conversion == CellConversion::Integer) {
        return false;
    }
    return (rest[0] == '.' && rest.size() > 1 && isDigit(rest[1])) || startsWithWord(rest, "inf") ||
           startsWithWord(rest, "nan");
}

// A cell's text in a message: control bytes escaped, since messages go to a terminal.
std::string quoted(std::string_view text) {
    std::string out(1, '"');
    out += terminalText(text);
    out += '"';
    return out;
}

// Keeps the first kListedPerCode warnings of each code and counts the rest, so a table with
// hundreds of bad rows still gives a readable report.
class WarningList {
  public:
    void add(const std::string& code, int line, const std::string& message) {
        // The count goes on past the cap, because finish() derives the number left out from it: 13
        // warnings of one code give 10 entries and "and 3 more like these".
        if (++counts_[code] <= kListedPerCode) {
            warnings_.push_back({code, line, message});
        }
    }
    std::vector<CheckWarning> finish() {
        for (const auto& [code, count] : counts_) {
            if (count > kListedPerCode) {
                warnings_.push_back({code, 0,
                                     "and " + std::to_string(count - kListedPerCode) +
                                         " more like these (" + code + ")"});
            }
        }
        // Moves the list out, so finish() is to be called once, after the last add().
        return std::move(warnings_);
    }

  private:
    std::vector<CheckWarning> warnings_;
    std::map<std::string, int> counts_;
};

struct FileShape {
    int lines = 0;
    bool hasTab = false;
    bool empty = true;
};

// Streamed in blocks: the file may be far larger than what the reader keeps of it.
FileShape scanFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    FileShape shape;
    char block[1 << 16];
    // Starting with a line feed makes an empty file count as 0 lines, since the loop then never
    // changes it.
    char last = '\n';
    long long feeds = 0;
    while (in) {
        in.read(block, sizeof block);
        // The last read usually comes up short and sets the stream's fail state, yet its bytes are
        // valid. The byte count therefore decides whether there is something to process, and the
        // stream state just ends the loop.
        const std::streamsize got = in.gcount();
        if (got <= 0) {
            break;
        }
        const std::string_view bytes(block, static_cast<std::size_t>(got));
        feeds += std::count(bytes.begin(), bytes.end(), '\n');
        shape.hasTab = shape.hasTab || bytes.find('\t') != std::string_view::npos;
        shape.empty = false;
        last = bytes.back();
    }
    // A last line without a line feed counts too: "a", feed, "b" has one feed and two lines, and a
    // feed after "b" still leaves two.
    const long long lines = feeds + (last != '\n' ? 1 : 0);
    // Capped at 2^30 so that a huge file cannot overflow the int, nor the small sums made with it
    // later.
    shape.lines = static_cast<int>(std::min<long long>(lines, 1 << 30));
    return shape;
}

// Points the global runFiles() at another input file for the length of a scope. The destructor
// restores the saved copy on an early return or an exception as well.
class RunFilesScope {
  public:
    explicit RunFilesScope(const std::string& inputPath) : saved_(runFiles()) {
        runFiles().inputPath = inputPath;
    }
    ~RunFilesScope() { runFiles() = saved_; }
    // A copy would restore the saved paths a second time, possibly over a later change.
    RunFilesScope(const RunFilesScope&) = delete;
    RunFilesScope& operator=(const RunFilesScope&) = delete;

  private:
    RunFiles saved_;
};

// Shared by parameter and rectangle cells. Rows are 0-based here and lines in warnings 1-based,
// hence row + 1.
void checkCellText(WarningList& warnings, int row, const char* name, std::string_view text,
                   CellConversion conversion) {
    // A blank cell gives no warning of its own; missing rectangle rows are reported together in
    // checkRectangles.
    if (!isBlank(text) && !hasLeadingNumber(text, conversion)) {
        warnings.add("no-number", row + 1,
                     std::string(name) + ": " + quoted(text) + " holds no number: read as 0");
    }
    // Independent of the test above, so one cell can get both warnings. The value in the message
    // comes from the same conversion the cell itself uses, so it is the one a run would work with.
    if (hasDecimalComma(text)) {
        warnings.add("decimal-comma", row + 1,
                     std::string(name) + ": " + quoted(text) +
                         " has a decimal comma: the engine reads only up to it, as " +
                         numberText(conversion == CellConversion::Integer
                                        ? static_cast<double>(convertInteger(text))
                                        : convertReal(text)) +
                         " (write a point)");
    }
}

// Looks at each parameter cell by its own conversion, then at the two counts that the reader
// limits.
void checkParameters(const CellGrid& grid, InputCheck& check, WarningList& warnings) {
    for (const ParameterCell& cell : parameterCells()) {
        const std::string_view text = grid.text(cell.row, kParameterColumn);
        checkCellText(warnings, cell.row, cell.name, text, cell.conversion);
        if (cell.conversion == CellConversion::Integer && hasLeadingNumber(text, cell.conversion)) {
            const int integer = convertInteger(text);
            const double real = convertReal(text);
            // Converts the cell both ways and warns when they differ: 2.7 against 2 is reported,
            // 128.0 against 128 is not. Cells without a number are left to checkCellText.
            if (real != static_cast<double>(integer)) {
                warnings.add("integer-truncated", cell.row + 1,
                             std::string(cell.name) + ": " + quoted(text) + " is read as the " +
                                 "integer " + std::to_string(integer));
            }
        }
        if (cell.conversion == CellConversion::Real && !std::isfinite(convertReal(text))) {
            warnings.add("not-finite", cell.row + 1,
                         std::string(cell.name) + ": " + quoted(text) + " reads as " +
                             numberText(convertReal(text)) +
                             ": the values it enters become NaN or infinite");
        }
    }
    // Uses the number converted afresh from the cell text, because the one in simState().params
    // has already been limited and could never exceed the cap.
    if (check.gridSizeRead > kGridSizeCap) {
        warnings.add("grid-size-capped", 3,
                     "gridSize " + std::to_string(check.gridSizeRead) + " is above " +
                         std::to_string(kGridSizeCap) + ": read as " +
                         std::to_string(kGridSizeCap));
    }
    if (check.rectCountRead > kRectCountCap) {
        warnings.add("rect-count-capped", 23,
                     "rectCount " + std::to_string(check.rectCountRead) + " is above " +
                         std::to_string(kRectCountCap) + ": read as " +
                         std::to_string(kRectCountCap));
    }
}

// Compares each rectangle the reader stored with its text in the grid, then the number of filled
// rows with rectCount. It needs simState() and the grid to come from the same file.
void checkRectangles(const CellGrid& grid, InputCheck& check, WarningList& warnings) {
    const OpticalParams& p = simState().params;
    const MaskRectList& rects = simState().rects;
    const int half = halfInt(p.gridSize);
    for (int i = 0; i < p.rectCount; ++i) {
        const int row = kFirstRectangleRow + i;
        // The number and the line are both 1-based for messages, while i and row count from 0.
        CheckedRectangle r{i + 1, row + 1, {}, {}};
        const MaskRect stored = rects.at(i);
        // The order must match rectangleCells(): the loop below pairs value and cell by index and
        // takes 0 and 1 as the transmission, 2 to 5 as the edges.
        r.value = {stored.transRe, stored.transIm, stored.x1, stored.x2, stored.y1, stored.y2};
        std::string clamped;
        for (int f = 0; f < kRectangleFields; ++f) {
            const RectangleCell& cell = rectangleCells()[f];
            const std::string_view text = grid.text(row, cell.column);
            r.text[f] = std::string(text);
            checkCellText(warnings, row, cell.name, text, CellConversion::Real);
            const double read = convertReal(text);
            if (!std::isfinite(read)) {
                warnings.add("not-finite", row + 1,
                             "rectangle " + std::to_string(i + 1) + ": " + cell.name + " " +
                                 quoted(text) + " reads as " + numberText(read) +
                                 ": the spectrum and the image become NaN");
            }
            // Clamping shows as a difference between the converted text and the stored edge. NaN
            // differs from everything, itself included, so it is left out here and reported as not
            // finite above.
            if (f >= 2 && !std::isnan(read) && read != r.value[f]) {
                clamped += (clamped.empty() ? "" : ", ") + std::string(cell.name) + " " +
                           numberText(read) + " to " + numberText(r.value[f]);
            }
        }
        // The clamped edges of one rectangle share a warning, so a rectangle with four of them
        // uses up one of the listed places and not four.
        if (!clamped.empty()) {
            warnings.add("edge-clamped", row + 1,
                         "rectangle " + std::to_string(i + 1) + ": edges beyond +-" +
                             std::to_string(half) + " clamped: " + clamped);
        }
        check.rectangles.push_back(std::move(r));
    }

    // Rows that hold something the reader would take as a rectangle.
    int present = 0;
    // The scan covers the whole table and does not stop at a blank row, so the last filled row
    // decides: with rows 1, 2 and 4 filled, present is 4. The break leaves just the inner loop.
    for (int row = kFirstRectangleRow; row <= kLastFilledRow; ++row) {
        for (const RectangleCell& cell : rectangleCells()) {
            if (!isBlank(grid.text(row, cell.column))) {
                present = row - kFirstRectangleRow + 1;
                break;
            }
        }
    }
    const int count = p.rectCount;
    // Rectangles past the last row of the file are covered by the next warning, so they are kept
    // out of this range. With rectCount 10 and values up to rectangle 7, the range is 8 to 10.
    const int reachable = std::min(count, kRectanglesInFile);
    if (reachable > present) {
        warnings.add("missing-rectangles", 23,
                     "rectCount " + std::to_string(count) + " but rectangle rows hold values " +
                         "only up to rectangle " + std::to_string(present) + ": rectangles " +
                         std::to_string(present + 1) + " to " + std::to_string(reachable) +
                         " read as all 0");
    }
    if (count > kRectanglesInFile) {
        warnings.add("beyond-line-1001", 23,
                     "rectCount " + std::to_string(count) + ": rectangles " +
                         std::to_string(kRectanglesInFile + 1) + " to " + std::to_string(count) +
                         " would stand beyond line 1001, where the reader stores nothing: " +
                         "they read as all 0");
    }
    // A negative rectCount counts as 0 here: with -3 and values up to rectangle 2, the message
    // names rectangles 1 to 2, and the warning's line is that of the first unread row.
    if (present > std::max(count, 0)) {
        warnings.add("unread-rectangles", kFirstRectangleRow + std::max(count, 0) + 1,
                     "rows hold values up to rectangle " + std::to_string(present) +
                         " but rectCount is " + std::to_string(count) + ": rectangles " +
                         std::to_string(std::max(count, 0) + 1) + " to " + std::to_string(present) +
                         " are not read");
    }
    // kLastFilledRow is 0-based, so adding 1 gives the last line the reader fills and adding 2 the
    // first surplus line, to which the warning points.
    if (check.fileLines > kLastFilledRow + 1) {
        warnings.add("beyond-line-1001", kLastFilledRow + 2,
                     "the file has " + std::to_string(check.fileLines) + " lines: lines 1002 " +
                         "to " + std::to_string(check.fileLines) + " all land in line 1001 " +
                         "(rectangle 976), each cell over the one before");
    }
}

bool usable(double value) {
    return std::isfinite(value) && value > 0.0;
}

// Checks the stored values for combinations that give an empty, uniform or non-finite image, and
// fills in the derived figures of the report. It reads check.rectangles, so checkRectangles must
// have run.
void checkPhysics(InputCheck& check, WarningList& warnings) {
    const OpticalParams& p = simState().params;
    const double n = static_cast<double>(p.gridSize);
    check.fieldSize = n * p.pitch;
    LimitInput limits{p.gridSize, p.pitch, p.wavelength, p.na, p.sigma,
                      p.tiltX,    p.tiltY, p.defocus,    {}};
    for (const CheckedRectangle& r : check.rectangles) {
        // Passes the stored values, with edges already clamped, so the limits are judged on what
        // the engine will use and not on what was typed.
        limits.rects.push_back(
            {r.line, r.value[0], r.value[1], r.value[2], r.value[3], r.value[4], r.value[5]});
    }
    const SourceSampling source = sourceSampling(limits);
    check.pupilRadius = source.pupilRadius;
    check.sourceShifts = source.shifts;
    check.effectiveSigma = source.effectiveSigma;
    for (const LimitWarning& w : modelLimitWarnings(limits)) {
        warnings.add(w.code, w.line, w.message);
    }

    if (p.gridSize <= 0) {
        warnings.add("grid-size-small", 3,
                     "gridSize " + std::to_string(p.gridSize) +
                         ": no grid at all, the tables hold no values");
    } else if (p.gridSize == 1) {
        warnings.add("grid-size-small", 3, "gridSize 1: the image of a single sample is 0");
    }
    if (p.rectCount <= 0) {
        warnings.add("no-rectangles", 23,
                     "rectCount " + std::to_string(p.rectCount) +
                         ": the mask has no rectangles, every table is 0");
    }
    // Zero and negative values have different effects, so the text for wavelength and na depends
    // on the sign: a negative one still gives an image, though not the intended one.
    const struct {
        const char* name;
        double value;
        int line;
        const char* effect;
    } positives[] = {
        {"pitch", p.pitch, 4, "the axes and the image are NaN or infinite"},
        {"wavelength", p.wavelength, 5,
         p.wavelength < 0.0
             ? "the image is that of the positive wavelength with the defocus, the tilt and the "
               "even aberration powers (2, 4, 6) negated; the spectrum tables' axes descend"
             : "the spectrum and the image are NaN or infinite"},
        {"na", p.na, 6,
         p.na < 0.0 ? "the image is that of the positive na with the odd aberration powers (1, 3, "
                      "5) negated: no error is visible, but none was meant"
                    : "the pupil scale divides by na: the image is NaN"},
    };
    // The loop goes on after the first bad value, so up to three warnings appear in one run, and
    // the flag then stops the sampling checks.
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
    // The negated comparison also catches NaN. By the formula in the message, pitch 0.02, na 0.85
    // and wavelength 0.193 give about 11.3 samples for N = 128, but about 0.7 for N = 8, which is
    // reported.
    if (!(check.pupilRadius >= 1.0)) {
        warnings.add(
            "pupil-below-one-sample", 6,
            "pupil radius ((pitch * na) * N) / wavelength = " + numberText(check.pupilRadius) +
                " samples is below 1: only the zero frequency passes, the image is " +
                "uniform (make pitch or N larger)");
    }
    for (int i = 1; i <= 2; ++i) {
        // The middle entry, index 2, is the unshifted source point; i = 1 looks at entries 3 and
        // 1, i = 2 at entries 4 and 0. The larger size of the pair is tested, since a tilt can
        // make the two sides unequal.
        const double shift =
            std::max(std::fabs(check.sourceShifts[2 + i]), std::fabs(check.sourceShifts[2 - i]));
        if (!(shift < n)) {
            warnings.add("source-outside-grid", 7,
                         "the source points at i or j = +-" + std::to_string(i) +
                             " shift the spectrum by " + numberText(shift) + " samples, not " +
                             "less than N = " + std::to_string(p.gridSize) +
                             ": they add no light (sigma or na too large for this sampling)");
        }
    }
}

// Reads the file at path but names shownPath in the result; the two differ when the input was
// first copied to a temporary file. An unreadable file gives nothing, not a list of warnings.
std::optional<InputCheck> checkFile(const std::string& path, const std::string& shownPath) {
    if (inputFileProblem(path)) {
        return std::nullopt;
    }
    // Being static, the grid is shared by successive calls, so two checks must not run at the same
    // time.
    static CellGrid grid;  // 1 MB: not for the stack
    InputCheck check;
    check.path = shownPath;
    {
        // The braces end the scope straight after the read, so the global path is back in place
        // before the checks start.
        RunFilesScope scope(path);
        if (!fillCellGrid(grid)) {
            return std::nullopt;
        }
    }
    const FileShape shape = scanFile(path);
    check.fileLines = shape.lines;
    // Must come before the checks and the values array below, which read the converted parameters
    // and rectangles from simState().
    convertCellGrid(grid);
    check.gridSizeRead =
        convertInteger(grid.text(parameterCells()[kGridSizeIndex].row, kParameterColumn));
    check.rectCountRead =
        convertInteger(grid.text(parameterCells()[kRectCountIndex].row, kParameterColumn));

    const OpticalParams& p = simState().params;
    // Same order as parameterCells(), because the loop below joins the two by index. A parameter
    // added there needs its value here at the same place; a missing one at the end would silently
    // become 0.
    const double values[kParameterCount] = {
        static_cast<double>(p.gridSize),
        p.pitch,
        p.wavelength,
        p.na,
        p.sigma,
        p.tiltX,
        p.tiltY,
        p.defocus,
        p.aberrX[0],
        p.aberrX[1],
        p.aberrX[2],
        p.aberrX[3],
        p.aberrX[4],
        p.aberrX[5],
        p.aberrY[0],
        p.aberrY[1],
        p.aberrY[2],
        p.aberrY[3],
        p.aberrY[4],
        p.aberrY[5],
        static_cast<double>(p.rectCount),
    };
    for (int k = 0; k < kParameterCount; ++k) {
        const ParameterCell& cell = parameterCells()[k];
        check.parameters[k] = {&cell, std::string(grid.text(cell.row, kParameterColumn)),
                               values[k]};
    }

    WarningList warnings;
    // An empty file is exempt, since the missing tab would not explain anything there.
    if (!shape.empty && !shape.hasTab) {
        warnings.add("no-tab", 0,
                     "the file holds no tab at all (saved with spaces?): the engine finds its "
                     "values by tabs, so every cell it reads is empty and the run is an empty "
                     "grid");
    }
    checkParameters(grid, check, warnings);
    checkRectangles(grid, check, warnings);
    checkPhysics(check, warnings);
    check.warnings = warnings.finish();
    // In line order; a file without tabs explains every other warning, so it leads.
    const auto order = [](const CheckWarning& w) {
        // Gives -1 to the missing tab, the line number to ordinary warnings and 2^30 to those
        // without a line, which therefore come last.
        return w.code == "no-tab" ? -1 : (w.line == 0 ? 1 << 30 : w.line);
    };
    // The stable sort keeps warnings of the same line in the order in which the checks found them.
    std::stable_sort(
        check.warnings.begin(), check.warnings.end(),
        [&](const CheckWarning& a, const CheckWarning& b) { return order(a) < order(b); });
    return check;
}

}  // namespace

// Decides whether the path can be opened more than once, which checkFile needs because it reads
// the file for the grid and again for the line count.
std::optional<InputCheck> checkInputTable(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    // A missing path and a directory also go straight on, so that the inputFileProblem test in
    // checkFile turns them down; copying would turn them into an empty table.
    if (!fs::exists(status) || fs::is_regular_file(status) || fs::is_directory(status)) {
        return checkFile(path, path);
    }
    // A pipe or a terminal can be read only once: its bytes go to a file first.
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // mkstemp writes the unique name over the six X characters, so the path must be a modifiable
    // string; afterwards it holds the real name.
    std::string temporary = (fs::temp_directory_path() / "aerial-check-XXXXXX").string();
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        return std::nullopt;
    }
    // The descriptor served to create the file under a unique name; the bytes are written through
    // a stream opened by that name.
    close(fd);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before checkFile reads it.
    std::ofstream(temporary, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    auto check = checkFile(temporary, path);
    // Removed whether or not the check gave a result. The overload with an error code does not
    // throw, so a failed removal does not lose the report.
    fs::remove(temporary, error);
    return check;
}

}  // namespace aerial::tools
