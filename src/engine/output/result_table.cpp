#include "engine/output/result_table.hpp"

#include <cmath>
#include <cstring>

#include "engine/model/protocol.hpp"
#include "engine/output/fixed_format.hpp"
#include "base/platform/file_stream.hpp"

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

// Appends table text to a string, a block at a time.
class TableText {
  public:
    explicit TableText(std::string& out) : out_(out) { out_.clear(); }
    ~TableText() { flush(); }
    TableText(const TableText&) = delete;
    TableText& operator=(const TableText&) = delete;

    void text(std::string_view bytes) {
        for (char ch : bytes) {
            if (ch == '\n') {
                put('\r');
            }
            put(ch);
        }
    }
    void lineEnd() {
        put('\r');
        put('\n');
    }
    // "%f\t"
    void number(double value) {
        if (kBlock - used_ < kFixedTextCapacity + 1) {
            flush();
        }
        used_ += formatFixed6(value, block_ + used_);
        block_[used_++] = '\t';
    }

  private:
    void put(char ch) {
        if (used_ == kBlock) {
            flush();
        }
        block_[used_++] = ch;
    }
    void flush() {
        out_.append(block_, used_);
        used_ = 0;
    }

    static constexpr std::size_t kBlock = 4096;
    std::string& out_;
    char block_[kBlock] = {};
    std::size_t used_ = 0;
};

double axisValue(AxisRule rule, int k, const OpticalParams& p) {
    const int half = halfInt(p.gridSize);
    const double offset = static_cast<double>(k - half);
    if (rule == AxisRule::SpatialFrequency) {
        const double spacing = static_cast<double>(p.gridSize) * p.pitch;
        return (offset * p.wavelength) / spacing;
    }
    return offset * p.pitch;
}

template <CellRule kRule>
double cellValue(int j, int i, const RunResult& s) {
    if constexpr (kRule == CellRule::SpectrumAmplitude) {
        const double re = s.spectrum.re[j][i];
        const double im = s.spectrum.im[j][i];
        return std::sqrt(re * re + im * im);
    } else if constexpr (kRule == CellRule::SpectrumPhase) {
        return phaseOf(s.spectrum.re[j][i], s.spectrum.im[j][i]);
    } else {
        return s.intensity.values[j][i];
    }
}

template <CellRule kRule>
void writeDataLines(TableText& out, const ResultTableLayout& layout, const OpticalParams& p,
                    const RunResult& s, int first, int end) {
    const int n = p.gridSize;
    for (int i = first; i < end; ++i) {
        out.number(axisValue(layout.axis, i, p));
        for (int j = 0; j < n; ++j) {
            out.number(cellValue<kRule>(j, i, s));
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
const ResultTableLayout* const kResultTables[3] = {&kAmplitudeTable, &kPhaseTable,
                                                   &kIntensityTable};

double phaseOf(double re, double im) {
    if (re > 0.0) {
        return std::atan(im / re);
    }
    if (re == 0.0) {
        return 0.0;
    }
    if (im > 0.0) {
        return std::atan(im / re) + kPi;
    }
    return std::atan(im / re) - kPi;
}

void renderResultTablePart(const ResultTableLayout& layout, const OpticalParams& p,
                           const RunResult& result, int part, int parts, std::string& text) {
    TableText out(text);
    const int n = p.gridSize;
    if (part == 0) {
        out.text(layout.title);
        for (int k = 0; k < n; ++k) {
            out.number(axisValue(layout.axis, k, p));
        }
        out.lineEnd();
    }
    const int lines = n > 0 ? n : 0;
    const int first = static_cast<int>(static_cast<long>(lines) * part / parts);
    const int end = static_cast<int>(static_cast<long>(lines) * (part + 1) / parts);
    switch (layout.cell) {
        case CellRule::SpectrumAmplitude:
            writeDataLines<CellRule::SpectrumAmplitude>(out, layout, p, result, first, end);
            break;
        case CellRule::SpectrumPhase:
            writeDataLines<CellRule::SpectrumPhase>(out, layout, p, result, first, end);
            break;
        case CellRule::Intensity:
            writeDataLines<CellRule::Intensity>(out, layout, p, result, first, end);
            break;
    }
    if (part == parts - 1) {
        out.lineEnd();
    }
}

void renderResultTable(const ResultTableLayout& layout, const OpticalParams& p,
                       const RunResult& result, std::string& text) {
    renderResultTablePart(layout, p, result, 0, 1, text);
}

std::string renderResultTable(const ResultTableLayout& layout, const OpticalParams& params,
                              const RunResult& result) {
    std::string text;
    renderResultTable(layout, params, result, text);
    return text;
}

bool writeTableFile(const std::string& path, std::string_view bytes) {
    return platform::replaceFile(path, bytes, false);
}

}  // namespace aerial
