/*
 * Writes the gnuplot script for a layout as text: title and axes, the window frame, one inline
 * data block per layer, then a single plot command that refers to the blocks by index. The blocks
 * come before the plot command because gnuplot must know them by then. Layers without polygons are
 * dropped first, so indices, colours and legend entries all follow the filtered list.
 */
#include "study/plotting/layout_plots.hpp"

#include <sstream>

#include "study/plotting/gnuplot.hpp"

namespace aerial::tools {

std::string layoutScript(const std::vector<PolygonLayer>& all, const LayoutPlotOptions& o) {
    std::vector<PolygonLayer> layers;  // gnuplot refuses a curve without points
    for (const PolygonLayer& layer : all) {
        if (!layer.polygons.empty()) {
            layers.push_back(layer);
        }
    }
    static const char* colours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd",
                                    "#ff7f0e", "#17becf", "#8c564b", "#e377c2"};
    // The title and legend are set noenhanced, so underscores and carets in names print as they
    // are.
    std::ostringstream s;
    std::string title = o.title;
    if (!o.subtitle.empty()) {
        title += "\n" + o.subtitle;
    }
    s << "set title " << gnuplotQuote(title) << " noenhanced\n";
    s << "set xlabel 'x (nm)'\nset ylabel 'y (nm)'\nset size ratio -1\nset tics out\n";
    s << "set key outside right top box noenhanced\n";
    const layout::Rect& w = o.window;
    s << "set xrange [" << gnuplotNumber(w.x1) << ":" << gnuplotNumber(w.x2) << "]\n";
    s << "set yrange [" << gnuplotNumber(w.y1) << ":" << gnuplotNumber(w.y2) << "]\n";
    s << "set object 1 rectangle from " << gnuplotNumber(w.x1) << "," << gnuplotNumber(w.y1)
      << " to " << gnuplotNumber(w.x2) << "," << gnuplotNumber(w.y2)
      << " fillstyle empty border lc rgb '#555555' dt 2 front\n";
    for (std::size_t k = 0; k < layers.size(); ++k) {
        s << "$layer" << k << " << EOD\n";
        for (const layout::Polygon& p : layers[k].polygons) {
            for (const layout::Point& q : p) {
                s << gnuplotNumber(q.x) << ' ' << gnuplotNumber(q.y) << '\n';
            }
            if (!p.empty()) {  // closed, so that the border has its last side
                s << gnuplotNumber(p.front().x) << ' ' << gnuplotNumber(p.front().y) << '\n';
            }
            // The blank line ends this polygon's outline, so that the next one is filled on its
            // own and not joined to it.
            s << '\n';
        }
        s << "EOD\n";
    }
    s << "plot ";
    for (std::size_t k = 0; k < layers.size(); ++k) {
        // Colours repeat after eight layers: layer 8 takes the colour of layer 0.
        const char* colour = colours[k % (sizeof colours / sizeof colours[0])];
        s << (k ? ", " : "") << "$layer" << k << " using 1:2 with filledcurves closed fc rgb '"
          << colour << "' fs transparent solid 0.45 border lc rgb '" << colour << "' title "
          << gnuplotQuote(layers[k].label + " (" + std::to_string(layers[k].polygons.size()) +
                          ")");
    }
    // A plot command needs at least one item; NaN draws nothing but still brings up the axes and
    // the window frame.
    if (layers.empty()) {
        s << "NaN notitle";
    }
    s << "\n";
    return s.str();
}

}  // namespace aerial::tools
