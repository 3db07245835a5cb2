/*
 * Turns the bytes of one tab-separated table into its kind, axis and square of values, and refuses
 * input that departs from the expected layout. The text is cut into lines first; then the title
 * picks the kind, the second line fixes N, and N decides how many lines and cells must follow.
 * Lines and cells are views into the caller's bytes, so those must outlive the parse, while the
 * returned table holds its own numbers. A broken rule throws TableFormatError, so a partly filled
 * table never reaches the caller.
 */
#include "study/analysis/result_table_reader.hpp"

#include "io/files/file_io.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

#include "engine/output/result_table.hpp"

namespace aerial::tools {

namespace {

// The title line of a table as written: its stored title without the "\n\t" that ends it.
std::string_view titleLine(const ResultTableLayout& layout) {
    // A title without a newline is kept whole, since find then gives npos.
    return layout.title.substr(0, layout.title.find('\n'));
}

// The lines of the file without their ends. A trailing CR is dropped; a file that does not end in
// a line end has its last line flagged.
struct Lines {
    std::vector<std::string_view> lines;
    bool endsWithLineEnd = true;
};

// A final line end opens no further line: "a\n" gives one line, "a\n\n" gives two with the second
// empty, and "a" gives one with endsWithLineEnd false. Empty input gives no lines.
Lines splitLines(std::string_view bytes) {
    Lines out;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t lf = bytes.find('\n', start);
        std::size_t end = lf == std::string_view::npos ? bytes.size() : lf;
        std::string_view line = bytes.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        out.lines.push_back(line);
        if (lf == std::string_view::npos) {
            out.endsWithLineEnd = false;
            break;
        }
        start = lf + 1;
    }
    return out;
}

[[noreturn]] void fail(std::size_t lineIndex, const std::string& what) {
    throw TableFormatError("line " + std::to_string(lineIndex + 1) + ": " + what);
}

double parseNumber(std::string_view cell, std::size_t lineIndex) {
    double value = 0.0;
    const char* first = cell.data();
    const char* last = cell.data() + cell.size();
    // from_chars ignores the locale and accepts no leading blank or plus sign. In fixed format it
    // stops at an exponent, so 1e5 leaves ptr at the e and the ptr != last test refuses it.
    const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::fixed);
    if (cell.empty() || ec != std::errc() || ptr != last) {
        std::string what = "'";
        what.append(cell.substr(0, 40));
        what += "' is not a number";
        fail(lineIndex, what);
    }
    return value;
}

// Cells of a line in which every cell is followed by a tab ("a\tb\t"): the cells before each tab.
std::vector<std::string_view> tabTerminatedCells(std::string_view line, std::size_t lineIndex) {
    std::vector<std::string_view> cells;
    if (line.empty() || line.back() != '\t') {
        fail(lineIndex, "does not end in a tab");
    }
    std::size_t start = 0;
    while (start < line.size()) {
        // The line is known to end in a tab, so find succeeds on each pass; after the last tab
        // start equals size() and the loop ends.
        const std::size_t tab = line.find('\t', start);
        cells.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
    return cells;
}

}  // namespace

const char* tableKindName(TableKind kind) {
    switch (kind) {
        case TableKind::SpectrumAmplitude:
            return "spectrum amplitude";
        case TableKind::SpectrumPhase:
            return "spectrum phase";
        case TableKind::Intensity:
            return "intensity";
    }
    return "unknown";
}

ResultTable parseResultTable(std::string_view bytes) {
    const Lines split = splitLines(bytes);
    const std::vector<std::string_view>& lines = split.lines;
    if (lines.empty()) {
        throw TableFormatError("empty file, not a result table");
    }

    ResultTable table;
    const std::string_view title = lines[0];
    if (title == titleLine(kIntensityTable)) {
        table.kind = TableKind::Intensity;
    } else if (title == titleLine(kAmplitudeTable)) {
        table.kind = TableKind::SpectrumAmplitude;
    } else if (title == titleLine(kPhaseTable)) {
        table.kind = TableKind::SpectrumPhase;
    } else {
        fail(0, "title is not one of the result tables' titles");
    }

    if (lines.size() < 2) {
        fail(1, "missing axis line");
    }
    // Line 2: the empty corner cell, then N axis values, each followed by a tab.
    const std::vector<std::string_view> header = tabTerminatedCells(lines[1], 1);
    // front() exists because a line that passed the tab check has at least one cell.
    if (!header.front().empty()) {
        fail(1, "the corner cell is not empty");
    }
    const int n = static_cast<int>(header.size()) - 1;
    table.size = n;
    for (int k = 0; k < n; ++k) {
        table.axis.push_back(parseNumber(header[static_cast<std::size_t>(k) + 1], 1));
    }

    // N data lines, an empty line, and nothing after it.
    const std::size_t expectedLines = static_cast<std::size_t>(n) + 3;
    if (lines.size() < expectedLines) {
        fail(lines.size() - 1, "the table ends here, but " + std::to_string(n) +
                                   " axis values need " + std::to_string(expectedLines) + " lines");
    }
    table.values.reserve(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const std::size_t lineIndex = static_cast<std::size_t>(i) + 2;
        const std::vector<std::string_view> cells = tabTerminatedCells(lines[lineIndex], lineIndex);
        if (cells.size() != static_cast<std::size_t>(n) + 1) {
            fail(lineIndex, std::to_string(cells.size() - 1) + " values where " +
                                std::to_string(n) + " were expected");
        }
        const double label = parseNumber(cells[0], lineIndex);
        // Exact equality works because label and axis value go through the same parser, so equal
        // text gives equal numbers. The negated form also refuses a nan label, which equals
        // nothing, itself included.
        if (!(label == table.axis[static_cast<std::size_t>(i)])) {
            fail(lineIndex, "line label does not match axis value " +
                                std::string(header[static_cast<std::size_t>(i) + 1]));
        }
        for (int j = 0; j < n; ++j) {
            // Filling line by line gives the order value(j, i) reads: with N = 3, value(2, 1) is
            // element 1 * 3 + 2 = 5.
            table.values.push_back(parseNumber(cells[static_cast<std::size_t>(j) + 1], lineIndex));
        }
    }
    const std::size_t last = expectedLines - 1;
    // A closing line that is a lone CR looks empty once the CR is dropped; only the
    // endsWithLineEnd test refuses it.
    if (!lines[last].empty() || lines.size() > expectedLines || !split.endsWithLineEnd) {
        fail(last, "expected the empty last line and the end of the file");
    }
    return table;
}

ResultTable readResultTable(const std::string& path) {
    std::string text;
    try {
        // A table of N = 128 is about 170 KB; far more is no table.
        text = readWholeFile(path, std::size_t(64) << 20);
    } catch (const FileError& e) {
        throw TableFormatError(e.what());
    }
    try {
        // parseResultTable knows line numbers but not the file, so the path is put in front of its
        // message here.
        return parseResultTable(text);
    } catch (const TableFormatError& e) {
        throw TableFormatError(path + ": " + e.what());
    }
}

}  // namespace aerial::tools
