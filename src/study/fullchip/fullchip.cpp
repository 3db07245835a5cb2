/*
 * Images a layout tile by tile, checks each tile for hotspots and keeps the results on disk so
 * that a later run can go on from them. The FullchipRun constructor validates the inputs and
 * derives in turn the window, the tile plan, the imagers and the digest; the functions after it
 * take the run as const, and runTiles may compute several tiles from it at once. computeTile goes
 * from polygons to mask orders, to intensity, to hotspot parts, pixel counts and outlines.
 * runTiles skips tiles that tileIsKept accepts and stores the others through encodeTile, which
 * decodeTile must mirror.
 */
#include "study/fullchip/fullchip.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "base/parallel/thread_pool.hpp"
#include "base/platform/private_files.hpp"
#include "io/json/json.hpp"
#include "io/npy/npy.hpp"
#include "physical/hopkins/kernel_cache.hpp"
#include "physical/resist/contour.hpp"
#include "study/fullchip/band_image.hpp"
#include "study/fullchip/coverage.hpp"
#include "study/fullchip/outputs.hpp"

namespace aerial::fullchip {

namespace {

// Opens every stored tile; decodeTile rejects a file that begins otherwise.
constexpr const char* kTileMagic = "aerial-tile 1\n";

// A view of the vector's raw memory, valid only while the vector is alive and unchanged. It suits
// element types without pointers or padding, since the bytes go straight into a digest.
template <class T>
std::string_view bytesOf(const std::vector<T>& v) {
    return {reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T)};
}

// The digest of everything a tile's bits depend on.
std::string runDigest(const FullchipInputs& in, const AmbitWindow& w, const TilePlan& plan) {
    // The leading tag is hashed with the rest: changing it gives every run a new digest, so tiles
    // kept under the old one are no longer accepted. That is the way to retire them when the
    // computation changes but its inputs do not.
    std::string text = "aerial fullchip tile 3\n" + planText(plan);
    json::Json j;
    j["threshold"] = json::number(in.threshold);
    j["rules"] = {json::number(in.rules.minWidth), json::number(in.rules.minSpace),
                  json::number(in.rules.epeTolerance), json::number(in.rules.epeSpacing),
                  json::number(in.rules.cornerAllowance), in.rules.checkEpe};
    j["window"] = {json::number(w.flat), json::number(w.soft), json::number(w.ambit),
                   json::number(w.band)};
    // Hashed in order, because the order matters: the first corner is the nominal one, and results
    // are stored by the corner's position.
    for (const CornerInput& c : in.corners) {
        j["corners"].push_back({json::string(c.name), c.kernelSet, json::number(c.dose)});
    }
    text += json::line(j);
    std::string layoutBytes;
    for (const layout::Polygon& p : in.polygons) {
        // The point count goes before the points, so that the same points split differently among
        // polygons, say 3 + 5 and 4 + 4, hash differently.
        const auto n = static_cast<std::uint64_t>(p.size());
        layoutBytes.append(reinterpret_cast<const char*>(&n), sizeof n);
        layoutBytes.append(bytesOf(p));
    }
    text += "layout " + hopkins::sha256Hex(layoutBytes) + "\n";
    for (const hopkins::KernelSet& k : in.kernels) {
        std::string b;
        const double head[2] = {k.orders.periodX, k.orders.periodY};
        b.append(reinterpret_cast<const char*>(head), sizeof head);
        b.append(bytesOf(k.orders.orders));
        b.append(bytesOf(k.weights));
        b.append(bytesOf(k.kernels));
        text += "kernels " + hopkins::sha256Hex(b) + "\n";
    }
    return hopkins::sha256Hex(text);
}

// Points of a closed outline without those on a straight line through their neighbours (to
// 1e-3 of a pixel), so straight printed edges keep their two ends.
layout::Polygon simplified(const layout::Polygon& p, double pixel) {
    if (p.size() < 4) {
        return p;
    }
    const double tolerance = 1e-3 * pixel;
    layout::Polygon out;
    const std::size_t n = p.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Measured from the last point kept, not the last one seen, so that many small bends in
        // one direction cannot add up unnoticed. On (0, 0), (1, 0), (2, 0) the middle point is at
        // distance 0 from the line between the others and is dropped.
        const layout::Point& a = out.empty() ? p[(i + n - 1) % n] : out.back();
        const layout::Point& b = p[i];
        const layout::Point& c = p[(i + 1) % n];
        const double dx = c.x - a.x;
        const double dy = c.y - a.y;
        const double length = std::hypot(dx, dy);
        // The cross product over the base length is b's height above the line from a to c.
        const double distance =
            length > 0.0 ? std::abs(dx * (b.y - a.y) - dy * (b.x - a.x)) / length : 0.0;
        // When a and c coincide, b is the tip of a spike with no line to measure against, and it
        // is kept.
        if (distance > tolerance || length == 0.0) {
            out.push_back(b);
        }
    }
    // An outline that would shrink below three points is returned as it came.
    return out.size() >= 3 ? out : p;
}

