#include "aerial/kernel_fit.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "aerial/command.hpp"
#include "aerial/socs_method.hpp"
#include "io/files/file_io.hpp"
#include "physical/hopkins/kernel_image.hpp"
#include "physical/hopkins/pixel_spectrum.hpp"
#include "physical/imaging/scene_file.hpp"
#include "physical/socs/optics_fit.hpp"
#include "study/image_io/contest_process.hpp"
#include "study/support/single_run.hpp"

namespace aerial::tools {

namespace {

using imaging::SourceShape;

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
        s.source.sigma = 0.7;
        s.source.sigmaIn = 0.5;
        s.source.sigmaOut = 0.85;
        s.source.openingAngle = 40.0;
        s.source.sampling = sampling;
        starts.push_back(s);
    }
    return starts;
}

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
    if (file.scene.source.shape == SourceShape::Pixels) {
        throw CommandFailure(options.scene + ": --fit moves a shape's σ; a pixel source has none",
                             kExitUsage);
    }
    Start s{file.scene.optics, file.scene.source};
    if (s.source.sampling == 0) {
        s.source.sampling = options.sampling;
    }
    return {s};
}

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

// The largest |I_fit − I| over the clips (the fitted kernels scaled into the set's own intensity),
// and the set's clear-field value.
struct ImageResidual {
    double worst = 0.0;
    double clear = 0.0;
    std::string clip;
    std::size_t clips = 0;
};

std::vector<std::string> clipFiles(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        if (e.path().extension() == ".glp") {
            files.push_back(e.path().string());
        }
    }
    if (ec) {
        throw CommandFailure("kernels: --clips: " + folder + ": " + ec.message(), kExitUsage);
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        throw CommandFailure("kernels: --clips: " + folder + ": no .glp clips", kExitUsage);
    }
    return files;
}

ImageResidual imageResidual(const hopkins::KernelSet& imported, const hopkins::KernelSet& fitted,
                            const std::vector<std::string>& clips, int threads) {
    ImageResidual r;
    const std::ptrdiff_t zero = imported.orders.indexOf({0, 0});
    for (std::size_t k = 0; k < imported.count() && zero >= 0; ++k) {
        r.clear += imported.weights[k] * std::norm(imported.kernel(k)[zero]);
    }
    const int n = 2048;
    const ImageGrid grid{n, n, 0.0, 0.0, {1.0, 1.0}};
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
            v = v >= 0.5 ? 1.0 : 0.0;
        }
        const std::vector<hopkins::Complex> spectrum =
            hopkins::pixelSpectrum(mask.data(), n, n, imported.orders, threads);
        mine.image(spectrum.data(), a.data());
        theirs.image(spectrum.data(), b.data());
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (std::abs(a[i] - b[i]) > r.worst) {
                r.worst = std::abs(a[i] - b[i]);
                r.clip = std::filesystem::path(clip).filename().string();
            }
        }
        ++r.clips;
    }
    return r;
}

socs::OpticsFit bestOf(const std::vector<socs::OpticsFit>& fits) {
    return *std::min_element(fits.begin(), fits.end(), [](const auto& p, const auto& q) {
        return p.match.distance < q.match.distance;
    });
}

// Every start fitted with NA, σ, the opening and defocus free; the best.
socs::OpticsFit fitSet(const std::string& name, const hopkins::KernelSet& k,
                       const std::vector<Start>& starts, int evaluations, int threads) {
    std::vector<socs::OpticsFit> fits;
    socs::FitFreedom all;
    all.defocus = true;
    for (const Start& s : starts) {
        const auto t0 = std::chrono::steady_clock::now();
        fits.push_back(socs::fitOptics(k, s.optics, s.source, all, threads, evaluations));
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%s: %s  (%d candidates, %.1f s)\n", name.c_str(),
                    describe(fits.back()).c_str(), fits.back().evaluations, seconds);
        (void)std::fflush(stdout);
    }
    return bestOf(fits);
}

// The defocus set: the focus set's optics with only the defocus free (from either side), then
// everything free from there.
socs::OpticsFit fitDefocus(const hopkins::KernelSet& k, const socs::OpticsFit& focus,
                           int evaluations, int threads) {
    std::vector<socs::OpticsFit> fits;
    socs::FitFreedom only{false, false, false, true};
    for (const double z : {-60.0, 60.0}) {
        imaging::Optics o = focus.optics;
        o.defocus = z;
        fits.push_back(socs::fitOptics(k, o, focus.source, only, threads, evaluations));
    }
    socs::OpticsFit same = bestOf(fits);
    std::printf("defocus: the focus optics, defocus alone free: %s\n", describe(same).c_str());
    socs::FitFreedom all;
    all.defocus = true;
    const socs::OpticsFit free =
        socs::fitOptics(k, same.optics, same.source, all, threads, evaluations);
    std::printf("defocus: %s  (everything free)\n", describe(free).c_str());
    return same;
}

void reportImages(const std::string& name, const hopkins::KernelSet& k, const socs::OpticsFit& fit,
                  const std::vector<std::string>& clips, int threads) {
    const hopkins::KernelSet fitted =
        socs::candidateKernels(k.orders, fit.optics, fit.source, fit.match.scale, threads);
    hopkins::KernelSet cut = fitted;
    const std::size_t keep = std::min(fitted.count(), k.count());
    cut.weights.resize(keep);
    cut.kernels.resize(keep * cut.orders.size());
    // The distance the fitted optics would keep even from their own leading kernels.
    double tail = 0.0;
    double whole = 0.0;
    for (std::size_t i = 0; i < fitted.count(); ++i) {
        whole += fitted.weights[i] * fitted.weights[i];
        tail += i >= keep ? fitted.weights[i] * fitted.weights[i] : 0.0;
    }
    std::printf(
        "%s: the fitted optics' own %zu leading kernels are at TCC distance %.4f from "
        "all of theirs (the truncation's share)\n",
        name.c_str(), keep, whole > 0.0 ? std::sqrt(tail / whole) : 0.0);
    if (clips.empty()) {
        return;
    }
    const ImageResidual all = imageResidual(k, fitted, clips, threads);
    const ImageResidual same = imageResidual(k, cut, clips, threads);
    std::printf(
        "%s: largest |dI| over %zu clips: %.4g (%.2f%% of the clear field %.4f) with all "
        "%zu fitted kernels (%s); %.4g (%.2f%%) with %zu (%s)\n",
        name.c_str(), all.clips, all.worst, 100.0 * all.worst / all.clear, all.clear,
        fitted.count(), all.clip.c_str(), same.worst, 100.0 * same.worst / same.clear, keep,
        same.clip.c_str());
}

}  // namespace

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
    const std::string how = focus.format == "iccad" ? ", " + options.reading : std::string();
    std::printf(
        "fitting the optics of %s (%s%s, %zu kernels), TCC distance = min over the scale "
        "a of |a T_fit - T|_F / |T|_F on its %zu orders\n",
        options.directory.c_str(), focus.format.c_str(), how.c_str(), focus.kernels.count(),
        focus.kernels.orders.size());
    const std::string name = contest ? "focus" : "kernels";
    const socs::OpticsFit best = fitSet(name, focus.kernels, starts, options.evaluations, threads);
    std::printf("%s: best: %s\n", name.c_str(), describe(best).c_str());
    reportImages(name, focus.kernels, best, clips, threads);
    if (contest) {
        const socs::OpticsFit d = fitDefocus(defocus.kernels, best, options.evaluations, threads);
        reportImages("defocus", defocus.kernels, d, clips, threads);
    }
    return kExitSuccess;
}

}  // namespace aerial::tools
