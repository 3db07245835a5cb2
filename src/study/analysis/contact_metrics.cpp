/*
 * Measures one printed region of a two-dimensional image. After the request is checked, a flood
 * fill over the image's own samples finds the region and a box around it, the box is resampled on
 * a finer grid, and a second fill there gives the area and the centroid through which the widths
 * are taken. The coarse fill has to come first: it rejects regions that touch the image's edge,
 * which keeps the box and its margin inside the image. The finer grid uses the trigonometric
 * interpolant only when that was asked for and the band test passes, and bilinear interpolation
 * otherwise.
 */
#include "study/analysis/contact_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "study/analysis/trig_interpolant.hpp"

namespace aerial::tools {

namespace {

// The profile of image row i (fixed y) or column j (fixed x) as a Profile, for the band test.
Profile lineOf(const ContactImage& t, int index, bool row) {
    // Only the positions and values are filled in, which is all that bandProblem reads; the fields
    // describing a cut keep their defaults.
    Profile p;
    p.position = row ? t.x : t.y;
    const int count = row ? t.width() : t.height();
    for (int k = 0; k < count; ++k) {
        p.value.push_back(row ? t.value(k, index) : t.value(index, k));
    }
    return p;
}

// The step of an evenly spaced axis.
double stepOf(const std::vector<double>& axis) {
    // Taken over the whole span, so rounding in a single position hardly matters: 10 samples from
    // 0 to 90 give 90 / 9 = 10. It needs at least two positions, so checkRequest tests the sample
    // counts before calling it.
    return (axis.back() - axis.front()) / static_cast<double>(axis.size() - 1);
}

struct Box {
    int j0, j1, i0, i1;  // inclusive sample ranges along x (j) and y (i)
};

// Along one fine line of values: the distance between the crossings of `threshold` on either
// side of position `at` (linear between fine samples, which lie 1/subdivision of a step apart).
double widthThrough(const std::vector<double>& pos, const std::vector<double>& v, double at,
                    double threshold, bool above) {
    // A value equal to the threshold counts as bright, as in both flood fills, so all three agree
    // on which samples belong to the region.
    const auto inside = [&](std::size_t k) { return (v[k] >= threshold) == above; };
    std::size_t c = 0;
    for (std::size_t k = 1; k < pos.size(); ++k) {
        if (std::fabs(pos[k] - at) < std::fabs(pos[c] - at)) {
            c = k;
        }
    }
    // The centroid of a bent or ring-shaped region can lie outside it; there is then no run of
    // samples to measure and the width is 0.
    if (!inside(c)) {
        return 0.0;
    }
    std::size_t lo = c;
    while (lo > 0 && inside(lo - 1)) {
        --lo;
    }
    std::size_t hi = c;
    while (hi + 1 < pos.size() && inside(hi + 1)) {
        ++hi;
    }
    // A run that reaches the end of the line has no sample beyond it to interpolate a crossing
    // with, so the width is NaN rather than a cut-off length.
    if (lo == 0 || hi + 1 == pos.size()) {
        return std::nan("");
    }
    // The two samples lie on opposite sides of the threshold, so their values differ and the
    // division is defined. With threshold 0.3 and values 0.4 at 10 and 0.2 at 11, f is 0.5 and the
    // crossing lies at 10.5.
    const auto cross = [&](std::size_t a, std::size_t b) {
        const double f = (threshold - v[a]) / (v[b] - v[a]);
        return pos[a] + f * (pos[b] - pos[a]);
    };
    return cross(hi, hi + 1) - cross(lo - 1, lo);
}

// The order matters: the sample counts are tested before stepOf divides by them, and the number of
// values before other code indexes into the table.
void checkRequest(const ContactImage& table, double threshold) {
    const int n = std::min(table.width(), table.height());
    if (n < 4) {
        throw MetricsRequestError("the image has " + std::to_string(table.width()) + " x " +
                                  std::to_string(table.height()) +
                                  " samples; a contact needs at least 4 along each axis");
    }
    if (table.values.size() != static_cast<std::size_t>(table.width()) *
                                   static_cast<std::size_t>(table.height())) {
        throw MetricsRequestError("the image holds " + std::to_string(table.values.size()) +
                                  " values, not " + std::to_string(table.width()) + " x " +
                                  std::to_string(table.height()));
    }
    for (const std::vector<double>* axis : {&table.x, &table.y}) {
        // Written as a negated comparison so that a NaN step is refused too; the threshold test
        // below does the same.
        if (!(stepOf(*axis) > 0.0)) {
            throw MetricsRequestError("the image's positions do not ascend");
        }
    }
    if (!(threshold > 0.0) || !std::isfinite(threshold)) {
        throw MetricsRequestError("threshold " + formatNumber(threshold) +
                                  " is not a positive number");
    }
    for (double v : table.values) {
        // NaN compares false with everything and would silently pass for a dark sample in the
        // fills.
        if (!std::isfinite(v)) {
            throw MetricsError("the table holds values that are not finite");
        }
    }
}

// The region on the table's samples connected to (sj, si) on its side of the threshold: its
// bounding box with one sample of margin, and, for a bright hole, how many of its samples are
// strict local maxima (above all eight neighbours). A dark island is not counted: a ring where
// its amplitude changes sign holds many minima near zero that are one island.
struct SampleRegion {
    Box box;
    int peaks = 0;
};

// Flood fill over the four direct neighbours with an explicit stack, so a large region cannot
// exhaust the call stack. The starting sample is not tested, because the caller derives `above`
// from its value.
SampleRegion sampleRegion(const ContactImage& table, double threshold, int sj, int si, bool above,
                          double x, double y) {
    const int nx = table.width();
    const int ny = table.height();
    std::vector<char> seen(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny), 0);
    std::vector<std::pair<int, int>> stack = {{sj, si}};
    SampleRegion r{{sj, sj, si, si}, 0};
    // Samples are marked when pushed, not when popped, so each enters the stack at most once and
    // no peak is counted twice.
    seen[static_cast<std::size_t>(si) * nx + sj] = 1;
    const double sign = above ? 1.0 : -1.0;
    while (!stack.empty()) {
        const auto [j, i] = stack.back();
        stack.pop_back();
        // This test must precede the neighbour reads below: past it, j and i are at least one
        // sample away from each border, so the indices j ± 1 and i ± 1 need no bounds check.
        if (j == 0 || i == 0 || j == nx - 1 || i == ny - 1) {
            throw MetricsError("the region around (" + formatNumber(x) + ", " + formatNumber(y) +
                               ") reaches the grid's edge: not a contact");
        }
        Box& box = r.box;
        box = {std::min(box.j0, j), std::max(box.j1, j), std::min(box.i0, i), std::max(box.i1, i)};
        bool peak = true;
        for (int di = -1; di <= 1; ++di) {
            for (int dj = -1; dj <= 1; ++dj) {
                // The comparison is strict, so two equal neighbouring samples at the top of a flat
                // maximum rule each other out and neither is counted.
                if ((dj != 0 || di != 0) &&
                    !(sign * table.value(j, i) > sign * table.value(j + dj, i + di))) {
                    peak = false;
                }
            }
        }
        r.peaks += peak && above ? 1 : 0;
        for (const auto& [dj, di] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
            const int a = j + dj;
            const int b = i + di;
            char& s = seen[static_cast<std::size_t>(b) * nx + a];
            if (!s && (table.value(a, b) >= threshold) == above) {
                s = 1;
                stack.emplace_back(a, b);
            }
        }
    }
    // The margin takes in the samples just outside the region, between which and the region the
    // contour runs. A region over columns 5 to 8 gives the range 4 to 9, which stays in the image
    // because edge samples were refused above.
    r.box = {r.box.j0 - 1, r.box.j1 + 1, r.box.i0 - 1, r.box.i1 + 1};
    return r;
}

// Exact only when every row and column through the window keeps its band inside the grid;
// otherwise the reason goes into `note`.
bool exactFits(const ContactImage& table, const Box& box, std::optional<double> pupilRadius,
               std::string& note) {
    for (int k = box.i0; k <= box.i1; ++k) {
        // With a known pupil radius the answer depends on the sample count alone and is the same
        // for each row; without one, the spectrum of each row is examined. The first problem found
        // ends the search and becomes the note.
        if (auto problem = bandProblem(lineOf(table, k, true), pupilRadius)) {
            note = *problem + ": the contour placed by bilinear interpolation";
            return false;
        }
    }
    for (int k = box.j0; k <= box.j1; ++k) {
        if (auto problem = bandProblem(lineOf(table, k, false), pupilRadius)) {
            note = *problem + ": the contour placed by bilinear interpolation";
            return false;
        }
    }
    return true;
}

// The image on a grid `subdivision` times finer than the table's over the box: positions fx
// along x, fy along y, values row by row.
struct FineGrid {
    // Sample (a, b) lies at fx[a], fy[b] and is stored at b * fw + a; fw and fh are the lengths of
    // fx and fy.
    std::vector<double> fx, fy, values;
    int fw = 0, fh = 0;
    double at(int a, int b) const {
        return values[static_cast<std::size_t>(b) * static_cast<std::size_t>(fw) +
                      static_cast<std::size_t>(a)];
    }
};

FineGrid fineGrid(const ContactImage& table, const Box& box, bool exact, int subdivision) {
    const int ny = table.height();
    const double stepX = stepOf(table.x);
    const double stepY = stepOf(table.y);
    FineGrid g;
    // Both ends of the box are included: columns 4 to 9 with a subdivision of 16 give 5 * 16 + 1 =
    // 81 positions. Each multiple of the subdivision falls on a table sample, which the caller
    // relies on to place its starting point.
    g.fw = (box.j1 - box.j0) * subdivision + 1;
    g.fh = (box.i1 - box.i0) * subdivision + 1;
    for (int k = 0; k < g.fw; ++k) {
        g.fx.push_back(table.x[static_cast<std::size_t>(box.j0)] + k * stepX / subdivision);
    }
    for (int k = 0; k < g.fh; ++k) {
        g.fy.push_back(table.y[static_cast<std::size_t>(box.i0)] + k * stepY / subdivision);
    }
    g.values.resize(static_cast<std::size_t>(g.fw) * static_cast<std::size_t>(g.fh));
    const auto set = [&g](int a, int b, double v) {
        g.values[static_cast<std::size_t>(b) * static_cast<std::size_t>(g.fw) +
                 static_cast<std::size_t>(a)] = v;
    };
    if (exact) {
        // Separable: every table row interpolated at the fine x positions, then every fine
        // column interpolated along y.
        std::vector<std::vector<double>> rows(static_cast<std::size_t>(ny),
                                              std::vector<double>(static_cast<std::size_t>(g.fw)));
        // All rows of the table are needed, not only those in the box, because the interpolation
        // along y below works on complete columns.
        for (int i = 0; i < ny; ++i) {
            const TrigInterpolant f(lineOf(table, i, true).value, table.x.front(), stepX);
            for (int a = 0; a < g.fw; ++a) {
                rows[static_cast<std::size_t>(i)][static_cast<std::size_t>(a)] =
                    f.value(g.fx[static_cast<std::size_t>(a)]);
            }
        }
        std::vector<double> column(static_cast<std::size_t>(ny));
        for (int a = 0; a < g.fw; ++a) {
            for (int i = 0; i < ny; ++i) {
                column[static_cast<std::size_t>(i)] =
                    rows[static_cast<std::size_t>(i)][static_cast<std::size_t>(a)];
            }
            const TrigInterpolant f(column, table.y.front(), stepY);
            for (int b = 0; b < g.fh; ++b) {
                set(a, b, f.value(g.fy[static_cast<std::size_t>(b)]));
            }
        }
        return g;
    }
    for (int b = 0; b < g.fh; ++b) {
        for (int a = 0; a < g.fw; ++a) {
            // The quotient picks the table cell and the remainder the place within it: with a box
            // starting at column 4 and a subdivision of 16, a = 24 gives j = 5 and u = 0.5.
            const int j = box.j0 + a / subdivision;
            const int i = box.i0 + b / subdivision;
            const double u = static_cast<double>(a % subdivision) / subdivision;
            const double v = static_cast<double>(b % subdivision) / subdivision;
            // At the last fine sample j is already box.j1 and u is 0, so the clamp changes no
            // value; it only keeps the index from running past the table.
            const int j1 = std::min(j + 1, box.j1);
            const int i1 = std::min(i + 1, box.i1);
            set(a, b,
                (1 - u) * (1 - v) * table.value(j, i) + u * (1 - v) * table.value(j1, i) +
                    (1 - u) * v * table.value(j, i1) + u * v * table.value(j1, i1));
        }
    }
    return g;
}

// The connected fine region from the seed (a0, b0): its area (each fine sample stands for a
// cell of `cellArea` nm²) and centroid.
void measureRegion(const FineGrid& g, int a0, int b0, double threshold, bool above,
                   double cellArea, ContactMetrics& m) {
    // The starting sample is counted without a test, so count is at least 1 and the centroid's
    // divisions are defined.
    std::vector<char> in(g.values.size(), 0);
    std::vector<std::pair<int, int>> todo = {{a0, b0}};
    in[static_cast<std::size_t>(b0) * g.fw + a0] = 1;
    double count = 0.0;
    double sx = 0.0;
    double sy = 0.0;
    while (!todo.empty()) {
        const auto [a, b] = todo.back();
        todo.pop_back();
        count += 1.0;
        sx += g.fx[static_cast<std::size_t>(a)];
        sy += g.fy[static_cast<std::size_t>(b)];
        for (const auto& [da, db] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
            const int c = a + da;
            const int d = b + db;
            // Unlike the coarse fill, this one does not reject a region at the border, so it has
            // to stop at the window's edge itself.
            if (c < 0 || d < 0 || c >= g.fw || d >= g.fh) {
                continue;
            }
            char& s = in[static_cast<std::size_t>(d) * g.fw + c];
            if (!s && (g.at(c, d) >= threshold) == above) {
                s = 1;
                todo.emplace_back(c, d);
            }
        }
    }
    // With a step of 10 and a subdivision of 16 a cell is 0.625 squared, or 0.390625; 1600 samples
    // then make an area of 625 and a diameter of about 28.2.
    m.area = count * cellArea;
    m.equivalentDiameter = 2.0 * std::sqrt(m.area / std::numbers::pi);
    // The plain mean of the positions, not weighted by intensity.
    m.centroidX = sx / count;
    m.centroidY = sy / count;
}

// The index of the position nearest `at`.
std::size_t nearestIndex(const std::vector<double>& pos, double at) {
    // A tie keeps the lower index.
    std::size_t c = 0;
    for (std::size_t k = 1; k < pos.size(); ++k) {
        if (std::fabs(pos[k] - at) < std::fabs(pos[c] - at)) {
            c = k;
        }
    }
    return c;
}

}  // namespace