// The nominal print's outline cut to the core: contours of the intensity over the core and one
// pixel around it, inside a frame below the threshold so every line closes, then cut exactly at
// the core's edges (neighbouring tiles cut the same lines at the same place). `region` is the
// checked region, `rowLength` wide, the core at (margin, margin) in it.
std::vector<layout::Polygon> coreContours(const std::vector<double>& region, int rowLength,
                                          int margin, const Tile& tile, double pixel,
                                          double threshold, const layout::Rect& core) {
    // Four more than the core on each axis: on either side one ring of real samples and, outside
    // it, one ring left at threshold − 1.
    const int nx = static_cast<int>(tile.core.nx) + 4;
    const int ny = static_cast<int>(tile.core.ny) + 4;
    std::vector<double> v(static_cast<std::size_t>(nx) * ny, threshold - 1.0);
    for (int j = 1; j < ny - 1; ++j) {
        // Index 2 is the core's first pixel, so the region is read from margin − 1 on and margin
        // must be at least 1.
        for (int i = 1; i < nx - 1; ++i) {
            v[static_cast<std::size_t>(j) * nx + i] =
                region[static_cast<std::size_t>(margin - 2 + j) * rowLength + (margin - 2 + i)];
        }
    }
    // Samples stand for pixel centres, hence the half: with the core starting at pixel 100 and
    // pixels of 2 nm, the first sample is at (98 + 0.5) · 2 = 197 nm.
    const double x0 = (static_cast<double>(tile.core.x0 - 2) + 0.5) * pixel;
    const double y0 = (static_cast<double>(tile.core.y0 - 2) + 0.5) * pixel;
    std::vector<layout::Polygon> out;
    for (const resist::ContourLine& line :
         resist::contourLines(v, nx, ny, x0, y0, pixel, pixel, threshold)) {
        layout::Polygon cut = layout::clipToRect(simplified(line.points, pixel), core);
        // Drops what is left where an outline only grazes the core's edge: too few points, or
        // practically no area.
        if (cut.size() >= 3 && std::abs(layout::signedArea(cut)) > 1e-9 * pixel * pixel) {
            out.push_back(simplified(cut, pixel));
        }
    }
    return withHolesJoined(out);
}

// boxOf reads the four numbers back by position, so the order is fixed by both.
json::Json boxJson(const PixelBox& b) {
    return {b.x0, b.y0, b.nx, b.ny};
}

PixelBox boxOf(const json::Json& j) {
    return {j.at(0).get<long long>(), j.at(1).get<long long>(), j.at(2).get<long long>(),
            j.at(3).get<long long>()};
}

// A corner's hotspot parts as compact arrays: parts [set, first x, first y, x1, y1, x2, y2,
// pixels, depth, flag, runs (vertical, line, a, b)…, touches…, pixels touched beyond (x, y)…]
// and checkpoints [horizontal, line, side, along, EPE, linked].
json::Json cornerPartsJson(const CornerParts& c) {
    // cornerPartsOf reads these slots by number, so a change of order or length has to be made in
    // both functions.
    json::Json parts = json::Json::array();
    for (const HotspotPart& p : c.parts) {
        json::Json runs = json::Json::array();
        for (const EdgeRun& r : p.runs) {
            runs.push_back(r.vertical ? 1 : 0);
            runs.push_back(r.line);
            runs.push_back(r.a);
            runs.push_back(r.b);
        }
        json::Json outside = json::Json::array();
        for (const auto& [x, y] : p.touchesOutside) {
            outside.push_back(x);
            outside.push_back(y);
        }
        parts.push_back({p.set, p.firstX, p.firstY, p.x1, p.y1, p.x2, p.y2, p.pixels,
                         json::number(p.deepest), p.flag ? 1 : 0, std::move(runs), p.touches,
                         std::move(outside)});
    }
    json::Json epe = json::Json::array();
    for (const EpePoint& e : c.epe) {
        epe.push_back({e.horizontal ? 1 : 0, e.line, e.in, e.along, json::number(e.epe),
                       e.linked ? 1 : 0});
    }
    return {{"corner", json::string(c.corner)}, {"parts", std::move(parts)}, {"epe", std::move(epe)}};
}

