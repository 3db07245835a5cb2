/*
 * Searches for the optics and source shape whose Hopkins kernels come closest to a kernel set read
 * from disk, and reports the match as text or JSON. Starts and clip names are checked first, then
 * the kernels are read, each start is fitted, and the fit with the smallest TCC distance goes on
 * to the image comparison. In a folder with focus and defocus sets the focus fit must come first,
 * because the defocus fit begins from its result. The helpers share one text stream and one JSON
 * record per set, and each adds its part to both.
 */
#include "aerial/kernel_fit.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "aerial/command.hpp"
#include "aerial/socs_method.hpp"
#include "io/files/file_io.hpp"
#include "io/json/json.hpp"
#include "physical/hopkins/kernel_image.hpp"
#include "physical/hopkins/pixel_spectrum.hpp"
#include "physical/imaging/scene_file.hpp"
#include "physical/socs/optics_fit.hpp"
#include "study/image_io/contest_process.hpp"
#include "study/support/single_run.hpp"

namespace aerial::tools {

namespace {

using imaging::SourceShape;

// One point from which a search sets out. The source's shape selects the family that is fitted;
// the numbers beside it are first values for the search to move.
struct Start {
    imaging::Optics optics;
    imaging::SourceSettings source;
};

// Without a scene: 193 nm, dry, scalar, each source family from a middle start.
std::vector<Start> defaultStarts(int sampling) {
    std::vector<Start> starts;
    for (const SourceShape shape : {SourceShape::Conventional, SourceShape::Annular,
                                    SourceShape::Quadrupole, SourceShape::Quasar}) {
        Start s;
        s.optics.wavelength = 193.0;
        s.optics.na = 0.85;
        s.optics.polarization = imaging::Polarization::Scalar;
        s.source.shape = shape;
        // The same numbers are set for each shape, though a shape uses just its own: sigma for the
        // conventional source, sigmaIn and sigmaOut for the other three, and the opening angle for
        // quadrupole and quasar.
        s.source.sigma = 0.7;
        s.source.sigmaIn = 0.5;
        s.source.sigmaOut = 0.85;
        s.source.openingAngle = 40.0;
        s.source.sampling = sampling;
        starts.push_back(s);
    }
    return starts;
}

// Gives the four default starts without a scene and exactly one with a scene, so the result is not
// empty and bestOf has something to choose from.
std::vector<Start> startsOf(const KernelFitOptions& options) {
    if (options.scene.empty()) {
        return defaultStarts(options.sampling);
    }
    if (const auto problem = inputFileProblem(options.scene, "a scene file")) {
        throw CommandFailure(*problem, kExitUsage);
    }
    imaging::SceneFile file;
    try {
        file = imaging::readScene(options.scene);
    } catch (const imaging::SceneError& e) {
        throw CommandFailure(e.what(), kExitUsage);
    }
    // Refused here because the fit changes a source through its σ values, and a source given as
    // pixels has no such number to change.
    if (file.scene.source.shape == SourceShape::Pixels) {
        throw CommandFailure(options.scene + ": --fit moves a shape's σ; a pixel source has none",
                             kExitUsage);
    }
    Start s{file.scene.optics, file.scene.source};
    // A sampling of 0 means that the scene leaves it open, so the command's value fills it in; a
    // scene that names its own sampling keeps it.
    if (s.source.sampling == 0) {
        s.source.sampling = options.sampling;
    }
    return {s};
}

// Builds the text in two bounded buffers: the source's part, which differs by shape, and the rest,
// which is the same for each shape. Only the values that the shape uses are printed, so that an
// unused start value is not taken for a fitted one.
std::string describe(const socs::OpticsFit& f) {
    const imaging::SourceSettings& s = f.source;
    char text[320];
    if (s.shape == SourceShape::Conventional) {
        (void)std::snprintf(text, sizeof text, "%-12s NA %.4f  sigma %.4f", "conventional",
                            f.optics.na, s.sigma);
    } else if (s.shape == SourceShape::Annular) {
        (void)std::snprintf(text, sizeof text, "%-12s NA %.4f  sigma %.4f-%.4f", "annular",
                            f.optics.na, s.sigmaIn, s.sigmaOut);
    } else {
        (void)std::snprintf(text, sizeof text, "%-12s NA %.4f  sigma %.4f-%.4f  opening %.2f deg",
                            imaging::sourceShapeName(s.shape), f.optics.na, s.sigmaIn, s.sigmaOut,
                            s.openingAngle);
    }
    char rest[160];
    (void)std::snprintf(rest, sizeof rest, "  defocus %+.1f nm  %s: TCC distance %.4f, scale %.5f",
                        f.optics.defocus, imaging::polarizationName(f.optics.polarization),
                        f.match.distance, f.match.scale);
    return std::string(text) + rest;
}

// The fit as JSON: the optics, the source's shape and its free values, the residual.
json::Json fitJson(const socs::OpticsFit& f) {
    const imaging::SourceSettings& s = f.source;
    json::Json source = {{"shape", imaging::sourceShapeName(s.shape)}};
    if (s.shape == SourceShape::Conventional) {
        source["sigma"] = json::number(s.sigma);
    } else {
        source["sigma_in"] = json::number(s.sigmaIn);
        source["sigma_out"] = json::number(s.sigmaOut);
        // Of the shapes that reach this branch, the annulus is the one without an opening; writing
        // its angle would report a start value as if it had been fitted.
        if (s.shape != SourceShape::Annular) {
            source["opening_angle"] = json::number(s.openingAngle);
        }
    }
    return {{"wavelength", json::number(f.optics.wavelength)},
            {"na", json::number(f.optics.na)},
            {"immersion_index", json::number(f.optics.immersionIndex)},
            {"defocus", json::number(f.optics.defocus)},
            {"polarization", imaging::polarizationName(f.optics.polarization)},
            {"source", source},
            {"tcc_distance", json::number(f.match.distance)},
            {"scale", json::number(f.match.scale)},
            {"candidates", f.evaluations}};
}

// The largest |I_fit − I| over the clips (the fitted kernels scaled into the set's own intensity),
// and the set's clear-field value.
struct ImageResidual {
    // The largest absolute difference in the imported set's intensity units. It becomes a relative
    // figure only after a division by clear.
    double worst = 0.0;
    double clear = 0.0;
    // The file name of the clip that holds the largest difference; it stays empty when the two
    // images agree at each pixel.
    std::string clip;
    std::size_t clips = 0;
};

// Lists the .glp files directly inside the folder, sorted by path. An unreadable folder and a
// folder without clips are both usage errors, so the caller does not receive an empty list.
std::vector<std::string> clipFiles(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code ec;
    // With the error code given, a folder that cannot be opened yields an empty range instead of
    // an exception, which is why ec is looked at after the loop.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        if (e.path().extension() == ".glp") {
            files.push_back(e.path().string());
        }
    }
    if (ec) {
        throw CommandFailure("kernels: --clips: " + folder + ": " + ec.message(), kExitUsage);
    }
    // Directory order is not specified. Sorting gives each run the same sequence, and with it the
    // same clip name when two clips share the largest difference.
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        throw CommandFailure("kernels: --clips: " + folder + ": no .glp clips", kExitUsage);
    }
    return files;
}

