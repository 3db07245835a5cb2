#include "physical/resist/car_resist.hpp"

#include "base/parallel/thread_pool.hpp"
#include "physical/fft/fftw_memory.hpp"
#include "physical/fft/planner.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>

namespace aerial::resist {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Exact diffusion of the acid and the quencher over a step on the periodic-in-x,y, no-flux-in-z
// grid: lateral by 2-D FFT per slice, depth by the cosine series per column. The work is split
// into tasks (a species' slice; a block of columns) on one pool; each value is computed the
// same way whatever lane runs it, so the result does not depend on the thread count.
class Diffusion {
  public:
    Diffusion(const ResistVolume& v, int threads) : v_(v), pool_(threads) {
        const std::size_t plane = static_cast<std::size_t>(v.nx) * static_cast<std::size_t>(v.ny);
        half_ = static_cast<std::size_t>(v.nx / 2) + 1;
        spectrumSize_ = static_cast<std::size_t>(v.ny) * half_;
        {
            auto in = fft::fftwArray<double>(plane);
            auto out = fft::fftwArray<fftw_complex>(spectrumSize_);
            const fft::PlannerLock lock;
            forward_ = fftw_plan_dft_r2c_2d(v.ny, v.nx, in.get(), out.get(), FFTW_ESTIMATE);
            backward_ = fftw_plan_dft_c2r_2d(v.ny, v.nx, out.get(), in.get(), FFTW_ESTIMATE);
        }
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
        lanes_.resize(static_cast<std::size_t>(pool_.size()));
    }
    ~Diffusion() {
        const fft::PlannerLock lock;
        fftw_destroy_plan(forward_);
        fftw_destroy_plan(backward_);
    }
    Diffusion(const Diffusion&) = delete;
    Diffusion& operator=(const Diffusion&) = delete;

    // The factors of a step that adds the variance s2 (D dt = s2 / 2): the lateral Gaussian's
    // transform exp(−2π² s2 fx²) exp(−2π² s2 fy²) as its two 1-D tables (the 1 / (nx ny) of the
    // inverse transform folded into the x table), and the depth operator C^T diag(g) C with
    // g_q = exp(−(s2 / 2) (π q / T)²).
    struct Step {
        double s2 = 0.0;
        std::vector<double> gx, gy, depth;
    };
    Step step(double s2) const {
        Step f;
        f.s2 = s2;
        const auto nx = static_cast<std::size_t>(v_.nx);
        const auto ny = static_cast<std::size_t>(v_.ny);
        const auto nz = static_cast<std::size_t>(v_.nz);
        const double lx = v_.px * static_cast<double>(nx);
        const double ly = v_.py * static_cast<double>(ny);
        const double scale = 1.0 / (static_cast<double>(nx) * static_cast<double>(ny));
        for (std::size_t j = 0; j < half_; ++j) {
            const double fx = static_cast<double>(j) / lx;
            f.gx.push_back(std::exp(-2.0 * kPi * kPi * s2 * fx * fx) * scale);
        }
        for (std::size_t k = 0; k < ny; ++k) {
            const long kk = k <= ny / 2 ? static_cast<long>(k)
                                        : static_cast<long>(k) - static_cast<long>(ny);
            const double fy = static_cast<double>(kk) / ly;
            f.gy.push_back(std::exp(-2.0 * kPi * kPi * s2 * fy * fy));
        }
        const double t = v_.dz * static_cast<double>(nz);
        f.depth.assign(nz * nz, 0.0);
        for (std::size_t q = 0; q < nz; ++q) {
            const double kq = kPi * static_cast<double>(q) / t;
            const double g = std::exp(-0.5 * s2 * kq * kq);
            for (std::size_t i = 0; i < nz; ++i) {
                for (std::size_t l = 0; l < nz; ++l) {
                    f.depth[i * nz + l] += cosine_[q * nz + i] * g * cosine_[q * nz + l];
                }
            }
        }
        return f;
    }

    // a <- exp(D_A dt ∇²) a and q <- exp(D_Q dt ∇²) q, then, when asked, `react` on every point
    // of each column block straight after its depth step (while it is in cache).
    void apply(std::vector<double>& a, const Step& fa, std::vector<double>& q, const Step& fq,
               const std::function<void(std::size_t, std::size_t)>& react) {
        lateral(a, fa, q, fq);
        columns(a, fa, q, fq, react);
    }

  private:
    struct Lane {
        fft::FftwArray<double> in;
        fft::FftwArray<fftw_complex> spectrum;
        std::vector<double> block;
    };