CornerParts cornerPartsOf(const json::Json& j) {
    CornerParts c;
    c.corner = j.at("corner").get<std::string>();
    for (const json::Json& a : j.at("parts")) {
        HotspotPart p;
        p.set = a.at(0).get<int>();
        p.firstX = a.at(1).get<long long>();
        p.firstY = a.at(2).get<long long>();
        p.x1 = a.at(3).get<long long>();
        p.y1 = a.at(4).get<long long>();
        p.x2 = a.at(5).get<long long>();
        p.y2 = a.at(6).get<long long>();
        p.pixels = a.at(7).get<long long>();
        p.deepest = a.at(8).get<double>();
        p.flag = a.at(9).get<int>() != 0;
        const json::Json& runs = a.at(10);
        // Four numbers make a run; a remainder shorter than that is left unread.
        for (std::size_t i = 0; i + 3 < runs.size(); i += 4) {
            p.runs.push_back({runs[i].get<int>() != 0, runs[i + 1].get<long long>(),
                              runs[i + 2].get<long long>(), runs[i + 3].get<long long>()});
        }
        p.touches = a.at(11).get<std::vector<int>>();
        const json::Json& outside = a.at(12);
        for (std::size_t i = 0; i + 1 < outside.size(); i += 2) {
            p.touchesOutside.emplace_back(outside[i].get<long long>(), outside[i + 1].get<long long>());
        }
        // touches holds positions in this corner's own list of parts. They are checked against the
        // length of the JSON array, not of c.parts, because a part may name one that comes later.
        // The exception passes through decodeTile and makes tileIsKept answer false.
        if (p.set < 0 || p.set > 5 ||
            std::any_of(p.touches.begin(), p.touches.end(), [&](int t) {
                return t < 0 || static_cast<std::size_t>(t) >= j.at("parts").size();
            })) {
            throw std::invalid_argument("a tile's hotspot part is out of range");
        }
        c.parts.push_back(std::move(p));
    }
    for (const json::Json& e : j.at("epe")) {
        c.epe.push_back({e.at(0).get<int>() != 0, e.at(1).get<long long>(), e.at(2).get<int>(),
                         e.at(3).get<long long>(), e.at(4).get<double>(), e.at(5).get<int>() != 0});
    }
    return c;
}

}  // namespace

