/*
 * Turns axis names and value texts into a list of runs, and each run into its input and its
 * measurements. The axis makers sort a name into a kind, then parse and check its values; the plan
 * makers combine the values of the axes that need a run into one choice of value indices per run.
 * A choice has one entry per axis, in axis order, and the later methods look values up through it.
 * Axes that need no run stay at index 0 there until measurementsOf sets them on its own copies.
 * Bad names, values and plans are refused with SweepError.
 */
#include "study/sweep/sweep_plan.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "study/analysis/metrics_report.hpp"
#include "engine/input/input_layout.hpp"

namespace aerial::tools {

namespace {

// Strips spaces and tabs only; a text of nothing else comes back empty, which parseDouble then
// refuses.
std::string trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return "";
    }
    const std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// from_chars accepts no leading plus, so one is dropped first. The whole text must be used up:
// "1.5x" fails, and so does an empty text.
bool parseDouble(const std::string& text, double& out) {
    std::string_view view(text);
    if (!view.empty() && view.front() == '+') {
        view.remove_prefix(1);
    }
    const auto [ptr, ec] = std::from_chars(view.data(), view.data() + view.size(), out);
    return !view.empty() && ec == std::errc() && ptr == view.data() + view.size();
}

// "12", "-3", "+7": a whole number as TOML writes an integer.
bool integralText(const std::string& text) {
    const std::size_t start = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    // At most 18 digits, so that the number always fits in a 64-bit integer when valuesOf reads it
    // again.
    return text.size() > start && text.size() - start <= 18 &&
           text.find_first_not_of("0123456789", start) == std::string::npos;
}

// The input parameters a sweep may vary: every real parameter of the input table except those
// that set the sampling (pitch, wavelength), so that the tables of a sweep share their axes.
std::vector<const char*> runParameters() {
    std::vector<const char*> names;
    for (const ParameterCell& cell : kParameterCells) {
        const std::string_view name = cell.name;
        if (cell.conversion == CellConversion::Real && name != "pitch" && name != "wavelength") {
            names.push_back(cell.name);
        }
    }
    return names;
}

}  // namespace

