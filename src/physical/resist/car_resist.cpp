#include "physical/resist/car_resist.hpp"

#include "physical/fft/planner.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace aerial::resist {

namespace {

constexpr double kPi = 3.14159265358979323846;

std::size_t at(std::size_t i) {
    return i;
}

// Runs fn(begin, end) over [0, n) in `threads` contiguous parts. Each index's work is the same
// whatever the parts, so the result does not depend on the thread count.
void parallelFor(std::size_t n, int threads,
                 const std::function<void(std::size_t, std::size_t)>& fn) {
    const auto parts = static_cast<std::size_t>(
        std::clamp<long>(threads, 1, static_cast<long>(std::max<std::size_t>(n, 1))));
    if (parts == 1) {
        fn(0, n);
        return;
    }
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < parts; ++t) {
        pool.emplace_back([&fn, n, parts, t]() { fn(n * t / parts, n * (t + 1) / parts); });
    }
    for (std::thread& t : pool) {
        t.join();
    }
}

// Exact diffusion of one species over dt on the periodic-in-x,y, no-flux-in-z grid.
class Diffusion {
  public:
    Diffusion(const ResistVolume& v, int threads) : v_(v), threads_(threads) {
        const std::size_t plane = static_cast<std::size_t>(v.nx) * static_cast<std::size_t>(v.ny);
        half_ = static_cast<std::size_t>(v.nx / 2 + 1);
        spectrumSize_ = static_cast<std::size_t>(v.ny) * half_;
        double* in = fftw_alloc_real(plane);
        fftw_complex* out = fftw_alloc_complex(spectrumSize_);
        {
            const fft::PlannerLock lock;
            forward_ = fftw_plan_dft_r2c_2d(v.ny, v.nx, in, out, FFTW_ESTIMATE);
            backward_ = fftw_plan_dft_c2r_2d(v.ny, v.nx, out, in, FFTW_ESTIMATE);
        }
        fftw_free(in);
        fftw_free(out);
        if (forward_ == nullptr || backward_ == nullptr) {
            throw std::runtime_error("FFTW could not plan the bake's transforms");
        }
        // The orthonormal cosine basis of the cell-centred depth grid (no flux at both faces).
        const auto nz = static_cast<std::size_t>(v.nz);
        cosine_.resize(nz * nz);
        for (std::size_t q = 0; q < nz; ++q) {
            const double w = std::sqrt((q == 0 ? 1.0 : 2.0) / static_cast<double>(nz));
            for (std::size_t i = 0; i < nz; ++i) {
                cosine_[q * nz + i] =
                    w * std::cos(kPi * static_cast<double>(q) * (static_cast<double>(i) + 0.5) /
                                 static_cast<double>(nz));
            }
        }
    }
    ~Diffusion() {
        const fft::PlannerLock lock;
        fftw_destroy_plan(forward_);
        fftw_destroy_plan(backward_);
    }
    Diffusion(const Diffusion&) = delete;
    Diffusion& operator=(const Diffusion&) = delete;