FullchipRun::FullchipRun(FullchipInputs inputs, const layout::Rect& region)
    : inputs_(std::move(inputs)) {
    if (inputs_.kernels.empty() || inputs_.corners.empty()) {
        throw std::invalid_argument("full-chip imaging needs kernels and at least one corner");
    }
    for (const CornerInput& c : inputs_.corners) {
        if (c.kernelSet < 0 || c.kernelSet >= static_cast<int>(inputs_.kernels.size())) {
            throw std::invalid_argument("corner " + c.name + " names no kernel set");
        }
        if (!(c.dose > 0.0) || !std::isfinite(c.dose)) {
            throw std::invalid_argument("corner " + c.name + ": the dose must be positive");
        }
    }
    const hopkins::OrderSet& first = inputs_.kernels.front().orders;
    // One window is derived from the first set and applied to all of them, which needs a common
    // period.
    for (const hopkins::KernelSet& k : inputs_.kernels) {
        if (k.orders.periodX != first.periodX || k.orders.periodY != first.periodY) {
            throw std::invalid_argument("the corners' kernels have different periods");
        }
    }
    if (!(inputs_.threshold > 0.0) || !std::isfinite(inputs_.threshold)) {
        throw std::invalid_argument("the threshold must be a positive intensity");
    }
    checkRules(inputs_.rules);
    window_ = ambitWindow(first, inputs_.ambit, inputs_.bandFactor);
    // An example for the margin: with a widest rule of 60 nm, a tolerance of 5, a search of 20, a
    // spacing of 40, an allowance of 30 and 1 nm pixels, the first term is 2 · 60 + 5 + 20 = 145,
    // the second 40 + 2 · 30 = 100, and the margin 145 + 2 = 147 nm.
    const HotspotRules& r = inputs_.rules;
    // The checks look across the widest rule twice, and the EPE search, past the core; the EPE
    // runs see a spacing and two corner allowances beyond it, so that a checkpoint in the core
    // and its link to the next are those of the whole edge.
    const double margin =
        std::max(2.0 * std::max(r.minWidth, r.minSpace) + r.epeTolerance + r.epeSearch(),
                 r.epeSpacing + 2.0 * r.cornerAllowance) +
        2.0 * inputs_.pixel;
    // Unless a check pixel is given, the narrowest rule spans 15 of them: rules of 45 and 60 nm
    // give 3 nm.
    const double check = inputs_.checkPixel > 0.0
                             ? inputs_.checkPixel
                             : std::min(r.minWidth, r.minSpace) / 15.0;
    // Rounded down to whole pixels, but at least one. The 1e-9 rescues ratios that rounding puts
    // just under an integer: 0.3 / 0.1 evaluates to 2.9999999999999996 and would otherwise give 2.
    const int step = std::max(1, static_cast<int>(std::floor(check / inputs_.pixel + 1e-9)));
    plan_ = makeTilePlan(region, inputs_.pixel, inputs_.tile, window_.ambit, margin, 16'000'000,
                         step);
    // Every set goes onto the tile window's period with the same AmbitWindow, so their orders
    // agree. computeTile relies on this when it builds a single mask band from imager 0.
    const double period = plan_.window * plan_.pixel;
    for (const hopkins::KernelSet& k : inputs_.kernels) {
        imagers_.push_back(std::make_unique<ilt::PixelImager>(
            kernelsOnPeriod(k, window_, period, period), plan_.window, plan_.window));
    }
    // Kept parallel to inputs_.polygons, since polygonsNear pairs the two by position.
    boxes_.reserve(inputs_.polygons.size());
    for (const layout::Polygon& p : inputs_.polygons) {
        boxes_.push_back(layout::boundingBox(p));
    }
    // A clear mask's orders are the zero order alone: I = dose² Σ λ |φ(0)|².
    const CornerInput& nominal = inputs_.corners.front();
    const hopkins::KernelSet& k = imagers_[static_cast<std::size_t>(nominal.kernelSet)]->kernels();
    // Taken from the windowed kernels the tiles use, not the native ones. A negative position
    // means there is no zero order, and the loop then adds nothing.
    const std::ptrdiff_t zero = k.orders.indexOf({0, 0});
    for (std::size_t i = 0; i < k.count() && zero >= 0; ++i) {
        clearField_ += k.weights[i] * std::norm(k.kernel(i)[zero]);
    }
    clearField_ *= nominal.dose * nominal.dose;
    // Comes last because it hashes the window and the plan set above.
    digest_ = runDigest(inputs_, window_, plan_);
}

FullchipRun::~FullchipRun() = default;

