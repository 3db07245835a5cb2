/*
 * Builds gnuplot scripts as text for heat maps of result tables, profiles along an axis, and
 * families of curves; nothing here runs gnuplot. Each script sets titles and axes, writes its
 * numbers into inline data blocks, and ends with one plot command that reads those blocks, so the
 * blocks must come first. The heat map has a stricter order: the floor of a log scale is found
 * before the data is written, and contours are traced into a block of their own before the plot
 * draws them over the image.
 */
#include "study/plotting/table_plots.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace aerial::tools {

namespace {

// The newline between title and subtitle reaches gnuplot as an escaped \n through gnuplotQuote,
// which makes a two-line title.
std::string titleCommand(const std::string& title, const std::string& subtitle) {
    std::string text = title;
    if (!subtitle.empty()) {
        text += "\n" + subtitle;
    }
    return "set title " + gnuplotQuote(text) + " noenhanced\n";
}

// Perceptually ordered colour maps, and a cyclic one for the phase.
const char* paletteFor(TableKind kind) {
    switch (kind) {
        case TableKind::Intensity:
            return "set palette defined (0 '#000004', 1 '#3b0f70', 2 '#8c2981', 3 '#de4968', "
                   "4 '#fe9f6d', 5 '#fcfdbf')\n";
        case TableKind::SpectrumAmplitude:
            return "set palette defined (0 '#440154', 1 '#3b528b', 2 '#21918c', 3 '#5ec962', "
                   "4 '#fde725')\n";
        case TableKind::SpectrumPhase:
            // Hue runs from 0 to 1, and both ends are the same red, so phases of -π and π, which
            // are equal, get the same colour.
            return "set palette model HSV defined (0 0 0.85 0.95, 1 1 0.85 0.95)\n";
    }
    return "";
}

// Colour k of n along a viridis-like ramp, so that neighbouring values get neighbouring colours.
std::string rampColour(std::size_t k, std::size_t n) {
    static const double anchors[][3] = {
        {68, 1, 84}, {59, 82, 139}, {33, 145, 140}, {94, 201, 98}, {220, 200, 30}};
    // A single curve has no spacing to divide by and takes the first anchor. For k = 1 of n = 3, t
    // is 0.5 and scaled is 2, so i = 2 and f = 0, which gives the middle anchor, #21918c.
    const double t = n > 1 ? static_cast<double>(k) / static_cast<double>(n - 1) : 0.0;
    const double scaled = t * 4.0;
    // The last colour has scaled = 4; capping i at 3 makes f = 1, which lands on the last anchor
    // instead of reading past the table.
    const int i = std::min(3, static_cast<int>(scaled));
    const double f = scaled - i;
    char text[16];
    int rgb[3];
    for (int c = 0; c < 3; ++c) {
        rgb[c] =
            static_cast<int>(std::lround(anchors[i][c] + f * (anchors[i + 1][c] - anchors[i][c])));
    }
    (void)std::snprintf(text, sizeof text, "#%02x%02x%02x", rgb[0], rgb[1], rgb[2]);  // 7 chars
    return text;
}

}  // namespace

std::string inputLengthUnit(const InputTableText& input) {
    // The unit is read from column 1 of the wavelength row. The text is used only when it matches
    // a known spelling exactly; otherwise the axis gets a generic phrase.
    std::string unit = input.cellText(findInputParameter("wavelength")->row, 1);
    for (const char* known : {"nm", "um", "\xC2\xB5m", "mm", "m"}) {
        if (unit == known) {
            return unit;
        }
    }
    return "input length unit";
}

// Six significant digits without trailing zeros, for people to read: 0.225 stays "0.225". Script
// coordinates go through gnuplotNumber instead, which keeps full precision.
std::string legendNumber(double value) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.6g", value);  // at most 13 chars
    return text;
}

std::string axisLabel(TableKind kind, char axis, const std::string& unit) {
    // Intensity is drawn over lengths and needs the unit; the spectrum kinds are drawn over
    // direction sines, which have none.
    if (kind == TableKind::Intensity) {
        return std::string(1, axis) + " (" + unit + ")";
    }
    return std::string("direction sine along ") + axis;
}