// Images each clip with both kernel sets and keeps the largest difference. The fitted set must be
// on the imported set's orders in the same sequence, because one spectrum taken on those orders
// feeds both imagers.
ImageResidual imageResidual(const hopkins::KernelSet& imported, const hopkins::KernelSet& fitted,
                            const std::vector<std::string>& clips, int threads) {
    ImageResidual r;
    const std::ptrdiff_t zero = imported.orders.indexOf({0, 0});
    for (std::size_t k = 0; k < imported.count() && zero >= 0; ++k) {
        // A clear mask has just its zero order, with amplitude 1, so its intensity is the sum of w
        // |φ(0)|². Weights 0.9 and 0.1 with |φ(0)|² of 0.8 and 0 give 0.72.
        r.clear += imported.weights[k] * std::norm(imported.kernel(k)[zero]);
    }
    const int n = 2048;
    // One sample per nanometre over the 2048 nm tile. The caller has compared the kernels' period
    // with this size before any clip gets here.
    const ImageGrid grid{n, n, 0.0, 0.0, {1.0, 1.0}};
    // Both imagers are built once, ahead of the loop, and serve all clips. Here "mine" is the
    // imported set and fills a, while "theirs" is the fitted set and fills b.
    hopkins::KernelImager mine(imported, grid, threads);
    hopkins::KernelImager theirs(fitted, grid, threads);
    std::vector<double> a(static_cast<std::size_t>(n) * n);
    std::vector<double> b(a.size());
    for (const std::string& clip : clips) {
        std::vector<double> mask;
        try {
            mask = readContestPicture(clip, n);
        } catch (const std::exception& e) {
            throw CommandFailure(std::string("kernels: --clips: ") + e.what(), kExitUsage);
        }
        for (double& v : mask) {
            // Makes the picture strictly binary before its spectrum is taken: 0.5 becomes 1 and
            // 0.49 becomes 0.
            v = v >= 0.5 ? 1.0 : 0.0;
        }
        const std::vector<hopkins::Complex> spectrum =
            hopkins::pixelSpectrum(mask.data(), n, n, imported.orders, threads);
        mine.image(spectrum.data(), a.data());
        theirs.image(spectrum.data(), b.data());
        for (std::size_t i = 0; i < a.size(); ++i) {
            // The strict comparison keeps the first clip on a tie. The maximum runs on from clip
            // to clip, so worst and clip describe the whole folder.
            if (std::abs(a[i] - b[i]) > r.worst) {
                r.worst = std::abs(a[i] - b[i]);
                r.clip = std::filesystem::path(clip).filename().string();
            }
        }
        ++r.clips;
    }
    return r;
}

