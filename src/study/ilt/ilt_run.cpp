/*
 * Prepares the corners and target of an inverse-lithography run, then scores its mask and packs
 * the results as named files. Corners come from a pair of kernel sets, a scene's optics or a list
 * of sets with doses, and in each case they point into imagers owned by the same CornerSet.
 * Scoring relies on the order of the corners: the first is the nominal, the second and third bound
 * the variation band. The scores and prints then go into the file list together with the
 * optimiser's masks and loss history. Pixel arrays are stored row by row with x running fastest.
 */
#include "study/ilt/ilt_run.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "io/json/json.hpp"
#include "io/npy/npy.hpp"
#include "physical/layout/gds_writer.hpp"

namespace aerial::ilt {

namespace {

// The shape is given as rows then columns, so ny comes first although the callers pass nx first.
std::string npyOf(const std::vector<double>& values, int nx, int ny) {
    return npy::encode(values.data(), {static_cast<std::size_t>(ny), static_cast<std::size_t>(nx)});
}

// Nine significant digits, which keeps small loss terms readable where a fixed number of decimals
// would round them to 0; the longest such text fits the buffer.
std::string number(double v) {
    char buffer[32];
    (void)std::snprintf(buffer, sizeof buffer, "%.9g", v);
    return buffer;
}

}  // namespace

// Two imagers serve three corners, since nominal and max differ only in dose. The corners hold raw
// pointers to imagers on the heap, which stay valid when the set is moved but not once it is
// destroyed. printsOf depends on the order nominal, max, min.
CornerSet contestCorners(const hopkins::KernelSet& focus, const hopkins::KernelSet& defocus,
                         int nx, int ny) {
    CornerSet set;
    set.imagers.push_back(std::make_unique<PixelImager>(focus, nx, ny));
    set.imagers.push_back(std::make_unique<PixelImager>(defocus, nx, ny));
    set.corners = {{"nominal", set.imagers[0].get(), 1.0},
                   {"max", set.imagers[0].get(), 1.02},
                   {"min", set.imagers[1].get(), 0.98}};
    return set;
}

std::vector<double> sceneTarget(const imaging::Scene& scene, double pixel, int& nx, int& ny) {
    const imaging::Period period = scene.mask.period;
    const double fx = period.x / pixel;
    const double fy = period.y / pixel;
    // The negated test also refuses a NaN pixel. The whole-number test allows a relative error of
    // 1e-9 for rounding in the division: 1000 nm at 2.5 nm gives 400 and passes, at 3 nm it gives
    // 333.33 and throws.
    if (!(pixel > 0.0) || !std::isfinite(fx) || !std::isfinite(fy) || fx < 1.0 || fy < 1.0 ||
        std::abs(fx - std::round(fx)) > 1e-9 * fx || std::abs(fy - std::round(fy)) > 1e-9 * fy) {
        throw std::invalid_argument("the scene's period is not a whole number of " +
                                    number(pixel) + " nm pixels");
    }
    nx = static_cast<int>(std::lround(fx));
    ny = static_cast<int>(std::lround(fy));
    // Multiplied as doubles, so the product cannot overflow an int before it is compared.
    if (static_cast<double>(nx) * ny > 64.0e6) {
        throw std::invalid_argument("the scene's mask is more than 64 million pixels");
    }
    std::vector<Complex> t(static_cast<std::size_t>(nx) * ny, scene.mask.background);
    for (std::size_t f = 0; f < scene.mask.features.size(); ++f) {
        const imaging::MaskFeature& feature = *scene.mask.features[f];
        const std::optional<std::vector<imaging::Box>> boxes = feature.footprint(period);
        if (!boxes) {
            throw std::invalid_argument("feature " + std::to_string(f + 1) + " (" +
                                        feature.kind() +
                                        ") is not made of rectangles: give the target as a .npy");
        }
        // Features act as changes to the background's amplitude, so where several cover a pixel
        // their steps add up. With background 1 and an opaque feature, the step is −1 and the
        // covered pixels end at 0.
        const Complex step = feature.transmittance() - scene.mask.background;
        for (const imaging::Box& b : *boxes) {
            // Pixel centres inside the box, its periodic copies included.
            for (int k = 0; k < ny; ++k) {
                const double y = -0.5 * period.y + (k + 0.5) * pixel;
                // Moves y by whole periods into [b.y1, b.y1 + period), so one comparison with b.y2
                // covers every periodic copy. With period 100 and a box from 40 to 60, y = −45
                // becomes 55 and is inside. The upper edge is excluded, so a centre on the line
                // between two abutting boxes counts once.
                const double dy = y - period.y * std::floor((y - b.y1) / period.y);
                if (!(dy < b.y2)) {
                    continue;
                }
                for (int j = 0; j < nx; ++j) {
                    const double x = -0.5 * period.x + (j + 0.5) * pixel;
                    const double dx = x - period.x * std::floor((x - b.x1) / period.x);
                    if (dx < b.x2) {
                        t[static_cast<std::size_t>(k) * nx + j] += step;
                    }
                }
            }
        }
    }
    std::vector<double> target(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        // std::norm is the squared magnitude, so the phase plays no part: an amplitude of −0.8
        // gives 0.64 and becomes 1, while 0.7 gives 0.49 and becomes 0.
        target[i] = std::norm(t[i]) >= 0.5 ? 1.0 : 0.0;
    }
    return target;
}

// Computes kernels twice, in focus and defocused, and hands them to contestCorners. The period in
// options is overwritten from the pixel grid, so the kernels match the mask that will be imaged,
// whatever the caller had set.
CornerSet sceneCorners(const imaging::Scene& scene, int nx, int ny, double pixel, double defocus,
                       socs::KernelOptions options) {
    if (!(pixel > 0.0) || !std::isfinite(pixel)) {
        throw std::invalid_argument("the mask's pixel must be a positive number of nm");
    }
    options.period = imaging::Period{nx * pixel, ny * pixel};
    options.sourceForThisMask = false;
    const socs::SceneKernels focus = socs::sceneKernels(scene, options);
    // A copy takes the shift, so the caller's scene keeps its focus. The defocus adds to what the
    // scene already has.
    imaging::Scene shifted = scene;
    shifted.optics.defocus += defocus;
    const socs::SceneKernels defocused = socs::sceneKernels(shifted, options);
    return contestCorners(focus.kept, defocused.kept, nx, ny);
}

// Builds one imager per distinct kernel set and lets corners with the same set share it. Corners
// keep the order of the list, so the caller must put the nominal first.
CornerSet cornersOf(const std::vector<std::pair<std::shared_ptr<const hopkins::KernelSet>, double>>&
                        setsAndDoses,
                    const std::vector<std::string>& names, int nx, int ny) {
    CornerSet set;
    std::vector<const hopkins::KernelSet*> seen;
    for (std::size_t c = 0; c < setsAndDoses.size(); ++c) {
        const hopkins::KernelSet* k = setsAndDoses[c].first.get();
        // Sets are compared by address, so two equal sets held in separate objects get an imager
        // each. seen and set.imagers grow together, which makes an index into one valid for the
        // other.
        const auto found = std::find(seen.begin(), seen.end(), k);
        std::size_t index = static_cast<std::size_t>(found - seen.begin());
        if (found == seen.end()) {
            set.imagers.push_back(std::make_unique<PixelImager>(*k, nx, ny));
            seen.push_back(k);
            index = seen.size() - 1;
        }
        // names.at throws std::out_of_range when there are fewer names than sets.
        set.corners.push_back({names.at(c), set.imagers[index].get(), setsAndDoses[c].second});
    }
    return set;
}

// Images the mask at each corner, thresholds it through the resist and counts the differences.
// There must be at least one corner, because the first supplies both the shared band and the
// nominal print.
Prints printsOf(const std::vector<double>& binaryMask, const std::vector<double>& target,
                const CornerSet& corners, const SigmoidResist& resist, ThreadPool* pool) {
    Prints out;
    std::vector<std::vector<unsigned char>> prints;
    // One image at dose 1 per imager (corners on one imager differ by the dose, I ∝ d²), and one
    // mask band for every imager that shares the first one's.
    const PixelImager& first = *corners.corners.front().imager;
    const std::vector<Complex> band = first.maskBand(binaryMask, pool);
    std::vector<const PixelImager*> imaged;
    std::vector<std::vector<double>> intensities;
    for (const Corner& c : corners.corners) {
        // An imager met before reuses its stored intensity, so the three contest corners cost two
        // images rather than three.
        auto found = std::find(imaged.begin(), imaged.end(), c.imager);
        if (found == imaged.end()) {
            const PixelImager& imager = *c.imager;
            intensities.push_back(
                imager.imageOfBand(imager.sharesBandWith(first) ? band
                                                                : imager.maskBand(binaryMask, pool),
                                   1.0, pool)
                    .intensity);
            imaged.push_back(c.imager);
            // push_back may have moved the vector's storage, so the iterator is taken afresh
            // before it is used as an index.
            found = imaged.end() - 1;
        }
        const std::vector<double>& intensity =
            intensities[static_cast<std::size_t>(found - imaged.begin())];
        // The stored image is at dose 1, so the dose enters here squared: 1.02 scales the
        // intensity by 1.0404 and 0.98 by 0.9604.
        prints.push_back(resist::sigmoidPrint(intensity, c.dose * c.dose, resist));
        out.printed.emplace_back(prints.back().begin(), prints.back().end());
    }
    const std::vector<unsigned char> t = resist::binarize(target);
    out.scores.l2 = static_cast<long long>(resist::differingPixels(prints.front(), t));
    // The band compares corners 1 and 2 by position, whatever their names; with fewer than three
    // corners it stays 0.
    if (prints.size() >= 3) {
        out.scores.pvb = static_cast<long long>(resist::differingPixels(prints[1], prints[2]));
    }
    const int nx = corners.corners.front().imager->nx();
    // epeCheckpoints takes a single side length, so on other grids the checkpoint and violation
    // counts stay 0.
    if (nx == corners.corners.front().imager->ny()) {
        const auto checkpoints = resist::epeCheckpoints(t, prints.front(), nx);
        out.scores.checkpoints = static_cast<long long>(checkpoints.size());
        for (const resist::EpeCheckpoint& c : checkpoints) {
            out.scores.epe += c.violates ? 1 : 0;
        }
    }
    return out;
}

// Builds every file in memory and returns names with contents; nothing is written to disk here.
// prints must come from the same corners, as its arrays are matched to the corner names by
// position.
std::vector<socs::NamedFile> iltFiles(const IltResult& result, const Prints& prints,
                                      const CornerSet& corners, int nx, int ny, double pixel,
                                      int layer, int datatype) {
    std::vector<socs::NamedFile> files;
    const std::vector<double> binary = binarised(result.mask);
    files.push_back({"mask.npy", npyOf(binary, nx, ny)});
    files.push_back({"mask-continuous.npy", npyOf(result.mask, nx, ny)});
    for (std::size_t c = 0; c < corners.corners.size(); ++c) {
        files.push_back({"print-" + corners.corners[c].name + ".npy",
                         npyOf(prints.printed[c], nx, ny)});
    }
    std::string csv =
        "iteration,nominal,variation,band,edge,probe,smoothness,greyness,feature,total\n";
    // Row 0 is the first entry of the history, and each total is computed from the terms in its
    // own row.
    for (std::size_t i = 0; i < result.history.size(); ++i) {
        const LossTerms& t = result.history[i];
        csv += std::to_string(i) + "," + number(t.nominal) + "," + number(t.variation) + "," +
               number(t.band) + "," + number(t.edge) + "," + number(t.probe) + "," +
               number(t.smoothness) + "," + number(t.greyness) + "," + number(t.feature) + "," +
               number(t.total()) + "\n";
    }
    files.push_back({"loss.csv", csv});

    // The database unit: the largest of 1, 0.1, … 0.001 nm that puts every pixel edge on it.
    double unit = 1.0;
    // Tries units ten times finer until the pixel is a whole number of them. A 2.5 nm pixel fails
    // at 1 nm and passes at 0.1 nm with 25 steps. The tolerance is relative, because 0.1 has no
    // exact binary form.
    while (unit > 1e-3 && std::abs(pixel / unit - std::round(pixel / unit)) > 1e-9 * pixel / unit) {
        unit /= 10.0;
    }
    const double steps = std::round(pixel / unit);
    // Refuses a pixel that rounds to no units at all, and a mask whose far edge would pass 2e9,
    // close to the limit of the signed 32-bit coordinates that GDS uses.
    if (steps < 1.0 || steps * std::max(nx, ny) > 2e9) {
        throw std::invalid_argument("a pixel of " + number(pixel) +
                                    " nm does not fit GDS coordinates");
    }
    layout::GdsLibrary library;
    library.name = "AERIAL_ILT";
    library.metersPerDatabaseUnit = unit * 1e-9;
    library.userUnitsPerDatabaseUnit = unit * 1e-3;  // the user unit is the micrometre
    layout::GdsCell cell;
    cell.name = "MASK";
    cell.boundaries = layout::pixelRectangles(binary, nx, ny, static_cast<std::int32_t>(steps), 0,
                                              0, layer, datatype);
    library.cells["MASK"] = std::move(cell);
    files.push_back({"mask.gds", layout::writeGdsLibrary(library)});

    json::Json score;
    score["l2"] = prints.scores.l2;
    score["pvb"] = prints.scores.pvb;
    score["epe"] = prints.scores.epe;
    score["checkpoints"] = prints.scores.checkpoints;
    // The shots are the rectangles the binary mask was cut into. They are counted through the
    // library because the cell has been moved into it.
    score["shots"] = library.cells["MASK"].boundaries.size();
    // The first history entry is not counted as an iteration, so 51 rows in loss.csv are reported
    // as 50.
    score["iterations"] = static_cast<long long>(result.history.size()) - 1;
    score["seconds"] = result.seconds;
    score["loss"] = result.history.empty() ? 0.0 : result.history.back().total();
    score["pixel_nm"] = pixel;
    score["size"] = {nx, ny};
    files.push_back({"score.json", json::text(score)});
    return files;
}

}  // namespace aerial::ilt
