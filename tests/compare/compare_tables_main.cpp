// aerial_compare_tables: compares result tables written by two builds of the engine.
//
// usage: aerial_compare_tables EXPECTED ACTUAL
// The layout must match exactly: every line ends in CR LF, the same lines, the same title, the
// same number of cells per line. A number cell may differ from its counterpart by one unit in the
// last printed digit (the math libraries of two platforms may round the last bit differently);
// such cells are counted. In a phase table (OUT_MI.xls) a cell whose amplitude, in the OUT_MR.xls
// beside both files, prints as 0.000000 on both sides may differ by any amount: its spectrum is
// rounding noise, and a last-bit difference of sin or cos can move its phase across the -pi/pi
// cut; such cells are counted apart, and so are phases printed as pi on one side and -pi on the
// other (one direction, an imaginary part of rounding noise on either side of zero). Prints one
// line:
//   <ACTUAL>: identical | <k> of <n> cells differ in the last digit[, <z> zero-amplitude phases
//   differ][, <c> phases on the -pi/pi cut]
//   | layout differs: <why>
// Exit status: 0 identical, 1 last-digit differences only, 2 anything else.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

std::optional<std::string> readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lines without their CR LF; nothing when a line feed lacks its CR or a CR stands alone.
std::optional<std::vector<std::string>> crLfLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\r') {
            if (at + 1 >= text.size() || text[at + 1] != '\n') {
                return std::nullopt;
            }
            lines.push_back(text.substr(start, at - start));
            start = at + 2;
            ++at;
        } else if (text[at] == '\n') {
            return std::nullopt;
        }
    }
    if (start != text.size()) {
        return std::nullopt;  // text after the last line end
    }
    return lines;
}

std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t tab = line.find('\t'); tab != std::string::npos;
         tab = line.find('\t', start)) {
        out.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
    out.push_back(line.substr(start));
    return out;
}

// A "%f" rendering split into its sign and its digits without the point, leading zeros removed;
// nothing when the cell is no such rendering.
struct Units {
    bool negative;
    std::string digits;  // "" for zero
};

std::optional<Units> lastDigitUnits(const std::string& cell) {
    Units units{!cell.empty() && cell[0] == '-', ""};
    bool point = false;
    for (std::size_t at = units.negative ? 1 : 0; at < cell.size(); ++at) {
        const char ch = cell[at];
        if (ch == '.' && !point) {
            point = true;
        } else if (ch >= '0' && ch <= '9') {
            if (!(units.digits.empty() && ch == '0')) {
                units.digits += ch;
            }
        } else {
            return std::nullopt;
        }
    }
    if (!point) {
        return std::nullopt;
    }
    return units;
}

// Magnitude `larger` minus `smaller` is one unit (both without leading zeros, larger >= smaller).
bool isOneMore(const std::string& larger, const std::string& smaller) {
    std::string sum = smaller;  // smaller + 1
    std::size_t at = sum.size();
    while (at > 0 && sum[at - 1] == '9') {
        sum[--at] = '0';
    }
    if (at == 0) {
        sum.insert(sum.begin(), '1');
    } else {
        ++sum[at - 1];
    }
    return sum == larger;
}