// The fit with the smallest TCC distance, the earlier one on a tie. The list must not be empty,
// since the iterator is dereferenced without a test.
socs::OpticsFit bestOf(const std::vector<socs::OpticsFit>& fits) {
    return *std::min_element(fits.begin(), fits.end(), [](const auto& p, const auto& q) {
        return p.match.distance < q.match.distance;
    });
}

// Every start fitted with NA, σ, the opening and defocus free; the best.
socs::OpticsFit fitSet(const std::string& name, const hopkins::KernelSet& k,
                       const std::vector<Start>& starts, int evaluations, int threads,
                       std::FILE* text, json::Json& set) {
    std::vector<socs::OpticsFit> fits;
    socs::FitFreedom all;
    all.defocus = true;
    for (const Start& s : starts) {
        const auto t0 = std::chrono::steady_clock::now();
        fits.push_back(socs::fitOptics(k, s.optics, s.source, all, threads, evaluations));
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        (void)std::fprintf(text, "%s: %s  (%d candidates, %.1f s)\n", name.c_str(),
                           describe(fits.back()).c_str(), fits.back().evaluations, seconds);
        (void)std::fflush(text);
        // Each start's result is recorded, not just the winner, so that a reader can see how close
        // another source shape came.
        set["starts"].push_back(fitJson(fits.back()));
    }
    return bestOf(fits);
}

// The defocus set: the focus set's optics with only the defocus free (from either side), then
// everything free from there.
socs::OpticsFit fitDefocus(const hopkins::KernelSet& k, const socs::OpticsFit& focus,
                           int evaluations, int threads, std::FILE* text, json::Json& set) {
    std::vector<socs::OpticsFit> fits;
    // The flags hold everything fixed but the last, the defocus. The focus set has already settled
    // the other values, and one exposure tool is assumed to have made both sets.
    socs::FitFreedom only{false, false, false, true};
    // Two starts on opposite sides of focus, so that the search can settle on either sign. The
    // value replaces the defocus that the focus fit had found.
    for (const double z : {-60.0, 60.0}) {
        imaging::Optics o = focus.optics;
        o.defocus = z;
        fits.push_back(socs::fitOptics(k, o, focus.source, only, threads, evaluations));
    }
    socs::OpticsFit same = bestOf(fits);
    (void)std::fprintf(text, "defocus: the focus optics, defocus alone free: %s\n",
                       describe(same).c_str());
    socs::FitFreedom all;
    all.defocus = true;
    // A comparison run: it starts from the constrained answer and shows how much closer the match
    // gets when the other values may move too. It is printed and recorded, but the constrained fit
    // is the one returned.
    const socs::OpticsFit free =
        socs::fitOptics(k, same.optics, same.source, all, threads, evaluations);
    (void)std::fprintf(text, "defocus: %s  (everything free)\n", describe(free).c_str());
    set["everything_free"] = fitJson(free);
    return same;
}

