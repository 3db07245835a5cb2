/*
 * Turns an aerial image and a scene's resist settings into a resist image, its printed contour and
 * the files that show them. writeResistOutputs drives the work: the model's resist image feeds the
 * contour, the warning and resist.npy, and with scene.car set the same values become a depth
 * profile. The picture takes its own path: contourMap shrinks the aerial image to fit the bounds,
 * contourPicture colours it, and Canvas draws the mask outlines and then the contour on top. Heat
 * map and lines coincide because both are placed from the same grid, block size and magnification.
 */
#include "study/image_io/resist_files.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "base/parallel/thread_pool.hpp"
#include "io/json/json.hpp"
#include "io/png/png_grey.hpp"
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
        // Layout features give their exact polygons and skip the footprint below, which would
        // yield boxes.
        if (const auto* gds = dynamic_cast<const imaging::LayoutFeature*>(feature.get())) {
            out.insert(out.end(), gds->outlines().begin(), gds->outlines().end());
            continue;
        }
        if (const auto boxes = feature->footprint(mask.period)) {
            for (const imaging::Box& b : *boxes) {
                // The corners run round the box without repeating the first: contourPicture draws
                // outlines as closed, and Canvas::line adds the side from the last corner back.
                out.push_back({{b.x1, b.y1}, {b.x2, b.y1}, {b.x2, b.y2}, {b.x1, b.y2}});
            }
        }
    }
    return out;
}

ContourMap contourMap(const imaging::AerialImage& image, int maxColumns, int maxRows) {
    const ImageGrid& g = image.grid;
    ContourMap m;
    // Division rounded up, so that the map stays within the bounds: 801 pixels under a limit of
    // 800 give (801 + 799) / 800 = 2, hence 400 columns with the last pixel left out. Both limits
    // must be at least 1.
    m.sx = std::max(1, (g.nx + maxColumns - 1) / maxColumns);
    m.sy = std::max(1, (g.ny + maxRows - 1) / maxRows);
    m.columns = g.nx / m.sx;
    m.rows = g.ny / m.sy;
    m.values.assign(static_cast<std::size_t>(m.columns) * static_cast<std::size_t>(m.rows), 0.0);
    // The loops end at whole blocks, not at ny and nx: a remainder pixel would index past its
    // row's last column or past the vector. Each cell thus sums exactly sx * sy pixels, which
    // makes the division below a mean.
    for (int k = 0; k < m.rows * m.sy; ++k) {
        for (int j = 0; j < m.columns * m.sx; ++j) {
            m.values[static_cast<std::size_t>(k / m.sy) * static_cast<std::size_t>(m.columns) +
                     static_cast<std::size_t>(j / m.sx)] += image.at(j, k);
        }
    }
    for (double& v : m.values) {
        v /= static_cast<double>(m.sx) * static_cast<double>(m.sy);
    }
    return m;
}

namespace {

// The heat map's colours (magma), evenly spaced from the least value to the greatest.
constexpr unsigned char kPalette[6][3] = {{0x00, 0x00, 0x04}, {0x3b, 0x0f, 0x70},
                                          {0x8c, 0x29, 0x81}, {0xde, 0x49, 0x68},
                                          {0xfe, 0x9f, 0x6d}, {0xfc, 0xfd, 0xbf}};
constexpr unsigned char kContour[3] = {0xff, 0xff, 0xff};
constexpr unsigned char kOutline[3] = {0x4d, 0xd0, 0xe1};

// Blends linearly between neighbouring palette entries: t = 0.5 gives u = 2.5, so i = 2 and f =
// 0.5, halfway from entry 2 to entry 3. Values outside 0 to 1 take the end colours.
void paletteColour(double t, unsigned char* out) {
    const double u = std::clamp(t, 0.0, 1.0) * 5.0;
    // At t = 1, u is 5; the cap at 4 keeps i + 1 inside the six entries, and f = 1 then yields the
    // last one.
    const int i = std::min(4, static_cast<int>(u));
    const double f = u - i;
    for (int c = 0; c < 3; ++c) {
        out[c] = static_cast<unsigned char>(
            std::lround(kPalette[i][c] + f * (kPalette[i + 1][c] - kPalette[i][c])));
    }
}

// Lines in nm drawn onto the picture: sampled every half picture pixel, `width` pixels wide,
// dashed (on 6 pixels, off 4) when asked.
struct Canvas {
    // A reference: dots go straight into the caller's picture, whose size and rgb must be set
    // before drawing.
    ContourPicture& p;
    double left, top, unitX, unitY;  // nm at the picture's left and top edges; nm a pixel

