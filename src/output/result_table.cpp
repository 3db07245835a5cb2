/*
 * Turns the simulation state into tab-separated text and puts it on disk, with one renderer for
 * all the tables: a layout picks the file name, title, axis rule and cell rule. A table is
 * rendered completely in memory before its file is touched, so the bytes are still at hand when
 * writing fails. The state is only read here, and a failure goes into the shared run outcome
 * instead of back to the caller.
 */
#include "output/result_table.hpp"

#include <cmath>
#include <cstring>
#include <string>

#include "control/run_files.hpp"
#include "control/sim_state.hpp"
#include "output/fixed_format.hpp"
#include "platform/file_stream.hpp"

namespace aerial {

namespace {

using namespace std::string_view_literals;

// Shift_JIS (code page 932) titles.
constexpr std::string_view kAmplitudeTitle =
    "\x83\x74\x81\x5B\x83\x8A\x83\x47\x95\xCF\x8A\xB7\x8C\xE3\x82\xCC\x94\x67\x93\xAE\x90\x55"
    "\x95\x9D\n\t"sv;
constexpr std::string_view kPhaseTitle =
    "\x83\x74\x81\x5B\x83\x8A\x83\x47\x95\xCF\x8A\xB7\x8C\xE3\x82\xCC\x8C\xF5\x82\xCC\x88\xCA"
    "\x91\x8A\n\t"sv;
constexpr std::string_view kIntensityTitle =
    "\x93\x8A\x89\x65\x91\x9C\x8C\xF5\x8B\xAD\x93\x78\x95\xAA\x95\x7A\x49\x49\x5B\x69\x5D\x5B"
    "\x6A\x5D\n\t"sv;

// Collects the table text in memory: the file is then replaced in one step.
class TableWriter {
  public:
    explicit TableWriter(std::string& bytes) : bytes_(bytes) {}

    void text(std::string_view bytes) {
        for (char ch : bytes) {
            if (ch == '\n') {
                bytes_ += '\r';
            }
            bytes_ += ch;
        }
    }
    void lineEnd() { bytes_ += "\r\n"; }
    // "%f\t"
    void number(double value) {
        // formatFixed6 returns a length and adds no terminator, so the tab goes straight to
        // text[length]; the extra byte of the buffer is room for it.
        char text[kFixedTextCapacity + 1];
        std::size_t length = formatFixed6(value, text);
        text[length++] = '\t';
        bytes_.append(text, length);
    }

  private:
    std::string& bytes_;
};

// Element k = half has offset 0. With half = 4 and a pitch of 0.5, k = 1 gives offset -3 and image
// position -1.5.
double axisValue(AxisRule rule, int k, const OpticalParams& p) {
    const int half = halfInt(p.gridSize);
    const double offset = static_cast<double>(k - half);
    if (rule == AxisRule::SpatialFrequency) {
        const double spacing = static_cast<double>(p.gridSize) * p.pitch;
        return (offset * p.wavelength) / spacing;
    }
    return offset * p.pitch;
}

double cellValue(CellRule rule, int j, int i, const SimState& s) {
    switch (rule) {
        case CellRule::SpectrumAmplitude: {
            const double re = s.FieldRe[j][i];
            const double im = s.FieldIm[j][i];
            return std::sqrt(re * re + im * im);
        }
        case CellRule::SpectrumPhase:
            return phaseOf(s.FieldRe[j][i], s.FieldIm[j][i], s.pi);
        case CellRule::Intensity:
            break;
    }
    return s.II[j][i];
}

// The rule is a template argument, so the switch in cellValue has a constant operand instead of
// one looked up for every cell.
template <CellRule kRule>
void writeDataLines(TableWriter& out, const ResultTableLayout& layout, const SimState& s) {
    const int n = s.params.gridSize;
    for (int i = 0; i < n; ++i) {
        out.number(axisValue(layout.axis, i, s.params));
        // The first grid index runs along the text line: line i = 2 holds [0][2], [1][2], [2][2]
        // and so on.
        for (int j = 0; j < n; ++j) {
            out.number(cellValue(kRule, j, i, s));
        }
        out.lineEnd();
    }
}

}  // namespace

const ResultTableLayout kAmplitudeTable{kAmplitudeFileName, kAmplitudeTitle,
                                        AxisRule::SpatialFrequency, CellRule::SpectrumAmplitude};
const ResultTableLayout kPhaseTable{kPhaseFileName, kPhaseTitle, AxisRule::SpatialFrequency,
                                    CellRule::SpectrumPhase};
const ResultTableLayout kIntensityTable{kIntensityFileName, kIntensityTitle,
                                        AxisRule::ImagePosition, CellRule::Intensity};

double phaseOf(double re, double im, double pi) {
    if (re > 0.0) {
        return std::atan(im / re);
    }
    // Must come before the quotients below, which would divide by zero.
    if (re == 0.0) {
        return 0.0;
    }
    // For re = -1, im = 1 the arctangent is -pi/4, and adding pi moves it to 3pi/4, the second
    // quadrant.
    if (im > 0.0) {
        return std::atan(im / re) + pi;
    }
    return std::atan(im / re) - pi;
}

std::string renderResultTable(const ResultTableLayout& layout) {
    const SimState& s = simState();
    const int n = s.params.gridSize;
    std::string bytes;
    // The factors are widened before they are multiplied, so the product is not formed in int. N =
    // 255 reserves 256 * 256 * 12 + 64 = 786496 bytes; longer text just makes the string grow.
    if (n > 0) {
        // About ten characters a number: one allocation for ordinary values.
        bytes.reserve(static_cast<std::size_t>(n + 1) * static_cast<std::size_t>(n + 1) * 12 + 64);
    }
    TableWriter out(bytes);
    // The title's closing tab leaves the first cell of the axis line empty, so axis values stand
    // above the cells of the data lines, which start with their own axis value.
    out.text(layout.title);
    for (int k = 0; k < n; ++k) {
        out.number(axisValue(layout.axis, k, s.params));
    }
    out.lineEnd();
    switch (layout.cell) {
        case CellRule::SpectrumAmplitude:
            writeDataLines<CellRule::SpectrumAmplitude>(out, layout, s);
            break;
        case CellRule::SpectrumPhase:
            writeDataLines<CellRule::SpectrumPhase>(out, layout, s);
            break;
        case CellRule::Intensity:
            writeDataLines<CellRule::Intensity>(out, layout, s);
            break;
    }
    out.lineEnd();
    return bytes;
}

void writeResultTable(const ResultTableLayout& layout) {
    std::string path = outputPath(layout.fileName);
    std::string bytes = renderResultTable(layout);
    const bool written = platform::writeTemporary(path, bytes, runFiles().syncToDisk);
    // The commit is tried only after a complete temporary write; `written` then tells a failed
    // rename from a failed write.
    if (!written || !platform::commitTemporary(path)) {
        RunOutcome& outcome = runOutcome();
        ++outcome.tablesNotWritten;
        // Copies the path, so it has to precede the move on the next line.
        outcome.lastTableNotWritten = path;
        outcome.pendingTables.push_back({std::move(path), std::move(bytes), written});
    }
}

}  // namespace aerial
