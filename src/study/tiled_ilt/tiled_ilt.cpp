/*
 * Computes one continuous mask per tile, keeps each in its own file, and later blends those files
 * into one binary mask that is scored and exported. runIltTiles must have stored the tiles first,
 * because stitchedMask reads them back from disk and throws if one it needs is absent. The digest
 * of run and options ties the two stages together: it names the folder and is checked again inside
 * each file, so both stages need the same options. writeIltResult goes through the plan row by
 * row, scoring each core and feeding its pixels to the rectangle merger, so without the optional
 * whole array memory stays near one window plus one row of cores.
 */
#include "study/tiled_ilt/tiled_ilt.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/platform/private_files.hpp"
#include "io/json/json.hpp"
#include "io/npy/npy.hpp"
#include "physical/hopkins/kernel_cache.hpp"
#include "physical/layout/gds_writer.hpp"
#include "physical/resist/contest_metrics.hpp"
#include "study/fullchip/coverage.hpp"

namespace aerial::tiledilt {

using fullchip::PixelBox;
using fullchip::Tile;
using fullchip::TilePlan;

namespace {

constexpr const char* kTileMagic = "aerial ilt tile 1\n";

// r(τ) = sin²(πτ/2) on [0, 1]: r(τ) + r(1 − τ) = 1, so the two sides of a border sum to 1.
double ramp(double t) {
    if (t <= 0.0) {
        return 0.0;
    }
    if (t >= 1.0) {
        return 1.0;
    }
    // Halfway, at t = 0.5, the sine squared is 0.5. At t = 0.125 it is about 0.038 and at t =
    // 0.875 about 0.962, which again sum to 1.
    const double s = std::sin(0.5 * 3.14159265358979323846 * t);
    return s * s;
}

// The weight of the cells [start, end) of one axis (a tile's core) at pixel g, the borders
// shared with a neighbour ramped over ±b.
double axisWeight(long long g, long long start, long long end, bool first, bool last, int b) {
    // Positions are taken at pixel centres, so the pixels on the two sides of a border get
    // mirrored weights. With b = 2 and a border at 100, pixels 98 to 101 give t = 0.125, 0.375,
    // 0.625 and 0.875.
    const double centre = static_cast<double>(g) + 0.5;
    double w = 1.0;
    if (b == 0) {
        // Without a blend the ramps below would divide by zero, so the weight becomes a plain
        // half-open test: a pixel exactly on a border goes to the tile that starts there, not to
        // the one that ends there.
        return (first || g >= start) && (last || g < end) ? 1.0 : 0.0;
    }
    // The first tile of an axis has no neighbour before it, so its weight is not ramped down
    // there; fading it would leave the sum below 1 at the region's edge. The last tile is treated
    // likewise.
    if (!first) {
        w *= ramp((centre - static_cast<double>(start - b)) / (2.0 * b));
    }
    if (!last) {
        // This is one minus the very expression the next tile evaluates for its own start, since
        // this tile's end is that tile's start. Changing one ramp without the other breaks the sum
        // of 1.
        w *= 1.0 - ramp((centre - static_cast<double>(end - b)) / (2.0 * b));
    }
    return w;
}

// Both computeIltTile and stitchedMask derive a tile's kept box here, which is what lets the
// second check and index what the first stored.
PixelBox widened(const PixelBox& core, int b) {
    return {core.x0 - b, core.y0 - b, core.nx + 2LL * b, core.ny + 2LL * b};
}

// Boxes are half-open, so two that only share an edge do not meet.
bool meets(const PixelBox& a, const PixelBox& b) {
    return a.x0 < b.x0 + b.nx && b.x0 < a.x0 + a.nx && a.y0 < b.y0 + b.ny && b.y0 < a.y0 + a.ny;
}

json::Json boxJson(const PixelBox& b) { return {b.x0, b.y0, b.nx, b.ny}; }

// The drawn layer's pixels on `box`: 1 where the union covers at least half the pixel.
std::vector<double> drawnPixels(const fullchip::FullchipRun& run, const PixelBox& box) {
    const TilePlan& plan = run.plan();
    // Only the polygons near the box are passed on to the coverage step, so the cost follows the
    // box and not the whole layout.
    const std::vector<layout::Polygon> near =
        fullchip::polygonsNear(run.inputs().polygons, run.boxes(), plan.rectOf(box));
    std::vector<double> pixels = fullchip::coverage(near, box, plan.pixel);
    for (double& v : pixels) {
        v = v >= 0.5 ? 1.0 : 0.0;
    }
    return pixels;
}

std::vector<ilt::Corner> cornersOf(const fullchip::FullchipRun& run) {
    std::vector<ilt::Corner> corners;
    for (const fullchip::CornerInput& c : run.inputs().corners) {
        // The corner holds a pointer to an imager reached through the run, so the run must outlive
        // the returned list. The order of the inputs is kept, and scoreTile depends on it.
        corners.push_back({c.name, &run.imager(c.kernelSet), c.dose});
    }
    return corners;
}

IltTile readTile(const std::string& digest, const std::string& directory, int index) {
    const std::string path = iltTilePath(digest, directory, index);
    const auto bytes = platform::readRegularFile(path, std::size_t{1} << 34);
    if (!bytes) {
        throw std::runtime_error(path + ": tile " + std::to_string(index) +
                                 " is not computed (run the tiles first)");
    }
    try {
        IltTile t = decodeIltTile(*bytes);
        // The path carries only the first 16 digits of the digest, so the full digest is compared
        // here, and the index guards against a file that was copied or renamed.
        if (t.digest != digest || t.index != index) {
            throw std::invalid_argument("another run's tile");
        }
        return t;
    } catch (const std::invalid_argument& e) {
        // Decoding errors are std::invalid_argument, which is not a std::runtime_error. Without
        // this change of type a damaged file would slip past the catch in runIltTiles and stop the
        // run, where it should merely be computed again.
        throw std::runtime_error(path + ": " + e.what());
    }
}

}  // namespace

int blendPixels(const TilePlan& plan, double blendNm) {
    // The negated comparison also rejects NaN, for which every ordered comparison is false;
    // infinity needs the second test.
    if (!(blendNm >= 0.0) || !std::isfinite(blendNm)) {
        throw std::invalid_argument("the blend must be a length ≥ 0 nm");
    }
    // Everything after this works in whole pixels: 64 nm on a 5 nm pixel is 12.8, so b = 13.
    const int b = static_cast<int>(std::lround(blendNm / plan.pixel));
    // On a core of plan.core pixels, 2b at most the core keeps the ramps at its two opposite
    // borders from overlapping. A plan of a single tile has no shared border, so it is exempt.
    if (plan.columns * plan.rows > 1 && 2LL * b > plan.core) {
        throw std::invalid_argument("the blend of " + std::to_string(b) +
                                    " px passes half a tile's core (" +
                                    std::to_string(plan.core) + " px): a smaller --blend or a "
                                    "larger --tile");
    }
    // The kept box is copied out of the window's result, which extends past the core only by the
    // halo; a larger b would index outside that result.
    if (b > plan.halo) {
        throw std::invalid_argument("the blend of " + std::to_string(b) +
                                    " px passes the halo (" + std::to_string(plan.halo) + " px)");
    }
    return b;
}

// Because the weight is a product, four tiles meeting at a corner still sum to 1. With b = 2, the
// pixel just past both borders has axis weights 0.691 and 0.309, giving 0.478 + 0.213 + 0.213 +
// 0.095, which is 1 up to rounding.
double blendWeight(const TilePlan& plan, const Tile& tile, int blend, long long x, long long y) {
    return axisWeight(x, tile.core.x0, tile.core.x0 + tile.core.nx, tile.column == 0,
                      tile.column == plan.columns - 1, blend) *
           axisWeight(y, tile.core.y0, tile.core.y0 + tile.core.ny, tile.row == 0,
                      tile.row == plan.rows - 1, blend);
}

std::string iltDigest(const fullchip::FullchipRun& run, const TiledIltOptions& options) {
    const ilt::IltOptions& o = options.ilt;
    json::Json j;
    // An option that changes the mask has to be part of this object, otherwise tiles computed
    // under its old value would be found and reused. The pool is left out because it does not
    // affect the bits.
    j["run"] = run.digest();
    j["steepness"] = json::number(o.resist.steepness);
    j["threshold"] = json::number(o.resist.threshold);
    j["mask_steepness"] = json::number(o.maskSteepness);
    j["variation"] = json::number(o.variationWeight);
    j["total_variation"] = json::number(o.totalVariation);
    j["binarisation"] = json::number(o.binarisation);
    j["band"] = json::number(o.bandWeight);
    j["edge"] = json::number(o.edgeWeight);
    j["feature"] = json::number(o.featureWeight);
    j["feature_radius"] = o.featureRadius;
    j["step"] = json::number(o.step);
    j["iterations"] = o.iterations;
    j["coarsen"] = o.coarsen;
    j["coarse_iterations"] = o.coarseIterations;
    // The blend enters in nanometres, before rounding, so two lengths that round to the same pixel
    // count still get separate tiles.
    j["blend"] = json::number(options.blend);
    // The prefix is the same text as kTileMagic; changing it here gives new digests and so new
    // folders, and the tiles kept so far are no longer found.
    return hopkins::sha256Hex("aerial ilt tile 1\n" + json::text(j));
}

IltTile computeIltTile(const fullchip::FullchipRun& run, const TiledIltOptions& options, int index,
                       ThreadPool* pool) {
    const auto start = std::chrono::steady_clock::now();
    const TilePlan& plan = run.plan();
    if (index < 0 || index >= static_cast<int>(plan.tiles.size())) {
        throw std::invalid_argument("tile " + std::to_string(index) + " is not in the plan");
    }
    const Tile& tile = plan.tiles[static_cast<std::size_t>(index)];
    const int b = blendPixels(plan, options.blend);
    IltTile out;
    out.index = index;
    out.digest = iltDigest(run, options);
    out.box = widened(tile.core, b);
    out.mask.assign(static_cast<std::size_t>(out.box.nx * out.box.ny), 0.0F);
    // The target spans the whole window, not just the kept box, because shapes in the halo also
    // shape the image inside the core.
    const std::vector<double> target = drawnPixels(run, tile.window);
    // A window with nothing drawn skips the optimiser and keeps the zero mask, zero loss and zero
    // iterations. An empty core with a shape in its halo is still optimised.
    if (std::any_of(target.begin(), target.end(), [](double v) { return v > 0.0; })) {
        const std::vector<ilt::Corner> corners = cornersOf(run);
        const ilt::IltResult r = ilt::optimise(target, corners, options.ilt, pool);
        out.loss = r.history.empty() ? 0.0 : r.history.back().total();
        // The history holds one entry more than the count reported here: 21 entries are given as
        // 20 iterations.
        out.iterations = static_cast<int>(r.history.size()) - 1;
        const long long w = plan.window;
        for (long long j = 0; j < out.box.ny; ++j) {
            for (long long i = 0; i < out.box.nx; ++i) {
                // Goes from the kept box to global pixels and then to the window's own. With a
                // window starting 64 pixels before the core and b = 16, the first kept pixel is
                // read at wx = 48.
                const long long wx = out.box.x0 + i - tile.window.x0;
                const long long wy = out.box.y0 + j - tile.window.y0;
                out.mask[static_cast<std::size_t>(j * out.box.nx + i)] =
                    static_cast<float>(r.mask[static_cast<std::size_t>(wy * w + wx)]);
            }
        }
    }
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
}

std::string iltTilePath(const std::string& digest, const std::string& directory, int index) {
    return directory + "/ilt-tiles/" + digest.substr(0, 16) + "/tile-" + std::to_string(index) +
           ".bin";
}

// The file is the magic line, the header's length in decimal, a newline, the JSON header and then
// the raw mask values. decodeIltTile reads exactly this order, so the two must change together.
std::string encodeIltTile(const IltTile& tile) {
    json::Json j;
    j["index"] = tile.index;
    j["digest"] = tile.digest;
    j["box"] = boxJson(tile.box);
    j["loss"] = json::number(tile.loss);
    j["iterations"] = tile.iterations;
    const std::string header = j.dump();
    std::string out = std::string(kTileMagic) + std::to_string(header.size()) + "\n" + header;
    out.reserve(out.size() + 4 * tile.mask.size());
    // float32, least significant byte first, whatever the machine's order.
    for (const float v : tile.mask) {
        // Shifting the integer form fixes the byte order: 1.0F is 0x3F800000 and is written as 00
        // 00 80 3F.
        const auto u = std::bit_cast<std::uint32_t>(v);
        for (int k = 0; k < 4; ++k) {
            out.push_back(static_cast<char>((u >> (8 * k)) & 0xFFU));
        }
    }
    return out;
}

// Checks each part before relying on it, and reports bad content as std::invalid_argument for
// readTile to translate. The returned tile's seconds stay 0, as the file does not hold them.
IltTile decodeIltTile(const std::string& bytes) {
    const std::string magic = kTileMagic;
    if (bytes.compare(0, magic.size(), magic) != 0) {
        throw std::invalid_argument("not an ILT tile file");
    }
    const std::size_t newline = bytes.find('\n', magic.size());
    // At most 12 digits are accepted, so the sum built below stays under 10^12 and cannot overflow
    // a 64-bit size. An empty length is refused as well.
    if (newline == std::string::npos || newline - magic.size() > 12 || newline == magic.size()) {
        throw std::invalid_argument("an ILT tile file without its header's length");
    }
    std::size_t length = 0;
    for (std::size_t i = magic.size(); i < newline; ++i) {
        if (bytes[i] < '0' || bytes[i] > '9') {
            throw std::invalid_argument("an ILT tile file without its header's length");
        }
        length = length * 10 + static_cast<std::size_t>(bytes[i] - '0');
    }
    // The newline was found inside the bytes, so this subtraction cannot wrap; adding the length
    // to the offset instead would need its own overflow check.
    if (length > bytes.size() - newline - 1) {
        throw std::invalid_argument("an ILT tile file cut short");
    }
    IltTile t;
    try {
        const json::Json j = json::parse(bytes.substr(newline + 1, length), "ILT tile");
        t.index = j.at("index").get<int>();
        t.digest = j.at("digest").get<std::string>();
        const json::Json& b = j.at("box");
        t.box = {b.at(0).get<long long>(), b.at(1).get<long long>(), b.at(2).get<long long>(),
                 b.at(3).get<long long>()};
        // A null loss is accepted and read as 0, so it does not make the tile unreadable.
        t.loss = j.at("loss").is_null() ? 0.0 : j.at("loss").get<double>();
        t.iterations = j.at("iterations").get<int>();
    } catch (const json::Json::exception& e) {
        throw std::invalid_argument(std::string("a malformed ILT tile header: ") + e.what());
    }
    const std::size_t at = newline + 1 + length;
    // The sides are bounded before they are multiplied: two negative sides would give a positive
    // product, and 2^20 each keeps four times the area at 2^42 or less. The size must match
    // exactly, so trailing bytes are refused just like missing ones.
    if (t.box.nx < 0 || t.box.ny < 0 || t.box.nx > (1LL << 20) || t.box.ny > (1LL << 20) ||
        bytes.size() - at != 4 * static_cast<std::size_t>(t.box.nx * t.box.ny)) {
        throw std::invalid_argument("an ILT tile's mask does not match its box");
    }
    t.mask.resize(static_cast<std::size_t>(t.box.nx * t.box.ny));
    for (std::size_t i = 0; i < t.mask.size(); ++i) {
        std::uint32_t u = 0;
        for (int k = 0; k < 4; ++k) {
            // Plain char may be signed, and a byte such as 0x80 would then be sign-extended and
            // set all the higher bits; going through unsigned char prevents that.
            u |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 4 * i + k]))
                 << (8 * k);
        }
        t.mask[i] = std::bit_cast<float>(u);
        // A NaN would spread through the weighted sum in stitchedMask, and since NaN >= 0.5 is
        // false the pixel would silently become 0.
        if (!std::isfinite(t.mask[i])) {
            throw std::invalid_argument("an ILT tile's mask holds a value that is not a number");
        }
    }
    return t;
}