    // Paints a square of `width` pixels about (u, v). Width 2 covers offsets -1 and 0, width 3
    // covers -1 to 1. Clipping is done pixel by pixel, so a line may run off the picture.
    void dot(double u, double v, const unsigned char* colour, int width) {
        for (int dv = 0; dv < width; ++dv) {
            for (int du = 0; du < width; ++du) {
                // floor, because a plain cast rounds towards zero and would put u = -0.5 in column
                // 0 instead of outside.
                const int a = static_cast<int>(std::floor(u)) + du - width / 2;
                const int b = static_cast<int>(std::floor(v)) + dv - width / 2;
                if (a >= 0 && b >= 0 && a < p.width && b < p.height) {
                    std::copy(colour, colour + 3,
                              p.rgb.begin() + 3 * (static_cast<std::ptrdiff_t>(b) * p.width + a));
                }
            }
        }
    }
    void line(const std::vector<layout::Point>& points, bool closed, const unsigned char* colour,
              int width, bool dashed) {
        double run = 0.0;
        const std::size_t n = points.size();
        // An open line has n - 1 segments; a closed one gets one more, which the % n below takes
        // back to the first point. Two points are not closed, as that would retrace their segment,
        // and a single point draws nothing.
        for (std::size_t i = 0; i + 1 < n + (closed && n > 2 ? 1 : 0); ++i) {
            const layout::Point& a = points[i];
            const layout::Point& b = points[(i + 1) % n];
            // Picture rows grow downwards while y grows upwards, hence top - y beside x - left.
            const double ua = (a.x - left) / unitX, va = (top - a.y) / unitY;
            const double ub = (b.x - left) / unitX, vb = (top - b.y) / unitY;
            const double length = std::hypot(ub - ua, vb - va);
            // At least one step, so that f is not 0 / 0 when both ends coincide.
            const int steps = std::max(1, static_cast<int>(std::ceil(2.0 * length)));
            for (int s = 0; s <= steps; ++s) {
                const double f = static_cast<double>(s) / steps;
                // run is the length of the segments already passed, so the dashes carry on round
                // corners: with run = 8 a segment starts in a gap and its next dash begins 2
                // pixels along.
                if (!dashed || std::fmod(run + f * length, 10.0) < 6.0) {
                    dot(ua + f * (ub - ua), va + f * (vb - va), colour, width);
                }
            }
            run += length;
        }
    }
};

}  // namespace

ContourPicture contourPicture(const imaging::AerialImage& image,
                              const std::vector<resist::ContourLine>& contour,
                              const std::vector<layout::Polygon>& outlines, int maxColumns,
                              int maxRows) {
    const ContourMap map = contourMap(image, maxColumns, maxRows);
    // A 100 x 100 map within 800 x 720 gives min(8, 7) = 7, a picture of 700 x 700. The inner max
    // avoids dividing by zero for an empty map; the outer one keeps m valid as a divisor.
    const int m = std::max(1, std::min(maxColumns / std::max(1, map.columns),
                                       maxRows / std::max(1, map.rows)));
    ContourPicture p;
    p.width = map.columns * m;
    p.height = map.rows * m;
    p.rgb.assign(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height) * 3, 0);
    double lo = 0.0, hi = 0.0;
    if (!map.values.empty()) {
        const auto [a, b] = std::minmax_element(map.values.begin(), map.values.end());
        lo = *a;
        hi = *b;
    }
    // A flat image has no range; a span of 1 avoids 0 / 0 and gives the whole map the first
    // palette colour.
    const double span = hi > lo ? hi - lo : 1.0;
    for (int b = 0; b < p.height; ++b) {
        const int k = map.rows - 1 - b / m;  // the first row on top: the greatest y
        for (int a = 0; a < p.width; ++a) {
            const double v = map.values[static_cast<std::size_t>(k) *
                                            static_cast<std::size_t>(map.columns) +
                                        static_cast<std::size_t>(a / m)];
            paletteColour((v - lo) / span,
                          &p.rgb[3 * (static_cast<std::size_t>(b) * p.width + a)]);
        }
    }
    const ImageGrid& g = image.grid;
    // x0 and y0 are pixel centres, so the edges lie half a pixel outside. The top counts the rows
    // the map covers, since ny would shift the lines whenever a remainder is left out. With x0 =
    // 0, 5 nm pixels, sx = 1 and m = 4, left is -2.5 and a picture pixel 1.25 nm, so x = 0 falls
    // at u = 2, the middle of the first cell.
    Canvas canvas{p, g.x0 - 0.5 * g.pixel[0],
                  g.y0 - 0.5 * g.pixel[1] + g.pixel[1] * map.sy * map.rows,
                  g.pixel[0] * map.sx / m, g.pixel[1] * map.sy / m};
    // Outlines go first so that the contour stays on top where they cross. Their width grows with
    // the magnification: 1 pixel up to m = 3, 2 from m = 4.
    for (const layout::Polygon& outline : outlines) {
        canvas.line(outline, true, kOutline, 1 + m / 4, true);
    }
    for (const resist::ContourLine& line : contour) {
        canvas.line(line.points, line.closed, kContour, 2, false);
    }
    return p;
}

