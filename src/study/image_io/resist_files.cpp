#include "study/image_io/resist_files.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "base/parallel/thread_pool.hpp"
#include "io/json/json.hpp"
#include "physical/imaging/layout_feature.hpp"
#include "physical/resist/car_resist.hpp"
#include "physical/resist/resist_model.hpp"
#include "study/image_io/image_files.hpp"
#include "study/plotting/gnuplot.hpp"
#include "study/plotting/table_plots.hpp"

namespace aerial::tools {

namespace fs = std::filesystem;

std::vector<layout::Polygon> maskOutlines(const imaging::Mask& mask) {
    std::vector<layout::Polygon> out;
    for (const auto& feature : mask.features) {
        if (const auto* gds = dynamic_cast<const imaging::LayoutFeature*>(feature.get())) {
            out.insert(out.end(), gds->outlines().begin(), gds->outlines().end());
            continue;
        }
        if (const auto boxes = feature->footprint(mask.period)) {
            for (const imaging::Box& b : *boxes) {
                out.push_back({{b.x1, b.y1}, {b.x2, b.y1}, {b.x2, b.y2}, {b.x1, b.y2}});
            }
        }
    }
    return out;
}

ContourPlot contourPlot(const imaging::AerialImage& image,
                        const std::vector<resist::ContourLine>& contour,
                        const std::vector<layout::Polygon>& outlines, const std::string& title,
                        int maxColumns, int maxRows) {
    const ImageGrid& g = image.grid;
    ContourPlot plot;
    std::string& s = plot.script;
    s += "set title " + gnuplotQuote(title) + " noenhanced\n";
    s += "set xlabel 'x (nm)'\nset ylabel 'y (nm)'\nset cblabel 'aerial image intensity'\n";
    s += "set size ratio -1\nset tics out\nset key outside bottom center horizontal\n";
    s += "set palette defined (0 '#000004', 1 '#3b0f70', 2 '#8c2981', 3 '#de4968', "
         "4 '#fe9f6d', 5 '#fcfdbf')\n";
    const double xEnd = g.x0 + g.pixel[0] * (g.nx - 1);
    const double yEnd = g.y0 + g.pixel[1] * (g.ny - 1);
    s += "set xrange [" + gnuplotNumber(g.x0 - 0.5 * g.pixel[0]) + ":" +
         gnuplotNumber(xEnd + 0.5 * g.pixel[0]) + "]\n";
    s += "set yrange [" + gnuplotNumber(g.y0 - 0.5 * g.pixel[1]) + ":" +
         gnuplotNumber(yEnd + 0.5 * g.pixel[1]) + "]\n";
    // The map as doubles (row by row, x fastest), read by gnuplot as a binary array whose first
    // element sits at the first cell's centre. An image with more pixels than the picture has is
    // averaged over blocks of sx × sy pixels first (a remainder under one block at the far edges
    // is left out): the picture cannot show finer detail, and gnuplot draws it in half the time.
    const int sx = std::max(1, (g.nx + maxColumns - 1) / maxColumns);
    const int sy = std::max(1, (g.ny + maxRows - 1) / maxRows);
    const int mx = g.nx / sx;
    const int my = g.ny / sy;
    std::vector<double> map(static_cast<std::size_t>(mx) * static_cast<std::size_t>(my), 0.0);
    for (int k = 0; k < my * sy; ++k) {
        for (int j = 0; j < mx * sx; ++j) {
            map[static_cast<std::size_t>(k / sy) * static_cast<std::size_t>(mx) +
                static_cast<std::size_t>(j / sx)] += image.at(j, k);
        }
    }
    for (double& v : map) {
        v /= static_cast<double>(sx) * static_cast<double>(sy);
    }
    plot.map.name = "map.f64";
    plot.map.bytes.assign(reinterpret_cast<const char*>(map.data()), map.size() * sizeof(double));
    const auto point = [&s](double x, double y) {
        s += gnuplotNumber(x);
        s += ' ';
        s += gnuplotNumber(y);
        s += '\n';
    };
    s += "$contour << EOD\n";
    for (const resist::ContourLine& line : contour) {
        for (const layout::Point& p : line.points) {
            point(p.x, p.y);
        }
        if (line.closed && !line.points.empty()) {
            point(line.points.front().x, line.points.front().y);
        }
        s += "\n\n";
    }
    s += "EOD\n$mask << EOD\n";
    for (const layout::Polygon& p : outlines) {
        for (const layout::Point& q : p) {
            point(q.x, q.y);
        }
        if (!p.empty()) {
            point(p.front().x, p.front().y);
        }
        s += "\n\n";
    }
    s += "EOD\n";
    s += "plot '" + plot.map.name + "' binary array=(" + std::to_string(mx) + "," +
         std::to_string(my) + ") dx=" + gnuplotNumber(g.pixel[0] * sx) +
         " dy=" + gnuplotNumber(g.pixel[1] * sy) + " origin=(" +
         gnuplotNumber(g.x0 + 0.5 * (sx - 1) * g.pixel[0]) + "," +
         gnuplotNumber(g.y0 + 0.5 * (sy - 1) * g.pixel[1]) + ") format='%float64' with image notitle";
    if (!outlines.empty()) {
        s += ", $mask using 1:2 with lines dt 2 lw 1.2 lc rgb '#4dd0e1' title 'mask'";
    }
    if (!contour.empty()) {
        s += ", $contour using 1:2 with lines lw 2 lc rgb 'white' title 'printed contour'";
    }
    s += "\n";
    return plot;
}

namespace {

// The chemically amplified resist's profile: profile.json (CDs at the top, middle and bottom,
// sidewall angle), profile.csv and profile.png (the resist's height along the row at y = 0).
std::vector<std::string> writeCarProfile(const imaging::Scene& scene,
                                         const std::vector<double>& developed,
                                         const ImageGrid& g,
                                         const std::string& directory) {
    double thickness = scene.car->thickness;
    if (scene.stack && !scene.stack->films.layers.empty()) {
        thickness = scene.stack->films.layers.front().thickness;
    }
    std::vector<double> depth = developed;
    for (double& h : depth) {
        h *= thickness;
    }
    const resist::ProfileMetrics m = resist::profileMetrics(depth, g, thickness);
    const fs::path dir(directory);
    std::vector<std::string> files;
    using json::number;
    const json::Json profile = {{"feature", m.space ? "space" : "line"},
                                {"thickness", number(thickness)},
                                {"cd_top", number(m.top)},
                                {"cd_middle", number(m.middle)},
                                {"cd_bottom", number(m.bottom)},
                                {"sidewall_deg", number(m.sidewallDegrees)},
                                {"heights", {0.9, 0.5, 0.1}}};
    files.push_back((dir / "profile.json").string());
    writeFile(files.back(), json::line(profile));
    const int k0 = std::clamp(static_cast<int>(std::lround(-g.y0 / g.pixel[1])), 0, g.ny - 1);
    Curve surface{"resist height", {}, {}, false};
    std::string csv = "x_nm,resist_height_nm\n";
    char row[96];
    for (int jx = 0; jx < g.nx; ++jx) {
        const double x = g.x0 + g.pixel[0] * jx;
        const double height =
            thickness - depth[static_cast<std::size_t>(k0) * static_cast<std::size_t>(g.nx) +
                              static_cast<std::size_t>(jx)];
        surface.x.push_back(x);
        surface.y.push_back(height);
        (void)std::snprintf(row, sizeof row, "%.17g,%.17g\n", x, height);
        csv += row;
    }
    files.push_back((dir / "profile.csv").string());
    writeFile(files.back(), csv);
    CurvesOptions o;
    o.title = "Developed resist profile at y = 0";
    o.subtitle = std::string(m.space ? "space" : "line") + " CD top / middle / bottom " +
                 legendNumber(m.top) + " / " + legendNumber(m.middle) + " / " +
                 legendNumber(m.bottom) + " nm, sidewall " + legendNumber(m.sidewallDegrees) +
                 " deg";
    o.xLabel = "x (nm)";
    o.yLabel = "resist height (nm)";
    o.points = false;
    PlotTarget target;
    target.path = (dir / "profile.png").string();
    runGnuplot(target, curvesScript({surface}, o));
    files.push_back(target.path);
    return files;
}

}  // namespace

std::string resistPrintWarning(const std::vector<double>& resist, double threshold) {
    if (resist.empty()) {
        return "";
    }
    const auto [lo, hi] = std::minmax_element(resist.begin(), resist.end());
    if (*lo < threshold && *hi >= threshold) {
        return "";
    }
    return std::string("the resist ") +
           (*hi < threshold ? "prints nothing: its image stays below"
                            : "clears everywhere: its image stays at or above") +
           " the threshold " + legendNumber(threshold) + " (from " + legendNumber(*lo) + " to " +
           legendNumber(*hi) + "), so the contour is empty; change the dose or the threshold";
}

ResistOutputs writeResistOutputs(const imaging::Scene& scene, const imaging::AerialImage& image,
                                 const std::string& directory, int threads) {
    if (!scene.resist) {
        throw std::invalid_argument("the scene has no [resist]");
    }
    const imaging::ResistModel& settings = *scene.resist;
    const auto model =
        resist::resistOf(scene, threads > 0 ? threads : hardwareThreadCount());
    const ImageGrid& g = image.grid;
    ResistOutputs out;
    out.resist = model->image(image, model->dose());
    out.contour = resist::contourLines(out.resist, g.nx, g.ny, g.x0, g.y0, g.pixel[0], g.pixel[1],
                                       model->threshold());
    out.warning = resistPrintWarning(out.resist, model->threshold());
    const fs::path dir(directory);
    const std::string npy = (dir / "resist.npy").string();
    writeFile(npy, npyBytes(out.resist, g.ny, g.nx));
    out.files.push_back(npy);

    const std::string csv = (dir / "contour.csv").string();
    std::string table = "line,closed,x,y\n";
    char row[96];
    for (std::size_t l = 0; l < out.contour.size(); ++l) {
        for (const layout::Point& p : out.contour[l].points) {
            (void)std::snprintf(row, sizeof row, "%zu,%d,%.17g,%.17g\n", l + 1,
                                out.contour[l].closed ? 1 : 0, p.x, p.y);
            table += row;
        }
    }
    writeFile(csv, table);
    out.files.push_back(csv);

    PlotTarget target;
    target.path = (dir / "contour.png").string();
    target.width = 800;
    target.height = 720;
    char title[160];
    if (scene.car) {
        (void)std::snprintf(title, sizeof title,
                            "Developed contour at %.4g of the thickness, dose %.4g",
                            scene.car->height, settings.dose);
        const auto profile = writeCarProfile(scene, out.resist, g, directory);
        out.files.insert(out.files.end(), profile.begin(), profile.end());
    } else {
        (void)std::snprintf(title, sizeof title,
                            "Printed contour: threshold %.4g, dose %.4g, diffusion %.4g nm",
                            settings.threshold, settings.dose, settings.diffusion);
    }
    const ContourPlot plot = contourPlot(image, out.contour, maskOutlines(scene.mask), title,
                                         target.width, target.height);
    runGnuplot(target, plot.script, {plot.map});
    out.files.push_back(target.path);
    return out;
}

}  // namespace aerial::tools