    void lateral(std::vector<double>& a, const Step& fa, std::vector<double>& q, const Step& fq) {
        const std::size_t plane = static_cast<std::size_t>(v_.nx) * static_cast<std::size_t>(v_.ny);
        const auto nz = static_cast<std::size_t>(v_.nz);
        const auto ny = static_cast<std::size_t>(v_.ny);
        pool_.forEach(static_cast<int>(2 * nz), [&](int task, int laneIndex) {
            const bool acid = static_cast<std::size_t>(task) < nz;
            const Step& f = acid ? fa : fq;
            if (!(f.s2 > 0.0)) {
                return;
            }
            std::vector<double>& values = acid ? a : q;
            const std::size_t z = static_cast<std::size_t>(task) % nz;
            Lane& lane = lanes_[static_cast<std::size_t>(laneIndex)];
            if (!lane.in) {
                lane.in = fft::fftwArray<double>(plane);
                lane.spectrum = fft::fftwArray<fftw_complex>(spectrumSize_);
            }
            double* in = lane.in.get();
            auto* c = reinterpret_cast<std::complex<double>*>(lane.spectrum.get());
            std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(z * plane), plane, in);
            fftw_execute_dft_r2c(forward_, in, lane.spectrum.get());
            for (std::size_t k = 0; k < ny; ++k) {
                std::complex<double>* row = c + k * half_;
                const double gy = f.gy[k];
                for (std::size_t j = 0; j < half_; ++j) {
                    row[j] *= gy * f.gx[j];
                }
            }
            fftw_execute_dft_c2r(backward_, lane.spectrum.get(), in);
            std::copy_n(in, plane, values.begin() + static_cast<std::ptrdiff_t>(z * plane));
        });
    }

    // Depth: blocks of kBlock neighbouring columns, the depth operator applied to all of them
    // at once (contiguous rows of the block, so the inner loop runs along x).
    static constexpr std::size_t kBlock = 256;

    void columns(std::vector<double>& a, const Step& fa, std::vector<double>& q, const Step& fq,
                 const std::function<void(std::size_t, std::size_t)>& react) {
        const std::size_t plane = static_cast<std::size_t>(v_.nx) * static_cast<std::size_t>(v_.ny);
        const auto nz = static_cast<std::size_t>(v_.nz);
        const std::size_t blocks = (plane + kBlock - 1) / kBlock;
        pool_.forEach(static_cast<int>(blocks), [&](int block, int laneIndex) {
            const std::size_t p0 = static_cast<std::size_t>(block) * kBlock;
            const std::size_t width = std::min(kBlock, plane - p0);
            Lane& lane = lanes_[static_cast<std::size_t>(laneIndex)];
            lane.block.resize(nz * kBlock);
            for (int species = 0; species < 2; ++species) {
                const Step& f = species == 0 ? fa : fq;
                if (nz < 2 || !(f.s2 > 0.0)) {
                    continue;
                }
                std::vector<double>& values = species == 0 ? a : q;
                double* mixed = lane.block.data();
                std::fill(mixed, mixed + nz * width, 0.0);
                for (std::size_t i = 0; i < nz; ++i) {
                    double* out = mixed + i * width;
                    for (std::size_t l = 0; l < nz; ++l) {
                        const double m = f.depth[i * nz + l];
                        const double* in = values.data() + l * plane + p0;
                        for (std::size_t p = 0; p < width; ++p) {
                            out[p] += m * in[p];
                        }
                    }
                }
                for (std::size_t i = 0; i < nz; ++i) {
                    std::copy_n(mixed + i * width, width, values.data() + i * plane + p0);
                }
            }
            if (react) {
                for (std::size_t i = 0; i < nz; ++i) {
                    react(i * plane + p0, i * plane + p0 + width);
                }
            }
        });
    }

    const ResistVolume& v_;
    ThreadPool pool_;
    std::size_t half_ = 0, spectrumSize_ = 0;
    fftw_plan forward_ = nullptr, backward_ = nullptr;
    std::vector<double> cosine_;
    std::vector<Lane> lanes_;
};

// The reaction over dt at one point, exactly: A − Q = d stays, dA/dt = −k A (A − d); the step's
// ∫ A dt is added into `exposed` (the inhibitor is exp(−k_amp ∫ A dt) over the whole bake).
void react(double& a, double& q, double& exposed, double dt, const CarParameters& p) {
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
    exposed += integral;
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
    std::vector<double>& exposed = r.inhibitor.values;  // ∫ A dt until the end, then m
    std::fill(exposed.begin(), exposed.end(), 0.0);
    Diffusion diffusion(acid0, threads);
    const double dt = p.bakeTime / p.bakeSteps;
    // Variance added per step: σ² dt / t_bake.
    const double va = p.acidDiffusion * p.acidDiffusion * dt / p.bakeTime;
    const double vq = p.quencherDiffusion * p.quencherDiffusion * dt / p.bakeTime;
    const Diffusion::Step halfA = diffusion.step(0.5 * va);
    const Diffusion::Step halfQ = diffusion.step(0.5 * vq);
    const Diffusion::Step wholeA = diffusion.step(va);
    const Diffusion::Step wholeQ = diffusion.step(vq);
    const std::function<void(std::size_t, std::size_t)> reactRange = [&](std::size_t i0,
                                                                         std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) {
            react(r.acid.values[i], r.quencher.values[i], exposed[i], dt, p);
        }
    };
    // Strang: half a step of diffusion, then reaction and whole steps, half a step at the end;
    // each reaction runs in the pass of the diffusion before it.
    diffusion.apply(r.acid.values, halfA, r.quencher.values, halfQ, reactRange);
    for (int s = 0; s < p.bakeSteps; ++s) {
        const bool last = s + 1 == p.bakeSteps;
        diffusion.apply(r.acid.values, last ? halfA : wholeA, r.quencher.values,
                        last ? halfQ : wholeQ, last ? nullptr : reactRange);
    }
    for (double& v : exposed) {
        v = std::exp(-p.amplification * v);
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