namespace {

// The checked region's pictures of one corner, and its hotspots that lie in the core.
void checkCorner(const FullchipRun& run, const Tile& tile, const CornerInput& corner,
                 const std::vector<unsigned char>& drawn, const std::vector<double>& region,
                 const std::vector<unsigned char>& printed, const DrawnOpenings& openings,
                 ThreadPool* pool, TileResult& out) {
    const TilePlan& plan = run.plan();
    const int m = plan.margin;
    const int k = plan.checkStep;
    Pictures pictures;
    // Must give the sizes of `checked` in computeTile, which dimensioned the arrays. With a core
    // of 1000 pixels, a margin of 30 and a step of 3 this is (1060 + 2) / 3 = 354 check pixels, of
    // which the core takes 334 from index 10 on.
    pictures.nx = static_cast<int>((tile.core.nx + 2LL * m + k - 1) / k);
    pictures.ny = static_cast<int>((tile.core.ny + 2LL * m + k - 1) / k);
    pictures.x0 = static_cast<double>(tile.core.x0 - m) * plan.pixel;
    pictures.y0 = static_cast<double>(tile.core.y0 - m) * plan.pixel;
    pictures.pixel = plan.pixel * k;
    pictures.drawn = &drawn;
    pictures.printed = &printed;
    pictures.intensity = &region;
    pictures.threshold = run.inputs().threshold;
    // The parts of the hotspots in the core; the stitch joins them across the cores' edges.
    const PixelRect core{m / k, m / k, static_cast<int>((tile.core.nx + k - 1) / k),
                         static_cast<int>((tile.core.ny + k - 1) / k)};
    // One entry is added for each call, so out.parts follows the order of the corners.
    out.parts.push_back(
        hotspotParts(pictures, run.inputs().rules, corner.name, core, pool, &openings));
}

// The nominal image at the plan's image step, from the core's pixels and `frame` around them.
void keepSamples(const TilePlan& plan, const Tile& tile, const std::vector<double>& region,
                 int frame, TileResult& out) {
    const long long step = plan.imageStep;
    // Rounds up to a multiple of step for either sign; integer division truncates toward zero, so
    // the negative branch needs no offset. With step 4, 5 becomes 8 and −7 becomes −4. Aligning to
    // multiples in the plan's grid, not to the core's start, puts the samples of all tiles on one
    // common grid.
    auto firstMultiple = [step](long long v) {
        const long long q = v >= 0 ? (v + step - 1) / step : -((-v) / step);
        return q * step;
    };
    const long long anx = tile.core.nx + 2LL * frame;
    out.samples.x0 = firstMultiple(tile.core.x0);
    out.samples.y0 = firstMultiple(tile.core.y0);
    // samples has its origin in pixels but its size in samples. A core of pixels 5 to 14 at step 4
    // starts at 8 and holds (15 − 8 + 3) / 4 = 2 samples, at 8 and 12; the next, 16, lies beyond
    // the core.
    out.samples.nx = std::max(0LL, (tile.core.x0 + tile.core.nx - out.samples.x0 + step - 1) / step);
    out.samples.ny = std::max(0LL, (tile.core.y0 + tile.core.ny - out.samples.y0 + step - 1) / step);
    out.image.resize(static_cast<std::size_t>(out.samples.nx * out.samples.ny));
    for (long long j = 0; j < out.samples.ny; ++j) {
        for (long long i = 0; i < out.samples.nx; ++i) {
            // From the plan's grid to a place in region, which begins `frame` pixels before the
            // core.
            const long long gx = out.samples.x0 + i * step - (tile.core.x0 - frame);
            const long long gy = out.samples.y0 + j * step - (tile.core.y0 - frame);
            out.image[static_cast<std::size_t>(j * out.samples.nx + i)] =
                region[static_cast<std::size_t>(gy * anx + gx)];
        }
    }
}

// The print at the pixels, one kernel set's image at a time (a tile holds one such image): the
// printed pixels of the core at every corner and, from the nominal corner, the kept samples and
// the print's outline (the core and `frame` pixels around it are evaluated).
void printAtPixels(const FullchipRun& run, const Tile& tile,
                   const std::vector<std::vector<Complex>>& intensityBands, ThreadPool* pool,
                   TileResult& out) {
    const TilePlan& plan = run.plan();
    const FullchipInputs& in = run.inputs();
    const int frame = 2;
    const auto width = static_cast<std::size_t>(tile.core.nx + 2LL * frame);
    out.printedPixels.assign(in.corners.size(), 0);
    for (std::size_t set = 0; set < intensityBands.size(); ++set) {
        // No corner uses this set, so computeTile left its band empty.
        if (intensityBands[set].empty()) {
            continue;
        }
        const ilt::PixelImager& imager = run.imager(static_cast<int>(set));
        // The intensity is quadratic in the field, so its orders reach twice as far as the
        // imager's. Step 1 and shift 0 give the pixel centres themselves, starting `frame` pixels
        // before the core, which begins at plan.halo in the window.
        std::vector<double> fine = evaluateBand(
            intensityBands[set], 2 * imager.maxM(), 2 * imager.maxN(), plan.window,
            plan.halo - frame, plan.halo - frame, static_cast<int>(width),
            static_cast<int>(tile.core.ny) + 2 * frame, 1, 0.0, pool);
        for (std::size_t c = 0; c < in.corners.size(); ++c) {
            const CornerInput& corner = in.corners[c];
            if (static_cast<std::size_t>(corner.kernelSet) != set) {
                continue;
            }
            const double scale = corner.dose * corner.dose;
            long long count = 0;
            // The frame is left out of the count, since its pixels lie outside the core.
            for (long long j = frame; j < tile.core.ny + frame; ++j) {
                const double* row = fine.data() + static_cast<std::size_t>(j) * width;
                for (long long i = frame; i < tile.core.nx + frame; ++i) {
                    count += scale * row[i] >= in.threshold ? 1 : 0;
                }
            }
            out.printedPixels[c] = count;
        }
        const CornerInput& nominal = in.corners.front();
        if (static_cast<std::size_t>(nominal.kernelSet) == set) {
            // The nominal corner's dose may differ from 1.
            const double scale = nominal.dose * nominal.dose;
            // Has to come after the counts, which apply the dose themselves. From here on `fine`
            // is the nominal intensity, which keepSamples stores and coreContours compares with
            // the threshold.
            if (scale != 1.0) {
                for (double& v : fine) {
                    v *= scale;
                }
            }
            keepSamples(plan, tile, fine, frame, out);
            out.contours = coreContours(fine, static_cast<int>(width), frame, tile, plan.pixel,
                                        in.threshold, plan.rectOf(tile.core));
        }
    }
}

}  // namespace

