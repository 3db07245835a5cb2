// aerial check: what the engine will read from an input table, and what deserves a warning.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "aerial/command.hpp"
#include "study/analysis/image_metrics.hpp"
#include "study/inputs/input_check.hpp"
#include "study/inputs/input_layout.hpp"
#include "study/support/single_run.hpp"

namespace aerial::tools {

namespace {

constexpr int kRectanglesShown = 10;

struct CheckOptions {
    std::string path;
    bool all = false;
    bool json = false;
};

std::string padded(const std::string& text, std::size_t width, bool right = false) {
    if (text.size() >= width) {
        return text;
    }
    const std::string fill(width - text.size(), ' ');
    return right ? fill + text : text + fill;
}

// Sized by a first pass: %.2f of a large value has hundreds of digits.
std::string fixed2(double value) {
    const int length = std::snprintf(nullptr, 0, "%.2f", value);
    if (length < 0) {
        return "?";
    }
    std::string text(static_cast<std::size_t>(length), '\0');
    (void)std::snprintf(text.data(), text.size() + 1, "%.2f", value);  // sized above
    return text;
}

std::string fixed3(double value) {
    value += 0.0;  // -0 prints as 0
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.3g", value);  // at most 10 chars
    return text;
}

// What `metrics` and `sweep` will do between samples, told before the run; nothing without a
// grid or a pupil.
struct EdgeMethodAhead {
    int samples;
    double band;                         // floor(R): the image holds frequencies up to 2 x band
    std::optional<std::string> problem;  // why the band does not fit, when it does not
};

std::optional<EdgeMethodAhead> edgeMethod(const InputCheck& check) {
    const double n = check.parameters[kGridSizeIndex].value;
    if (!(n >= 4.0) || !std::isfinite(check.pupilRadius) || check.pupilRadius == 0.0) {
        return std::nullopt;
    }
    const int samples = static_cast<int>(n);
    return EdgeMethodAhead{samples, std::floor(std::fabs(check.pupilRadius)),
                           pupilBandProblem(samples, check.pupilRadius)};
}

void printText(const InputCheck& check, bool all, std::ostream& out) {
    out << check.path << ": what aerial-engine reads\n";
    out << "parameters (line, name, unit, value as converted):\n";
    for (const CheckedParameter& p : check.parameters) {
        out << "  " << padded(std::to_string(p.cell->row + 1), 4, true) << "  "
            << padded(p.cell->name, 11) << padded(p.cell->unit, 8) << numberText(p.value) << "\n";
    }
    const auto count = check.rectangles.size();
    out << "rectangles: " << count;
    if (count > 0) {
        out << " (lines " << check.rectangles.front().line << " to " << check.rectangles.back().line
            << ")";
    }
    out << "\n";
    if (count > 0) {
        out << "  " << padded("#", 5, true) << padded("line", 6, true);
        for (const RectangleCell& cell : rectangleCells()) {
            out << padded(cell.name, 12, true);
        }
        out << "\n";
    }
    const std::size_t shown = all ? count : std::min<std::size_t>(count, kRectanglesShown);
    for (std::size_t k = 0; k < shown; ++k) {
        const CheckedRectangle& r = check.rectangles[k];
        out << "  " << padded(std::to_string(r.number), 5, true)
            << padded(std::to_string(r.line), 6, true);
        for (double v : r.value) {
            out << padded(numberText(v), 12, true);
        }
        out << "\n";
    }
    if (shown < count) {
        out << "  ... " << count - shown << " more (--all lists them)\n";
    }
    out << "derived: field N x pitch = " << numberText(check.fieldSize) << ", pupil radius "
        << fixed2(check.pupilRadius) << " samples\n";
    const bool placed = std::all_of(check.sourceShifts.begin(), check.sourceShifts.end(),
                                    [](double v) { return std::isfinite(v); });
    if (!placed || !(check.pupilRadius != 0.0) || !std::isfinite(check.pupilRadius)) {
        out << "source: no pupil to place the 13 points in (see the warnings)\n";
    } else {
        out << "source: shifts";
        for (double shift : check.sourceShifts) {
            out << " " << numberText(shift + 0.0);
        }
        out << " samples for i or j = -2..2; effective sigma";
        for (int i = 0; i < 5; ++i) {
            if (i != 2) {
                out << " " << fixed3(check.effectiveSigma[static_cast<std::size_t>(i)]);
            }
        }
        out << " (i = -2, -1, +1, +2)\n";
    }
    if (const auto edges = edgeMethod(check)) {
        if (edges->problem) {
            out << "edges: " << *edges->problem << ": metrics and sweep place edges linearly\n";
        } else {
            out << "edges: the image's band (2 x " << numberText(edges->band)
                << " frequency samples) fits " << edges->samples
                << " samples: metrics and sweep place edges exactly between samples\n";
        }
    }
    for (const CheckWarning& w : check.warnings) {
        out << check.path;
        if (w.line > 0) {
            out << ":" << w.line;
        }
        out << ": warning: " << w.message << "\n";
    }
    const auto warnings = check.warnings.size();
    out << (warnings == 0 ? std::string("no warnings")
                          : std::to_string(warnings) + (warnings == 1 ? " warning" : " warnings"))
        << "\n";
}

// Length of the valid UTF-8 sequence at `k`, or 0.
std::size_t utf8Length(std::string_view s, std::size_t k) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(k);
    std::size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
    } else {
        return 0;
    }
    if (k + length > s.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(k + i) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

// Bytes that are not UTF-8 (a Shift_JIS label, say) come out as \u00XX, one per byte.
std::string jsonString(std::string_view s) {
    std::string out = "\"";
    for (std::size_t k = 0; k < s.size(); ++k) {
        const unsigned char ch = static_cast<unsigned char>(s[k]);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20 || ch == 0x7F) {
            char escape[8];
            (void)std::snprintf(escape, sizeof escape, "\\u%04x", ch);  // 6 chars, fits
            out += escape;
        } else if (ch < 0x80) {
            out += static_cast<char>(ch);
        } else if (const std::size_t length = utf8Length(s, k); length > 0) {
            out.append(s.substr(k, length));
            k += length - 1;
        } else {
            char escape[8];
            (void)std::snprintf(escape, sizeof escape, "\\u%04x", ch);  // 6 chars, fits
            out += escape;
        }
    }
    return out + "\"";
}

// JSON has no NaN or infinity: those are given as the strings "nan", "inf", "-inf".
std::string jsonNumber(double value) {
    if (std::isnan(value)) {
        return "\"nan\"";  // printf writes "-nan" when the sign bit is set (0 / 0 on x86)
    }
    return std::isfinite(value) ? numberText(value) : jsonString(numberText(value));
}

void printJson(const InputCheck& check, std::ostream& out) {
    out << "{\n  \"file\": " << jsonString(check.path) << ",\n";
    out << "  \"lines\": " << check.fileLines << ",\n";
    out << "  \"gridSizeRead\": " << check.gridSizeRead << ",\n";
    out << "  \"rectCountRead\": " << check.rectCountRead << ",\n";
    out << "  \"parameters\": [\n";
    for (std::size_t k = 0; k < check.parameters.size(); ++k) {
        const CheckedParameter& p = check.parameters[k];
        out << "    {\"name\": " << jsonString(p.cell->name)
            << ", \"unit\": " << jsonString(p.cell->unit) << ", \"line\": " << p.cell->row + 1
            << ", \"column\": " << kParameterColumn << ", \"text\": " << jsonString(p.text)
            << ", \"value\": " << jsonNumber(p.value) << "}"
            << (k + 1 < check.parameters.size() ? "," : "") << "\n";
    }
    out << "  ],\n  \"rectangles\": [\n";
    for (std::size_t k = 0; k < check.rectangles.size(); ++k) {
        const CheckedRectangle& r = check.rectangles[k];
        out << "    {\"number\": " << r.number << ", \"line\": " << r.line;
        for (int f = 0; f < kRectangleFields; ++f) {
            out << ", " << jsonString(rectangleCells()[f].name) << ": " << jsonNumber(r.value[f]);
        }
        out << ", \"text\": [";
        for (int f = 0; f < kRectangleFields; ++f) {
            out << (f > 0 ? ", " : "") << jsonString(r.text[f]);
        }
        out << "]}" << (k + 1 < check.rectangles.size() ? "," : "") << "\n";
    }
    out << "  ],\n  \"derived\": {\"fieldSize\": " << jsonNumber(check.fieldSize)
        << ", \"pupilRadius\": " << jsonNumber(check.pupilRadius) << ", \"sourceShifts\": [";
    for (std::size_t k = 0; k < check.sourceShifts.size(); ++k) {
        out << (k > 0 ? ", " : "") << jsonNumber(check.sourceShifts[k]);
    }
    out << "], \"effectiveSigma\": [";
    for (std::size_t k = 0; k < check.effectiveSigma.size(); ++k) {
        out << (k > 0 ? ", " : "") << jsonNumber(check.effectiveSigma[k]);
    }
    const auto edges = edgeMethod(check);
    out << "], \"edges\": "
        << (!edges           ? std::string("null")
            : edges->problem ? "\"linear\""
                             : "\"exact\"");
    out << "},\n  \"warnings\": [";
    for (std::size_t k = 0; k < check.warnings.size(); ++k) {
        const CheckWarning& w = check.warnings[k];
        out << (k > 0 ? ",\n" : "\n") << "    {\"code\": " << jsonString(w.code)
            << ", \"line\": " << w.line << ", \"message\": " << jsonString(w.message) << "}";
    }
    out << (check.warnings.empty() ? "]\n" : "\n  ]\n") << "}\n";
}

int checkCommand(const CheckOptions& options) {
    // "-" is the standard input; any other path must be a regular file, so that a FIFO or a
    // device is refused at once instead of waited on.
    const std::string path = options.path == "-" ? kStandardInputPath : options.path;
    if (options.path != "-") {
        if (auto problem = inputFileProblem(options.path)) {
            throw CommandFailure(*problem, kExitUsage);
        }
    }
    std::optional<InputCheck> check;
    try {
        check = checkInputTable(path);
    } catch (const std::runtime_error& e) {
        throw CommandFailure(e.what(), kExitUsage);
    }
    if (!check) {
        throw CommandFailure(inputFileProblem(path).value_or(path + ": cannot read"), kExitUsage);
    }
    if (options.json) {
        printJson(*check, std::cout);
    } else {
        printText(*check, options.all, std::cout);
    }
    std::cout << std::flush;
    return check->warnings.empty() ? kExitSuccess : kExitFlawed;
}

}  // namespace

