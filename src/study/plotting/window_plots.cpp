/*
 * Builds two gnuplot scripts from a ProcessWindow and returns them as text. Both open with the
 * same title, axis and key settings, then write their numbers into inline data blocks, so a script
 * needs no data file beside it. The plot command comes last because gnuplot has to know the blocks
 * and rectangles before it draws them. The window options only add titles, labels and up to two
 * rectangles; the numbers themselves come from the process window.
 */
#include "study/plotting/window_plots.hpp"

#include <cmath>
#include <cstdio>
#include <sstream>

#include "study/plotting/gnuplot.hpp"

namespace aerial::tools {

namespace {

std::string header(const WindowPlotOptions& o, const std::string& yLabel) {
    std::ostringstream s;
    std::string title = o.title;
    // Without this test an empty subtitle would still add a line break to the title.
    if (!o.subtitle.empty()) {
        title += "\n" + o.subtitle;
    }
    // noenhanced keeps characters such as _ and ^ in titles and labels literal instead of turning
    // them into subscripts and superscripts.
    s << "set title " << gnuplotQuote(title) << " noenhanced\n";
    s << "set xlabel " << gnuplotQuote(o.focusLabel) << " noenhanced\n";
    s << "set ylabel " << gnuplotQuote(yLabel) << " noenhanced\n";
    s << "set grid\nset key outside right top box noenhanced\n";
    return s.str();
}

// Focus runs along x and dose along y. Each rectangle of a script needs its own id, since gnuplot
// redefines an object whose id is used again; "behind" keeps curves and points visible on top.
std::string rectangle(int id, const Window& w, const char* colour) {
    std::ostringstream s;
    s << "set object " << id << " rectangle from " << gnuplotNumber(w.focusLow) << ","
      << gnuplotNumber(w.doseLow) << " to " << gnuplotNumber(w.focusHigh) << ","
      << gnuplotNumber(w.doseHigh) << " fillcolor rgb '" << colour
      << "' fillstyle transparent solid 0.25 border lc rgb '" << colour << "' lw 2 behind\n";
    return s.str();
}

// Colour k of n from blue (low dose) to red (high dose).
std::string doseColour(std::size_t k, std::size_t n) {
    // A single dose would divide by zero, so it takes t = 0. For k = 2 of n = 5, t is 0.5 and the
    // channels are 140, 90 and 125, which gives "#8c5a7d". For k < n each channel stays within 0
    // to 255, so two hex digits suffice.
    const double t = n > 1 ? static_cast<double>(k) / static_cast<double>(n - 1) : 0.0;
    char text[16];
    (void)std::snprintf(text, sizeof text, "#%02x%02x%02x", static_cast<int>(40 + 200 * t),
                        static_cast<int>(90 - 50 * std::abs(2 * t - 1)),
                        static_cast<int>(220 - 190 * t));
    return text;
}

// A legend's number: six significant digits, not the shortest round trip.
std::string shortNumber(double value) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

}  // namespace

std::string exposureDefocusScript(const ProcessWindow& pw, const WindowPlotOptions& o) {
    std::ostringstream s;
    s << header(o, "relative dose");
    s << "$edges << EOD\n";
    for (const DoseRange& r : pw.ranges()) {
        // A focus without a finite lower dose becomes a blank line, which gnuplot takes as a
        // break: the band and its edges stop there instead of bridging the gap.
        if (std::isfinite(r.low)) {
            s << gnuplotNumber(r.focus) << ' ' << gnuplotNumber(r.low) << ' '
              << gnuplotNumber(r.high) << '\n';
        } else {
            s << '\n';
        }
    }
    s << "EOD\n";
    const FocusExposureMatrix& m = pw.matrix();
    // The tolerance is a fraction of the target: 100 with 0.1 accepts CDs from 90 to 110, both
    // ends included.
    const double lower = pw.settings().target * (1.0 - pw.settings().tolerance);
    const double upper = pw.settings().target * (1.0 + pw.settings().tolerance);
    s << "$in << EOD\n";
    // One pass sorts the points into two blocks. Blocks cannot be interleaved, so the outside
    // points are collected here until $in is closed.
    std::ostringstream out;
    for (std::size_t i = 0; i < m.focus.size(); ++i) {
        for (std::size_t j = 0; j < m.dose.size(); ++j) {
            const double c = m.cd[i][j];
            // A NaN CD fails both comparisons and so lands among the points out of tolerance.
            std::ostringstream& to = c >= lower && c <= upper ? s : out;
            to << gnuplotNumber(m.focus[i]) << ' ' << gnuplotNumber(m.dose[j]) << '\n';
        }
    }
    s << "EOD\n$out << EOD\n" << out.str() << "EOD\n";
    int id = 1;
    std::string windows;
    if (o.atLatitude) {
        s << rectangle(id++, *o.atLatitude, "#2ca02c");
        // Objects get no entry in the key. Plotting NaN draws nothing but adds one with the
        // rectangle's colour; the leading comma lets the text follow the plot list directly.
        windows += ", NaN with boxes fs solid 0.3 lc rgb '#2ca02c' title " +
                   gnuplotQuote(o.atLatitudeLabel);
    }
    if (o.atDepthOfFocus) {
        s << rectangle(id++, *o.atDepthOfFocus, "#9467bd");
        windows += ", NaN with boxes fs solid 0.3 lc rgb '#9467bd' title " +
                   gnuplotQuote(o.atDepthOfFocusLabel);
    }
    s << "plot $edges using 1:2:3 with filledcurves fc rgb '#1f77b4' fs transparent solid 0.12 "
         "title 'CD within tolerance', "
         "$edges using 1:2 with lines lw 2 lc rgb '#1f77b4' title 'dose range edges', "
         "$edges using 1:3 with lines lw 2 lc rgb '#1f77b4' notitle, "
         "$in using 1:2 with points pt 7 ps 0.7 lc rgb '#1f77b4' title 'sampled, in tolerance', "
         "$out using 1:2 with points pt 6 ps 0.7 lc rgb '#999999' title 'sampled, out'"
      << windows << "\n";
    return s.str();
}

std::string bossungScript(const ProcessWindow& pw, const WindowPlotOptions& o) {
    std::ostringstream s;
    s << header(o, o.cdLabel);
    const FocusExposureMatrix& m = pw.matrix();
    const std::size_t nd = m.dose.size();
    // Each dose j gets a pair of blocks, $data0 and $fit0 for the first, and the plot loop below
    // refers to them by the same index.
    for (std::size_t j = 0; j < nd; ++j) {
        s << "$data" << j << " << EOD\n";
        for (std::size_t i = 0; i < m.focus.size(); ++i) {
            if (std::isfinite(m.cd[i][j])) {
                s << gnuplotNumber(m.focus[i]) << ' ' << gnuplotNumber(m.cd[i][j]) << '\n';
            }
        }
        s << "EOD\n$fit" << j << " << EOD\n";
        // The fit is evaluated at the foci of the dose ranges, not at the sampled ones. Non-finite
        // values are dropped without a blank line, so the line joins the points on either side.
        for (const DoseRange& r : pw.ranges()) {
            const double c = pw.bossung(j, r.focus);
            if (std::isfinite(c)) {
                s << gnuplotNumber(r.focus) << ' ' << gnuplotNumber(c) << '\n';
            }
        }
        s << "EOD\n";
    }
    const double target = pw.settings().target;
    const double tol = pw.settings().tolerance;
    s << "plot ";
    for (std::size_t j = 0; j < nd; ++j) {
        const std::string colour = doseColour(j, nd);
        s << (j ? ", " : "") << "$data" << j << " using 1:2 with points pt 7 ps 0.6 lc rgb '"
          << colour << "' notitle, $fit" << j << " using 1:2 with lines lw 1.5 lc rgb '" << colour
          << "' title " << gnuplotQuote("dose " + shortNumber(m.dose[j]));
    }
    // Constants are drawn as horizontal lines. The lower limit carries the key entry for both
    // limits, for example "±10 %" for a tolerance of 0.1, and the upper one stays untitled.
    s << ", " << gnuplotNumber(target) << " with lines dt 2 lw 1.5 lc rgb 'black' title 'target', "
      << gnuplotNumber(target * (1.0 - tol)) << " with lines dt 3 lc rgb 'black' title "
      << gnuplotQuote("±" + shortNumber(100.0 * tol) + " %") << ", "
      << gnuplotNumber(target * (1.0 + tol)) << " with lines dt 3 lc rgb 'black' notitle\n";
    return s.str();
}

}  // namespace aerial::tools
