// OPC of a layout larger than a tile's window: one iteration for the whole layer, each fragment
// measured in its own tile, so the biases do not depend on the tiling, the thread count or
// whether the tiles run at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/parallel/thread_pool.hpp"
#include "study/fullchip/fullchip.hpp"
#include "study/tiled_opc/tiled_opc.hpp"
#include "support/synthetic_kernels.hpp"

namespace aerial::tiledopc {
namespace {

using testing::rect;
using testing::syntheticKernels;

// Lines, an L and line ends over 4.8 × 1.6 µm: several windows across, none holds it all.
std::vector<layout::Polygon> layer() {
    std::vector<layout::Polygon> out;
    for (int i = 0; i < 6; ++i) {
        const double y = 100.0 + 240.0 * i;
        out.push_back(rect(100.0 + 60.0 * i, y, 4300.0 - 90.0 * i, y + 120.0));
    }
    out.push_back({{4450, 100}, {4700, 100}, {4700, 1500}, {4580, 1500}, {4580, 220}, {4450, 220}});
    return out;
}

TiledOpcResult corrected(double tile, ThreadPool* pool, double processWindow) {
    fullchip::FullchipInputs in;
    in.polygons = layer();
    in.kernels = {syntheticKernels(12)};
    in.corners = {{"nominal", 0, 1.0}, {"max", 0, 1.05}, {"min", 0, 0.95}};
    in.pixel = 8.0;
    in.tile = tile;
    in.threshold = 0.25;
    const fullchip::FullchipRun run(in, layout::Rect{0.0, 4800.0, 0.0, 1600.0});
    EXPECT_LT(run.plan().window * run.plan().pixel, 4800.0);  // no window holds the layer
    opc::OpcOptions o;
    o.threshold = 0.25;
    o.iterations = 4;
    o.processWindow = processWindow;
    return correctInTiles(run, in.polygons, o, pool);
}

TEST(TiledOpc, BiasesDoNotDependOnTheTilingThreadsOrTilesAtOnce) {
    ThreadPool one(1);
    ThreadPool three(3);
    for (const double w : {0.0, 0.5}) {
        const TiledOpcResult a = corrected(512.0, &three, w);  // 30 tiles: at once on 3 lanes
        const TiledOpcResult b = corrected(800.0, &three, w);  // 12 tiles
        const TiledOpcResult c = corrected(512.0, &one, w);    // one after another
        ASSERT_EQ(a.fragments.size(), b.fragments.size());
        ASSERT_GT(a.tiles, 6);
        int moved = 0;
        double worst = 0.0;
        for (std::size_t k = 0; k < a.fragments.size(); ++k) {
            worst = std::max(worst, std::abs(a.fragments[k].bias - b.fragments[k].bias));
            EXPECT_EQ(a.fragments[k].bias, c.fragments[k].bias) << k;
            EXPECT_EQ(a.fragments[k].epe, c.fragments[k].epe) << k;
            moved += std::abs(a.fragments[k].bias) > 1.0 ? 1 : 0;
        }
        EXPECT_LT(worst, 0.01) << "process window " << w;
        EXPECT_GT(moved, static_cast<int>(a.fragments.size()) / 4) << w;
        EXPECT_EQ(a.history.size(), b.history.size()) << w;
        EXPECT_LT(a.history.back().rmsEpe, a.history.front().rmsEpe) << w;
        EXPECT_EQ(a.corrected.size(), layer().size());
    }
}

}  // namespace
}  // namespace aerial::tiledopc