int runIltTiles(const fullchip::FullchipRun& run, const TiledIltOptions& options,
                const std::string& directory, const std::vector<int>& indices, ThreadPool* pool,
                const std::function<void(int, int, const IltTile&)>& progress) {
    const std::string digest = iltDigest(run, options);
    // The whole list is checked before anything is computed, so the total given to progress is
    // known from the first call. An index listed twice and not yet kept is therefore computed
    // twice.
    std::vector<int> missing;
    for (const int i : indices) {
        try {
            (void)readTile(digest, directory, i);
        } catch (const std::runtime_error&) {
            missing.push_back(i);  // absent, torn or another run's: computed again
        }
    }
    std::string why;
    const std::string folder = directory + "/ilt-tiles/" + digest.substr(0, 16);
    if (!missing.empty() && !platform::makeDirectories(folder, false, why)) {
        throw std::runtime_error(why);
    }
    int done = 0;
    for (const int i : missing) {
        // An index outside the plan has no readable file, so it gets this far and throws
        // std::invalid_argument here, after the tiles before it were stored.
        const IltTile t = computeIltTile(run, options, i, pool);
        // Each tile is stored before the next is started, so after an interruption a rerun finds
        // the finished ones and computes only the rest.
        if (!platform::writeFileAtomically(iltTilePath(digest, directory, i), encodeIltTile(t),
                                           0644, why)) {
            throw std::runtime_error(why);
        }
        ++done;
        if (progress) {
            progress(done, static_cast<int>(missing.size()), t);
        }
    }
    return done;
}