std::string valueLabel(TableKind kind) {
    switch (kind) {
        case TableKind::Intensity:
            return "intensity";
        case TableKind::SpectrumAmplitude:
            return "spectrum amplitude";
        case TableKind::SpectrumPhase:
            return "phase (rad)";
    }
    return "";
}

std::string heatMapScript(const ResultTable& table, const HeatMapOptions& o) {
    const int n = table.size;
    std::ostringstream s;
    s << titleCommand(o.title, o.subtitle);
    s << "set xlabel " << gnuplotQuote(axisLabel(table.kind, 'x', o.unit)) << "\n";
    s << "set ylabel " << gnuplotQuote(axisLabel(table.kind, 'y', o.unit)) << "\n";
    s << "set cblabel " << gnuplotQuote(valueLabel(table.kind)) << "\n";
    s << "set size ratio -1\nset tics out\nset key off\n";
    s << paletteFor(table.kind);

    // Each sample is a cell centred on its axis value.
    const double step = n > 1 ? (table.axis.back() - table.axis.front()) / (n - 1) : 1.0;
    // Half a step is added at both ends so the outer cells show whole: an axis from -10 to 10 with
    // 5 samples has step 5 and a range of -12.5 to 12.5. This relies on an ascending, evenly
    // spaced axis, and the same range serves x and y because both read table.axis.
    double lo = n > 0 ? table.axis.front() - 0.5 * step : -0.5;
    double hi = n > 0 ? table.axis.back() + 0.5 * step : 0.5;
    // The half range can only narrow the view: 6 cuts the example above to -6 to 6, while 20
    // leaves it unchanged.
    if (o.halfRange) {
        lo = std::max(lo, -*o.halfRange);
        hi = std::min(hi, *o.halfRange);
    }
    s << "set xrange [" << gnuplotNumber(lo) << ":" << gnuplotNumber(hi) << "]\n";
    s << "set yrange [" << gnuplotNumber(lo) << ":" << gnuplotNumber(hi) << "]\n";
    // The colour range is fixed to a full turn, whatever phases occur, so that the two red ends of
    // the cyclic palette fall on -π and π.
    if (table.kind == TableKind::SpectrumPhase) {
        s << "set cbrange [-pi:pi]\nset cbtics ('-π' -pi, '-π/2' -pi/2, '0' 0, 'π/2' pi/2, "
             "'π' pi)\n";
    }
    // A log scale starts at the smallest positive value: the tables' six decimals turn the
    // weakest orders into zeros, which would otherwise leave holes.
    double floor = 0.0;
    if (o.logScale) {
        double top = 0.0;
        for (double v : table.values) {
            if (v > 0.0 && std::isfinite(v)) {
                // Zero stands for no positive value seen yet, so the first one found is taken as
                // it is and later ones can only lower it.
                floor = floor == 0.0 ? v : std::min(floor, v);
                top = std::max(top, v);
            }
        }
        s << "set logscale cb\nset format cb '10^{%L}'\n";
        // With no positive value, or a single distinct one, there is no range to set and gnuplot
        // is left to scale the colours itself.
        if (floor > 0.0 && top > floor) {
            s << "set cbrange [" << gnuplotNumber(floor) << ":" << gnuplotNumber(top) << "]\n";
        }
    }

    // One block per data line (y), the samples of the line in x order: a grid gnuplot can both
    // paint and contour. Values that are not finite are written as NaN and left blank.
    s << "$map << EOD\n";
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            double v = table.value(j, i);
            // Zeros are lifted to the floor so they take the weakest colour. Negative values and
            // NaN fail the test and pass through unchanged, and when no positive value was found
            // floor is 0 and nothing is altered.
            if (o.logScale && v >= 0.0 && v < floor) {
                v = floor;
            }
            s << gnuplotNumber(table.axis[static_cast<std::size_t>(j)]) << ' '
              << gnuplotNumber(table.axis[static_cast<std::size_t>(i)]) << ' ' << gnuplotNumber(v)
              << '\n';
        }
        // The blank line closes a row; gnuplot needs these breaks to see a grid that it can
        // contour.
        s << '\n';
    }
    s << "EOD\n";

    // Contouring needs cells between samples, hence at least two per axis.
    const bool contours = table.kind == TableKind::Intensity && !o.contourLevels.empty() && n > 1;
    if (contours) {
        // The first pass writes contour lines into $contours instead of drawing: with the surface
        // unset, the splot yields the lines alone. Contour and surface are then put back for the
        // real plot, and the key, switched off earlier, is turned on to name the levels.
        s << "set contour base\nunset surface\nset view map\nset cntrparam levels discrete ";
        for (std::size_t k = 0; k < o.contourLevels.size(); ++k) {
            s << (k ? "," : "") << gnuplotNumber(o.contourLevels[k]);
        }
        s << "\nset table $contours\nsplot $map using 1:2:3 with lines\nunset table\n"
             "unset contour\nset surface\nset key top right box opaque\n";
    }
    if (o.pupilRadius && table.kind != TableKind::Intensity && *o.pupilRadius > 0.0) {
        s << "set object 1 circle at 0,0 size " << gnuplotNumber(*o.pupilRadius)
          << " front fillstyle empty border lc rgb 'white' lw 1.5 dt 2\n";
        // A point at 0.72 of the radius in both x and y lies about 1.02 radii from the centre, so
        // the label starts just outside the circle on its diagonal: radius 0.5 puts it at (0.36,
        // 0.36), 0.509 away.
        s << "set label 1 'pupil NA' at first " << gnuplotNumber(*o.pupilRadius * 0.72)
          << ", first " << gnuplotNumber(*o.pupilRadius * 0.72)
          << " front textcolor rgb 'white' offset 1,1\n";
    }
    // Numbering starts at 10 to stay clear of object 1, the pupil circle, which a reused number
    // would replace.
    int object = 10;
    for (const std::array<double, 4>& r : o.outline) {
        // The first two entries of an outline are its x bounds and the last two its y bounds; min
        // and max let either bound of a pair come first.
        s << "set object " << object++ << " rect from " << gnuplotNumber(std::min(r[0], r[1]))
          << "," << gnuplotNumber(std::min(r[2], r[3])) << " to "
          << gnuplotNumber(std::max(r[0], r[1])) << "," << gnuplotNumber(std::max(r[2], r[3]))
          << " front fillstyle empty border lc rgb '#7fff7f' lw 1\n";
    }
    s << "plot $map using 1:2:3 with image notitle";
    if (contours) {
        s << ", $contours using 1:2 with lines lw 2 lc rgb '#00e5ff' title "
          << gnuplotQuote("contour I = " + [&] {
                 std::string levels;
                 for (std::size_t k = 0; k < o.contourLevels.size(); ++k) {
                     levels += (k ? ", " : "") + legendNumber(o.contourLevels[k]);
                 }
                 return levels;
             }());
    }
    s << "\n";
    return s.str();
}