    // values <- exp(D dt ∇²) values, with D dt = s2 / 2 (s2 the variance this step adds).
    void apply(std::vector<double>& values, double s2) const {
        if (!(s2 > 0.0)) {
            return;
        }
        const auto nx = static_cast<std::size_t>(v_.nx);
        const auto ny = static_cast<std::size_t>(v_.ny);
        const auto nz = static_cast<std::size_t>(v_.nz);
        const std::size_t plane = nx * ny;
        const double lx = v_.px * static_cast<double>(nx);
        const double ly = v_.py * static_cast<double>(ny);
        // Lateral: the Gaussian's transform exp(−2π² s2 (fx² + fy²)), slice by slice.
        parallelFor(nz, threads_, [&](std::size_t z0, std::size_t z1) {
            double* in = fftw_alloc_real(plane);
            fftw_complex* spectrum = fftw_alloc_complex(spectrumSize_);
            auto* c = reinterpret_cast<std::complex<double>*>(spectrum);
            for (std::size_t z = z0; z < z1; ++z) {
                std::copy(values.begin() + static_cast<long>(z * plane),
                          values.begin() + static_cast<long>((z + 1) * plane), in);
                fftw_execute_dft_r2c(forward_, in, spectrum);
                for (std::size_t k = 0; k < ny; ++k) {
                    const long kk = k <= ny / 2 ? static_cast<long>(k)
                                                : static_cast<long>(k) - static_cast<long>(ny);
                    const double fy = static_cast<double>(kk) / ly;
                    for (std::size_t j = 0; j < half_; ++j) {
                        const double fx = static_cast<double>(j) / lx;
                        c[k * half_ + j] *= std::exp(-2.0 * kPi * kPi * s2 * (fx * fx + fy * fy)) /
                                            static_cast<double>(plane);
                    }
                }
                fftw_execute_dft_c2r(backward_, spectrum, in);
                std::copy(in, in + plane, values.begin() + static_cast<long>(z * plane));
            }
            fftw_free(in);
            fftw_free(spectrum);
        });
        if (nz < 2) {
            return;
        }
        // Depth: mode q of the cosine series decays by exp(−(s2 / 2) (π q / T)²).
        const double t = v_.dz * static_cast<double>(nz);
        std::vector<double> m(nz * nz, 0.0);  // C^T diag(g) C
        for (std::size_t q = 0; q < nz; ++q) {
            const double kq = kPi * static_cast<double>(q) / t;
            const double g = std::exp(-0.5 * s2 * kq * kq);
            for (std::size_t i = 0; i < nz; ++i) {
                for (std::size_t l = 0; l < nz; ++l) {
                    m[i * nz + l] += cosine_[q * nz + i] * g * cosine_[q * nz + l];
                }
            }
        }
        parallelFor(plane, threads_, [&](std::size_t p0, std::size_t p1) {
            std::vector<double> column(nz), mixed(nz);
            for (std::size_t p = p0; p < p1; ++p) {
                for (std::size_t i = 0; i < nz; ++i) {
                    column[i] = values[i * plane + p];
                }
                for (std::size_t i = 0; i < nz; ++i) {
                    double sum = 0.0;
                    for (std::size_t l = 0; l < nz; ++l) {
                        sum += m[i * nz + l] * column[l];
                    }
                    mixed[i] = sum;
                }
                for (std::size_t i = 0; i < nz; ++i) {
                    values[i * plane + p] = mixed[i];
                }
            }
        });
    }

  private:
    const ResistVolume& v_;
    int threads_;
    std::size_t half_ = 0, spectrumSize_ = 0;
    fftw_plan forward_ = nullptr, backward_ = nullptr;
    std::vector<double> cosine_;
};

// The reaction over dt at one point, exactly: A − Q = d stays, dA/dt = −k A (A − d), and the
// inhibitor decays by exp(−k_amp ∫ A dt).
void react(double& a, double& q, double& m, double dt, const CarParameters& p) {
    const double k = p.neutralisation;
    const double d = a - q;
    double integral = 0.0;  // ∫ A dt over the step
    // No clamping of the values: the spectral diffusion can leave round-off below zero where a
    // species is used up, and clamping it would break A − Q; both at or below zero: no reaction.
    if (k <= 0.0 || (a <= 0.0 && q <= 0.0)) {
        integral = std::max(a, 0.0) * dt;
    } else if (std::abs(k * d * dt) < 1e-9) {
        // d ≈ 0: A = A0 / (1 + k A0 t)
        const double a0 = a;
        a = a0 / (1.0 + k * a0 * dt);
        q = a - d;
        integral = std::log1p(k * a0 * dt) / k;
    } else if (d > 0.0) {
        const double a0 = a;
        const double q0 = q;
        const double e = std::exp(-k * d * dt);
        a = d * a0 / (a0 - q0 * e);
        q = a - d;
        integral = d * dt + std::log((a0 - q0 * e) / d) / k;
    } else {
        // More quencher than acid: the same law for Q with −d.
        const double a0 = a;
        const double q0 = q;
        const double e = std::exp(k * d * dt);
        q = -d * q0 / (q0 - a0 * e);
        a = q + d;
        integral = std::log((q0 - a0 * e) / -d) / k;
    }
    m *= std::exp(-p.amplification * integral);
}

}  // namespace

