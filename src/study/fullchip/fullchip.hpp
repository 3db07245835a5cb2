// Full-chip imaging: a layout imaged tile by tile (tile_plan.hpp) with kernels of a finite
// ambit (ambit.hpp), each tile a pure function of the plan, its index and the shared inputs, its
// result kept in a file of its own, and the kept cores stitched. Conventions in docs/fullchip.md.
//
// A tile's file is written once, atomically (platform::ReplacementFile), under a name that holds
// the digest of the plan and of every input (layout, kernels, corners, resist, rules): a rerun,
// or another process or task given the same inputs, finds it and does only what is missing. The
// bits of a tile do not depend on the thread count, the order in which tiles run or which
// process ran them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "physical/hopkins/kernel_set.hpp"
#include "physical/ilt/pixel_imager.hpp"
#include "physical/layout/geometry.hpp"
#include "study/fullchip/ambit.hpp"
#include "study/fullchip/hotspots.hpp"
#include "study/fullchip/tile_plan.hpp"

namespace aerial {
class ThreadPool;
}

namespace aerial::fullchip {

struct CornerInput {
    std::string name;   // "nominal", "max", "min", …; the first is the nominal
    int kernelSet = 0;  // index in FullchipInputs::kernels
    double dose = 1.0;  // multiplies the mask: the intensity scales with dose²
};

struct FullchipInputs {
    std::vector<layout::Polygon> polygons;  // the drawn layer, nm
    std::vector<hopkins::KernelSet> kernels;  // on their own period
    std::vector<CornerInput> corners;
    double threshold = 0.225;  // a pixel prints where I ≥ threshold (the sigmoid's midpoint)
    HotspotRules rules;
    double ambit = 0.0;  // nm; 0: half the kernels' period
    double bandFactor = kDefaultBandFactor;
    double pixel = 1.0;   // nm
    double tile = 0.0;    // nm; 0: the default core
    // nm, the pixel of the hotspot checks (a whole number of pixels); 0: the largest that is
    // at most a fifteenth of the smaller of the width and space rules.
    double checkPixel = 0.0;
    std::string source;   // what the kernels were read from, for the summary
};

// What every tile shares: the plan, the kernels on the tile's period and their imagers, the
// digest. Made once per run (and once per process that runs tiles).
class FullchipRun {
  public:
    // `region` in nm (the layout's extent or --window). Throws std::invalid_argument.
    FullchipRun(FullchipInputs inputs, const layout::Rect& region);
    ~FullchipRun();
    FullchipRun(const FullchipRun&) = delete;
    FullchipRun& operator=(const FullchipRun&) = delete;

    const TilePlan& plan() const { return plan_; }
    const FullchipInputs& inputs() const { return inputs_; }
    const AmbitWindow& window() const { return window_; }
    const std::string& digest() const { return digest_; }  // 64 hex digits
    // The intensity of a clear mask at the nominal corner (the 1e-6 of the tolerances is of it).
    double clearField() const { return clearField_; }
    const ilt::PixelImager& imager(int kernelSet) const {
        return *imagers_.at(static_cast<std::size_t>(kernelSet));
    }
    // The polygons' bounding boxes, in their order.
    const std::vector<layout::Rect>& boxes() const { return boxes_; }

  private:
    FullchipInputs inputs_;
    AmbitWindow window_;
    TilePlan plan_;
    std::vector<std::unique_ptr<ilt::PixelImager>> imagers_;
    std::vector<layout::Rect> boxes_;
    std::string digest_;
    double clearField_ = 0.0;
};

// What a tile keeps of its core.
struct TileResult {
    int index = 0;
    std::string digest;
    PixelBox core;
    // The nominal intensity at the global pixels (x, y) of the core with x and y multiples of
    // the plan's imageStep: samples.nx × samples.ny values, row-major along y.
    PixelBox samples;
    std::vector<double> image;
    // The nominal print's outline (I = threshold), cut to the core, nm.
    std::vector<layout::Polygon> contours;
    // Per corner, the parts of the hotspots in the core (joined with the other tiles' at the
    // stitch, so that a hotspot does not depend on the tiling).
    std::vector<CornerParts> parts;
    std::vector<long long> printedPixels;  // per corner, in the core
    double seconds = 0.0;
};

// Images one tile. `pool` spreads its rows and kernels (null: the calling thread).
TileResult computeTile(const FullchipRun& run, int index, ThreadPool* pool);

// The tile's file in `directory`: DIR/tiles/<first 16 digits of the digest>/tile-<index>.bin.
std::string tilePath(const FullchipRun& run, const std::string& directory, int index);
// The file's bytes and back; decodeTile throws std::invalid_argument for a malformed file.
std::string encodeTile(const TileResult& tile);
TileResult decodeTile(const std::string& bytes);
// The kept tile, if its file exists, parses and carries this run's digest and index.
bool tileIsKept(const FullchipRun& run, const std::string& directory, int index);

// Computes and writes every tile of `indices` that is not kept yet, on the pool: with atOnce > 1
// up to that many tiles at a time, each on a lane of its own; else one after another, each
// spread over the pool.
// `progress(done, total)` after each. Returns how many were computed. Throws FileError-like
// std::runtime_error naming the file when a tile cannot be written.
int runTiles(const FullchipRun& run, const std::string& directory, const std::vector<int>& indices,
             ThreadPool* pool, int atOnce, const std::function<void(int, int)>& progress = {});

// How many tiles may run at once within `memoryBytes` (at least 1), by what a tile holds: its
// checked pictures and distance maps, its core's image and the coarse fields of its kernels.
int tilesAtOnce(const FullchipRun& run, double memoryBytes);

struct StitchSummary {
    int tiles = 0;
    std::vector<Hotspot> hotspots;
    long long imageNx = 0;
    long long imageNy = 0;
    std::size_t contourPolygons = 0;
};

struct StitchOptions {
    std::string layoutFile;             // for the marker database and the summary
    std::string cell = "TOP";           // the layout's top cell: the markers' cell
    std::pair<int, int> drawnLayer{0, 0};
    std::pair<int, int> printLayer{100, 0};
    double seconds = 0.0;               // of the tiles, for the summary
    int overviewWidth = 1600;           // pixels across the overview's longer side, at most
};

// Reads every kept tile (throws std::runtime_error naming the first missing one) and writes
// DIR/intensity.npy (the nominal image at the plan's image step), DIR/contours.gds (the drawn
// layer and the nominal print), DIR/hotspots.csv, DIR/hotspots.lyrdb, DIR/overview.png and
// DIR/summary.json. Memory: the stitched image and the tiles' small parts, one tile at a time.
StitchSummary stitchTiles(const FullchipRun& run, const std::string& directory,
                          const StitchOptions& options);

}  // namespace aerial::fullchip