std::vector<double> stitchedMask(const fullchip::FullchipRun& run, const TiledIltOptions& options,
                                 const std::string& directory, const PixelBox& box) {
    const TilePlan& plan = run.plan();
    const int b = blendPixels(plan, options.blend);
    const std::string digest = iltDigest(run, options);
    std::vector<double> sum(static_cast<std::size_t>(box.nx * box.ny), 0.0);
    // Ascending tile index: every pixel's sum is made in the same order, whichever tiles the
    // box meets.
    for (const Tile& tile : plan.tiles) {
        const PixelBox kept = widened(tile.core, b);
        // Skipping before the read means a small box needs only the files of the tiles around it
        // to exist.
        if (!meets(kept, box)) {
            continue;
        }
        const IltTile t = readTile(digest, directory, tile.index);
        // The loop below indexes the mask by the plan's box, not by the stored one, so a
        // difference would pick wrong pixels or run past the end.
        if (t.box.x0 != kept.x0 || t.box.y0 != kept.y0 || t.box.nx != kept.nx ||
            t.box.ny != kept.ny) {
            throw std::runtime_error(iltTilePath(digest, directory, tile.index) +
                                     ": the tile's box is not the plan's");
        }
        // Half-open overlap in global pixels: a kept range [84, 1116) and a box [1000, 2000) give
        // [1000, 1116).
        const long long x0 = std::max(kept.x0, box.x0);
        const long long x1 = std::min(kept.x0 + kept.nx, box.x0 + box.nx);
        const long long y0 = std::max(kept.y0, box.y0);
        const long long y1 = std::min(kept.y0 + kept.ny, box.y0 + box.ny);
        for (long long y = y0; y < y1; ++y) {
            for (long long x = x0; x < x1; ++x) {
                const double w = blendWeight(plan, tile, b, x, y);
                if (w > 0.0) {
                    sum[static_cast<std::size_t>((y - box.y0) * box.nx + (x - box.x0))] +=
                        w * t.mask[static_cast<std::size_t>((y - kept.y0) * kept.nx +
                                                            (x - kept.x0))];
                }
            }
        }
    }
    const std::vector<double> drawn = drawnPixels(run, box);
    for (long long y = 0; y < box.ny; ++y) {
        for (long long x = 0; x < box.nx; ++x) {
            const auto i = static_cast<std::size_t>(y * box.nx + x);
            // The threshold applies to the blended sum, not to each tile: values 0.6 and 0.2 under
            // weights 0.691 and 0.309 give 0.476, so the pixel is 0. Kept boxes reach b pixels
            // past the region, and what they added there is replaced by the drawn layer.
            sum[i] = plan.region.contains(box.x0 + x, box.y0 + y) ? (sum[i] >= 0.5 ? 1.0 : 0.0)
                                                                  : drawn[i];
        }
    }
    return sum;
}

