/*
 * Turns a parsed sweep summary into one of two studies and renders them: the focus-dose window of
 * a target CD, or the slope of the CD against a mask column for each setting of the other swept
 * columns. studyWindow checks the request, picks the columns, lays the rows on a grid and hands
 * that grid to ProcessWindow. The resulting WindowStudy is what windowJson, windowText and
 * plotWindow read, and they dereference its target and window unchecked, so it has to come from a
 * studyWindow that returned. studyMeef fills a MeefStudy for meefJson and meefText in the same
 * way. Errors of the summary, window, file and plot helpers are caught here and rethrown as
 * WindowFailure, whose kind tells the front end what went wrong.
 */
#include "study/window/window_study.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "io/files/file_io.hpp"
#include "study/plotting/gnuplot.hpp"
#include "study/plotting/window_plots.hpp"
#include "study/support/single_run.hpp"
#include "study/sweep/sweep_plan.hpp"

namespace aerial::tools {

namespace {

namespace fs = std::filesystem;

// Six significant digits, so 0.1234567 prints as 0.123457. NaN and infinity become "none", which
// lets the reports pass a missing result straight through.
std::string num(double value) {
    if (!std::isfinite(value)) {
        return "none";
    }
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

// Being noreturn, it can end a catch block in a function that returns a value, as in parseSummary.
[[noreturn]] void usage(const std::string& what) { throw WindowFailure(what, WindowFailure::Usage); }

// "10%", "10 %" or "10": a percentage, returned as a fraction.
double parsePercent(const std::string& option, const std::string& text) {
    std::string t = text;
    // Percent signs and spaces are stripped from the end in any mix: "10 %" becomes "10 " and then
    // "10".
    while (!t.empty() && (t.back() == '%' || t.back() == ' ')) {
        t.pop_back();
    }
    char* end = nullptr;
    const double value = std::strtod(t.c_str(), &end);
    // The number must use up all that is left: "10x" stops at the x and is refused, and a lone "%"
    // has become empty by now.
    const bool whole = !t.empty() && end == t.c_str() + t.size();
    // Written as !(value > 0.0) so that NaN is refused too. 100 itself is out: as a tolerance it
    // would put the lower CD limit at zero.
    if (!whole || !(value > 0.0) || !std::isfinite(value) || value >= 100.0) {
        usage("window: " + option + ": \"" + text + "\" is not a percentage between 0 and 100");
    }
    return value / 100.0;
}

// The focus or dose column: the one named, else the summary's swept column of that kind.
std::string pickColumn(const SweepSummary& s, const std::string& given, AxisKind kind,
                       const std::string& what) {
    if (!given.empty()) {
        s.column(given);  // throws naming the columns
        return given;
    }
    // With two swept columns of the same kind, the first in the order of s.axes wins; the other
    // one then shows up as repeated grid points in focusExposureMatrix.
    for (const std::string& name : s.axes) {
        if (sweepAxisKind(name) == kind) {
            return name;
        }
    }
    throw SummaryError("no " + what + " column (" +
                       (kind == AxisKind::Focus ? "defocus or optics.defocus"
                                                : "dose or resist.dose") +
                       "); name it with --" + what + "-column");
}

// The set drops repeats and sorts ascending; focusExposureMatrix relies on both for its binary
// search and for taking the smallest dose from the front.
std::vector<double> distinctValues(const SweepSummary& s, std::size_t column) {
    std::set<double> values;
    for (std::size_t r = 0; r < s.rows.size(); ++r) {
        char* end = nullptr;
        const std::string& text = s.rows[r][column];
        const double v = std::strtod(text.c_str(), &end);
        // Refuses a cell with no number at its start, one with text after the number, and NaN or
        // infinity, which would have no usable place on a sorted axis.
        if (end == text.c_str() || *end != '\0' || !std::isfinite(v)) {
            throw SummaryError("line " + std::to_string(r + 2) + ": " + s.header[column] + " \"" +
                               text + "\" is not a number");
        }
        values.insert(v);
    }
    return {values.begin(), values.end()};
}

// The CDs of the summary on its focus × dose grid; a third swept parameter is refused.
FocusExposureMatrix focusExposureMatrix(const SweepSummary& s, const WindowStudy& w) {
    FocusExposureMatrix matrix;
    const std::size_t fc = s.column(w.focusName);
    const std::size_t dc = s.column(w.doseName);
    const std::size_t cc = s.column(w.request.cdColumn);
    matrix.focus = distinctValues(s, fc);
    matrix.dose = distinctValues(s, dc);
    // The doses are ascending, so testing the first one covers them all.
    if (matrix.dose.front() <= 0.0) {
        throw SummaryError("dose " + num(matrix.dose.front()) + " is not positive");
    }
    // Grid points for which the summary has no row stay NaN, so an incomplete sweep is accepted.
    matrix.cd.assign(matrix.focus.size(), std::vector<double>(matrix.dose.size(), std::nan("")));
    std::vector<std::vector<bool>> seen(matrix.focus.size(),
                                        std::vector<bool>(matrix.dose.size(), false));
    for (std::size_t r = 0; r < s.rows.size(); ++r) {
        // No end pointer is needed here: distinctValues has already checked every cell of both
        // columns.
        const double f = std::strtod(s.rows[r][fc].c_str(), nullptr);
        const double d = std::strtod(s.rows[r][dc].c_str(), nullptr);
        // The search finds an exact match, since the same text was parsed the same way to build
        // the axis. With foci -50, 0 and 50, a row at 0 gets index 1.
        const auto i = static_cast<std::size_t>(
            std::lower_bound(matrix.focus.begin(), matrix.focus.end(), f) - matrix.focus.begin());
        const auto j = static_cast<std::size_t>(
            std::lower_bound(matrix.dose.begin(), matrix.dose.end(), d) - matrix.dose.begin());
        // A separate flag, not a NaN test on the CD, so a repeated point is caught whatever value
        // its first row stored.
        if (seen[i][j]) {
            throw SummaryError("line " + std::to_string(r + 2) + ": a second row for " +
                               w.focusName + " " + s.rows[r][fc] + ", " + w.doseName + " " +
                               s.rows[r][dc] +
                               " (a third parameter was swept: give a summary of focus and dose "
                               "only)");
        }
        seen[i][j] = true;
        matrix.cd[i][j] = s.number(r, cc);
    }
    return matrix;
}

// Validates the request and stores the two percentages in the study as fractions. The target is
// tested for presence first, because everything after this dereferences it.
void checkRequest(const WindowRequest& o, WindowStudy& w) {
    if (!o.target) {
        usage("window: --target is needed (the CD to print)");
    }
    if (!(*o.target > 0.0) || !std::isfinite(*o.target)) {
        usage("window: --target must be a positive number");
    }
    w.tolerance = parsePercent("--tolerance", o.tolerance);
    // Without an EL in the request the latitude is still set, to 0.05, so the window at that EL is
    // computed even when only a DOF was asked for.
    w.latitude = parsePercent("--el", o.el.value_or("5"));
    if (o.dof && !(*o.dof > 0.0 && std::isfinite(*o.dof))) {
        usage("window: --dof must be a positive number");
    }
    if (o.fitDegree < 0 || o.fitDegree > 6) {
        usage("window: --fit-degree must be 0 (straight lines) to 6");
    }
}

json::Json windowOf(const std::optional<Window>& w) {
    using json::number;
    // No window becomes a JSON null, so the key stays in the report.
    if (!w) {
        return nullptr;
    }
    return {{"focus", {number(w->focusLow), number(w->focusHigh)}},
            {"dose", {number(w->doseLow), number(w->doseHigh)}},
            {"dof", number(w->dof())},
            {"el_percent", number(100.0 * w->latitude())}};
}

}  // namespace

// A problem found before opening and a failure while reading both end as the File kind, so the
// caller has one case to handle.
std::string readSummaryText(const std::string& path) {
    if (const auto problem = inputFileProblem(path, "a sweep summary")) {
        throw WindowFailure(*problem, WindowFailure::File);
    }
    try {
        return readWholeFile(path);
    } catch (const FileError& e) {
        throw WindowFailure(e.what(), WindowFailure::File);
    }
}

SweepSummary parseSummary(const std::string& text, const std::string& name) {
    try {
        return parseSweepSummary(text);
    } catch (const SummaryError& e) {
        usage(name + ": " + e.what());
    }
}

WindowStudy studyWindow(const SweepSummary& s, const WindowRequest& request) {
    WindowStudy w;
    w.request = request;
    checkRequest(request, w);
    // Declared outside the try block because it is moved into the ProcessWindow further down.
    FocusExposureMatrix matrix;
    try {
        w.focusName = pickColumn(s, request.focusColumn, AxisKind::Focus, "focus");
        w.doseName = pickColumn(s, request.doseColumn, AxisKind::Dose, "dose");
        matrix = focusExposureMatrix(s, w);
    } catch (const SummaryError& e) {
        usage(request.summary + ": " + e.what());
    }
    WindowSettings settings;
    settings.target = *request.target;
    settings.tolerance = w.tolerance;
    settings.fitDegree = request.fitDegree;
    try {
        // The matrix is moved from here on; later code reads it through w.matrix(), which needs
        // this window to exist.
        w.window.emplace(std::move(matrix), settings);
    } catch (const WindowError& e) {
        usage(request.summary + ": " + e.what());
    }
    const ProcessWindow& pw = *w.window;
    w.atEl = pw.atLatitude(w.latitude);
    w.atDof = request.dof ? pw.atDepthOfFocus(*request.dof) : std::nullopt;
    // The window that defines best focus: the one at the EL if an EL was given or no DOF was, else
    // the one at the DOF. With both given the EL wins; with neither it is the window at the
    // default 5 %.
    const std::optional<Window>& reference = request.el || !request.dof ? w.atEl : w.atDof;
    // The middle of the focus range: -40 to 60 gives 10. Without a reference window it is NaN,
    // which the reports show as no value.
    w.bestFocus = reference ? 0.5 * (reference->focusLow + reference->focusHigh) : std::nan("");
    const double focusSpan = w.matrix().focus.back() - w.matrix().focus.front();
    // The limit scales with the sampled focus range: a span of 200 snaps anything below 2e-7 to
    // zero. NaN fails the comparison and so stays NaN.
    if (std::abs(w.bestFocus) < 1e-9 * focusSpan) {
        w.bestFocus = 0.0;  // the rounding of a symmetric window's ends, not an offset
    }
    w.doseToSize = reference ? pw.doseToSize(w.bestFocus) : std::nan("");
    w.maxLatitude = 0.0;
    // EL is the width of the dose range over its centre: 19 to 21 gives 2 / 20 = 0.1. Foci with no
    // range, or one of zero width, are passed over, so the result stays 0 if none qualifies.
    for (const DoseRange& r : pw.ranges()) {
        if (std::isfinite(r.low) && r.high > r.low) {
            w.maxLatitude = std::max(w.maxLatitude, (r.high - r.low) / (0.5 * (r.low + r.high)));
        }
    }
    return w;
}

json::Json windowJson(const WindowStudy& w) {
    using json::number;
    const WindowRequest& o = w.request;
    json::Json j;
    j["summary"] = o.summary;
    j["focus_column"] = w.focusName;
    j["dose_column"] = w.doseName;
    j["target"] = number(*o.target);
    j["tolerance_percent"] = number(100.0 * w.tolerance);
    j["fit_degree"] = o.fitDegree;
    j["el_percent"] = number(100.0 * w.latitude);
    // A missing window passes NaN on to json::number, so the key is written either way.
    j["dof_at_el"] = number(w.atEl ? w.atEl->dof() : std::nan(""));
    j["window_at_el"] = windowOf(w.atEl);
    // These keys appear only when a DOF was requested. Their absence means it was not asked for; a
    // null window means that none was found.
    if (o.dof) {
        j["dof"] = number(*o.dof);
        j["el_percent_at_dof"] = number(w.atDof ? 100.0 * w.atDof->latitude() : std::nan(""));
        j["window_at_dof"] = windowOf(w.atDof);
    }
    j["best_focus"] = number(w.bestFocus);
    j["dose_to_size"] = number(w.doseToSize);
    j["max_el_percent"] = number(100.0 * w.maxLatitude);
    // The in-tolerance dose range at the sampled foci.
    json::Json ranges = json::Json::array();
    // Evaluated at the sampled foci only, in ascending order, as in the text report.
    for (const double f : w.matrix().focus) {
        const DoseRange r = w.window->rangeAt(f);
        ranges.push_back({{"focus", number(r.focus)}, {"dose", {number(r.low), number(r.high)}}});
    }
    j["ranges"] = ranges;
    return j;
}

std::string windowText(const WindowStudy& w) {
    const WindowRequest& o = w.request;
    const FocusExposureMatrix& matrix = w.matrix();
    const std::string& focusName = w.focusName;
    const std::string& doseName = w.doseName;
    const std::string elText = num(100.0 * w.latitude) + " %";
    std::ostringstream t;
    // The limits in brackets follow from target and tolerance: a target of 50 with 10 % prints 45
    // .. 55.
    t << o.summary << ": " << matrix.focus.size() << " " << focusName << " × "
      << matrix.dose.size() << " " << doseName << " values; CD target " << num(*o.target)
      << " ± " << num(100.0 * w.tolerance) << " % (" << num(*o.target * (1 - w.tolerance))
      << " .. " << num(*o.target * (1 + w.tolerance)) << "), Bossung fit "
      << (o.fitDegree == 0 ? std::string("none (straight lines)")
                           : "of degree " + std::to_string(o.fitDegree))
      << "\n";
    t << "in-tolerance " << doseName << " range at each " << focusName << ":\n";
    for (const double f : matrix.focus) {
        const DoseRange r = w.window->rangeAt(f);
        t << "  " << num(f) << ": "
          << (std::isfinite(r.low) ? num(r.low) + " .. " + num(r.high) : "none") << "\n";
    }
    if (w.atEl) {
        t << "DOF at EL " << elText << ": " << num(w.atEl->dof()) << " (" << focusName << " "
          << num(w.atEl->focusLow) << " .. " << num(w.atEl->focusHigh) << ", " << doseName << " "
          << num(w.atEl->doseLow) << " .. " << num(w.atEl->doseHigh) << ")\n";
    } else {
        // The largest EL tells the reader how far the request was from what the sweep can give.
        t << "DOF at EL " << elText << ": none (the largest EL is " << num(100.0 * w.maxLatitude)
          << " %)\n";
    }
    if (o.dof) {
        if (w.atDof) {
            t << "EL at DOF " << num(*o.dof) << ": " << num(100.0 * w.atDof->latitude()) << " % ("
              << focusName << " " << num(w.atDof->focusLow) << " .. " << num(w.atDof->focusHigh)
              << ", " << doseName << " " << num(w.atDof->doseLow) << " .. "
              << num(w.atDof->doseHigh) << ")\n";
        } else {
            t << "EL at DOF " << num(*o.dof) << ": none (no " << focusName
              << " range that long stays in tolerance)\n";
        }
    }
    t << "best focus: " << num(w.bestFocus) << " (centre of the window)\n";
    t << "dose to size at best focus: " << num(w.doseToSize) << "\n";
    t << "largest EL (at one focus): " << num(100.0 * w.maxLatitude) << " %\n";
    return t.str();
}

std::vector<std::string> plotWindow(const WindowStudy& w, const std::string& directory) {
    const WindowRequest& o = w.request;
    std::error_code error;
    // The error_code overload reports failure without throwing, so it can be turned into the
    // Output kind; a directory that already exists is no error.
    fs::create_directories(directory, error);
    if (error) {
        throw WindowFailure(directory + ": cannot create: " + error.message(),
                            WindowFailure::Output);
    }
    const std::string elText = num(100.0 * w.latitude) + " %";
    WindowPlotOptions plot;
    plot.subtitle = fs::path(o.summary).filename().string() + ": target " + num(*o.target) +
                    " ± " + num(100.0 * w.tolerance) + " %";
    plot.focusLabel = w.focusName;
    plot.cdLabel = o.cdColumn;
    plot.atLatitude = w.atEl;
    // The labels are built even without a window, with "none" for the number; whether there is a
    // window to show is carried by the optional set just before.
    plot.atLatitudeLabel = "DOF " + num(w.atEl ? w.atEl->dof() : std::nan("")) + " at EL " + elText;
    plot.atDepthOfFocus = w.atDof;
    plot.atDepthOfFocusLabel = "EL " + num(w.atDof ? 100.0 * w.atDof->latitude() : std::nan("")) +
                               " % at DOF " + num(o.dof.value_or(0.0));
    // The order matters: the first path gets the exposure-defocus plot, the second the Bossung
    // curves, and the caller receives them in this order.
    std::vector<std::string> paths = {(fs::path(directory) / "window.png").string(),
                                            (fs::path(directory) / "bossung.png").string()};
    PlotTarget target;
    try {
        plot.title = "Exposure-defocus window";
        target.path = paths[0];
        runGnuplot(target, exposureDefocusScript(*w.window, plot));
        // Only the title and the target path change between the plots; labels and windows are
        // shared. If the second plot fails, the first has already been run.
        plot.title = "Bossung curves";
        target.path = paths[1];
        runGnuplot(target, bossungScript(*w.window, plot));
    } catch (const PlotError& e) {
        throw WindowFailure(std::string("window: plot: ") + e.what(), WindowFailure::Output);
    }
    return paths;
}

namespace {

// Numbers by value (50 before 100) and before any other text, which goes by its bytes.
bool valueOrder(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // NaN counts as text: it compares unequal to everything, itself included, and would break the
    // consistent ordering that the map needs.
    const auto number = [](const std::string& text) {
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        return !text.empty() && *end == '\0' && !std::isnan(v) ? std::optional<double>(v)
                                                                : std::nullopt;
    };
    for (std::size_t k = 0; k < a.size() && k < b.size(); ++k) {
        const std::optional<double> x = number(a[k]);
        const std::optional<double> y = number(b[k]);
        // Equal numbers written differently, such as "1" and "1.0", fall through as equal, so
        // their rows land in the same group of studyMeef.
        if (x && y && *x != *y) {
            return *x < *y;
        }
        // Exactly one of the two is a number, and that one goes first.
        if (x.has_value() != y.has_value()) {
            return x.has_value();
        }
        // Both have a number or neither has, so testing one is enough here.
        if (!x && a[k] != b[k]) {
            return a[k] < b[k];
        }
    }
    // Reached when the shared elements are equal: the shorter key goes first. Keys of the same
    // length are then equivalent, as the map expects.
    return a.size() < b.size();
}

}  // namespace

// Groups the rows by the values of the other swept columns, then fits one slope per group. A
// column name missing from the summary ends as a Usage failure.
MeefStudy studyMeef(const SweepSummary& s, const std::string& summaryName,
                    const std::string& maskColumnName, const std::string& cdColumnName) {
    MeefStudy study;
    study.summary = summaryName;
    study.maskColumn = maskColumnName;
    study.cdColumn = cdColumnName;
    try {
        const std::size_t maskColumn = s.column(maskColumnName);
        const std::size_t cdColumn = s.column(cdColumnName);
        // One slope per combination of the other swept columns, in the order of their values.
        std::map<std::vector<std::string>, std::pair<std::vector<double>, std::vector<double>>,
                 decltype(&valueOrder)>
            groups(&valueOrder);
        std::vector<std::string> others;
        // The mask column is left out of the key; otherwise each mask value would form its own
        // group and there would be no slope to fit.
        for (const std::string& axis : s.axes) {
            if (axis != maskColumnName) {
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
            // The group is created before the numbers are tested, so a combination without any
            // usable row is still reported, with 0 points.
            auto& group = groups[key];
            // Both values must be finite, which keeps the two lists the same length and paired by
            // index.
            if (std::isfinite(mask) && std::isfinite(cd)) {
                group.first.push_back(mask);
                group.second.push_back(cd);
            }
        }
        // A bias (mask.gds.bias) moves each edge: the mask feature changes by twice it.
        study.perEdge = maskColumnName.size() >= 4 &&
                        maskColumnName.compare(maskColumnName.size() - 4, 4, "bias") == 0;
        // If the CD grows by 3 for each unit of bias, the feature has grown by 2, so the MEEF is 3
        // × 0.5 = 1.5.
        const double scale = study.perEdge ? 0.5 : 1.0;
        for (const auto& [key, points] : groups) {
            MeefGroup group;
            for (std::size_t k = 0; k < others.size(); ++k) {
                // The key was filled in the order of others, so the same index gives a column and
                // its value. If two rows spelled a number differently, the first spelling seen is
                // shown.
                group.where.emplace_back(others[k], key[k]);
            }
            group.points = points.first.size();
            group.meef = scale * leastSquaresSlope(points.first, points.second);
            study.groups.push_back(std::move(group));
        }
    } catch (const SummaryError& e) {
        usage(summaryName + ": " + e.what());
    }
    return study;
}

json::Json meefJson(const MeefStudy& study) {
    json::Json meef = json::Json::array();
    for (const MeefGroup& g : study.groups) {
        json::Json group;
        // The swept columns become keys beside "points" and "meef", their values kept as the
        // summary's text.
        for (const auto& [column, value] : g.where) {
            group[column] = value;
        }
        group["points"] = g.points;
        group["meef"] = json::number(g.meef);
        meef.push_back(group);
    }
    return {{"summary", study.summary},
            {"mask_column", study.maskColumn},
            {"per_edge_bias", study.perEdge},
            {"meef", meef}};
}

std::string meefText(const MeefStudy& study) {
    std::ostringstream text;
    // The heading states which slope was taken, since the factor of one half is already in the
    // numbers below it.
    text << "MEEF: "
         << (study.perEdge ? "half the slope of " + study.cdColumn + " against " +
                                 study.maskColumn +
                                 " (a bias on every side: the mask feature grows by twice it)"
                           : "slope of " + study.cdColumn + " against " + study.maskColumn)
         << " by least squares\n";
    for (const MeefGroup& g : study.groups) {
        std::string where;
        for (const auto& [column, value] : g.where) {
            where.append(where.empty() ? "" : ", ").append(column).append(" ").append(value);
        }
        // With no other swept column there is a single group, and its line shows the point count
        // alone.
        text << "MEEF " << num(g.meef) << " (" << g.points << " points"
             << (where.empty() ? "" : ", " + where) << ")\n";
    }
    return text.str();
}

}  // namespace aerial::tools
