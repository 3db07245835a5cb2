#include "study/ilt/inverse_lithography.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <cmath>
#include <stdexcept>
#include <string>

#include "base/parallel/thread_pool.hpp"

namespace aerial::ilt {

namespace {

constexpr double kTvEpsilon = 0.01;

double sigmoid(double u) {
    return 1.0 / (1.0 + std::exp(-u));
}

// body(i) for every i in [0, count), in chunks on the pool; body writes only index i's outputs.
template <class Body>
void forChunks(ThreadPool* pool, std::size_t count, const Body& body) {
    constexpr std::size_t kChunk = 16384;
    const std::size_t chunks = (count + kChunk - 1) / kChunk;
    auto run = [&](int chunk, int) {
        const std::size_t begin = static_cast<std::size_t>(chunk) * kChunk;
        const std::size_t end = std::min(count, begin + kChunk);
        for (std::size_t i = begin; i < end; ++i) {
            body(i);
        }
    };
    if (pool == nullptr || pool->size() == 1 || chunks <= 1) {
        for (std::size_t c = 0; c < chunks; ++c) {
            run(static_cast<int>(c), 0);
        }
    } else {
        pool->forEach(static_cast<int>(chunks), run);
    }
}

// Σ_i term(i) over [0, count) in fixed chunks summed in order, the chunks on the pool: the same
// bits for any thread count. `term` may write its own index's outputs.
template <class Term>
double chunkedSum(ThreadPool* pool, std::size_t count, const Term& term) {
    constexpr std::size_t kChunk = 16384;
    const std::size_t chunks = (count + kChunk - 1) / kChunk;
    std::vector<double> partial(chunks, 0.0);
    auto run = [&](int chunk, int) {
        const std::size_t begin = static_cast<std::size_t>(chunk) * kChunk;
        const std::size_t end = std::min(count, begin + kChunk);
        double s = 0.0;
        for (std::size_t i = begin; i < end; ++i) {
            s += term(i);
        }
        partial[static_cast<std::size_t>(chunk)] = s;
    };
    if (pool == nullptr || pool->size() == 1) {
        for (std::size_t c = 0; c < chunks; ++c) {
            run(static_cast<int>(c), 0);
        }
    } else {
        pool->forEach(static_cast<int>(chunks), run);
    }
    double sum = 0.0;
    for (double v : partial) {
        sum += v;
    }
    return sum;
}

void requireFiniteWeight(double w, const char* name) {
    if (!std::isfinite(w) || w < 0.0) {
        throw std::invalid_argument(std::string("the ") + name +
                                    " weight must be a finite number ≥ 0");
    }
}

// Σ √(|∇m|² + ε²) over the periodic grid, and its gradient scaled by `weight` added to `grad`.
double totalVariation(std::span<const double> m, int nx, int ny, double weight,
                      std::vector<double>* grad) {
    double sum = 0.0;
    for (int y = 0; y < ny; ++y) {
        const int yu = y + 1 == ny ? 0 : y + 1;
        for (int x = 0; x < nx; ++x) {
            const int xr = x + 1 == nx ? 0 : x + 1;
            const std::size_t i = static_cast<std::size_t>(y) * nx + x;
            const double dx = m[static_cast<std::size_t>(y) * nx + xr] - m[i];
            const double dy = m[static_cast<std::size_t>(yu) * nx + x] - m[i];
            const double r = std::sqrt(dx * dx + dy * dy + kTvEpsilon * kTvEpsilon);
            sum += r;
            if (grad != nullptr) {
                const double gx = weight * dx / r;
                const double gy = weight * dy / r;
                (*grad)[static_cast<std::size_t>(y) * nx + xr] += gx;
                (*grad)[static_cast<std::size_t>(yu) * nx + x] += gy;
                (*grad)[i] -= gx + gy;
            }
        }
    }
    return weight * sum;
}

}  // namespace

std::vector<double> maskOf(std::span<const double> p, double maskSteepness) {
    std::vector<double> m(p.size());
    for (std::size_t i = 0; i < p.size(); ++i) {
        m[i] = sigmoid(maskSteepness * p[i]);
    }
    return m;
}

std::vector<double> initialField(std::span<const double> target) {
    std::vector<double> p(target.size());
    for (std::size_t i = 0; i < p.size(); ++i) {
        p[i] = target[i] >= 0.5 ? 1.0 : -1.0;
    }
    return p;
}

std::vector<double> binarised(std::span<const double> values) {
    std::vector<double> b(values.size());
    for (std::size_t i = 0; i < b.size(); ++i) {
        b[i] = values[i] >= 0.5 ? 1.0 : 0.0;
    }
    return b;
}

void checkOptions(const IltOptions& options) {
    requireFiniteWeight(options.variationWeight, "process-variation");
    requireFiniteWeight(options.totalVariation, "total-variation");
    requireFiniteWeight(options.binarisation, "binarisation");
    if (options.iterations < 0 || !std::isfinite(options.step) || !(options.step > 0.0)) {
        throw std::invalid_argument("inverse lithography needs iterations ≥ 0 and a step > 0");
    }
    if (options.coarsen < 1 || options.coarseIterations < 0) {
        throw std::invalid_argument("the coarse start needs a factor ≥ 1 and iterations ≥ 0");
    }
    if (!std::isfinite(options.maskSteepness) || !(options.maskSteepness > 0.0) ||
        !std::isfinite(options.resist.steepness) || !(options.resist.steepness > 0.0) ||
        !std::isfinite(options.resist.threshold)) {
        throw std::invalid_argument(
            "the mask and resist sigmoids need finite, positive steepness and a finite threshold");
    }
}

LossTerms lossAndGradient(std::span<const double> p, std::span<const double> target,
                          std::span<const Corner> corners, const IltOptions& options,
                          ThreadPool* pool, std::vector<double>* gradient,
                          IltWorkspace* workspace) {
    if (corners.empty()) {
        throw std::invalid_argument("inverse lithography needs at least the nominal corner");
    }
    for (const Corner& c : corners) {
        if (c.imager == nullptr) {
            throw std::invalid_argument("corner " + c.name + " has no kernels");
        }
        if (!std::isfinite(c.dose) || !(c.dose > 0.0)) {
            throw std::invalid_argument("corner " + c.name + " needs a positive, finite dose");
        }
    }
    checkOptions(options);
    const int nx = corners[0].imager->nx();
    const int ny = corners[0].imager->ny();
    const std::size_t cells = static_cast<std::size_t>(nx) * ny;
    if (p.size() != cells || target.size() != cells) {
        throw std::invalid_argument("the mask field and the target must both be " +
                                    std::to_string(nx) + " x " + std::to_string(ny));
    }
    for (const Corner& c : corners) {
        if (c.imager->nx() != nx || c.imager->ny() != ny) {
            throw std::invalid_argument("corner " + c.name + "'s kernels are on another grid");
        }
    }
    IltWorkspace local;
    IltWorkspace& w = workspace != nullptr ? *workspace : local;
    std::vector<double>& m = w.mask;
    m.resize(cells);
    forChunks(pool, cells, [&](std::size_t i) { m[i] = sigmoid(options.maskSteepness * p[i]); });
    const double alpha = options.resist.steepness;
    LossTerms terms;
    // Corners whose kernels share the nominal's band share its mask transform and the final
    // transform of the gradient.
    const PixelImager& first = *corners[0].imager;
    const std::vector<Complex> sharedBand = first.maskBand(m, pool);
    std::vector<Complex> sharedGradient;
    std::vector<double>& dLdm = w.dLdm;
    if (gradient != nullptr) {
        dLdm.assign(cells, 0.0);
    }
    std::vector<double>& dLdI = w.dLdI;
    dLdI.resize(cells);
    for (std::size_t c = 0; c < corners.size(); ++c) {
        const double weight = c == 0 ? 1.0 : options.variationWeight;
        if (c > 0 && weight == 0.0) {
            continue;
        }
        const PixelImager& imager = *corners[c].imager;
        const bool shared = imager.sharesBandWith(first);
        PixelImage& image = w.image;
        imager.imageOfBand(shared ? sharedBand : imager.maskBand(m, pool), corners[c].dose, pool,
                           image);
        const double sum = chunkedSum(pool, cells, [&](std::size_t i) {
            const double z = sigmoid(alpha * (image.intensity[i] - options.resist.threshold));
            const double d = z - target[i];
            dLdI[i] = 2.0 * weight * d * alpha * z * (1.0 - z);
            return d * d;
        });
        (c == 0 ? terms.nominal : terms.variation) += weight * sum;
        if (gradient != nullptr) {
            if (shared) {
                imager.addGradientBand(image, dLdI, pool, sharedGradient);
            } else {
                std::vector<Complex> own;
                imager.addGradientBand(image, dLdI, pool, own);
                imager.gradientOfBand(own, pool, w.part);
                forChunks(pool, cells, [&](std::size_t i) { dLdm[i] += w.part[i]; });
            }
        }
    }
    if (gradient != nullptr) {
        first.gradientOfBand(sharedGradient, pool, w.part);
        forChunks(pool, cells, [&](std::size_t i) { dLdm[i] += w.part[i]; });
    }
    if (options.totalVariation > 0.0) {
        terms.smoothness = totalVariation(m, nx, ny, options.totalVariation,
                                          gradient != nullptr ? &dLdm : nullptr);
    }
    if (options.binarisation > 0.0) {
        double sum = 0.0;
        for (std::size_t i = 0; i < cells; ++i) {
            sum += 4.0 * m[i] * (1.0 - m[i]);
            if (gradient != nullptr) {
                dLdm[i] += options.binarisation * 4.0 * (1.0 - 2.0 * m[i]);
            }
        }
        terms.greyness = options.binarisation * sum;
    }
    if (gradient != nullptr) {
        gradient->resize(cells);
        forChunks(pool, cells, [&](std::size_t i) {
            (*gradient)[i] = dLdm[i] * options.maskSteepness * m[i] * (1.0 - m[i]);
        });
    }
    return terms;
}

namespace {

// The field after `coarseIterations` steps on pixels `coarsen` times larger, carried to the fine
// pixels; the coarse history is appended to `history`.
std::vector<double> coarseStart(std::span<const double> target, std::span<const Corner> corners,
                                const IltOptions& options, ThreadPool* pool,
                                const IltProgress& progress, std::vector<LossTerms>& history) {
    const int f = options.coarsen;
    const int nx = corners[0].imager->nx();
    const int ny = corners[0].imager->ny();
    const int cx = nx / f;
    const int cy = ny / f;
    const hopkins::OrderSet& orders = corners[0].imager->kernels().orders;
    if (nx % f != 0 || ny % f != 0 || cx < 2 * orders.maxM + 1 || cy < 2 * orders.maxN + 1) {
        return initialField(target);  // the coarse grid cannot hold the kernels' orders
    }
    std::vector<double> coarseTarget(static_cast<std::size_t>(cx) * cy, 0.0);
    for (int y = 0; y < ny; ++y) {
        for (int x = 0; x < nx; ++x) {
            coarseTarget[static_cast<std::size_t>(y / f) * cx + x / f] +=
                target[static_cast<std::size_t>(y) * nx + x];
        }
    }
    for (double& v : coarseTarget) {
        v = v / (f * f) >= 0.5 ? 1.0 : 0.0;
    }
    std::vector<std::unique_ptr<PixelImager>> imagers;
    std::vector<const PixelImager*> fine;
    std::vector<Corner> coarse;
    for (const Corner& c : corners) {
        const auto found = std::find(fine.begin(), fine.end(), c.imager);
        if (found == fine.end()) {
            imagers.push_back(std::make_unique<PixelImager>(c.imager->kernels(), cx, cy));
            fine.push_back(c.imager);
        }
        const std::size_t index = static_cast<std::size_t>(
            std::find(fine.begin(), fine.end(), c.imager) - fine.begin());
        coarse.push_back({c.name, imagers[index].get(), c.dose});
    }
    IltOptions o = options;
    o.coarsen = 1;
    o.iterations = options.coarseIterations;
    // The coarse steps are reported as the run's first ones; its final evaluation is not.
    const IltProgress coarseProgress = [&](int it, const LossTerms& t) {
        if (progress && it < o.iterations) {
            progress(it, t);
        }
    };
    const IltResult r = optimise(coarseTarget, coarse, o, pool, coarseProgress);
    history.insert(history.end(), r.history.begin(), r.history.end() - 1);
    std::vector<double> field(static_cast<std::size_t>(nx) * ny);
    for (int y = 0; y < ny; ++y) {
        for (int x = 0; x < nx; ++x) {
            field[static_cast<std::size_t>(y) * nx + x] =
                r.field[static_cast<std::size_t>(y / f) * cx + x / f];
        }
    }
    return field;
}

}  // namespace

IltResult optimise(std::span<const double> target, std::span<const Corner> corners,
                   const IltOptions& options, ThreadPool* pool, const IltProgress& progress) {
    checkOptions(options);
    const auto start = std::chrono::steady_clock::now();
    IltResult result;
    result.field = initialField(target);
    if (options.coarsen > 1 && options.coarseIterations > 0 && !corners.empty()) {
        result.field = coarseStart(target, corners, options, pool, progress, result.history);
    }
    const int offset = static_cast<int>(result.history.size());
    const std::size_t cells = result.field.size();
    std::vector<double> first(cells, 0.0);
    std::vector<double> second(cells, 0.0);
    std::vector<double> grad;
    IltWorkspace workspace;
    constexpr double beta1 = 0.9;
    constexpr double beta2 = 0.999;
    double power1 = 1.0;
    double power2 = 1.0;
    for (int it = 0; it < options.iterations; ++it) {
        const LossTerms terms =
            lossAndGradient(result.field, target, corners, options, pool, &grad, &workspace);
        result.history.push_back(terms);
        if (progress) {
            progress(offset + it, terms);
        }
        power1 *= beta1;
        power2 *= beta2;
        forChunks(pool, cells, [&](std::size_t i) {
            first[i] = beta1 * first[i] + (1.0 - beta1) * grad[i];
            second[i] = beta2 * second[i] + (1.0 - beta2) * grad[i] * grad[i];
            const double mHat = first[i] / (1.0 - power1);
            const double vHat = second[i] / (1.0 - power2);
            result.field[i] -= options.step * mHat / (std::sqrt(vHat) + 1e-8);
        });
    }
    result.history.push_back(
        lossAndGradient(result.field, target, corners, options, pool, nullptr, &workspace));
    if (progress) {
        progress(offset + options.iterations, result.history.back());
    }
    result.mask = maskOf(result.field, options.maskSteepness);
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

}  // namespace aerial::ilt
