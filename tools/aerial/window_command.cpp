// aerial window: the process window of a focus × dose sweep (summary.csv of `aerial sweep`),
// and MEEF from a sweep of the mask's feature size.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "aerial/command.hpp"
#include "io/files/file_io.hpp"
#include "io/json/json.hpp"
#include "study/analysis/metrics_report.hpp"
#include "study/analysis/process_window.hpp"
#include "study/analysis/sweep_summary.hpp"
#include "study/plotting/gnuplot.hpp"
#include "study/plotting/window_plots.hpp"
#include "study/support/single_run.hpp"

namespace aerial::tools {

namespace {

namespace fs = std::filesystem;

struct WindowOptions {
    std::string summary;
    std::optional<double> target;
    std::string tolerance = "10%";
    std::optional<std::string> el;
    std::optional<double> dof;
    bool json = false;
    std::string output;
    std::string focusColumn;
    std::string doseColumn;
    std::string cdColumn = "cd";
    int fitDegree = 0;
    std::string meef;
};

std::string num(double value) {
    if (!std::isfinite(value)) {
        return "none";
    }
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

// "10%", "10 %" or "10": a percentage, returned as a fraction.
double parsePercent(const std::string& option, const std::string& text) {
    std::string t = text;
    while (!t.empty() && (t.back() == '%' || t.back() == ' ')) {
        t.pop_back();
    }
    char* end = nullptr;
    const double value = std::strtod(t.c_str(), &end);
    const bool whole = !t.empty() && end == t.c_str() + t.size();
    if (!whole || !(value > 0.0) || !std::isfinite(value) || value >= 100.0) {
        throw CommandFailure("window: " + option + ": \"" + text +
                                 "\" is not a percentage between 0 and 100",
                             2);
    }
    return value / 100.0;
}

std::string readText(const std::string& path) {
    if (const auto problem = inputFileProblem(path, "a sweep summary")) {
        throw CommandFailure(*problem, kExitUsage);
    }
    try {
        return readWholeFile(path);
    } catch (const FileError& e) {
        throw CommandFailure(e.what(), kExitUsage);
    }
}

std::string pickColumn(const SweepSummary& s, const std::string& given,
                       const std::vector<std::string>& candidates, const std::string& what) {
    if (!given.empty()) {
        s.column(given);  // throws naming the columns
        return given;
    }
    for (const std::string& name : candidates) {
        if (s.has(name)) {
            return name;
        }
    }
    std::string names;
    for (const std::string& c : candidates) {
        names += (names.empty() ? "" : " or ") + c;
    }
    throw SummaryError("no " + what + " column (" + names + "); name it with --" + what +
                       "-column");
}

std::vector<double> distinctValues(const SweepSummary& s, std::size_t column) {
    std::set<double> values;
    for (std::size_t r = 0; r < s.rows.size(); ++r) {
        char* end = nullptr;
        const std::string& text = s.rows[r][column];
        const double v = std::strtod(text.c_str(), &end);
        if (end == text.c_str() || *end != '\0' || !std::isfinite(v)) {
            throw SummaryError("line " + std::to_string(r + 2) + ": " + s.header[column] + " \"" +
                               text + "\" is not a number");
        }
        values.insert(v);
    }
    return {values.begin(), values.end()};
}

void runMeef(const WindowOptions& o, const SweepSummary& s) {
    const std::size_t maskColumn = s.column(o.meef);
    const std::size_t cdColumn = s.column(o.cdColumn);
    // One slope per combination of the other swept columns, in the order of their values:
    // numbers by value (50 before 100) and before any other text, which goes by its bytes.
    const auto valueOrder = [](const std::vector<std::string>& a,
                               const std::vector<std::string>& b) {
        const auto number = [](const std::string& text) {
            char* end = nullptr;
            const double v = std::strtod(text.c_str(), &end);
            return !text.empty() && *end == '\0' && !std::isnan(v) ? std::optional<double>(v)
                                                                    : std::nullopt;
        };
        for (std::size_t k = 0; k < a.size() && k < b.size(); ++k) {
            const std::optional<double> x = number(a[k]);
            const std::optional<double> y = number(b[k]);
            if (x && y && *x != *y) {
                return *x < *y;
            }
            if (x.has_value() != y.has_value()) {
                return x.has_value();
            }
            if (!x && a[k] != b[k]) {
                return a[k] < b[k];
            }
        }
        return a.size() < b.size();
    };
    std::map<std::vector<std::string>, std::pair<std::vector<double>, std::vector<double>>,
             decltype(valueOrder)>
        groups(valueOrder);
    std::vector<std::string> others;
    for (const std::string& axis : s.axes) {
        if (axis != o.meef) {
            others.push_back(axis);
        }
    }
    for (std::size_t r = 0; r < s.rows.size(); ++r) {
        std::vector<std::string> key;
        key.reserve(others.size());
        for (const std::string& axis : others) {
            key.push_back(s.rows[r][s.column(axis)]);
        }
        const double mask = s.number(r, maskColumn);
        const double cd = s.number(r, cdColumn);
        auto& group = groups[key];
        if (std::isfinite(mask) && std::isfinite(cd)) {
            group.first.push_back(mask);
            group.second.push_back(cd);
        }
    }
    // A bias (mask.gds.bias) moves each edge: the mask feature changes by twice it.
    const bool perEdge = o.meef.size() >= 4 && o.meef.compare(o.meef.size() - 4, 4, "bias") == 0;
    const double scale = perEdge ? 0.5 : 1.0;
    std::ostringstream text;
    json::Json meef = json::Json::array();
    for (const auto& [key, points] : groups) {
        const double slope = scale * leastSquaresSlope(points.first, points.second);
        std::string where;
        json::Json group;
        for (std::size_t k = 0; k < others.size(); ++k) {
            where += (k ? ", " : "") + others[k] + " " + key[k];
            group[others[k]] = key[k];
        }
        group["points"] = points.first.size();
        group["meef"] = json::number(slope);
        meef.push_back(group);
        text << "MEEF " << num(slope) << " (" << points.first.size() << " points"
             << (where.empty() ? "" : ", " + where) << ")\n";
    }
    const json::Json report = {{"summary", o.summary},
                               {"mask_column", o.meef},
                               {"per_edge_bias", perEdge},
                               {"meef", meef}};
    const std::string what =
        perEdge ? "half the slope of " + o.cdColumn + " against " + o.meef +
                      " (a bias on every side: the mask feature grows by twice it)"
                : "slope of " + o.cdColumn + " against " + o.meef;
    std::cout << (o.json ? json::line(report)
                         : "MEEF: " + what + " by least squares\n" + text.str())
              << std::flush;
}

void runWindow(const WindowOptions& o) {
    SweepSummary s;
    try {
        s = parseSweepSummary(readText(o.summary));
    } catch (const SummaryError& e) {
        throw CommandFailure(o.summary + ": " + e.what(), kExitUsage);
    }
    if (!o.meef.empty()) {
        try {
            runMeef(o, s);
        } catch (const SummaryError& e) {
            throw CommandFailure(o.summary + ": " + e.what(), kExitUsage);
        }
        return;
    }
    if (!o.target) {
        throw CommandFailure("window: --target is needed (the CD to print)", kExitUsage);
    }
    if (!(*o.target > 0.0) || !std::isfinite(*o.target)) {
        throw CommandFailure("window: --target must be a positive number", kExitUsage);
    }
    const double tolerance = parsePercent("--tolerance", o.tolerance);
    const double latitude = parsePercent("--el", o.el.value_or("5"));
    if (o.dof && !(*o.dof > 0.0 && std::isfinite(*o.dof))) {
        throw CommandFailure("window: --dof must be a positive number", kExitUsage);
    }
    if (o.fitDegree < 0 || o.fitDegree > 6) {
        throw CommandFailure("window: --fit-degree must be 0 (straight lines) to 6", kExitUsage);
    }

    FocusExposureMatrix matrix;
    std::string focusName;
    std::string doseName;
    try {
        focusName = pickColumn(s, o.focusColumn, {"defocus", "optics.defocus"}, "focus");
        doseName = pickColumn(s, o.doseColumn, {"dose", "resist.dose"}, "dose");
        const std::size_t fc = s.column(focusName);
        const std::size_t dc = s.column(doseName);
        const std::size_t cc = s.column(o.cdColumn);
        matrix.focus = distinctValues(s, fc);
        matrix.dose = distinctValues(s, dc);
        if (matrix.dose.front() <= 0.0) {
            throw SummaryError("dose " + num(matrix.dose.front()) + " is not positive");
        }
        matrix.cd.assign(matrix.focus.size(),
                         std::vector<double>(matrix.dose.size(), std::nan("")));
        std::vector<std::vector<bool>> seen(matrix.focus.size(),
                                            std::vector<bool>(matrix.dose.size(), false));
        for (std::size_t r = 0; r < s.rows.size(); ++r) {
            const double f = std::strtod(s.rows[r][fc].c_str(), nullptr);
            const double d = std::strtod(s.rows[r][dc].c_str(), nullptr);
            const auto i = static_cast<std::size_t>(
                std::lower_bound(matrix.focus.begin(), matrix.focus.end(), f) - matrix.focus.begin());
            const auto j = static_cast<std::size_t>(
                std::lower_bound(matrix.dose.begin(), matrix.dose.end(), d) - matrix.dose.begin());
            if (seen[i][j]) {
                std::string message = "line " + std::to_string(r + 2) + ": a second row for ";
                message += focusName + " " + s.rows[r][fc] + ", ";
                message += doseName + " " + s.rows[r][dc];
                message += " (a third parameter was swept: give a summary of focus and dose only)";
                throw SummaryError(message);
            }
            seen[i][j] = true;
            matrix.cd[i][j] = s.number(r, cc);
        }
    } catch (const SummaryError& e) {
        throw CommandFailure(o.summary + ": " + e.what(), kExitUsage);
    }

    WindowSettings settings;
    settings.target = *o.target;
    settings.tolerance = tolerance;
    settings.fitDegree = o.fitDegree;
    std::optional<ProcessWindow> pw;
    try {
        pw.emplace(matrix, settings);
    } catch (const WindowError& e) {
        throw CommandFailure(o.summary + ": " + e.what(), kExitUsage);
    }
    const std::optional<Window> atEl = pw->atLatitude(latitude);
    const std::optional<Window> atDof = o.dof ? pw->atDepthOfFocus(*o.dof) : std::nullopt;
    const std::optional<Window>& reference = o.el || !o.dof ? atEl : atDof;
    double bestFocus =
        reference ? 0.5 * (reference->focusLow + reference->focusHigh) : std::nan("");
    const double focusSpan = matrix.focus.back() - matrix.focus.front();
    if (std::abs(bestFocus) < 1e-9 * focusSpan) {
        bestFocus = 0.0;  // the rounding of a symmetric window's ends, not an offset
    }
    const double doseToSize = reference ? pw->doseToSize(bestFocus) : std::nan("");
    double maxLatitude = 0.0;
    for (const DoseRange& r : pw->ranges()) {
        if (std::isfinite(r.low) && r.high > r.low) {
            maxLatitude = std::max(maxLatitude, (r.high - r.low) / (0.5 * (r.low + r.high)));
        }
    }

    const std::string elText = num(100.0 * latitude) + " %";
    if (o.json) {
        using json::number;
        const auto window = [](const std::optional<Window>& w) -> json::Json {
            if (!w) {
                return nullptr;
            }
            return {{"focus", {number(w->focusLow), number(w->focusHigh)}},
                    {"dose", {number(w->doseLow), number(w->doseHigh)}},
                    {"dof", number(w->dof())},
                    {"el_percent", number(100.0 * w->latitude())}};
        };
        json::Json j;
        j["summary"] = o.summary;
        j["focus_column"] = focusName;
        j["dose_column"] = doseName;
        j["target"] = number(*o.target);
        j["tolerance_percent"] = number(100.0 * tolerance);
        j["fit_degree"] = o.fitDegree;
        j["el_percent"] = number(100.0 * latitude);
        j["dof_at_el"] = number(atEl ? atEl->dof() : std::nan(""));
        j["window_at_el"] = window(atEl);
        if (o.dof) {
            j["dof"] = number(*o.dof);
            j["el_percent_at_dof"] = number(atDof ? 100.0 * atDof->latitude() : std::nan(""));
            j["window_at_dof"] = window(atDof);
        }
        j["best_focus"] = number(bestFocus);
        j["dose_to_size"] = number(doseToSize);
        j["max_el_percent"] = number(100.0 * maxLatitude);
        // The in-tolerance dose range at the sampled foci.
        json::Json ranges = json::Json::array();
        for (std::size_t i = 0; i < matrix.focus.size(); ++i) {
            const DoseRange r = pw->rangeAt(matrix.focus[i]);
            ranges.push_back(
                {{"focus", number(r.focus)}, {"dose", {number(r.low), number(r.high)}}});
        }
        j["ranges"] = ranges;
        std::cout << json::line(j);
    } else {
        std::ostringstream t;
        t << o.summary << ": " << matrix.focus.size() << " " << focusName << " × "
          << matrix.dose.size() << " " << doseName << " values; CD target " << num(*o.target)
          << " ± " << num(100.0 * tolerance) << " % (" << num(*o.target * (1 - tolerance))
          << " .. " << num(*o.target * (1 + tolerance)) << "), Bossung fit "
          << (o.fitDegree == 0 ? std::string("none (straight lines)")
                               : "of degree " + std::to_string(o.fitDegree))
          << "\n";
        t << "in-tolerance " << doseName << " range at each " << focusName << ":\n";
        for (const double f : matrix.focus) {
            const DoseRange r = pw->rangeAt(f);
            t << "  " << num(f) << ": "
              << (std::isfinite(r.low) ? num(r.low) + " .. " + num(r.high) : "none") << "\n";
        }
        if (atEl) {
            t << "DOF at EL " << elText << ": " << num(atEl->dof()) << " (" << focusName << " "
              << num(atEl->focusLow) << " .. " << num(atEl->focusHigh) << ", " << doseName << " "
              << num(atEl->doseLow) << " .. " << num(atEl->doseHigh) << ")\n";
        } else {
            t << "DOF at EL " << elText << ": none (the largest EL is "
              << num(100.0 * maxLatitude) << " %)\n";
        }
        if (o.dof) {
            if (atDof) {
                t << "EL at DOF " << num(*o.dof) << ": " << num(100.0 * atDof->latitude())
                  << " % (" << focusName << " " << num(atDof->focusLow) << " .. "
                  << num(atDof->focusHigh) << ", " << doseName << " " << num(atDof->doseLow)
                  << " .. " << num(atDof->doseHigh) << ")\n";
            } else {
                t << "EL at DOF " << num(*o.dof) << ": none (no " << focusName
                  << " range that long stays in tolerance)\n";
            }
        }
        t << "best focus: " << num(bestFocus) << " (centre of the window)\n";
        t << "dose to size at best focus: " << num(doseToSize) << "\n";
        t << "largest EL (at one focus): " << num(100.0 * maxLatitude) << " %\n";
        std::cout << t.str();
    }
    std::cout << std::flush;

    if (!o.output.empty()) {
        std::error_code error;
        fs::create_directories(o.output, error);
        if (error) {
            throw CommandFailure(o.output + ": cannot create: " + error.message(), kExitOutput);
        }
        WindowPlotOptions plot;
        plot.subtitle = fs::path(o.summary).filename().string() + ": target " + num(*o.target) +
                        " ± " + num(100.0 * tolerance) + " %";
        plot.focusLabel = focusName;
        plot.cdLabel = o.cdColumn;
        plot.atLatitude = atEl;
        plot.atLatitudeLabel = "DOF " + num(atEl ? atEl->dof() : std::nan("")) + " at EL " + elText;
        plot.atDepthOfFocus = atDof;
        plot.atDepthOfFocusLabel =
            "EL " + num(atDof ? 100.0 * atDof->latitude() : std::nan("")) + " % at DOF " +
            num(o.dof.value_or(0.0));
        PlotTarget target;
        try {
            plot.title = "Exposure-defocus window";
            target.path = (fs::path(o.output) / "window.png").string();
            runGnuplot(target, exposureDefocusScript(*pw, plot));
            plot.title = "Bossung curves";
            target.path = (fs::path(o.output) / "bossung.png").string();
            runGnuplot(target, bossungScript(*pw, plot));
        } catch (const PlotError& e) {
            throw CommandFailure(std::string("window: plot: ") + e.what(), kExitOutput);
        }
        if (!o.json) {
            std::cout << "plots: " << (fs::path(o.output) / "window.png").string() << ", "
                      << (fs::path(o.output) / "bossung.png").string() << "\n";
        }
    }
}

}  // namespace

Command addWindowCommand(CLI::App& app) {
    auto options = std::make_shared<WindowOptions>();
    CLI::App* cmd = app.add_subcommand(
        "window",
        "The process window of a focus × dose sweep: where the CD stays within tolerance of the\n"
        "target, the depth of focus (DOF) at an exposure latitude (EL), the EL at a DOF, best\n"
        "focus and the dose to size; or, with --meef, the mask error factor of a sweep of the\n"
        "mask's feature size.");
    cmd->add_option("summary", options->summary, "summary.csv written by aerial sweep")
        ->required();
    cmd->add_option("--target", options->target, "the CD to print (the summary's CD unit)");
    cmd->add_option("--tolerance", options->tolerance, "allowed CD error, percent of the target")
        ->capture_default_str();
    cmd->add_option("--el", options->el,
                    "exposure latitude for the DOF, percent (default 5 unless --dof is given)");
    cmd->add_option("--dof", options->dof, "depth of focus for the EL (the focus column's unit)");
    cmd->add_flag("--json", options->json, "print the results as JSON");
    cmd->add_option("-o,--output", options->output,
                    "directory for window.png (the exposure-defocus window) and bossung.png");
    cmd->add_option("--focus-column", options->focusColumn,
                    "focus column (default: defocus or optics.defocus)");
    cmd->add_option("--dose-column", options->doseColumn,
                    "dose column (default: dose or resist.dose)");
    cmd->add_option("--cd-column", options->cdColumn, "CD column")->capture_default_str();
    cmd->add_option("--fit-degree", options->fitDegree,
                    "degree of a polynomial fitted through focus at each dose; 0: straight\n"
                    "lines between the sampled foci (a fit is exact for a polynomial Bossung but\n"
                    "biased for a flat top with steep sides)")
        ->capture_default_str();
    cmd->add_option("--meef", options->meef,
                    "the summary's mask feature size column: print the slope of the CD against\n"
                    "it (one per combination of the other swept columns) instead of a window;\n"
                    "a column named ...bias (mask.gds.bias) is a bias on every side, which\n"
                    "grows the feature by twice it: half the slope");
    cmd->footer(
        "EL is (e2 - e1) / ((e1 + e2) / 2) for the doses e1..e2 of a window; a window is a\n"
        "rectangle of focus x dose inside which every CD is within tolerance. Between sampled\n"
        "doses the CD is interpolated linearly; through focus too, or by a fit. Rows whose\n"
        "status is not ok count as not printing. Best focus is the centre of the window (the\n"
        "one at --el, or at --dof when only that is given). A CSV that is not a sweep summary of\n"
        "focus and dose (or, with --meef, of the named column) is status 2.\n" +
        std::string(kExitStatusHelp));
    return {cmd, [options] {
        runWindow(*options);
        return kExitSuccess;
    }};
}

}  // namespace aerial::tools