bool lessThan(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

bool differInLastDigit(const std::string& a, const std::string& b) {
    const auto pa = a.find('.');
    const auto pb = b.find('.');
    if (pa == std::string::npos || pb == std::string::npos || a.size() - pa != b.size() - pb) {
        return false;
    }
    const auto ua = lastDigitUnits(a);
    const auto ub = lastDigitUnits(b);
    if (!ua || !ub) {
        return false;
    }
    if (ua->digits.empty() && ub->digits.empty()) {
        return true;  // -0.000000 against 0.000000
    }
    if (ua->negative != ub->negative && !ua->digits.empty() && !ub->digits.empty()) {
        return false;  // at least two units apart
    }
    if (ua->negative != ub->negative) {  // one side is zero
        return (ua->digits.empty() ? ub->digits : ua->digits) == "1";
    }
    return lessThan(ua->digits, ub->digits) ? isOneMore(ub->digits, ua->digits)
                                            : isOneMore(ua->digits, ub->digits);
}

// The OUT_MR.xls beside a phase table, as lines, or nothing for another table.
std::optional<std::vector<std::string>> amplitudeBeside(const std::string& phasePath) {
    const std::string name = "OUT_MI.xls";
    if (phasePath.size() < name.size() ||
        phasePath.compare(phasePath.size() - name.size(), name.size(), name) != 0) {
        return std::nullopt;
    }
    const std::string path = phasePath.substr(0, phasePath.size() - name.size()) + "OUT_MR.xls";
    const auto text = readFile(path.c_str());
    return text ? crLfLines(*text) : std::nullopt;
}

// pi against -pi, each within a unit of the last printed digit.
bool acrossThePiCut(const std::string& a, const std::string& b) {
    const double x = std::strtod(a.c_str(), nullptr);
    const double y = std::strtod(b.c_str(), nullptr);
    const double pi = 3.14159265358979;
    return (x < 0) != (y < 0) && std::fabs(std::fabs(x) - pi) <= 1.5e-6 &&
           std::fabs(std::fabs(y) - pi) <= 1.5e-6;
}

bool zeroAmplitude(const std::optional<std::vector<std::string>>& amplitude, std::size_t line,
                   std::size_t cell) {
    if (!amplitude || line >= amplitude->size()) {
        return false;
    }
    const auto row = cells((*amplitude)[line]);
    return cell < row.size() && row[cell] == "0.000000";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: aerial_compare_tables EXPECTED ACTUAL\n");
        return 2;
    }
    const auto expected = readFile(argv[1]);
    const auto actual = readFile(argv[2]);
    if (!expected || !actual) {
        std::fprintf(stderr, "aerial_compare_tables: cannot read %s\n",
                     !expected ? argv[1] : argv[2]);
        return 2;
    }
    auto layoutDiffers = [&](const char* why) {
        std::printf("%s: layout differs: %s\n", argv[2], why);
        return 2;
    };
    if (*expected == *actual) {
        std::printf("%s: identical\n", argv[2]);
        return 0;
    }
    const auto linesA = crLfLines(*expected);
    const auto linesB = crLfLines(*actual);
    if (!linesA || !linesB) {
        return layoutDiffers("a line does not end in CR LF");
    }
    if (linesA->size() != linesB->size()) {
        return layoutDiffers("the number of lines");
    }
    if (linesA->empty() || linesA->front() != linesB->front()) {
        return layoutDiffers("the title line");
    }
    const auto amplitudeA = amplitudeBeside(argv[1]);
    const auto amplitudeB = amplitudeBeside(argv[2]);
    long compared = 0;  // non-empty cells below the title
    long lastDigit = 0;
    long zeroAmplitudePhases = 0;
    long piCutPhases = 0;
    for (std::size_t i = 1; i < linesA->size(); ++i) {
        const auto a = cells((*linesA)[i]);
        const auto b = cells((*linesB)[i]);
        if (a.size() != b.size()) {
            return layoutDiffers("the number of cells in a line");
        }
        for (std::size_t k = 0; k < a.size(); ++k) {
            compared += a[k].empty() ? 0 : 1;
            if (a[k] == b[k]) {
                continue;
            }
            if (zeroAmplitude(amplitudeA, i, k) && zeroAmplitude(amplitudeB, i, k)) {
                ++zeroAmplitudePhases;
                continue;
            }
            if (amplitudeA && acrossThePiCut(a[k], b[k])) {
                ++piCutPhases;
                continue;
            }
            if (!differInLastDigit(a[k], b[k])) {
                std::printf("%s: line %zu cell %zu: %s against %s\n", argv[2], i + 1, k + 1,
                            a[k].c_str(), b[k].c_str());
                return 2;
            }
            ++lastDigit;
        }
    }
    std::printf("%s: %ld of %ld cells differ in the last digit", argv[2], lastDigit, compared);
    if (zeroAmplitudePhases > 0) {
        std::printf(", %ld zero-amplitude phases differ", zeroAmplitudePhases);
    }
    if (piCutPhases > 0) {
        std::printf(", %ld phases on the -pi/pi cut", piCutPhases);
    }
    std::printf("\n");
    return 1;
}