std::string profileScript(TableKind kind, const Profile& p, const ProfileOptions& o) {
    std::ostringstream s;
    s << titleCommand(o.title, o.subtitle);
    s << "set xlabel " << gnuplotQuote(axisLabel(kind, p.alongAxis, o.unit)) << "\n";
    s << "set ylabel " << gnuplotQuote(valueLabel(kind)) << "\n";
    s << "set grid\nset key top right box opaque\n";
    // The x range is pinned to the first and last positions, so the points must be in order along
    // the axis; an empty profile leaves the range to gnuplot.
    if (!p.position.empty()) {
        s << "set xrange [" << gnuplotNumber(p.position.front()) << ":"
          << gnuplotNumber(p.position.back()) << "]\n";
    }
    s << "$profile << EOD\n";
    for (std::size_t k = 0; k < p.position.size(); ++k) {
        s << gnuplotNumber(p.position[k]) << ' ' << gnuplotNumber(p.value[k]) << '\n';
    }
    s << "EOD\n";
    // The threshold curve has to be part of the one plot command, so its text is kept here until
    // that command is written at the end.
    std::string extra;
    if (o.metrics) {
        const ProfileMetrics& m = *o.metrics;
        const std::string t = gnuplotNumber(m.threshold);
        s << "set yrange [0:*]\n";
        extra = ", " + t + " with lines dt 2 lw 1.5 lc rgb '#d62728' title " +
                gnuplotQuote("threshold T = " + legendNumber(m.threshold));
        // The edge positions and CD are drawn only when a tone is present; without one the
        // threshold line stands alone.
        if (m.tone) {
            const std::string l = gnuplotNumber(m.left.position);
            const std::string r = gnuplotNumber(m.right.position);
            // "graph 0" is the bottom of the plot, so arrows 1 and 2 drop from the threshold
            // crossings to the axis, and arrow 3 spans the CD between them at threshold height.
            s << "set arrow 1 from " << l << ",graph 0 to " << l << "," << t
              << " nohead dt 3 lc rgb '#1f77b4'\n";
            s << "set arrow 2 from " << r << ",graph 0 to " << r << "," << t
              << " nohead dt 3 lc rgb '#1f77b4'\n";
            s << "set arrow 3 from " << l << "," << t << " to " << r << "," << t
              << " heads size screen 0.008,90 lw 2 lc rgb '#1f77b4' front\n";
            char label[160];
            // A tone name and three %g numbers: at most about 60 chars, fits.
            (void)std::snprintf(label, sizeof label, "%s CD = %.4g\nNILS %.3g / %.3g",
                                featureToneName(*m.tone), m.cd, m.left.nils, m.right.nils);
            s << "set label 1 " << gnuplotQuote(label) << " at " << r << "," << t
              << " left offset 1,1.5 front noenhanced textcolor rgb '#1f77b4'\n";
        }
    }
    s << "plot $profile using 1:2 with linespoints pt 7 ps 0.4 lw 1.5 lc rgb '#222222' title "
      << gnuplotQuote(valueLabel(kind)) << extra << "\n";
    return s.str();
}

