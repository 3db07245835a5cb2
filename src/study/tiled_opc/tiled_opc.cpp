#include "study/tiled_opc/tiled_opc.hpp"

#include <polyclipping/clipper.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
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
    {
        const std::vector<opc::Fragment> fragments = opc::fragmentPolygons(drawn, options);
        out.owner.resize(fragments.size());
        for (std::size_t k = 0; k < fragments.size(); ++k) {
            const opc::Fragment& f = fragments[k];
            out.owner[k] = ownerOf(plan, {0.5 * (f.a.x + f.b.x), 0.5 * (f.a.y + f.b.y)});
        }
    }
    std::map<int, std::vector<std::size_t>> owned;
    for (std::size_t k = 0; k < out.owner.size(); ++k) {
        owned[out.owner[k]].push_back(k);
    }
    std::vector<std::pair<int, const std::vector<std::size_t>*>> tiles;
    tiles.reserve(owned.size());
    for (const auto& [index, fragments] : owned) {
        tiles.emplace_back(index, &fragments);
    }
    const double guard = cutGuard(options);
    const int total = static_cast<int>(tiles.size());
    // With a tile for every lane twice over, the tiles are measured at once, each on one thread
    // (a tile spread over many threads spends much of its time in its serial steps); else one
    // after another, each spread over the pool. Memory: a tile's bands per lane.
    const int lanes = pool == nullptr ? 1 : pool->size();
    const bool atOnce = lanes > 1 && total >= 2 * lanes;
    // Every tile measures its own fragments on the image of the corrected layout in its window
    // (the outlines that meet it, cut a guard inside): each fragment's error is that of the
    // whole corrected layout, whatever the tiling, and the iteration is the layout's.
    const opc::FragmentMeasure measure = [&](const std::vector<layout::Polygon>& outlines,
                                             const std::vector<opc::Fragment>& current) {
        std::vector<layout::Rect> boxes;
        boxes.reserve(outlines.size());
        for (const layout::Polygon& p : outlines) {
            boxes.push_back(layout::boundingBox(p));
        }
        opc::FragmentErrors all{std::vector<double>(current.size(), 0.0),
                                std::vector<double>(current.size(), 0.0)};
        auto one = [&](std::size_t t, ThreadPool* lane) {
            const fullchip::Tile& tile = plan.tiles.at(static_cast<std::size_t>(tiles[t].first));
            const std::vector<std::size_t>& mine = *tiles[t].second;
            const layout::Rect w = plan.rectOf(tile.window);
            const layout::Rect cut{w.x1 + guard, w.x2 - guard, w.y1 + guard, w.y2 - guard};
            std::vector<opc::Fragment> subset;
            subset.reserve(mine.size());
            for (const std::size_t k : mine) {
                subset.push_back(current[k]);
            }
            const opc::FragmentErrors e = opc::measureFragments(
                cutToRect(outlines, boxes, cut), subset, imager,
                opc::OpcWindow{w.x1, w.y1, plan.pixel}, options, lane, outer);
            for (std::size_t j = 0; j < mine.size(); ++j) {
                all.epe[mine[j]] = e.epe[j];
                all.drive[mine[j]] = e.drive[j];
            }
        };
        if (atOnce) {
            pool->forEach(total, [&](int i, int) { one(static_cast<std::size_t>(i), nullptr); });
        } else {
            for (std::size_t t = 0; t < tiles.size(); ++t) {
                one(t, pool);
            }
        }
        return all;
    };
    opc::OpcResult result = opc::correctWith(
        drawn, options, measure, [&](int iteration, const opc::OpcIteration&) {
            if (progress) {
                progress(iteration, options.iterations);
            }
        });
    out.fragments = std::move(result.fragments);
    out.corrected = std::move(result.corrected);
    out.history = std::move(result.history);
    out.tiles = total;
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
}

}  // namespace aerial::tiledopc