TileResult computeTile(const FullchipRun& run, int index, ThreadPool* pool) {
    const auto start = std::chrono::steady_clock::now();
    const TilePlan& plan = run.plan();
    if (index < 0 || index >= static_cast<int>(plan.tiles.size())) {
        throw std::invalid_argument("tile " + std::to_string(index) + " is not in the plan (0 … " +
                                    std::to_string(plan.tiles.size() - 1) + ")");
    }
    const Tile& tile = plan.tiles[static_cast<std::size_t>(index)];
    const FullchipInputs& in = run.inputs();
    // Filtered first because both coverage and polygonBand take the union of all they are given.
    const std::vector<layout::Polygon> near =
        polygonsNear(in.polygons, run.boxes(), plan.rectOf(tile.window));
    // The checked region: the core and the margin around it, where the image is exact, in
    // pixels of checkStep (the core and the margin are whole numbers of them).
    const int k = plan.checkStep;
    const int m = plan.margin;
    // In units of check pixels, which is why coverage is given pixel · k as its pixel size.
    const PixelBox checked{(tile.core.x0 - m) / k, (tile.core.y0 - m) / k,
                           (tile.core.nx + 2LL * m + k - 1) / k, (tile.core.ny + 2LL * m + k - 1) / k};
    const int anx = static_cast<int>(checked.nx);
    const int any = static_cast<int>(checked.ny);
    std::vector<unsigned char> drawn(static_cast<std::size_t>(anx) * any);
    {
        const std::vector<double> cover = coverage(near, checked, plan.pixel * k);
        for (std::size_t c = 0; c < drawn.size(); ++c) {
            drawn[c] = cover[c] >= 0.5 ? 1 : 0;
        }
    }
    TileResult out;
    out.index = index;
    out.digest = run.digest();
    out.core = tile.core;
    const ilt::PixelImager& first = run.imager(0);
    // The mask's orders depend on neither kernel set nor dose, so one band serves every corner.
    const std::vector<Complex> band =
        polygonBand(near, tile.window, plan.pixel, first.maxM(), first.maxN(), pool);
    // The intensity of each kernel set at dose 1 at the checked pixels' centres; a corner's is
    // dose² times it (the dose multiplies the mask). A check pixel's centre is (k − 1)/2 samples
    // past its first sample.
    std::vector<std::vector<double>> unitImages(in.kernels.size());
    std::vector<std::vector<Complex>> intensityBands(in.kernels.size());
    std::vector<double> region(drawn.size());
    std::vector<unsigned char> printed(drawn.size());
    // The openings come from the drawn layer alone, so they are found once and shared by all
    // corners; print and intensity are not set in these pictures.
    const DrawnOpenings openings = [&] {
        Pictures p;
        p.nx = anx;
        p.ny = any;
        p.pixel = plan.pixel * k;
        p.drawn = &drawn;
        return drawnOpenings(p, in.rules, pool);
    }();
    const int ax = plan.halo - m;  // the checked region's first sample in the window
    for (const CornerInput& corner : in.corners) {
        const auto set = static_cast<std::size_t>(corner.kernelSet);
        const ilt::PixelImager& imager = run.imager(corner.kernelSet);
        // Corners that differ only in dose reuse their set's image, so the transforms run once for
        // each set in use.
        if (unitImages[set].empty()) {
            intensityBands[set] = imager.intensityBand(band, 1.0, pool);
            // The last shift centres the sample in its check pixel: for k = 3 it is 1, the middle
            // of samples 0, 1 and 2; for k = 2 it is 0.5, between the two.
            unitImages[set] = evaluateBand(intensityBands[set], 2 * imager.maxM(),
                                           2 * imager.maxN(), plan.window, ax, ax, anx, any, k,
                                           0.5 * (k - 1), pool);
        }
        const double scale = corner.dose * corner.dose;
        for (std::size_t p = 0; p < region.size(); ++p) {
            // A dose of 1.05 scales the intensity by 1.1025. An intensity equal to the threshold
            // counts as printed, here and in printAtPixels.
            region[p] = scale * unitImages[set][p];
            printed[p] = region[p] >= in.threshold ? 1 : 0;
        }
        // Has to run inside the loop, because the next corner overwrites region and printed.
        checkCorner(run, tile, corner, drawn, region, printed, openings, pool, out);
    }
    // Destroys the images of all sets before the core is evaluated at full resolution. The bands
    // stay, since printAtPixels evaluates them again.
    unitImages = {};
    region = {};
    printed = {};
    printAtPixels(run, tile, intensityBands, pool, out);
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
}