std::vector<SweepValue> parseSweepValues(const std::string& text) {
    std::vector<SweepValue> values;
    const std::size_t colon = text.find(':');
    // A colon anywhere selects the A:B:COUNT form; without one the text is read as a list.
    if (colon != std::string::npos) {
        const std::size_t second = text.find(':', colon + 1);
        double a = 0.0;
        double b = 0.0;
        int count = 0;
        // With no second colon the count text is empty and the test below refuses the values.
        const std::string countText =
            second == std::string::npos ? "" : trim(text.substr(second + 1));
        const auto [ptr, ec] =
            std::from_chars(countText.data(), countText.data() + countText.size(), count);
        if (second == std::string::npos || !parseDouble(trim(text.substr(0, colon)), a) ||
            !parseDouble(trim(text.substr(colon + 1, second - colon - 1)), b) ||
            ec != std::errc() || ptr != countText.data() + countText.size() || count < 1 ||
            !std::isfinite(a) || !std::isfinite(b)) {
            throw SweepError("values '" + text +
                             "' are not A:B:COUNT (finite A and B, COUNT >= 1) or a list");
        }
        // Checked before the loop, so that a huge count is refused before its values take up
        // memory.
        if (count > kMaxSweepValues) {
            throw SweepError("values '" + text + "': " + std::to_string(count) +
                             " values on one axis, more than the " +
                             std::to_string(kMaxSweepValues) + " a sweep takes");
        }
        for (int k = 0; k < count; ++k) {
            // "0:1:5" gives 0, 0.25, 0.5, 0.75 and 1. The last value is B itself, not a sum that
            // rounding could move off it, and a count of 1 gives A without dividing by zero.
            const double v = count == 1 ? a : (k == count - 1 ? b : a + (b - a) * k / (count - 1));
            values.push_back({v, exactNumber(v), integralText(exactNumber(v))});
        }
        return values;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string item = trim(
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        double v = 0.0;
        // An empty entry is no number either, so "1,,2" and a trailing comma are refused.
        if (!parseDouble(item, v)) {
            throw SweepError(
                std::string("value '").append(item).append("' in '").append(text).append(
                    "' is not a number"));
        }
        values.push_back({v, item, integralText(item)});
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return values;
}

// A name not listed here is not an error but a Parameter; whether it exists is for the callers to
// settle.
AxisKind sweepAxisKind(const std::string& name) {
    if (name == "threshold" || name == "resist.threshold") {
        return AxisKind::Threshold;
    }
    if (name == "dose" || name == "resist.dose") {
        return AxisKind::Dose;
    }
    if (name == "defocus" || name == "optics.defocus") {
        return AxisKind::Focus;
    }
    if (name == "resist.height") {
        return AxisKind::Height;
    }
    return AxisKind::Parameter;
}

namespace {

// A threshold or a dose, measured on the runs rather than run: every value a positive number.
void checkMeasurementValues(const SweepAxis& axis) {
    // Axes that need a run pass through unchecked here, so a negative defocus is fine.
    if (axis.needsRun) {
        return;
    }
    if (axis.isHeight()) {
        // The level 1 − height must be a positive threshold of the developed depth.
        for (const SweepValue& v : axis.values) {
            // Written as a negated range test so that NaN, which fails every comparison, is
            // refused as well.
            if (!(v.number >= 0.0 && v.number < 1.0)) {
                throw SweepError(axis.name + " value '" + v.text +
                                 "' is not a height in 0 .. 1 (1 excluded), a fraction of the "
                                 "thickness from the bottom");
            }
        }
        return;
    }
    for (const SweepValue& v : axis.values) {
        if (!(v.number > 0.0) || !std::isfinite(v.number)) {
            throw SweepError(axis.name + " value '" + v.text + "' is not a positive number");
        }
    }
}

}  // namespace

SweepAxis makeSweepAxis(const std::string& name, const std::string& text) {
    SweepAxis axis;
    axis.name = name;
    axis.kind = sweepAxisKind(name);
    if (name == "threshold" || name == "dose") {
        axis.needsRun = false;
    } else {
        bool known = false;
        const std::vector<const char*> runNames = runParameters();
        for (const char* p : runNames) {
            known = known || name == p;
        }
        // The refusal has to come before the row lookup below, whose result is dereferenced
        // without a test.
        if (!known) {
            std::string list;
            for (const char* p : runNames) {
                list += std::string(p) + " ";
            }
            throw SweepError("unknown parameter '" + name + "'; use one of: " + list +
                             "threshold dose");
        }
        axis.needsRun = true;
        axis.row = findInputParameter(name)->row;
    }
    axis.values = parseSweepValues(text);
    checkMeasurementValues(axis);
    return axis;
}

SweepAxis makeSceneSweepAxis(const std::string& name, const std::string& text) {
    SweepAxis axis;
    axis.name = name;
    axis.kind = sweepAxisKind(name);
    // The other kinds, threshold, dose and height, are applied when a finished run is measured.
    axis.needsRun = axis.kind == AxisKind::Parameter || axis.kind == AxisKind::Focus;
    // Tests only the shape of the key. A bare "defocus" is of kind Focus but has no dot, so it is
    // refused here, while "optics.defocus" passes.
    if (axis.needsRun && (name.empty() || name.front() == '.' || name.back() == '.' ||
                          name.find('.') == std::string::npos ||
                          name.find_first_of("= \t,\"") != std::string::npos)) {
        throw SweepError("'" + name +
                         "' is not a scene key (a dotted key such as optics.defocus, "
                         "mask.lines.0.width) or threshold, dose, resist.threshold, resist.dose, "
                         "resist.height");
    }
    axis.values = parseSweepValues(text);
    checkMeasurementValues(axis);
    return axis;
}

// Starts from one measurement holding the run's own choice and multiplies it out over each axis
// that needs no run. Two thresholds and three doses give six measurements, the later axis varying
// fastest. A second pass then turns the indices into numbers.
std::vector<SweepMeasurement> SweepPlan::measurementsOf(const SweepRun& run,
                                                        double baseThreshold) const {
    std::vector<SweepMeasurement> out = {{run.choice, baseThreshold, baseDose}};
    for (std::size_t a = 0; a < axes.size(); ++a) {
        if (axes[a].needsRun) {
            continue;
        }
        std::vector<SweepMeasurement> next;
        for (const SweepMeasurement& m : out) {
            for (std::size_t v = 0; v < axes[a].values.size(); ++v) {
                // The copy keeps the indices set so far, those of the run axes included, and
                // changes this axis alone.
                SweepMeasurement n = m;
                n.choice[a] = v;
                next.push_back(n);
            }
        }
        out = std::move(next);
    }
    // Threshold and dose are both gathered before they are combined, so the order of the axes does
    // not affect the result.
    for (SweepMeasurement& m : out) {
        double threshold = baseThreshold;
        double dose = baseDose;
        for (std::size_t a = 0; a < axes.size(); ++a) {
            if (axes[a].isThreshold()) {
                threshold = axes[a].values[m.choice[a]].number;
            } else if (axes[a].isDose()) {
                dose = axes[a].values[m.choice[a]].number;
            } else if (axes[a].isHeight()) {
                // The height counts from the bottom and the threshold is its complement: a height
                // of 0.25 is measured at 0.75.
                threshold = 1.0 - axes[a].values[m.choice[a]].number;
            }
        }
        m.dose = dose;
        // A threshold of 0.3 at dose 1.2 becomes 0.25 on the image before dose. When each dose has
        // its own image, the dose is already in it, and dividing would count it twice.
        m.threshold = dosePerImage ? threshold : threshold / dose;
    }
    return out;
}

// The order is that of the dose axis's values, which imageDoseIndex relies on. Without such an
// axis the list holds just baseDose, matching index 0 there.
std::vector<double> SweepPlan::imageDoses() const {
    for (const SweepAxis& axis : axes) {
        if (axis.isDose()) {
            std::vector<double> doses;
            for (const SweepValue& v : axis.values) {
                doses.push_back(v.number);
            }
            return doses;
        }
    }
    return {baseDose};
}

std::size_t SweepPlan::imageDoseIndex(const SweepMeasurement& m) const {
    for (std::size_t a = 0; a < axes.size(); ++a) {
        if (axes[a].isDose()) {
            return m.choice[a];
        }
    }
    return 0;
}

std::size_t sweepRunCount(const std::vector<SweepAxis>& axes) {
    std::size_t count = 1;
    for (const SweepAxis& axis : axes) {
        if (!axis.needsRun) {
            continue;
        }
        const std::size_t n = axis.values.size();
        // Tests by division before multiplying, since the product itself would wrap around and
        // could look small. The test on n keeps an axis without values from dividing by zero; such
        // an axis makes the count 0.
        if (n != 0 && count > SIZE_MAX / n) {
            return SIZE_MAX;
        }
        count *= n;
    }
    return count;
}

std::string SweepPlan::inputOf(const SweepRun& run) const {
    // Each call edits a fresh copy of the original, so no run sees the cells of another.
    InputTableText input(original);
    for (std::size_t a = 0; a < axes.size(); ++a) {
        const SweepAxis& axis = axes[a];
        // The cell takes the value's text, not its number, so a list entry is written as it was
        // typed. Rows count from 0, the line in the message from 1.
        if (axis.needsRun && !input.replaceCell(axis.row, 2, axis.values[run.choice[a]].text)) {
            throw SweepError("the input table has no line " + std::to_string(axis.row + 1) +
                             " for " + axis.name);
        }
    }
    return input.bytes();
}

std::vector<imaging::SceneValue> SweepPlan::valuesOf(const SweepRun& run) const {
    std::vector<imaging::SceneValue> out;
    for (std::size_t a = 0; a < axes.size(); ++a) {
        if (!axes[a].needsRun) {
            continue;
        }
        const SweepValue& v = axes[a].values[run.choice[a]];
        std::int64_t whole = 0;
        // Skips a leading plus, which from_chars does not accept: "+7" is read as 7.
        const char* first = v.text.data() + (!v.text.empty() && v.text[0] == '+' ? 1 : 0);
        const auto [end, ec] = std::from_chars(first, v.text.data() + v.text.size(), whole);
        // "12" goes out as an integer, while "12.0" and "1e3" are not integral texts and go out as
        // real numbers.
        if (v.integral && ec == std::errc() && end == v.text.data() + v.text.size()) {
            out.push_back({axes[a].name, whole});
        } else {
            out.push_back({axes[a].name, v.number});
        }
    }
    return out;
}

namespace {

// Every combination of the run axes' values, the first axis varying slowest.
SweepPlan planRuns(const std::string& original, std::vector<SweepAxis> axes, std::size_t maxRuns) {
    for (std::size_t a = 0; a < axes.size(); ++a) {
        for (std::size_t b = 0; b < a; ++b) {
            // Compares the names as written; "dose" beside "resist.dose" gets past this and is
            // caught by the counts below.
            if (axes[a].name == axes[b].name) {
                throw SweepError("parameter '" + axes[a].name + "' is swept twice");
            }
        }
    }
    int thresholds = 0;
    int doses = 0;
    for (const SweepAxis& axis : axes) {
        // Height shares the threshold's count because both set the same threshold in
        // measurementsOf, where the later axis would overwrite the earlier.
        thresholds += axis.isThreshold() || axis.isHeight() ? 1 : 0;
        doses += axis.isDose() ? 1 : 0;
    }
    if (thresholds > 1 || doses > 1) {
        throw SweepError(
            "the threshold (or the height) and the dose are swept under one name each");
    }
    // The count comes from the axis sizes alone, so too large a plan is refused before any choice
    // is built: three run axes of 100 values make 1000000 runs.
    const std::size_t count = sweepRunCount(axes);
    if (count > maxRuns) {
        throw SweepError("the plan makes " +
                         (count == SIZE_MAX ? std::string("too many") : std::to_string(count)) +
                         " runs, more than --max-runs " + std::to_string(maxRuns) +
                         " (give --max-runs to allow more)");
    }
    SweepPlan plan;
    plan.original = original;
    plan.axes = std::move(axes);
    // One choice of all zeros to begin with. If no axis needs a run it stays the only one and
    // gives the single unchanged run.
    std::vector<std::vector<std::size_t>> choices = {std::vector<std::size_t>(plan.axes.size(), 0)};
    for (std::size_t a = 0; a < plan.axes.size(); ++a) {
        if (!plan.axes[a].needsRun) {
            continue;
        }
        // Each choice so far is repeated once per value of this axis, so later axes vary faster:
        // two axes of 2 values give 00, 01, 10, 11.
        std::vector<std::vector<std::size_t>> next;
        for (const std::vector<std::size_t>& c : choices) {
            for (std::size_t v = 0; v < plan.axes[a].values.size(); ++v) {
                std::vector<std::size_t> n = c;
                n[a] = v;
                next.push_back(n);
            }
        }
        choices = std::move(next);
    }
    // Four digits, or as many as the run count has above 9999, so that the directory names sort in
    // run order: 12000 runs start at run-00001.
    const int width =
        choices.size() > 9999 ? static_cast<int>(std::to_string(choices.size()).size()) : 4;
    for (std::size_t r = 0; r < choices.size(); ++r) {
        SweepRun run;
        run.index = static_cast<int>(r);
        char name[32];
        (void)std::snprintf(name, sizeof name, "run-%0*zu", width, r + 1);  // at most 24 chars
        // Directory numbers start at 1 and the index at 0, so index 0 is run-0001.
        run.directory = name;
        run.choice = choices[r];
        plan.runs.push_back(std::move(run));
    }
    return plan;
}

}  // namespace

SweepPlan makeSweepPlan(const std::string& originalInput, std::vector<SweepAxis> axes,
                        std::size_t maxRuns) {
    // Building the first run's input here makes a missing line fail while planning, before any run
    // is made.
    SweepPlan plan = planRuns(originalInput, std::move(axes), maxRuns);
    if (!plan.runs.empty()) {
        (void)plan.inputOf(plan.runs.front());  // every run edits the same lines: one test
    }
    return plan;
}

SweepPlan makeSceneSweepPlan(const std::string& sceneText, std::vector<SweepAxis> axes,
                             std::size_t maxRuns) {
    // No input is built as a test here; a scene's runs differ through valuesOf, not through edited
    // text.
    return planRuns(sceneText, std::move(axes), maxRuns);
}

}  // namespace aerial::tools