std::vector<double> dillAcid(const std::vector<double>& intensity, double dose,
                             const CarParameters& p) {
    std::vector<double> acid(intensity.size());
    for (std::size_t i = 0; i < intensity.size(); ++i) {
        acid[i] = -std::expm1(-p.dillC * p.exposure * dose * std::max(0.0, intensity[i]));
    }
    return acid;
}

BakeResult bake(const ResistVolume& acid0, const CarParameters& p, int threads) {
    if (acid0.nx < 1 || acid0.ny < 1 || acid0.nz < 1 ||
        acid0.values.size() != static_cast<std::size_t>(acid0.nx) *
                                   static_cast<std::size_t>(acid0.ny) *
                                   static_cast<std::size_t>(acid0.nz)) {
        throw std::invalid_argument("bake: the acid volume does not match its size");
    }
    if (p.bakeSteps < 1 || !(p.bakeTime > 0.0)) {
        throw std::invalid_argument("bake: bake_steps >= 1 and bake_time > 0 are needed");
    }
    BakeResult r;
    r.acid = acid0;
    r.quencher = acid0;
    std::fill(r.quencher.values.begin(), r.quencher.values.end(), p.quencher);
    r.inhibitor = acid0;
    std::fill(r.inhibitor.values.begin(), r.inhibitor.values.end(), 1.0);
    const Diffusion diffusion(acid0, threads);
    const double dt = p.bakeTime / p.bakeSteps;
    // Variance added per step: σ² dt / t_bake.
    const double va = p.acidDiffusion * p.acidDiffusion * dt / p.bakeTime;
    const double vq = p.quencherDiffusion * p.quencherDiffusion * dt / p.bakeTime;
    const std::size_t n = r.acid.values.size();
    auto reactAll = [&]() {
        parallelFor(n, threads, [&](std::size_t i0, std::size_t i1) {
            for (std::size_t i = i0; i < i1; ++i) {
                react(r.acid.values[at(i)], r.quencher.values[i], r.inhibitor.values[i], dt, p);
            }
        });
    };
    // Strang: half a step of diffusion, then reaction and whole steps, half a step at the end.
    diffusion.apply(r.acid.values, 0.5 * va);
    diffusion.apply(r.quencher.values, 0.5 * vq);
    for (int s = 0; s < p.bakeSteps; ++s) {
        reactAll();
        const double share = s + 1 < p.bakeSteps ? 1.0 : 0.5;
        diffusion.apply(r.acid.values, share * va);
        diffusion.apply(r.quencher.values, share * vq);
    }
    return r;
}

double mackRate(double m, const CarParameters& p) {
    const double n = p.mackN;
    const double a = (n + 1.0) / (n - 1.0) * std::pow(1.0 - p.mth, n);
    const double x = std::pow(std::clamp(1.0 - m, 0.0, 1.0), n);
    return p.rmax * (a + 1.0) * x / (a + x) + p.rmin;
}

std::vector<double> developedDepth(const ResistVolume& inhibitor, const CarParameters& p) {
    const std::size_t plane =
        static_cast<std::size_t>(inhibitor.nx) * static_cast<std::size_t>(inhibitor.ny);
    std::vector<double> depth(plane, 0.0);
    for (std::size_t c = 0; c < plane; ++c) {
        double left = p.developTime;
        double h = 0.0;
        for (int z = 0; z < inhibitor.nz; ++z) {
            const double r = mackRate(inhibitor.values[static_cast<std::size_t>(z) * plane + c], p);
            const double through = inhibitor.dz / r;
            if (left >= through) {
                left -= through;
                h += inhibitor.dz;
            } else {
                h += r * left;
                break;
            }
        }
        depth[c] = h;
    }
    return depth;
}

