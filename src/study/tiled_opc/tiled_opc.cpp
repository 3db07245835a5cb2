#include "study/tiled_opc/tiled_opc.hpp"

#include <polyclipping/clipper.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/parallel/thread_pool.hpp"

namespace aerial::tiledopc {

namespace {

// Clipper works on integers: picometres hold every database grid of practice (0.1 nm, 1 nm)
// exactly.
constexpr double kScale = 1000.0;

ClipperLib::Path toPath(const layout::Polygon& polygon) {
    ClipperLib::Path path;
    path.reserve(polygon.size());
    for (const layout::Point& p : polygon) {
        path.emplace_back(static_cast<ClipperLib::cInt>(std::llround(p.x * kScale)),
                          static_cast<ClipperLib::cInt>(std::llround(p.y * kScale)));
    }
    return path;
}

bool inside(const layout::Rect& box, const layout::Rect& rect) {
    return box.x1 >= rect.x1 && box.x2 <= rect.x2 && box.y1 >= rect.y1 && box.y2 <= rect.y2;
}

bool meets(const layout::Rect& box, const layout::Rect& rect) {
    return box.x1 < rect.x2 && box.x2 > rect.x1 && box.y1 < rect.y2 && box.y2 > rect.y1;
}

// Fragments on one line: the line's direction and place as integers (picometres), the
// outward normal's sign, so that a fragment is looked up by the line it lies on.
using LineKey = std::pair<long long, long long>;

LineKey lineOf(const opc::Fragment& f) {
    const bool vertical = f.normal.x != 0.0;
    const long long place = std::llround((vertical ? f.a.x : f.a.y) * kScale);
    const long long direction = vertical ? (f.normal.x > 0 ? 1 : 2) : (f.normal.y > 0 ? 3 : 4);
    return {direction, place};
}

// Along the line: the coordinate that varies.
double along(const opc::Fragment& f, const layout::Point& p) {
    return f.normal.x != 0.0 ? p.y : p.x;
}

int ownerOf(const fullchip::TilePlan& plan, const layout::Point& m) {
    const double px = m.x / plan.pixel - static_cast<double>(plan.region.x0);
    const double py = m.y / plan.pixel - static_cast<double>(plan.region.y0);
    const int column =
        std::clamp(static_cast<int>(std::floor(px / plan.core)), 0, plan.columns - 1);
    const int row = std::clamp(static_cast<int>(std::floor(py / plan.core)), 0, plan.rows - 1);
    return row * plan.columns + column;
}

}  // namespace

double cutGuard(const opc::OpcOptions& options) {
    return options.searchRange + options.maxBias;
}

std::vector<layout::Polygon> cutToRect(const std::vector<layout::Polygon>& drawn,
                                       const std::vector<layout::Rect>& boxes,
                                       const layout::Rect& rect) {
    std::vector<layout::Polygon> out;
    ClipperLib::Paths subjects;
    for (std::size_t i = 0; i < drawn.size(); ++i) {
        if (!meets(boxes[i], rect)) {
            continue;
        }
        if (inside(boxes[i], rect)) {
            out.push_back(drawn[i]);
        } else {
            subjects.push_back(toPath(drawn[i]));
        }
    }
    if (subjects.empty()) {
        return out;
    }
    // One at a time: each cut polygon stays itself (touching neighbours are not merged, as the
    // whole ones are not).
    const ClipperLib::Path window = toPath({{rect.x1, rect.y1},
                                            {rect.x2, rect.y1},
                                            {rect.x2, rect.y2},
                                            {rect.x1, rect.y2}});
    for (const ClipperLib::Path& subject : subjects) {
        ClipperLib::Clipper clipper;
        clipper.AddPath(subject, ClipperLib::ptSubject, true);
        clipper.AddPath(window, ClipperLib::ptClip, true);
        ClipperLib::Paths pieces;
        clipper.Execute(ClipperLib::ctIntersection, pieces, ClipperLib::pftNonZero,
                        ClipperLib::pftNonZero);
        for (const ClipperLib::Path& piece : pieces) {
            if (!ClipperLib::Orientation(piece) || piece.size() < 4) {
                continue;  // a hole, or nothing
            }
            layout::Polygon polygon;
            polygon.reserve(piece.size());
            for (const ClipperLib::IntPoint& p : piece) {
                polygon.push_back({static_cast<double>(p.X) / kScale,
                                   static_cast<double>(p.Y) / kScale});
            }
            out.push_back(std::move(polygon));
        }
    }
    return out;
}

TiledOpcResult correctInTiles(const fullchip::FullchipRun& run,
                              const std::vector<layout::Polygon>& drawn,
                              const opc::OpcOptions& options, ThreadPool* pool,
                              const std::function<void(int, int)>& progress) {
    const auto start = std::chrono::steady_clock::now();
    const fullchip::TilePlan& plan = run.plan();
    const ilt::PixelImager& imager = run.imager(run.inputs().corners.at(0).kernelSet);
    // The corners beside the nominal one, for the process-window weight (each tile's imagers
    // share the tile's period).
    std::vector<opc::OpcCorner> outer;
    for (std::size_t c = 1; c < run.inputs().corners.size() && options.processWindow > 0.0; ++c) {
        const fullchip::CornerInput& corner = run.inputs().corners[c];
        outer.push_back({&run.imager(corner.kernelSet), corner.dose});
    }
    TiledOpcResult out;
    out.fragments = opc::fragmentPolygons(drawn, options);
    out.owner.resize(out.fragments.size());
    std::map<int, std::vector<std::size_t>> owned;
    for (std::size_t k = 0; k < out.fragments.size(); ++k) {
        const opc::Fragment& f = out.fragments[k];
        out.owner[k] = ownerOf(plan, {0.5 * (f.a.x + f.b.x), 0.5 * (f.a.y + f.b.y)});
        owned[out.owner[k]].push_back(k);
    }
    std::vector<layout::Rect> boxes;
    boxes.reserve(drawn.size());
    for (const layout::Polygon& p : drawn) {
        boxes.push_back(layout::boundingBox(p));
    }
    const double guard = cutGuard(options);
    std::vector<std::pair<int, const std::vector<std::size_t>*>> tiles;
    tiles.reserve(owned.size());
    for (const auto& [index, fragments] : owned) {
        tiles.emplace_back(index, &fragments);
    }
    // One tile: its window's polygons corrected, its own fragments' biases taken. Each writes
    // only its own fragments, so the tiles may run in any order or at once.
    auto correctTile = [&](int index, const std::vector<std::size_t>& fragments, ThreadPool* lane) {
        const fullchip::Tile& tile = plan.tiles.at(static_cast<std::size_t>(index));
        const layout::Rect w = plan.rectOf(tile.window);
        const layout::Rect cut{w.x1 + guard, w.x2 - guard, w.y1 + guard, w.y2 - guard};
        const std::vector<layout::Polygon> context = cutToRect(drawn, boxes, cut);
        const opc::OpcResult corrected =
            opc::correct(context, imager, opc::OpcWindow{w.x1, w.y1, plan.pixel}, options, lane,
                         {}, outer);
        std::map<LineKey, std::vector<std::size_t>> lines;
        for (std::size_t j = 0; j < corrected.fragments.size(); ++j) {
            lines[lineOf(corrected.fragments[j])].push_back(j);
        }
        for (const std::size_t k : fragments) {
            opc::Fragment& f = out.fragments[k];
            const double middle = 0.5 * (along(f, f.a) + along(f, f.b));
            const auto line = lines.find(lineOf(f));
            if (line == lines.end()) {
                throw std::logic_error("tile " + std::to_string(index) +
                                       ": a fragment's edge is not among the tile's");
            }
            for (const std::size_t j : line->second) {
                const opc::Fragment& g = corrected.fragments[j];
                const double lo = std::min(along(g, g.a), along(g, g.b));
                const double hi = std::max(along(g, g.a), along(g, g.b));
                if (middle >= lo - 1e-6 && middle <= hi + 1e-6) {
                    f.bias = g.bias;
                    f.epeBefore = g.epeBefore;
                    f.epe = g.epe;
                    break;
                }
            }
        }
    };
    const int total = static_cast<int>(tiles.size());
    std::atomic<int> done{0};
    std::mutex reporting;
    auto report = [&] {
        const int n = ++done;
        if (progress) {
            const std::lock_guard<std::mutex> hold(reporting);
            progress(n, total);
        }
    };
    // With a tile for every lane twice over, the tiles run at once, each on one thread (a tile
    // spread over many threads spends much of its time in its serial steps); else one after
    // another, each spread over the pool. Memory: a tile's bands per lane.
    const int lanes = pool == nullptr ? 1 : pool->size();
    if (lanes > 1 && total >= 2 * lanes) {
        pool->forEach(total, [&](int i, int) {
            const auto t = static_cast<std::size_t>(i);
            correctTile(tiles[t].first, *tiles[t].second, nullptr);
            report();
        });
    } else {
        for (const auto& [index, fragments] : tiles) {
            correctTile(index, *fragments, pool);
            report();
        }
    }
    out.tiles = total;
    out.corrected = opc::correctedOutlines(drawn, out.fragments);
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
}

}  // namespace aerial::tiledopc
