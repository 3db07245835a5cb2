#include "study/ilt/inverse_lithography.hpp"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>

namespace aerial::ilt {

namespace {

constexpr double kTvEpsilon = 0.01;

double sigmoid(double u) {
    return 1.0 / (1.0 + std::exp(-u));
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
    if (!std::isfinite(options.maskSteepness) || !(options.maskSteepness > 0.0) ||
        !std::isfinite(options.resist.steepness) || !(options.resist.steepness > 0.0) ||
        !std::isfinite(options.resist.threshold)) {
        throw std::invalid_argument(
            "the mask and resist sigmoids need finite, positive steepness and a finite threshold");
    }
}

LossTerms lossAndGradient(std::span<const double> p, std::span<const double> target,
                          std::span<const Corner> corners, const IltOptions& options,
                          ThreadPool* pool, std::vector<double>* gradient) {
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
    const std::vector<double> m = maskOf(p, options.maskSteepness);
    const double alpha = options.resist.steepness;
    LossTerms terms;
    std::vector<double> dLdm;
    if (gradient != nullptr) {
        dLdm.assign(cells, 0.0);
    }
    std::vector<double> dLdI(cells);
    for (std::size_t c = 0; c < corners.size(); ++c) {
        const double weight = c == 0 ? 1.0 : options.variationWeight;
        if (c > 0 && weight == 0.0) {
            continue;
        }
        const PixelImage image = corners[c].imager->image(m, corners[c].dose, pool);
        double sum = 0.0;
        for (std::size_t i = 0; i < cells; ++i) {
            const double z = sigmoid(alpha * (image.intensity[i] - options.resist.threshold));
            const double d = z - target[i];
            sum += d * d;
            dLdI[i] = 2.0 * weight * d * alpha * z * (1.0 - z);
        }
        (c == 0 ? terms.nominal : terms.variation) += weight * sum;
        if (gradient != nullptr) {
            const std::vector<double> g = corners[c].imager->gradient(image, dLdI, pool);
            for (std::size_t i = 0; i < cells; ++i) {
                dLdm[i] += g[i];
            }
        }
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
        for (std::size_t i = 0; i < cells; ++i) {
            (*gradient)[i] = dLdm[i] * options.maskSteepness * m[i] * (1.0 - m[i]);
        }
    }
    return terms;
}

IltResult optimise(std::span<const double> target, std::span<const Corner> corners,
                   const IltOptions& options, ThreadPool* pool, const IltProgress& progress) {
    checkOptions(options);
    const auto start = std::chrono::steady_clock::now();
    IltResult result;
    result.field = initialField(target);
    const std::size_t cells = result.field.size();
    std::vector<double> first(cells, 0.0);
    std::vector<double> second(cells, 0.0);
    std::vector<double> grad;
    constexpr double beta1 = 0.9;
    constexpr double beta2 = 0.999;
    double power1 = 1.0;
    double power2 = 1.0;
    for (int it = 0; it < options.iterations; ++it) {
        const LossTerms terms =
            lossAndGradient(result.field, target, corners, options, pool, &grad);
        result.history.push_back(terms);
        if (progress) {
            progress(it, terms);
        }
        power1 *= beta1;
        power2 *= beta2;
        for (std::size_t i = 0; i < cells; ++i) {
            first[i] = beta1 * first[i] + (1.0 - beta1) * grad[i];
            second[i] = beta2 * second[i] + (1.0 - beta2) * grad[i] * grad[i];
            const double mHat = first[i] / (1.0 - power1);
            const double vHat = second[i] / (1.0 - power2);
            result.field[i] -= options.step * mHat / (std::sqrt(vHat) + 1e-8);
        }
    }
    result.history.push_back(
        lossAndGradient(result.field, target, corners, options, pool, nullptr));
    if (progress) {
        progress(options.iterations, result.history.back());
    }
    result.mask = maskOf(result.field, options.maskSteepness);
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

}  // namespace aerial::ilt