namespace {

// The scores of a tile's core: the stitched mask on its window imaged at every corner.
IltScores scoreTile(const fullchip::FullchipRun& run, const TiledIltOptions& options,
                    const std::string& directory, const Tile& tile, ThreadPool* pool) {
    const TilePlan& plan = run.plan();
    // The mask is stitched over the full window so that the core is imaged with its real
    // surroundings, neighbouring tiles included. Tiles that meet the window must therefore be
    // stored too, not only this one.
    const std::vector<double> mask = stitchedMask(run, options, directory, tile.window);
    const std::vector<unsigned char> target = resist::binarize(drawnPixels(run, tile.window));
    std::vector<std::vector<unsigned char>> prints;
    // The prints are used by position below: 0 is the nominal one, 1 and 2 are the pair compared
    // for the process variation. Reordering the run's corners would change what the scores mean.
    for (const ilt::Corner& c : cornersOf(run)) {
        prints.push_back(resist::sigmoidPrint(c.imager->image(mask, c.dose, pool).intensity, 1.0,
                                              options.ilt.resist));
    }
    const long long w = plan.window;
    // Windows overlap but cores do not, so counting only inside the core lets writeIltResult add
    // up the tiles without counting a pixel twice.
    auto inCore = [&](long long wx, long long wy) {
        return tile.core.contains(tile.window.x0 + wx, tile.window.y0 + wy);
    };
    IltScores s;
    for (long long y = 0; y < w; ++y) {
        for (long long x = 0; x < w; ++x) {
            if (!inCore(x, y)) {
                continue;
            }
            const auto i = static_cast<std::size_t>(y * w + x);
            s.l2 += prints[0][i] != target[i] ? 1 : 0;
            s.targetPixels += target[i];
            // With fewer than three corners there is no pair to compare, and pvb stays 0.
            if (prints.size() >= 3) {
                s.pvb += prints[1][i] != prints[2][i] ? 1 : 0;
            }
        }
    }
    // Checkpoints are placed on the whole window and filtered afterwards; cutting the target to
    // the core first would turn the cut itself into shape edges.
    for (const resist::EpeCheckpoint& c :
         resist::epeCheckpoints(target, prints[0], static_cast<int>(w))) {
        if (inCore(c.x, c.y)) {
            ++s.checkpoints;
            s.epe += c.violates ? 1 : 0;
        }
    }
    return s;
}

// The database unit: the largest of 1, 0.1, … 0.001 nm that puts every pixel edge on it.
double databaseUnit(double pixel) {
    double unit = 1.0;
    // The tolerance is relative, as the divisions are not exact in binary. A 4 nm pixel keeps unit
    // 1; 2.5 nm fails at 1 and stops at 0.1, where it is 25 units; 0.25 nm stops at 0.01.
    while (unit > 1e-3 && std::abs(pixel / unit - std::round(pixel / unit)) > 1e-9 * pixel / unit) {
        unit /= 10.0;
    }
    return unit;
}

json::Json scoresJson(const IltScores& s) {
    return {{"l2", s.l2},
            {"pvb", s.pvb},
            {"epe", s.epe},
            {"checkpoints", s.checkpoints},
            {"target_pixels", s.targetPixels}};
}

}  // namespace