// Sixteen digits of the digest name the folder, which keeps runs with different inputs apart in
// one directory. runTiles builds the same folder name itself and has to follow a change made here.
std::string tilePath(const FullchipRun& run, const std::string& directory, int index) {
    return directory + "/tiles/" + run.digest().substr(0, 16) + "/tile-" + std::to_string(index) +
           ".bin";
}

// Writes the tag, the header's length in decimal, a newline, the JSON header and then the image as
// npy bytes. The length lets decodeTile find where the image begins: a header of 250 bytes puts
// 250 on the line after the tag. The time a tile took is not stored.
std::string encodeTile(const TileResult& tile) {
    json::Json j;
    j["index"] = tile.index;
    j["digest"] = tile.digest;
    j["core"] = boxJson(tile.core);
    j["samples"] = boxJson(tile.samples);
    j["printed"] = tile.printedPixels;
    j["parts"] = json::Json::array();
    for (const CornerParts& c : tile.parts) {
        j["parts"].push_back(cornerPartsJson(c));
    }
    j["contours"] = json::Json::array();
    for (const layout::Polygon& p : tile.contours) {
        json::Json points = json::Json::array();
        for (const layout::Point& q : p) {
            points.push_back(json::number(q.x));
            points.push_back(json::number(q.y));
        }
        j["contours"].push_back(std::move(points));
    }
    const std::string header = j.dump();
    const std::string image = npy::encode(
        tile.image.data(),
        {static_cast<std::size_t>(tile.samples.ny), static_cast<std::size_t>(tile.samples.nx)});
    return std::string(kTileMagic) + std::to_string(header.size()) + "\n" + header + image;
}

// Failures of the JSON and npy readers are turned into std::invalid_argument, the type tileIsKept
// catches. The digest and the index are only read here; comparing them with a run is left to the
// caller.
TileResult decodeTile(const std::string& bytes) {
    const std::string magic = kTileMagic;
    if (bytes.compare(0, magic.size(), magic) != 0) {
        throw std::invalid_argument("not a tile file");
    }
    const std::size_t newline = bytes.find('\n', magic.size());
    // More than 12 characters are refused before parsing, so the number fits into 64 bits.
    if (newline == std::string::npos || newline - magic.size() > 12) {
        throw std::invalid_argument("a tile file without its header's length");
    }
    std::size_t length = 0;
    try {
        length = std::stoull(bytes.substr(magic.size(), newline - magic.size()));
    } catch (const std::exception&) {
        throw std::invalid_argument("a tile file without its header's length");
    }
    // newline is a position inside bytes, so the subtraction cannot wrap below zero.
    if (length > bytes.size() - newline - 1) {
        throw std::invalid_argument("a tile file cut short");
    }
    TileResult t;
    try {
        const json::Json j = json::parse(bytes.substr(newline + 1, length), "tile");
        t.index = j.at("index").get<int>();
        t.digest = j.at("digest").get<std::string>();
        t.core = boxOf(j.at("core"));
        t.samples = boxOf(j.at("samples"));
        t.printedPixels = j.at("printed").get<std::vector<long long>>();
        for (const json::Json& c : j.at("parts")) {
            t.parts.push_back(cornerPartsOf(c));
        }
        for (const json::Json& c : j.at("contours")) {
            layout::Polygon p;
            for (std::size_t i = 0; i + 1 < c.size(); i += 2) {
                p.push_back({c[i].get<double>(), c[i + 1].get<double>()});
            }
            t.contours.push_back(std::move(p));
        }
    } catch (const json::Json::exception& e) {
        throw std::invalid_argument(std::string("a malformed tile header: ") + e.what());
    }
    npy::Array a;
    try {
        a = npy::decode(bytes.substr(newline + 1 + length));
    } catch (const npy::FormatError& e) {
        throw std::invalid_argument(std::string("a tile's image: ") + e.what());
    }
    // Ensures that the image holds ny · nx doubles and can be indexed through samples.
    if (a.dtype != npy::DType::Float64 || a.shape.size() != 2 ||
        a.shape[0] != static_cast<std::size_t>(t.samples.ny) ||
        a.shape[1] != static_cast<std::size_t>(t.samples.nx)) {
        throw std::invalid_argument("a tile's image does not match its samples");
    }
    t.image = std::move(a.values);
    return t;
}

