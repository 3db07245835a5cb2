// aerial check: what the engine will read from an input table, and what deserves a warning.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "aerial/command.hpp"
#include "io/json/json.hpp"
#include "study/analysis/image_metrics.hpp"
#include "study/inputs/input_check.hpp"
#include "study/inputs/input_layout.hpp"
#include "study/support/single_run.hpp"

namespace aerial::tools {

namespace {

// The help of --all and its flag text say "first 10" in words; change them together with this
// number.
constexpr int kRectanglesShown = 10;

// Filled by the parser and read by checkCommand. `all` affects the text form alone, since the JSON
// form lists every rectangle in any case.
struct CheckOptions {
    std::string path;
    bool all = false;
    bool json = false;
};

// Text as wide as the column or wider comes back whole, so a long number shifts its row instead of
// losing digits. Nothing is added between columns either: padded("26", 4, true) gives two spaces
// and "26".
std::string padded(const std::string& text, std::size_t width, bool right = false) {
    if (text.size() >= width) {
        return text;
    }
    const std::string fill(width - text.size(), ' ');
    return right ? fill + text : text + fill;
}

// Sized by a first pass: %.2f of a large value has hundreds of digits.
std::string fixed2(double value) {
    // With a null buffer of size 0 snprintf writes nothing and returns the length needed, without
    // the terminator; a negative result means the conversion failed.
    const int length = std::snprintf(nullptr, 0, "%.2f", value);
    if (length < 0) {
        return "?";
    }
    // The string holds the digits only. The second call is given one byte more, so that its
    // terminator lands on the string's own.
    std::string text(static_cast<std::size_t>(length), '\0');
    (void)std::snprintf(text.data(), text.size() + 1, "%.2f", value);  // sized above
    return text;
}

// Three significant digits rather than three decimals, in spite of the name: 0.12345 prints as
// 0.123 and 12.345 as 12.3.
std::string fixed3(double value) {
    value += 0.0;  // -0 prints as 0
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.3g", value);  // at most 10 chars
    return text;
}

// What `metrics` and `sweep` will do between samples, told before the run; nothing without a
// grid or a pupil.
struct EdgeMethodAhead {
    // The grid size as a whole number; a fraction in the table's value is cut off.
    int samples;
    double band;                         // floor(R): the image holds frequencies up to 2 x band
    std::optional<std::string> problem;  // why the band does not fit, when it does not
};

// Shared by printText and printJson, so both forms report the same method. An empty result means
// there is nothing to tell; a result without a problem means exact edges.
std::optional<EdgeMethodAhead> edgeMethod(const InputCheck& check) {
    const double n = check.parameters[kGridSizeIndex].value;
    // Written as !(n >= 4.0) so that a NaN grid size is turned away too; n < 4.0 would let it
    // through to the cast below.
    if (!(n >= 4.0) || !std::isfinite(check.pupilRadius) || check.pupilRadius == 0.0) {
        return std::nullopt;
    }
    const int samples = static_cast<int>(n);
    // The sign of the radius does not matter to the band: a radius of 7.6 or -7.6 gives band 7,
    // and the image then holds frequencies up to 14.
    return EdgeMethodAhead{samples, std::floor(std::fabs(check.pupilRadius)),
                           pupilBandProblem(samples, check.pupilRadius)};
}

// Writes the parameters, the rectangles, the derived figures and last the warnings, so that the
// count of warnings closes the report. Nothing is computed from the file again: all figures come
// from `check`.
void printText(const InputCheck& check, bool all, std::ostream& out) {
    out << check.path << ": what aerial-engine reads\n";
    out << "parameters (line, name, unit, value as converted):\n";
    for (const CheckedParameter& p : check.parameters) {
        out << "  " << padded(std::to_string(p.cell->row + 1), 4, true) << "  "
            << padded(p.cell->name, 11) << padded(p.cell->unit, 8) << numberText(p.value) << "\n";
    }
    const auto count = check.rectangles.size();
    out << "rectangles: " << count;
    // front() and back() need at least one rectangle, so an empty table gets the bare count and,
    // further down, no column heads.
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
    // With 25 rectangles and no --all, shown is 10 and the closing line says "15 more".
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
    // One shift that is NaN or infinite is enough to drop the whole source line, as the points
    // could not be placed with it.
    const bool placed = std::all_of(check.sourceShifts.begin(), check.sourceShifts.end(),
                                    [](double v) { return std::isfinite(v); });
    if (!placed || !(check.pupilRadius != 0.0) || !std::isfinite(check.pupilRadius)) {
        out << "source: no pupil to place the 13 points in (see the warnings)\n";
    } else {
        out << "source: shifts";
        for (double shift : check.sourceShifts) {
            // Adding 0.0 turns a -0 into 0, so the centre point never shows a minus sign.
            out << " " << numberText(shift + 0.0);
        }
        out << " samples for i or j = -2..2; effective sigma";
        // i runs over the array's places 0 to 4, which stand for -2 to +2. Place 2 is the centre
        // and is left out, so the four numbers match the labels -2, -1, +1, +2 printed after them.
        for (int i = 0; i < 5; ++i) {
            if (i != 2) {
                out << " " << fixed3(check.effectiveSigma[static_cast<std::size_t>(i)]);
            }
        }
        out << " (i = -2, -1, +1, +2)\n";
    }
    // Without a usable grid or pupil no line about edges appears at all.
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

// Carries the same facts as printText, plus the raw text of each cell beside its converted value
// and the code of each warning. Values go through number() because JSON itself has no NaN or
// infinity.
void printJson(const InputCheck& check, std::ostream& out) {
    using json::Json;
    using json::number;
    Json j;
    j["file"] = json::string(check.path);
    j["lines"] = check.fileLines;
    j["gridSizeRead"] = check.gridSizeRead;
    j["rectCountRead"] = check.rectCountRead;
    Json parameters = Json::array();
    for (const CheckedParameter& p : check.parameters) {
        parameters.push_back({{"name", p.cell->name},
                              {"unit", p.cell->unit},
                              {"line", p.cell->row + 1},
                              {"column", kParameterColumn},
                              {"text", json::string(p.text)},
                              {"value", number(p.value)}});
    }
    j["parameters"] = parameters;
    // Made an array from the start, so a table without rectangles still yields a list.
    Json rectangles = Json::array();
    for (const CheckedRectangle& r : check.rectangles) {
        Json item;
        item["number"] = r.number;
        item["line"] = r.line;
        Json text = Json::array();
        // The converted values are keyed by the cells' names, while the raw texts go into one
        // array by position; both follow the order of rectangleCells().
        for (int f = 0; f < kRectangleFields; ++f) {
            item[rectangleCells()[f].name] = number(r.value[f]);
            text.push_back(json::string(r.text[f]));
        }
        item["text"] = text;
        rectangles.push_back(item);
    }
    j["rectangles"] = rectangles;
    Json shifts = Json::array();
    for (const double s : check.sourceShifts) {
        shifts.push_back(number(s));
    }
    Json sigma = Json::array();
    for (const double s : check.effectiveSigma) {
        sigma.push_back(number(s));
    }
    // In the JSON "edges" has three states: null when no method can be told, "linear" when the
    // band does not fit, and "exact" when it does.
    const auto edges = edgeMethod(check);
    j["derived"] = {{"fieldSize", number(check.fieldSize)},
                    {"pupilRadius", number(check.pupilRadius)},
                    {"sourceShifts", shifts},
                    {"effectiveSigma", sigma},
                    {"edges", !edges ? Json(nullptr) : Json(edges->problem ? "linear" : "exact")}};
    Json warnings = Json::array();
    for (const CheckWarning& w : check.warnings) {
        warnings.push_back({{"code", json::string(w.code)},
                            {"line", w.line},
                            {"message", json::string(w.message)}});
    }
    j["warnings"] = warnings;
    out << json::report(j, {"parameters", "rectangles", "warnings"});
}

// Turns the options into one read of the table, one report on stdout and an exit status. Failures
// to read are thrown as usage errors before anything is printed.
int checkCommand(const CheckOptions& options) {
    // "-" is the standard input; any other path must be a regular file, so that a FIFO or a
    // device is refused at once instead of waited on.
    const std::string path = options.path == "-" ? kStandardInputPath : options.path;
    // The standard input skips this test, since it may well be a pipe.
    if (options.path != "-") {
        if (auto problem = inputFileProblem(options.path)) {
            throw CommandFailure(*problem, kExitUsage);
        }
    }
    std::optional<InputCheck> check;
    try {
        check = checkInputTable(path);
    } catch (const std::runtime_error& e) {
        // Whatever the reader throws as a runtime_error is laid to the input, so it ends with the
        // usage status like a missing file.
        throw CommandFailure(e.what(), kExitUsage);
    }
    if (!check) {
        // An empty result carries no reason, so the path is examined again for one, with "cannot
        // read" as the fallback.
        throw CommandFailure(inputFileProblem(path).value_or(path + ": cannot read"), kExitUsage);
    }
    if (options.json) {
        printJson(*check, std::cout);
    } else {
        printText(*check, options.all, std::cout);
    }
    std::cout << std::flush;
    // Warnings do not stop the report but do change the status, so a script can tell a table
    // without warnings from the status alone.
    return check->warnings.empty() ? kExitSuccess : kExitFlawed;
}

}  // namespace

// The options live in a shared_ptr because they are used after this function returns: the parser
// writes into them, and the returned callback, which holds its own copy of the pointer, reads
// them. The Command must therefore stay alive until parsing is over.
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