// Unfit coordinates are refused before any tile is read. Scoring and merging then share one pass
// over the plan, and the output files are written only after that pass has succeeded.
TiledIltSummary writeIltResult(const fullchip::FullchipRun& run, const TiledIltOptions& options,
                               const std::string& directory, const IltWriteOptions& write,
                               ThreadPool* pool, const std::function<void(int, int)>& progress) {
    const TilePlan& plan = run.plan();
    const PixelBox& region = plan.region;
    const double unit = databaseUnit(plan.pixel);
    const double steps = std::round(plan.pixel / unit);
    // An upper bound, in pixels, on the size of any coordinate in the region: the farther origin
    // plus the longer side.
    const double reach = std::max(std::abs(static_cast<double>(region.x0)),
                                  std::abs(static_cast<double>(region.y0))) +
                         static_cast<double>(std::max(region.nx, region.ny));
    // The bound of 2e9 lies below the 32-bit limit of 2147483647, so the narrowing casts below
    // hold. At 25 units a pixel, the reach may be up to 80 million pixels.
    if (steps < 1.0 || steps * reach > 2e9) {
        throw std::invalid_argument("the region does not fit GDS coordinates at a pixel of " +
                                    std::to_string(plan.pixel) + " nm");
    }
    TiledIltSummary summary;
    summary.tiles = static_cast<int>(plan.tiles.size());
    summary.maskArray = region.nx * region.ny <= write.maskArrayLimit;
    std::vector<double> whole;
    if (summary.maskArray) {
        whole.assign(static_cast<std::size_t>(region.nx * region.ny), 0.0);
    }
    const auto s = static_cast<std::int32_t>(steps);
    // The merger outlives the loop over rows of tiles, which is what lets a rectangle continue
    // from one row of cores into the next.
    layout::PixelRectangleMerger merger(s, static_cast<std::int32_t>(region.x0 * s),
                                        static_cast<std::int32_t>(region.y0 * s), write.layer,
                                        write.datatype);
    int done = 0;
    for (int r = 0; r < plan.rows; ++r) {
        // A row of cores, the region's width across: its rows go to the rectangles in order.
        const long long y0 = region.y0 + static_cast<long long>(r) * plan.core;
        // The last row of cores may be shorter: a region 2500 pixels tall with a core of 1000
        // gives 1000, 1000 and 500.
        const long long rows = std::min<long long>(plan.core, region.y0 + region.ny - y0);
        std::vector<unsigned char> band(static_cast<std::size_t>(rows * region.nx), 0);
        for (int c = 0; c < plan.columns; ++c) {
            // Relies on the plan listing its tiles row by row, so perTile fills in plan order and
            // its positions serve as tile indices in score.json.
            const Tile& tile = plan.tiles[static_cast<std::size_t>(r) * plan.columns + c];
            const IltScores t = scoreTile(run, options, directory, tile, pool);
            summary.perTile.push_back(t);
            summary.scores.l2 += t.l2;
            summary.scores.pvb += t.pvb;
            summary.scores.epe += t.epe;
            summary.scores.checkpoints += t.checkpoints;
            summary.scores.targetPixels += t.targetPixels;
            const std::vector<double> core = stitchedMask(run, options, directory, tile.core);
            for (long long y = 0; y < tile.core.ny; ++y) {
                for (long long x = 0; x < tile.core.nx; ++x) {
                    const double v = core[static_cast<std::size_t>(y * tile.core.nx + x)];
                    const long long gx = tile.core.x0 - region.x0 + x;
                    const long long gy = tile.core.y0 - region.y0 + y;
                    // The band is addressed by the row within this row of cores but by the column
                    // within the region, whereas the whole array uses region coordinates for both.
                    band[static_cast<std::size_t>(y * region.nx + gx)] = v >= 0.5 ? 1 : 0;
                    if (summary.maskArray) {
                        whole[static_cast<std::size_t>(gy * region.nx + gx)] = v;
                    }
                }
            }
            if (progress) {
                progress(++done, summary.tiles);
            }
        }
        // Rows are handed over only once every column has filled its part of the band, since one
        // merger row spans the region's full width.
        for (long long y = 0; y < rows; ++y) {
            merger.addRow(std::span<const unsigned char>(band).subspan(
                static_cast<std::size_t>(y * region.nx), static_cast<std::size_t>(region.nx)));
        }
    }
    layout::GdsLibrary library;
    library.name = "AERIAL_ILT";
    // The unit is in nanometres: 0.1 nm becomes 1e-10 m here and 1e-4 micrometres below.
    library.metersPerDatabaseUnit = unit * 1e-9;
    library.userUnitsPerDatabaseUnit = unit * 1e-3;  // the user unit is the micrometre
    layout::GdsCell cell;
    cell.name = "MASK";
    cell.boundaries = merger.finish();
    // Counted before the cell is moved into the library, which may leave its boundaries empty.
    summary.shots = static_cast<long long>(cell.boundaries.size());
    library.cells["MASK"] = std::move(cell);
    std::string why;
    if (!platform::writeFileAtomically(directory + "/mask.gds", layout::writeGdsLibrary(library),
                                       0644, why)) {
        throw std::runtime_error(why);
    }
    if (summary.maskArray &&
        !platform::writeFileAtomically(
            directory + "/mask.npy",
            npy::encode(whole.data(), {static_cast<std::size_t>(region.ny),
                                       static_cast<std::size_t>(region.nx)}),
            0644, why)) {
        throw std::runtime_error(why);
    }
    // The time comes from the caller, so the scoring and writing done here are not part of it.
    summary.seconds = write.seconds;
    json::Json j = scoresJson(summary.scores);
    j["shots"] = summary.shots;
    j["tiles"] = summary.tiles;
    j["seconds"] = json::number(write.seconds);
    j["pixel_nm"] = json::number(plan.pixel);
    j["region_nm"] = [&] {
        const layout::Rect rect = plan.rectOf(region);
        return json::Json{json::number(rect.x1), json::number(rect.y1), json::number(rect.x2),
                          json::number(rect.y2)};
    }();
    j["size"] = {region.nx, region.ny};
    j["core"] = plan.core;
    j["halo"] = plan.halo;
    j["window"] = plan.window;
    j["ambit_nm"] = json::number(run.window().ambit);
    // Records the rounded width really used, while the digest is built from the length in
    // nanometres.
    j["blend_px"] = blendPixels(plan, options.blend);
    j["digest"] = iltDigest(run, options);
    j["layout"] = json::string(write.source);
    j["mask_npy"] = summary.maskArray;
    j["per_tile"] = json::Json::array();
    for (std::size_t i = 0; i < summary.perTile.size(); ++i) {
        json::Json t = scoresJson(summary.perTile[i]);
        t["index"] = static_cast<long long>(i);
        j["per_tile"].push_back(std::move(t));
    }
    // Written last, so a failure while writing either mask file throws before the scores are
    // replaced.
    if (!platform::writeFileAtomically(directory + "/score.json", json::text(j), 0644, why)) {
        throw std::runtime_error(why);
    }
    return summary;
}

}  // namespace aerial::tiledilt
