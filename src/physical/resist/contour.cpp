/*
 * Traces the level through the grid in two stages: cells contribute segments between the ids of
 * their crossed edges, then segments sharing an id are chained into lines. Neighbouring cells
 * derive the same id for a shared edge, so linking compares integers and not coordinates, and
 * positions are interpolated only during the walk. Open lines must be walked before loops, because
 * the final pass takes whatever is left to be closed.
 */
#include "physical/resist/contour.hpp"

#include <array>
#include <unordered_map>

namespace aerial::resist {

std::vector<ContourLine> contourLines(const std::vector<double>& values, int nx, int ny, double x0,
                                      double y0, double px, double py, double level) {
    std::vector<ContourLine> lines;
    if (nx < 2 || ny < 2 || values.size() != static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny)) {
        return lines;
    }
    const auto at = [&](int j, int k) {
        return values[static_cast<std::size_t>(k) * static_cast<std::size_t>(nx) +
                      static_cast<std::size_t>(j)];
    };
    // Edge ids: 2·(k·nx + j) for the edge from (j, k) to (j + 1, k), + 1 for (j, k) to (j, k + 1).
    const auto hId = [&](int j, int k) { return 2 * (static_cast<long long>(k) * nx + j); };
    // With nx = 4, the edges from (1, 2) are 18 and 19; `crossing` undoes this by halving to 9,
    // hence j = 1 and k = 2, with the parity giving the direction.
    const auto vId = [&](int j, int k) { return 2 * (static_cast<long long>(k) * nx + j) + 1; };
    const auto crossing = [&](long long id) {
        const long long cell = id / 2;
        const int j = static_cast<int>(cell % nx);
        const int k = static_cast<int>(cell / nx);
        const bool horizontal = id % 2 == 0;
        const double a = at(j, k);
        const double b = horizontal ? at(j + 1, k) : at(j, k + 1);
        // The two samples lie on different sides of the level, so b − a is not zero; a = 0.2, b =
        // 0.6 and level 0.3 give t = 0.25.
        const double t = (level - a) / (b - a);
        return horizontal ? layout::Point{x0 + px * (j + t), y0 + py * k}
                          : layout::Point{x0 + px * j, y0 + py * (k + t)};
    };

    std::vector<std::array<long long, 2>> segments;
    for (int k = 0; k + 1 < ny; ++k) {
        for (int j = 0; j + 1 < nx; ++j) {
            const double c[4] = {at(j, k), at(j + 1, k), at(j + 1, k + 1), at(j, k + 1)};
            int index = 0;
            for (int b = 0; b < 4; ++b) {
                index |= (c[b] >= level ? 1 : 0) << b;
            }
            // Edge b joins corner b to corner b + 1, with edge 3 closing back to corner 0.
            const long long e[4] = {hId(j, k), vId(j + 1, k), hId(j, k + 1), vId(j, k)};
            const bool centreInside = 0.25 * (c[0] + c[1] + c[2] + c[3]) >= level;
            const auto add = [&](int a, int b) { segments.push_back({e[a], e[b]}); };
            switch (index) {
                // An index and its complement to 15 cross the same edges, so they share a case.
                case 1: case 14: add(3, 0); break;
                case 2: case 13: add(0, 1); break;
                case 3: case 12: add(3, 1); break;
                case 4: case 11: add(1, 2); break;
                case 6: case 9: add(0, 2); break;
                case 7: case 8: add(3, 2); break;
                case 5:
                    // Corners 0 and 2 are inside; an inside centre joins them, so the segments cut
                    // off corners 1 and 3 instead.
                    if (centreInside) {
                        add(0, 1);
                        add(2, 3);
                    } else {
                        add(3, 0);
                        add(1, 2);
                    }
                    break;
                case 10:
                    if (centreInside) {
                        add(3, 0);
                        add(1, 2);
                    } else {
                        add(0, 1);
                        add(2, 3);
                    }
                    break;
                default:
                    break;
            }
        }
    }
    // Each crossing joins at most two segments; walk them into lines, open ones from their ends.
    std::unordered_map<long long, std::array<long long, 2>> touching;
    for (std::size_t s = 0; s < segments.size(); ++s) {
        for (const long long edge : segments[s]) {
            // The first segment on an edge takes slot 0 and a second takes slot 1; a remaining -1
            // marks a line's end at the grid border.
            auto [it, fresh] = touching.try_emplace(edge, std::array<long long, 2>{-1, -1});
            (it->second[0] < 0 ? it->second[0] : it->second[1]) = static_cast<long long>(s);
        }
    }
    std::vector<bool> used(segments.size(), false);
    const auto walk = [&](long long startEdge, std::size_t first) {
        ContourLine line;
        long long edge = startEdge;
        long long segment = static_cast<long long>(first);
        line.points.push_back(crossing(edge));
        while (segment >= 0 && !used[static_cast<std::size_t>(segment)]) {
            used[static_cast<std::size_t>(segment)] = true;
            const auto& seg = segments[static_cast<std::size_t>(segment)];
            edge = seg[0] == edge ? seg[1] : seg[0];
            // `edge` is already a key, so operator[] inserts nothing and the loop over `touching`
            // that calls walk stays valid.
            const auto& next = touching[edge];
            segment = next[0] == segment ? next[1] : next[0];
            if (edge == startEdge) {
                line.closed = true;
                break;
            }
            line.points.push_back(crossing(edge));
        }
        lines.push_back(std::move(line));
    };
    for (const auto& [edge, segs] : touching) {
        // Either end of an open line may come up first; `used` keeps the other end from walking it
        // again.
        if (segs[1] < 0 && !used[static_cast<std::size_t>(segs[0])]) {
            walk(edge, static_cast<std::size_t>(segs[0]));
        }
    }
    for (std::size_t s = 0; s < segments.size(); ++s) {
        if (!used[s]) {
            walk(segments[s][0], s);
        }
    }
    return lines;
}

}  // namespace aerial::resist