void reportImages(const std::string& name, const hopkins::KernelSet& k, const socs::OpticsFit& fit,
                  const std::vector<std::string>& clips, int threads, std::FILE* text,
                  json::Json& set) {
    // The kernels are rebuilt on the set's own orders and with the fitted scale, so that their
    // intensities can be subtracted from the set's without further scaling.
    const hopkins::KernelSet fitted =
        socs::candidateKernels(k.orders, fit.optics, fit.source, fit.match.scale, threads);
    // A second set with no more kernels than the imported one. An imported set is usually
    // truncated, so comparing it with the full fitted set mixes the error of the optics with that
    // of the truncation.
    hopkins::KernelSet cut = fitted;
    const std::size_t keep = std::min(fitted.count(), k.count());
    cut.weights.resize(keep);
    // The kernels lie one after another in a single array, one value per order, so weights and
    // values must be shortened together: 24 kernels on 1000 orders keep 24000 values.
    cut.kernels.resize(keep * cut.orders.size());
    // The distance the fitted optics would keep even from their own leading kernels.
    double tail = 0.0;
    double whole = 0.0;
    for (std::size_t i = 0; i < fitted.count(); ++i) {
        // For orthonormal kernels the squared Frobenius norm of the TCC is the sum of the squared
        // weights, so no matrix has to be built. Weights 4 and 3 with one kept give whole 25, tail
        // 9 and a distance of 0.6.
        whole += fitted.weights[i] * fitted.weights[i];
        tail += i >= keep ? fitted.weights[i] * fitted.weights[i] : 0.0;
    }
    const double truncation = whole > 0.0 ? std::sqrt(tail / whole) : 0.0;
    (void)std::fprintf(text,
                       "%s: the fitted optics' own %zu leading kernels are at TCC distance %.4f "
                       "from all of theirs (the truncation's share)\n",
                       name.c_str(), keep, truncation);
    set["truncation_distance"] = json::number(truncation);
    if (clips.empty()) {
        return;
    }
    const ImageResidual all = imageResidual(k, fitted, clips, threads);
    // The same clips again with the shortened set. The gap between the two residuals shows how
    // much of the difference comes from the number of kernels.
    const ImageResidual same = imageResidual(k, cut, clips, threads);
    (void)std::fprintf(text,
                       "%s: largest |dI| over %zu clips: %.4g (%.2f%% of the clear field %.4f) "
                       "with all %zu fitted kernels (%s); %.4g (%.2f%%) with %zu (%s)\n",
                       name.c_str(), all.clips, all.worst, 100.0 * all.worst / all.clear,
                       all.clear, fitted.count(), all.clip.c_str(), same.worst,
                       100.0 * same.worst / same.clear, keep, same.clip.c_str());
    auto residual = [](const ImageResidual& r, std::size_t kernels) {
        return json::Json{{"kernels", kernels},
                          {"max_abs_difference", json::number(r.worst)},
                          {"relative_to_clear_field", json::number(r.worst / r.clear)},
                          {"clip", json::string(r.clip)}};
    };
    set["images"] = {{"clips", all.clips},
                     {"clear_field", json::number(all.clear)},
                     {"all_fitted_kernels", residual(all, fitted.count())},
                     {"as_many_as_the_set", residual(same, keep)}};
}

}  // namespace

