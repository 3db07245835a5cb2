// Inverse lithography of a whole layout in the full-chip tiles (study/fullchip's TilePlan and
// windowed kernels, so every tile uses the same finite-reach model).
//
// Each tile is optimised on its window (core + halo, the halo no smaller than the kernels'
// ambit) against the drawn layer's pixels there, and keeps its continuous mask on its core
// widened by the blend b on every side. Neighbouring tiles' kept masks overlap by 2b across each
// core border; they are joined by a smooth partition of unity before binarisation:
//
//   m(x, y) = Σ_t u_t(x) v_t(y) m_t(x, y),   mask = [m ≥ ½],
//
// u_t the weight of the tile's column along x: 1 inside its core away from the borders, and
// across a border at X between columns c and c + 1 (pixel centres x + ½, τ = (x + ½ − X + b)/(2b)):
// u_{c+1} = r(τ), u_c = 1 − r(τ), r(τ) = sin²(πτ/2) for 0 ≤ τ ≤ 1 (0 below, 1 above), so the
// weights are smooth and sum to 1 everywhere; v_t likewise along y. With b = 0 each pixel is its
// own core's. The sum runs over the tiles in ascending index, so the mask is the same bits for
// any tile order, process or thread count (each tile's optimisation already is).
//
// Outside the region (a --window) the mask is the drawn layer, uncorrected.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "study/fullchip/fullchip.hpp"
#include "study/ilt/inverse_lithography.hpp"

namespace aerial {
class ThreadPool;
}

namespace aerial::tiledilt {

struct TiledIltOptions {
    ilt::IltOptions ilt;
    double blend = 64.0;  // nm, b: the half-width of the ramps across each core border
};

// b in pixels (rounded); throws std::invalid_argument when 2b passes a core or b the halo.
int blendPixels(const fullchip::TilePlan& plan, double blendNm);

// The tile's weight u_t(x) v_t(y) at the global pixel (x, y).
double blendWeight(const fullchip::TilePlan& plan, const fullchip::Tile& tile, int blend,
                   long long x, long long y);

// The run's digest and every ILT option: the name of the kept tiles.
std::string iltDigest(const fullchip::FullchipRun& run, const TiledIltOptions& options);

struct IltTile {
    int index = 0;
    std::string digest;
    fullchip::PixelBox box;   // the core widened by b on every side
    std::vector<float> mask;  // the continuous mask on box, row-major along y
    double loss = 0.0;        // the optimisation's final loss (0 for a tile with nothing drawn)
    int iterations = 0;
    double seconds = 0.0;     // not kept in the file: a rerun's bits do not depend on it
};

// Optimises one tile at every corner of the run. Pure: the same bits for any pool.
IltTile computeIltTile(const fullchip::FullchipRun& run, const TiledIltOptions& options, int index,
                       ThreadPool* pool);

// DIR/ilt-tiles/<first 16 digits of iltDigest>/tile-<index>.bin.
std::string iltTilePath(const std::string& digest, const std::string& directory, int index);
std::string encodeIltTile(const IltTile& tile);
IltTile decodeIltTile(const std::string& bytes);  // throws std::invalid_argument

// Computes and keeps every tile of `indices` not kept yet (a kept tile's file parses and holds
// this digest and index), one after another, each spread over the pool. `progress(done, total,
// tile)` after each computed tile. Returns how many were computed. Throws std::runtime_error
// naming a file that cannot be written.
int runIltTiles(const fullchip::FullchipRun& run, const TiledIltOptions& options,
                const std::string& directory, const std::vector<int>& indices, ThreadPool* pool,
                const std::function<void(int, int, const IltTile&)>& progress = {});

// The binary mask on `box` (plan's grid), row-major along y: the blend of the kept tiles inside
// the region, the drawn layer outside. Reads the tiles that meet the box, one at a time; throws
// std::runtime_error naming a tile that is missing.
std::vector<double> stitchedMask(const fullchip::FullchipRun& run, const TiledIltOptions& options,
                                 const std::string& directory, const fullchip::PixelBox& box);

// The contest's counts on one tile's core, the print of the stitched mask against the drawn
// layer: L2 (nominal print ≠ target), PVB (max-corner print ≠ min-corner print, with three or
// more corners), EPE checkpoints of the window's target that lie in the core and those violated.
struct IltScores {
    long long l2 = 0;
    long long pvb = 0;
    long long epe = 0;
    long long checkpoints = 0;
    long long targetPixels = 0;
};

struct TiledIltSummary {
    int tiles = 0;
    IltScores scores;
    std::vector<IltScores> perTile;
    long long shots = 0;  // rectangles in mask.gds
    bool maskArray = false;  // mask.npy written
    double seconds = 0.0;
};

struct IltWriteOptions {
    int layer = 1;
    int datatype = 0;
    long long maskArrayLimit = 16'000'000;  // pixels: mask.npy only for a region this small
    double seconds = 0.0;                   // of the tiles, for the summary
    std::string source;                     // the layout, for the summary
};

// Scores every tile's core (images of the stitched mask at every corner) and writes DIR/mask.gds
// (the binary mask as rectangles on the pixel grid in the layout's coordinates, merged across
// tiles), DIR/mask.npy when the region is at most maskArrayLimit pixels, DIR/score.json.
// `progress(done, total)` after each tile. Memory: a tile's window and a row of cores.
TiledIltSummary writeIltResult(const fullchip::FullchipRun& run, const TiledIltOptions& options,
                               const std::string& directory, const IltWriteOptions& write,
                               ThreadPool* pool, const std::function<void(int, int)>& progress = {});

}  // namespace aerial::tiledilt