Command addCheckCommand(CLI::App& app) {
    auto options = std::make_shared<CheckOptions>();
    CLI::App* command = app.add_subcommand(
        "check", "Show what the engine reads from an input table, with warnings");
    command->add_option("FILE", options->path, "the input table (- for the standard input)")
        ->required();
    command->add_flag("-a,--all", options->all, "list every rectangle, not only the first 10");
    command->add_flag("--json", options->json,
                      "one JSON object on stdout instead (every rectangle; NaN and infinities "
                      "as strings)");
    command->footer(
        "The table is read by the engine's own reader: every parameter with its unit and the\n"
        "value as converted, the rectangles as stored (edges clamped), the pupil radius, the\n"
        "source shifts in samples and the effective sigma they give, whether the image's band\n"
        "fits the grid (then metrics and sweep find edges exactly). Warnings (FILE:LINE:\n"
        "warning: ...) name the cause, the figure and what to do, for the traps of the format\n"
        "(caps, clamped edges, cells without a number, a decimal comma, a file without tabs,\n"
        "rectCount against the rows present, reversed edges, overlapping rectangles, |t| > 1,\n"
        "pitch, wavelength or na not above 0, NaN cells, an empty grid) and for the limits of the\n"
        "fixed model (source points snapped or lopsided, tilt, a pupil below 10 samples, orders\n"
        "past the grid's edge, odd N, sigma > 1, the scalar model above NA 0.6, defocus there);\n"
        "docs/model-limits.md gives the measured size of each. `aerial run` repeats them.\n"
        "A FIFO or a device is refused at once.\n" +
        std::string(kExitStatusHelp));
    return {command, [options] { return checkCommand(*options); }};
}

}  // namespace aerial::tools