namespace {

// The chemically amplified resist's profile: profile.json (CDs at the top, middle and bottom,
// sidewall angle), profile.csv and profile.png (the resist's height along the row at y = 0).
std::vector<std::string> writeCarProfile(const imaging::Scene& scene,
                                         const std::vector<double>& developed,
                                         const ImageGrid& g,
                                         const std::string& directory) {
    double thickness = scene.car->thickness;
    // A film stack's first layer, when there is one, overrides the thickness given in scene.car.
    if (scene.stack && !scene.stack->films.layers.empty()) {
        thickness = scene.stack->films.layers.front().thickness;
    }
    // The input holds shares of the thickness; a copy is scaled to depths, and the height left is
    // the thickness minus the depth.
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
    // The row nearest y = 0, from y0 + k * pixel = 0: y0 = -640 with 10 nm pixels gives row 64.
    // The clamp picks an edge row when the grid does not reach y = 0.
    const int k0 = std::clamp(static_cast<int>(std::lround(-g.y0 / g.pixel[1])), 0, g.ny - 1);
    Curve surface{"resist height", {}, {}, false};
    std::string csv = "x_nm,resist_height_nm\n";
    // Large enough: a double in %.17g takes at most 24 characters, so a row needs about 50.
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
    // A value equal to the threshold counts as reached. Past this test either the greatest value
    // is below the threshold or the least is not, so the one comparison below tells the two cases
    // apart.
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
    const auto model =
        resist::resistOf(scene, threads > 0 ? threads : hardwareThreadCount());
    const ImageGrid& g = image.grid;
    ResistOutputs out;
    out.resist = model->image(image, model->dose());
    // Contour and warning use the same values and threshold, so the message describes the contour
    // that is written.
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
    // Lines are numbered from 1, and the points of one contour share its number. An empty contour
    // leaves just the header row.
    for (std::size_t l = 0; l < out.contour.size(); ++l) {
        for (const layout::Point& p : out.contour[l].points) {
            (void)std::snprintf(row, sizeof row, "%zu,%d,%.17g,%.17g\n", l + 1,
                                out.contour[l].closed ? 1 : 0, p.x, p.y);
            table += row;
        }
    }
    writeFile(csv, table);
    out.files.push_back(csv);

    if (scene.car) {
        const auto profile = writeCarProfile(scene, out.resist, g, directory);
        out.files.insert(out.files.end(), profile.begin(), profile.end());
    }
    // The background is the aerial image, not the resist image, although the contour comes from
    // the latter.
    const ContourPicture picture = contourPicture(image, out.contour, maskOutlines(scene.mask));
    const std::string png = (dir / "contour.png").string();
    writeFile(png, png::encodeRgb(picture.rgb, picture.width, picture.height));
    out.files.push_back(png);
    return out;
}

}  // namespace aerial::tools