ContactImage contactImageOf(const ResultTable& table) {
    return {table.axis, table.axis, table.values};
}

ContactMetrics measureContact(const ResultTable& table, double threshold, double x, double y,
                              std::optional<FeatureTone> wanted, EdgeMethod method,
                              std::optional<double> pupilRadius, int subdivision) {
    return measureContact(contactImageOf(table), threshold, x, y, wanted, method, pupilRadius,
                          subdivision);
}

ContactMetrics measureContact(const ContactImage& table, double threshold, double x, double y,
                              std::optional<FeatureTone> wanted, EdgeMethod method,
                              std::optional<double> pupilRadius, int subdivision) {
    checkRequest(table, threshold);
    const double stepX = stepOf(table.x);
    const double stepY = stepOf(table.y);
    // Rounds to the nearest sample: on an axis starting at 0 with step 10, 34 gives index 3. A
    // point outside the image is clamped to an edge sample, which sampleRegion then refuses.
    const auto nearest = [](double at, const std::vector<double>& axis, double step) {
        return std::clamp(static_cast<int>(std::lround((at - axis.front()) / step)), 0,
                          static_cast<int>(axis.size()) - 1);
    };
    const int sj = nearest(x, table.x, stepX);
    const int si = nearest(y, table.y, stepY);
    // This one sample decides the tone, and with it which side of the threshold both fills follow.
    const bool above = table.value(sj, si) >= threshold;
    ContactMetrics m;
    m.threshold = threshold;
    m.subdivision = subdivision;
    m.tone = above ? FeatureTone::Space : FeatureTone::Line;
    if (wanted && *wanted != m.tone) {
        throw MetricsError("the sample nearest (" + formatNumber(x) + ", " + formatNumber(y) +
                           ") is " + (above ? "at or above" : "below") + " threshold " +
                           formatNumber(threshold) + ": no " + featureToneName(*wanted) + " there");
    }
    const SampleRegion region = sampleRegion(table, threshold, sj, si, above, x, y);
    const Box& box = region.box;
    m.peaks = region.peaks;
    // exactFits runs only when the exact method was requested, so methodNote stays empty when
    // linear was the caller's own choice.
    const bool exact =
        method == EdgeMethod::Exact && exactFits(table, box, pupilRadius, m.methodNote);
    m.method = exact ? EdgeMethod::Exact : EdgeMethod::Linear;
    const FineGrid g = fineGrid(table, box, exact, subdivision);
    // Converts the starting sample to fine indices: column 6 in a box from column 4 becomes 2 * 16
    // = 32, exactly on that table sample.
    measureRegion(g, (sj - box.j0) * subdivision, (si - box.i0) * subdivision, threshold, above,
                  (stepX / subdivision) * (stepY / subdivision), m);

    // The widths along the fine row and column nearest the centroid.
    const std::size_t cb = nearestIndex(g.fy, m.centroidY);
    std::vector<double> line(static_cast<std::size_t>(g.fw));
    for (int a = 0; a < g.fw; ++a) {
        line[static_cast<std::size_t>(a)] = g.at(a, static_cast<int>(cb));
    }
    m.widthX = widthThrough(g.fx, line, m.centroidX, threshold, above);
    const std::size_t ca = nearestIndex(g.fx, m.centroidX);
    // The buffer is resized for the column, since the box need not be square.
    line.assign(static_cast<std::size_t>(g.fh), 0.0);
    for (int b = 0; b < g.fh; ++b) {
        line[static_cast<std::size_t>(b)] = g.at(static_cast<int>(ca), b);
    }
    m.widthY = widthThrough(g.fy, line, m.centroidY, threshold, above);
    return m;
}

// Only builds the text; whether the region is merged is for the caller to ask through merged().
std::string contactMergedMessage(const ContactMetrics& m) {
    return "the printed region holds " + std::to_string(m.peaks) + " " +
           (m.tone == FeatureTone::Space ? "maxima" : "minima") +
           " of the image: the contact has joined its neighbour or a printing background at "
           "threshold " +
           formatNumber(m.threshold) + ", so its area is not one contact's";
}

}  // namespace aerial::tools