std::string curvesScript(const std::vector<Curve>& curves, const CurvesOptions& o) {
    std::ostringstream s;
    s << titleCommand(o.title, o.subtitle);
    s << "set xlabel " << gnuplotQuote(o.xLabel) << " noenhanced\n";
    s << "set ylabel " << gnuplotQuote(o.yLabel) << " noenhanced\n";
    s << "set grid\nset key outside right top box noenhanced\nset autoscale xfix\n";
    for (std::size_t c = 0; c < curves.size(); ++c) {
        s << "$curve" << c << " << EOD\n";
        for (std::size_t k = 0; k < curves[c].x.size(); ++k) {
            // A blank line breaks the drawn line, so missing values show as a gap rather than
            // being bridged. y must have at least as many entries as x.
            if (std::isnan(curves[c].y[k])) {
                s << '\n';  // a gap in the curve
                continue;
            }
            s << gnuplotNumber(curves[c].x[k]) << ' ' << gnuplotNumber(curves[c].y[k]) << '\n';
        }
        s << "EOD\n";
    }
    s << "plot ";
    for (std::size_t c = 0; c < curves.size(); ++c) {
        // Colours follow the position in the list, so curves should arrive in the order of the
        // parameter they vary for the ramp to read as a scale.
        s << (c ? ", " : "") << "$curve" << c << " using 1:2 with "
          << (o.points ? "linespoints pt 7 ps 0.6" : "lines") << (curves[c].dashed ? " dt 2" : "")
          << " lw 1.5 lc rgb '" << rampColour(c, curves.size()) << "' title "
          << gnuplotQuote(curves[c].label);
    }
    if (o.horizontalLine) {
        // The comma is needed only after a curve; the horizontal line can also be the sole item of
        // the plot.
        s << (curves.empty() ? "" : ", ") << gnuplotNumber(*o.horizontalLine)
          << " with lines dt 2 lc rgb '#d62728' title " << gnuplotQuote(o.horizontalLabel);
    }
    // With neither curves nor a line, NaN gives the plot command its one required item and draws
    // nothing.
    if (curves.empty() && !o.horizontalLine) {
        s << "NaN notitle";
    }
    s << "\n";
    return s.str();
}

}  // namespace aerial::tools