// True only when the file can be read, decodes in full and carries this run's whole digest and
// this index. The path alone is not enough, as it holds just the first 16 digits. The read is
// limited to 2 GiB.
bool tileIsKept(const FullchipRun& run, const std::string& directory, int index) {
    const auto bytes = platform::readRegularFile(tilePath(run, directory, index), std::size_t{1} << 31);
    if (!bytes) {
        return false;
    }
    try {
        const TileResult t = decodeTile(*bytes);
        return t.digest == run.digest() && t.index == index;
    } catch (const std::invalid_argument&) {
        return false;  // a torn or foreign file is computed again
    }
}

int tilesAtOnce(const FullchipRun& run, double memoryBytes) {
    // The checked pictures and distance maps (about 64 bytes a check pixel), the core's image
    // and its outline's copy (16 bytes a pixel) and a few coarse grids (the intensity's sum, one
    // kernel's field, the transform: 40 bytes a cell), as measured on one tile.
    const TilePlan& plan = run.plan();
    // With a core of 2000, a margin of 100, a step of 2 and 50 orders, side is 1100: 77.4 MB for
    // the checks, 2004² · 16 = 64.3 MB for the core and 201² · 40 = 1.6 MB for the coarse grids,
    // 143.3 MB in all. A budget of 1 GB then allows 6 tiles.
    const double side = (plan.core + 2.0 * plan.margin) / plan.checkStep;
    const double core = plan.core + 4.0;
    const ilt::PixelImager& imager = run.imager(0);
    const double coarse = (4.0 * imager.maxM() + 1) * (4.0 * imager.maxN() + 1) * 40.0;
    const double each = side * side * 64.0 + core * core * 16.0 + coarse;
    // One tile is allowed even when the budget is smaller than its need.
    return static_cast<int>(std::clamp(std::floor(memoryBytes / each), 1.0, 1e6));
}

// Returns the number of tiles computed, without those kept. Kept tiles count as done from the
// start: with 10 indices and 4 kept, the first report is 5 of 10. Failing to make the folder or to
// write a tile is an error; tiles already written stay and are skipped by the next run with the
// same digest.
int runTiles(const FullchipRun& run, const std::string& directory, const std::vector<int>& indices,
             ThreadPool* pool, int atOnce, const std::function<void(int, int)>& progress) {
    std::vector<int> todo;
    for (int i : indices) {
        if (!tileIsKept(run, directory, i)) {
            todo.push_back(i);
        }
    }
    const std::string folder = directory + "/tiles/" + run.digest().substr(0, 16);
    std::string error;
    if (!platform::makeDirectories(folder, false, error)) {
        throw std::runtime_error(error);
    }
    std::atomic<int> done{static_cast<int>(indices.size() - todo.size())};
    std::mutex report;
    // `inner` is the pool for the work inside a tile; it is null when the tiles themselves run
    // side by side.
    auto one = [&](int i, ThreadPool* inner) {
        const TileResult t = computeTile(run, i, inner);
        std::string why;
        if (!platform::writeFileAtomically(tilePath(run, directory, i), encodeTile(t), 0644, why)) {
            throw std::runtime_error(why);
        }
        const int n = ++done;
        if (progress) {
            // Tiles may finish on several lanes at once, and the lock keeps calls of progress from
            // overlapping.
            const std::lock_guard<std::mutex> lock(report);
            progress(n, static_cast<int>(indices.size()));
        }
    };
    if (atOnce > 1 && pool != nullptr && pool->size() > 1) {
        // A tile per lane, at most atOnce of them at a time (the others' lanes wait).
        std::mutex gate;
        std::condition_variable freed;
        int running = 0;
        pool->forEach(static_cast<int>(todo.size()), [&](int k, int) {
            {
                // The place is checked and taken under one lock, so two lanes cannot both take the
                // last one.
                std::unique_lock<std::mutex> lock(gate);
                freed.wait(lock, [&] { return running < atOnce; });
                ++running;
            }
            // Gives the place back in a destructor, so that a tile that throws does not leave
            // other lanes waiting for it. The inner scope releases the lock before the
            // notification, so the woken lane can take it at once.
            struct Leave {
                std::mutex& gate;
                std::condition_variable& freed;
                int& running;
                ~Leave() {
                    {
                        const std::lock_guard<std::mutex> lock(gate);
                        --running;
                    }
                    freed.notify_one();
                }
            } leave{gate, freed, running};
            one(todo[static_cast<std::size_t>(k)], nullptr);
        });
    } else {
        // One tile at a time, with the whole pool at work inside it.
        for (int i : todo) {
            one(i, pool);
        }
    }
    return static_cast<int>(todo.size());
}

}  // namespace aerial::fullchip
