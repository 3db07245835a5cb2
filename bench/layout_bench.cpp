// The union of a layer split into rectangles and trapezoids: a Manhattan array, whose slabs have
// no crossings, and overlapping rotated squares, whose crossings set the cost.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "physical/layout/geometry.hpp"

namespace {

using aerial::layout::Point;
using aerial::layout::Polygon;
using aerial::layout::Rect;

// A fixed linear congruential sequence: the same scene on every machine.
struct Sequence {
    // Each new Sequence starts from this seed, so a benchmark that makes its own gets the same
    // numbers on each call.
    std::uint64_t state = 12345;
    double next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top 53 bits over 2^53 fill a double's mantissa exactly, so the result lies in [0, 1)
        // and cannot round up to 1.
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    }
};

void manhattanArray(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0));
    std::vector<Polygon> polygons;
    for (int i = 0; i < side; ++i) {
        for (int j = 0; j < side; ++j) {
            const double x = 100.0 * i;
            const double y = 100.0 * j;
            // Squares of 60 on a pitch of 100 leave gaps of 40, so no two touch; side 200 gives
            // 40000 polygons.
            polygons.push_back({{x, y}, {x + 60, y}, {x + 60, y + 60}, {x, y + 60}});
        }
    }
    const Rect window{0, 100.0 * side, 0, 100.0 * side};
    for (auto _ : state) {
        benchmark::DoNotOptimize(aerial::layout::decomposeUnion(polygons, window));
    }
    state.counters["polygons"] = static_cast<double>(polygons.size());
}

void rotatedSquares(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    Sequence random;
    std::vector<Polygon> polygons;
    // The extent grows with the root of the count, which keeps the density fixed: one centre per
    // 100 x 100. A square with half-diagonal 150 has area 45000, so about 4.5 squares cover a
    // point at either count.
    const double extent = 100.0 * std::sqrt(static_cast<double>(count));
    for (int k = 0; k < count; ++k) {
        const double cx = extent * random.next();
        const double cy = extent * random.next();
        // A square repeats after a quarter turn, so angles in [0, pi/2) cover every orientation.
        const double angle = 0.5 * std::numbers::pi * random.next();
        Polygon square;
        for (int c = 0; c < 4; ++c) {
            const double a = angle + 0.5 * std::numbers::pi * c;
            square.push_back({cx + 150.0 * std::cos(a), cy + 150.0 * std::sin(a)});
        }
        polygons.push_back(square);
    }
    // Centres lie inside the window but corners may reach 150 beyond it, so the decomposition also
    // has shapes that cross the window's edge.
    const Rect window{0, extent, 0, extent};
    std::size_t pieces = 0;
    for (auto _ : state) {
        const auto d = aerial::layout::decomposeUnion(polygons, window);
        pieces = d.rects.size() + d.polygons.size();
        benchmark::DoNotOptimize(pieces);
    }
    state.counters["pieces"] = static_cast<double>(pieces);
}

}  // namespace

BENCHMARK(manhattanArray)->Name("union/manhattan")->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(rotatedSquares)
    ->Name("union/rotated")
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