ProfileMetrics profileMetrics(const std::vector<double>& depth, const ImageGrid& g,
                              double thickness) {
    ProfileMetrics out;
    const int k0 = std::clamp(static_cast<int>(std::lround(-g.y0 / g.pixel[1])), 0, g.ny - 1);
    const int j0 = std::clamp(static_cast<int>(std::lround(-g.x0 / g.pixel[0])), 0, g.nx - 1);
    const double* row = &depth[static_cast<std::size_t>(k0) * static_cast<std::size_t>(g.nx)];
    auto width = [&](double height, bool space) {
        const double level = thickness * (1.0 - height);  // cleared down to here
        auto c = [&](int j) {
            const int w = ((j % g.nx) + g.nx) % g.nx;
            const double v = row[w] - level;
            return space ? v : -v;  // > 0 inside the feature
        };
        if (!(c(j0) > 0.0)) {
            return std::numeric_limits<double>::quiet_NaN();
        }
        int right = j0;
        while (c(right + 1) > 0.0) {
            if (++right - j0 >= g.nx) {
                return std::numeric_limits<double>::quiet_NaN();  // the whole row
            }
        }
        int left = j0;
        while (c(left - 1) > 0.0) {
            --left;
        }
        const double fr = c(right) / (c(right) - c(right + 1));
        const double fl = c(left) / (c(left) - c(left - 1));
        return (right - left + fr + fl) * g.pixel[0];
    };
    const double middleLevel = thickness * 0.5;
    out.space = row[j0] >= middleLevel;
    out.top = width(0.9, out.space);
    out.middle = width(0.5, out.space);
    out.bottom = width(0.1, out.space);
    const double shift = std::abs(out.top - out.bottom) / 2.0;
    out.sidewallDegrees = std::atan2(0.8 * thickness, shift) * 180.0 / kPi;
    return out;
}

std::vector<double> ChemicallyAmplifiedResist::image(const imaging::AerialImage& aerial,
                                                     double dose) const {
    const std::string problem = gridProblem(aerial.grid);
    if (!problem.empty()) {
        throw std::invalid_argument(problem);
    }
    ResistVolume intensity;
    intensity.nx = aerial.grid.nx;
    intensity.ny = aerial.grid.ny;
    intensity.px = aerial.grid.pixel[0];
    intensity.py = aerial.grid.pixel[1];
    if (!aerial.slices.empty()) {
        intensity.nz = static_cast<int>(aerial.depths.size());
        intensity.values = aerial.slices;
    } else {
        intensity.nz = 1;
        intensity.values = aerial.intensity;
    }
    intensity.dz = p_.thickness / intensity.nz;
    ResistVolume acid = intensity;
    acid.values = dillAcid(intensity.values, dose, p_);
    const int threads = threads_ > 0
                            ? threads_
                            : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const BakeResult baked = bake(acid, p_, threads);
    std::vector<double> depth = developedDepth(baked.inhibitor, p_);
    for (double& h : depth) {
        h /= p_.thickness;
    }
    return depth;
}

std::string ChemicallyAmplifiedResist::gridProblem(const ImageGrid& grid) const {
    if (!(grid.periodicX && grid.periodicY)) {
        return "the chemically amplified resist's bake needs the image over whole periods: "
               "choose image.pixel or image.size so that the pixels divide the period";
    }
    return "";
}

std::vector<std::pair<std::string, double>> ChemicallyAmplifiedResist::parameters() const {
    return {{"height", p_.height},
            {"dose", dose_},
            {"exposure", p_.exposure},
            {"dill_c", p_.dillC},
            {"quencher", p_.quencher},
            {"acid_diffusion", p_.acidDiffusion},
            {"quencher_diffusion", p_.quencherDiffusion},
            {"bake_time", p_.bakeTime},
            {"neutralisation", p_.neutralisation},
            {"amplification", p_.amplification},
            {"bake_steps", p_.bakeSteps},
            {"rmax", p_.rmax},
            {"rmin", p_.rmin},
            {"mack_n", p_.mackN},
            {"mth", p_.mth},
            {"develop_time", p_.developTime},
            {"thickness", p_.thickness}};
}

}  // namespace aerial::resist
