#include "study/analysis/contact_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <sstream>
#include <vector>

#include "study/analysis/trig_interpolant.hpp"

namespace aerial::tools {

namespace {

std::string text(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

// The profile of table row i (fixed y) or column j (fixed x) as a Profile, for the band test.
Profile lineOf(const ResultTable& t, int index, bool row) {
    Profile p;
    p.position = t.axis;
    for (int k = 0; k < t.size; ++k) {
        p.value.push_back(row ? t.value(k, index) : t.value(index, k));
    }
    return p;
}

struct Box {
    int j0, j1, i0, i1;  // inclusive sample ranges along x (j) and y (i)
};

// Along one fine line of values: the distance between the crossings of `threshold` on either
// side of position `at` (linear between fine samples, which lie 1/subdivision of a step apart).
double widthThrough(const std::vector<double>& pos, const std::vector<double>& v, double at,
                    double threshold, bool above) {
    const auto inside = [&](std::size_t k) { return (v[k] >= threshold) == above; };
    std::size_t c = 0;
    for (std::size_t k = 1; k < pos.size(); ++k) {
        if (std::fabs(pos[k] - at) < std::fabs(pos[c] - at)) {
            c = k;
        }
    }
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
    if (lo == 0 || hi + 1 == pos.size()) {
        return std::nan("");
    }
    const auto cross = [&](std::size_t a, std::size_t b) {
        const double f = (threshold - v[a]) / (v[b] - v[a]);
        return pos[a] + f * (pos[b] - pos[a]);
    };
    return cross(hi, hi + 1) - cross(lo - 1, lo);
}

}  // namespace

ContactMetrics measureContact(const ResultTable& table, double threshold, double x, double y,
                              std::optional<FeatureTone> wanted, EdgeMethod method,
                              std::optional<double> pupilRadius, int subdivision) {
    const int n = table.size;
    if (n < 4) {
        throw MetricsRequestError("the table has " + std::to_string(n) +
                                  " samples per axis; a contact needs at least 4");
    }
    if (!(threshold > 0.0) || !std::isfinite(threshold)) {
        throw MetricsRequestError("threshold " + text(threshold) + " is not a positive number");
    }
    for (double v : table.values) {
        if (!std::isfinite(v)) {
            throw MetricsError("the table holds values that are not finite");
        }
    }
    const double step = (table.axis.back() - table.axis.front()) / (n - 1);
    const auto nearest = [&](double at) {
        return std::clamp(static_cast<int>(std::lround((at - table.axis.front()) / step)), 0,
                          n - 1);
    };
    const int sj = nearest(x);
    const int si = nearest(y);
    const bool above = table.value(sj, si) >= threshold;
    ContactMetrics m;
    m.threshold = threshold;
    m.subdivision = subdivision;
    m.tone = above ? FeatureTone::Space : FeatureTone::Line;
    if (wanted && *wanted != m.tone) {
        throw MetricsError("the sample nearest (" + text(x) + ", " + text(y) + ") is " +
                           (above ? "at or above" : "below") + " threshold " + text(threshold) +
                           ": no " + featureToneName(*wanted) + " there");
    }

    // The region on the table's samples: its bounding box, one sample of margin around it.
    std::vector<char> seen(static_cast<std::size_t>(n) * static_cast<std::size_t>(n), 0);
    std::vector<std::pair<int, int>> stack = {{sj, si}};
    Box box{sj, sj, si, si};
    seen[static_cast<std::size_t>(si) * n + sj] = 1;
    while (!stack.empty()) {
        const auto [j, i] = stack.back();
        stack.pop_back();
        if (j == 0 || i == 0 || j == n - 1 || i == n - 1) {
            throw MetricsError("the region around (" + text(x) + ", " + text(y) +
                               ") reaches the grid's edge: not a contact");
        }
        box = {std::min(box.j0, j), std::max(box.j1, j), std::min(box.i0, i), std::max(box.i1, i)};
        for (const auto& [dj, di] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
            const int a = j + dj;
            const int b = i + di;
            char& s = seen[static_cast<std::size_t>(b) * n + a];
            if (!s && (table.value(a, b) >= threshold) == above) {
                s = 1;
                stack.emplace_back(a, b);
            }
        }
    }
    box = {box.j0 - 1, box.j1 + 1, box.i0 - 1, box.i1 + 1};

    // Exact only when every row and column through the window keeps its band inside the grid.
    bool exact = method == EdgeMethod::Exact;
    if (exact) {
        for (int k = box.i0; k <= box.i1 && exact; ++k) {
            if (auto problem = bandProblem(lineOf(table, k, true), pupilRadius)) {
                m.methodNote = *problem + ": the contour placed by bilinear interpolation";
                exact = false;
            }
        }
        for (int k = box.j0; k <= box.j1 && exact; ++k) {
            if (auto problem = bandProblem(lineOf(table, k, false), pupilRadius)) {
                m.methodNote = *problem + ": the contour placed by bilinear interpolation";
                exact = false;
            }
        }
    }
    m.method = exact ? EdgeMethod::Exact : EdgeMethod::Linear;

    // The fine grid over the window: fx along x, fy along y.
    const int fw = (box.j1 - box.j0) * subdivision + 1;
    const int fh = (box.i1 - box.i0) * subdivision + 1;
    std::vector<double> fx(static_cast<std::size_t>(fw));
    std::vector<double> fy(static_cast<std::size_t>(fh));
    for (int k = 0; k < fw; ++k) {
        fx[static_cast<std::size_t>(k)] =
            table.axis[static_cast<std::size_t>(box.j0)] + k * step / subdivision;
    }
    for (int k = 0; k < fh; ++k) {
        fy[static_cast<std::size_t>(k)] =
            table.axis[static_cast<std::size_t>(box.i0)] + k * step / subdivision;
    }
    std::vector<double> fine(static_cast<std::size_t>(fw) * static_cast<std::size_t>(fh));
    const auto at = [&](int a, int b) -> double& {
        return fine[static_cast<std::size_t>(b) * static_cast<std::size_t>(fw) +
                    static_cast<std::size_t>(a)];
    };
    if (exact) {
        // Separable: every table row interpolated at the fine x positions, then every fine
        // column interpolated along y.
        std::vector<std::vector<double>> rows(static_cast<std::size_t>(n),
                                              std::vector<double>(static_cast<std::size_t>(fw)));
        for (int i = 0; i < n; ++i) {
            const TrigInterpolant f(lineOf(table, i, true).value, table.axis.front(), step);
            for (int a = 0; a < fw; ++a) {
                rows[static_cast<std::size_t>(i)][static_cast<std::size_t>(a)] =
                    f.value(fx[static_cast<std::size_t>(a)]);
            }
        }
        std::vector<double> column(static_cast<std::size_t>(n));
        for (int a = 0; a < fw; ++a) {
            for (int i = 0; i < n; ++i) {
                column[static_cast<std::size_t>(i)] =
                    rows[static_cast<std::size_t>(i)][static_cast<std::size_t>(a)];
            }
            const TrigInterpolant f(column, table.axis.front(), step);
            for (int b = 0; b < fh; ++b) {
                at(a, b) = f.value(fy[static_cast<std::size_t>(b)]);
            }
        }
    } else {
        for (int b = 0; b < fh; ++b) {
            for (int a = 0; a < fw; ++a) {
                const int j = box.j0 + a / subdivision;
                const int i = box.i0 + b / subdivision;
                const double u = static_cast<double>(a % subdivision) / subdivision;
                const double v = static_cast<double>(b % subdivision) / subdivision;
                const int j1 = std::min(j + 1, box.j1);
                const int i1 = std::min(i + 1, box.i1);
                at(a, b) = (1 - u) * (1 - v) * table.value(j, i) +
                           u * (1 - v) * table.value(j1, i) + (1 - u) * v * table.value(j, i1) +
                           u * v * table.value(j1, i1);
            }
        }
    }

    // The connected fine region from the seed: each fine sample stands for a cell of
    // (step / subdivision)^2.
    std::vector<char> in(fine.size(), 0);
    const int a0 = (sj - box.j0) * subdivision;
    const int b0 = (si - box.i0) * subdivision;
    std::vector<std::pair<int, int>> todo = {{a0, b0}};
    in[static_cast<std::size_t>(b0) * fw + a0] = 1;
    double count = 0.0;
    double sx = 0.0;
    double sy = 0.0;
    while (!todo.empty()) {
        const auto [a, b] = todo.back();
        todo.pop_back();
        count += 1.0;
        sx += fx[static_cast<std::size_t>(a)];
        sy += fy[static_cast<std::size_t>(b)];
        for (const auto& [da, db] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
            const int c = a + da;
            const int d = b + db;
            if (c < 0 || d < 0 || c >= fw || d >= fh) {
                continue;
            }
            char& s = in[static_cast<std::size_t>(d) * fw + c];
            if (!s && (at(c, d) >= threshold) == above) {
                s = 1;
                todo.emplace_back(c, d);
            }
        }
    }
    const double cell = step / subdivision;
    m.area = count * cell * cell;
    m.equivalentDiameter = 2.0 * std::sqrt(m.area / std::numbers::pi);
    m.centroidX = sx / count;
    m.centroidY = sy / count;

    std::vector<double> line(static_cast<std::size_t>(fw));
    int cb = 0;
    for (int b = 1; b < fh; ++b) {
        if (std::fabs(fy[static_cast<std::size_t>(b)] - m.centroidY) <
            std::fabs(fy[static_cast<std::size_t>(cb)] - m.centroidY)) {
            cb = b;
        }
    }
    for (int a = 0; a < fw; ++a) {
        line[static_cast<std::size_t>(a)] = at(a, cb);
    }
    m.widthX = widthThrough(fx, line, m.centroidX, threshold, above);
    line.assign(static_cast<std::size_t>(fh), 0.0);
    int ca = 0;
    for (int a = 1; a < fw; ++a) {
        if (std::fabs(fx[static_cast<std::size_t>(a)] - m.centroidX) <
            std::fabs(fx[static_cast<std::size_t>(ca)] - m.centroidX)) {
            ca = a;
        }
    }
    for (int b = 0; b < fh; ++b) {
        line[static_cast<std::size_t>(b)] = at(ca, b);
    }
    m.widthY = widthThrough(fy, line, m.centroidY, threshold, above);
    return m;
}

}  // namespace aerial::tools