// Runs the whole fit and returns success once the report is out; bad options, folders or kernel
// files leave as a CommandFailure with the usage status. The cheap checks of the starts and the
// clip folder stand ahead of the reading and the long search.
int fitKernelOptics(const KernelFitOptions& options) {
    const socs::IccadReading reading = readingOrFail(options.reading, "kernels: ");
    const int threads = options.threads > 0
                            ? options.threads
                            : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const std::vector<Start> starts = startsOf(options);
    const std::vector<std::string> clips =
        options.clips.empty() ? std::vector<std::string>{} : clipFiles(options.clips);
    const std::filesystem::path dir(options.directory);
    std::error_code ec;
    // Both subfolders must exist for the two-set treatment; otherwise the directory itself is read
    // as one set. The error code turns a missing folder into a plain false instead of an
    // exception.
    const bool contest = std::filesystem::is_directory(dir / "focus", ec) &&
                         std::filesystem::is_directory(dir / "defocus", ec);
    LoadedKernels focus;
    LoadedKernels defocus;
    try {
        focus =
            readKernelDirectory(contest ? (dir / "focus").string() : options.directory, reading);
        if (contest) {
            defocus = readKernelDirectory((dir / "defocus").string(), reading);
        }
    } catch (const FileError& e) {
        throw CommandFailure(std::string("kernels: --fit: ") + e.what(), kExitUsage);
    } catch (const std::invalid_argument& e) {
        throw CommandFailure(std::string("kernels: --fit: ") + e.what(), kExitUsage);
    }
    // The clips are rasterised on the contest's 2048 x 2048 nm tile: against kernels of another
    // period their spectrum would be taken at the wrong frequencies.
    const hopkins::OrderSet& grid = focus.kernels.orders;
    if (!clips.empty() && (grid.periodX != 2048.0 || grid.periodY != 2048.0)) {
        std::ostringstream text;
        text << "kernels: --clips: the clips are 2048 x 2048 nm tiles, the kernels in "
             << options.directory << " are for a " << grid.periodX << " x " << grid.periodY
             << " nm period";
        throw CommandFailure(text.str(), kExitUsage);
    }
    const std::string how = focus.format == "iccad" ? ", " + options.reading : std::string();
    // With JSON asked for, the text moves to stderr so that stdout holds one parseable object. The
    // helpers receive this stream and need not know which one it is.
    std::FILE* text = options.json ? stderr : stdout;
    (void)std::fprintf(
        text,
        "fitting the optics of %s (%s%s, %zu kernels), TCC distance = min over the scale "
        "a of |a T_fit - T|_F / |T|_F on its %zu orders\n",
        options.directory.c_str(), focus.format.c_str(), how.c_str(), focus.kernels.count(),
        focus.kernels.orders.size());
    json::Json report = {{"directory", json::string(options.directory)},
                         {"format", focus.format}};
    if (focus.format == "iccad") {
        report["reading"] = options.reading;
    }
    report["sets"] = json::Json::array();
    // The part of a set's record that is known before fitting. The helpers then add the starts,
    // the truncation distance and the image residuals to the same object.
    auto setJson = [](const std::string& name, const hopkins::KernelSet& k) {
        return json::Json{{"name", name},
                          {"kernels", k.count()},
                          {"orders", k.orders.size()},
                          {"period", {json::number(k.orders.periodX), json::number(k.orders.periodY)}}};
    };
    const std::string name = contest ? "focus" : "kernels";
    json::Json set = setJson(name, focus.kernels);
    const socs::OpticsFit best =
        fitSet(name, focus.kernels, starts, options.evaluations, threads, text, set);
    (void)std::fprintf(text, "%s: best: %s\n", name.c_str(), describe(best).c_str());
    set["best"] = fitJson(best);
    reportImages(name, focus.kernels, best, clips, threads, text, set);
    // Added after the last helper has written to the record, so that the report receives it
    // complete.
    report["sets"].push_back(set);
    if (contest) {
        json::Json second = setJson("defocus", defocus.kernels);
        // Takes the focus result as its start, which is why this set cannot be handled before or
        // independently of the focus set.
        const socs::OpticsFit d =
            fitDefocus(defocus.kernels, best, options.evaluations, threads, text, second);
        // The defocus set's answer is the focus optics with the defocus alone moved.
        second["best"] = fitJson(d);
        reportImages("defocus", defocus.kernels, d, clips, threads, text, second);
        report["sets"].push_back(second);
    }
    if (options.json) {
        std::cout << json::report(report, {"sets"}) << std::flush;
    }
    return kExitSuccess;
}

}  // namespace aerial::tools
