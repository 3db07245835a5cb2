/*
 * Builds Hopkins kernels for an imaging scene and images a mask with them. sceneKernels chooses
 * source points for the period, expands them into weighted terms with an amplitude function, forms
 * a cache key, and then computes the kernels or takes them from the cache. Terms and polarisation
 * states must stay in step, because the amplitude function finds its state, and inside a film
 * stack its depth, from the term's index alone. socsImage is a separate step that needs kernels
 * made for the mask's own period.
 */
#include "physical/socs/scene_kernels.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "physical/hopkins/kernel_image.hpp"
#include "physical/imaging/mask.hpp"
#include "physical/imaging/pupil.hpp"
#include "physical/imaging/scene_file.hpp"

namespace aerial::socs {

namespace {

using hopkins::Complex;
using imaging::Polarization;

// The kernel generator's version: part of every cache key, raised when the kernels it makes
// for the same parameters change.
constexpr const char* kGenerator = "aerial hopkins kernels 3";

// The weight is the state's share of its source point. The shares of one point add up to 1, so
// splitting a point does not change its total weight.
struct JonesState {
    std::array<double, 2> jones;
    double weight;
};

// The polarisation states of a source point, as the Abbe sum takes them: x or y; TE
// perpendicular and TM parallel to the point's radius in the source, the two halves x and y at
// the centre where that radius has no direction; unpolarised light as the halves x and y.
std::vector<JonesState> jonesStates(const imaging::SourcePoint& p, Polarization pol) {
    const double sx = p.sigma[0];
    const double sy = p.sigma[1];
    switch (pol) {
        case Polarization::Scalar:
        case Polarization::X:
            // Scalar light needs one state to get one term per point; its amplitude function does
            // not read the vector.
            return {{{1.0, 0.0}, 1.0}};
        case Polarization::Y:
            return {{{0.0, 1.0}, 1.0}};
        case Polarization::TE:
        case Polarization::TM: {
            // So close to the centre, atan2 would take a direction from rounding noise.
            if (std::hypot(sx, sy) < 1e-12) {
                return {{{1.0, 0.0}, 0.5}, {{0.0, 1.0}, 0.5}};
            }
            const double psi = std::atan2(sy, sx);
            if (pol == Polarization::TE) {
                // For a point on the +x axis psi is 0, so TE gives (0, 1) and TM gives (1, 0).
                return {{{-std::sin(psi), std::cos(psi)}, 1.0}};
            }
            return {{{std::cos(psi), std::sin(psi)}, 1.0}};
        }
        case Polarization::Unpolarized:
            // Two separate terms, so their intensities add and not their amplitudes.
            return {{{1.0, 0.0}, 0.5}, {{0.0, 1.0}, 0.5}};
    }
    return {};
}

// Hashes the raw bytes of the doubles in sequence, so a change in the last bit of a value, or
// another order of the points, gives a different digest. The point count stays readable in front.
std::string digest(const std::vector<imaging::SourcePoint>& source) {
    std::string bytes;
    for (const imaging::SourcePoint& p : source) {
        for (double v : {p.sigma[0], p.sigma[1], p.frequency[0], p.frequency[1], p.weight}) {
            char raw[sizeof(double)];
            std::memcpy(raw, &v, sizeof v);
            bytes.append(raw, sizeof raw);
        }
    }
    return std::to_string(source.size()) + " points, sha256 " + hopkins::sha256Hex(bytes);
}

}  // namespace

// Finds the low orders whose entry into the pupil divides the source, as circle centres in σ. They
// depend on the optics and the period but not on a mask's pattern, so the resulting kernels can
// serve other masks of that period.
imaging::SourceRefinement kernelRefinement(const imaging::Optics& optics,
                                           const imaging::Period& period, int depth) {
    imaging::SourceRefinement out;
    out.depth = depth;
    const double scale = optics.wavelength / optics.na;  // frequency to σ
    // The corners of the σ square [−1, 1]² lie √2 from its centre and the pupil has radius 1, so
    // an order beyond 1 + √2 cannot enter the pupil from a point of that square. With a scale of
    // 200 and a period of 1000, the highest m is floor(12.07) = 12.
    const double reach = (1.0 + std::sqrt(2.0)) / scale;
    const double mTop = std::floor(reach * period.x);
    const double nTop = std::floor(reach * period.y);
    // Counted in doubles before the casts to int below, so a huge period cannot overflow them.
    // Tops of 999 both ways give 1999² = 3996001 and go on; tops of 1000 give 4004001 and return
    // without centres.
    if ((2.0 * mTop + 1.0) * (2.0 * nTop + 1.0) > 4e6) {
        return out;  // a quasi-continuous spectrum: no few orders stand out
    }
    struct Candidate {
        double radius;
        int m, n;
    };
    std::vector<Candidate> candidates;
    for (int n = -static_cast<int>(nTop); n <= static_cast<int>(nTop); ++n) {
        for (int m = -static_cast<int>(mTop); m <= static_cast<int>(mTop); ++m) {
            const double r = std::hypot(m / period.x, n / period.y) * scale;
            // The zero order is left out: its circle would be the unit circle of the source
            // itself.
            if ((m != 0 || n != 0) && r <= 1.0 + std::sqrt(2.0)) {
                candidates.push_back({r, m, n});
            }
        }
    }
    // Orders of equal radius are common, such as +m and −m. The stable sort keeps them in scan
    // order, so the choice is repeatable when the limit on centres cuts through a tie.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.radius < b.radius; });
    for (const Candidate& c : candidates) {
        if (out.centres.size() >= imaging::kRefinementCircles) {
            break;
        }
        // An order passes when the source point plus the order lies within radius 1, so its circle
        // is centred on the negated order. Order (1, 0) at a period of 1000 and a scale of 200
        // gives (−0.2, 0).
        out.centres.push_back({-c.m / period.x * scale, -c.n / period.y * scale});
    }
    return out;
}

// Refines for the period passed in, which may differ from that of the scene's mask.
std::vector<imaging::SourcePoint> kernelSourcePoints(const imaging::Scene& scene,
                                                     const imaging::Period& period) {
    return imaging::sourcePoints(scene.source, scene.optics,
                                 kernelRefinement(scene.optics, period));
}

// Makes one term for each pair of source point and polarisation state. The amplitude function owns
// copies of what it needs, so it can outlive the arguments.
hopkins::Illumination illumination(const imaging::Optics& optics,
                                   const std::vector<imaging::SourcePoint>& source) {
    hopkins::Illumination ill;
    std::vector<std::array<double, 2>> jones;
    for (const imaging::SourcePoint& p : source) {
        for (const JonesState& q : jonesStates(p, optics.polarization)) {
            ill.terms.push_back({p.frequency[0], p.frequency[1], p.weight * q.weight});
            // Pushed together with the term, so jones[t] is the state of term t; the vector
            // amplitude function relies on this.
            jones.push_back(q.jones);
        }
    }
    ill.pupilCutoff = optics.na / optics.wavelength;
    if (optics.polarization == Polarization::Scalar) {
        ill.componentCount = 1;
        ill.amplitude = [optics](std::size_t, double fx, double fy, Complex* out) {
            out[0] = imaging::insideAperture(fx, fy, optics) ? imaging::scalarPupil(fx, fy, optics)
                                                             : Complex(0.0, 0.0);
        };
        return ill;
    }
    ill.componentCount = 3;
    ill.amplitude = [optics, jones](std::size_t t, double fx, double fy, Complex* out) {
        if (!imaging::insideAperture(fx, fy, optics)) {
            // Exact zeros, which lets a caller skip these entries by comparing with zero.
            out[0] = out[1] = out[2] = Complex(0.0, 0.0);
            return;
        }
        const imaging::VectorPupil v = imaging::vectorPupil(fx, fy, optics);
        const Complex scale = v.pupil * v.radiometric;
        for (std::size_t k = 0; k < 3; ++k) {
            // Carries the two-part state of the term to three field components, all scaled by the
            // same pupil factor.
            out[k] = scale * (v.m[k][0] * jones[t][0] + v.m[k][1] * jones[t][1]);
        }
    };
    return ill;
}

// Adds the film stack to the plain illumination. Without a stack the plain one is returned as it
// is; with one, each term is repeated for every depth and the amplitude function is replaced.
// Throws std::invalid_argument for a stack that keeps its slices, because one kernel set gives one
// image.
StackIllumination illumination(const imaging::Scene& scene,
                               const std::vector<imaging::SourcePoint>& source) {
    const imaging::Optics& optics = scene.optics;
    StackIllumination out;
    out.illumination = illumination(optics, source);
    if (!scene.stack) {
        return out;
    }
    if (scene.stack->keepsSlices()) {
        throw std::invalid_argument(
            "stack: the socs method images one depth or the thickness average, not " +
            std::to_string(scene.stack->slices) +
            " kept slices; give stack.depth or stack.average = true (or use the abbe method)");
    }
    // The clear field must be summed before the terms and the amplitude function are replaced
    // below, since it refers to the light without the stack.
    hopkins::Illumination& ill = out.illumination;
    // The immersion medium's clear field: the zeroth order of each term without the stack.
    for (std::size_t t = 0; t < ill.terms.size(); ++t) {
        // Three slots also serve the scalar case, which writes only the first.
        std::array<Complex, 3> a{};
        ill.amplitude(t, ill.terms[t].fx, ill.terms[t].fy, a.data());
        double e2 = 0.0;
        for (int k = 0; k < ill.componentCount; ++k) {
            e2 += std::norm(a[static_cast<std::size_t>(k)]);
        }
        out.clearField += ill.terms[t].weight * e2;
    }
    const std::vector<double> depths = scene.stack->depths();
    std::vector<std::array<double, 2>> jones;
    // Walks points and states in the same order as the plain illumination did, so jones[i] matches
    // plain[i].
    for (const imaging::SourcePoint& p : source) {
        for (const JonesState& q : jonesStates(p, optics.polarization)) {
            jones.push_back(q.jones);
        }
    }
    // Terms depth-major: every (point, state) at the first depth, then at the next.
    const std::vector<hopkins::IlluminationTerm> plain = ill.terms;
    ill.terms.clear();
    // The depths share the weight equally, so the total stays the same: with 4 depths a term of
    // 0.2 becomes four of 0.05. As separate terms, the depths average in intensity and not in
    // amplitude.
    const double share = 1.0 / static_cast<double>(depths.size());
    for (std::size_t d = 0; d < depths.size(); ++d) {
        for (const hopkins::IlluminationTerm& term : plain) {
            ill.terms.push_back({term.fx, term.fy, term.weight * share});
        }
    }
    const std::size_t perDepth = plain.size();
    const stack::FilmStack films = scene.stack->films;
    const bool scalar = optics.polarization == Polarization::Scalar;
    ill.amplitude = [optics, films, depths, jones, perDepth, scalar](std::size_t t, double fx,
                                                                     double fy, Complex* out) {
        const int count = scalar ? 1 : 3;
        if (!imaging::insideAperture(fx, fy, optics)) {
            std::fill(out, out + count, Complex(0.0, 0.0));
            return;
        }
        // Undoes the depth-major layout: with 10 terms per depth, t = 23 is depth 2 and state 3.
        const double z = depths[t / perDepth];
        const std::array<double, 2>& j = jones[t % perDepth];
        const auto transfer = imaging::stackTransfer(imaging::stackWaves(films, fx, fy, optics),
                                                     optics, z);
        if (scalar) {
            // Scalar light has a single component and uses only the first entry of the transfer.
            out[0] = imaging::scalarPupil(fx, fy, optics) * transfer[0][0];
            return;
        }
        const imaging::VectorPupil v = imaging::vectorPupil(fx, fy, optics);
        const Complex scale = v.pupil * v.radiometric;
        for (std::size_t k = 0; k < 3; ++k) {
            out[k] = scale * (transfer[k][0] * j[0] + transfer[k][1] * j[1]);
        }
    };
    return out;
}

// An input that changes the kernels has to be in this key, or stored kernels would be served for
// other parameters. The mask's pattern is absent because it acts only through the source points,
// which are hashed. Of the truncation only the weight floor is included; sceneKernels checks
// stored sets against the rest.
hopkins::CacheKey kernelKey(const imaging::Scene& scene,
                            const std::vector<imaging::SourcePoint>& source,
                            const imaging::Period& period, double minRelativeWeight) {
    const imaging::Optics& o = scene.optics;
    const imaging::SourceSettings& s = scene.source;
    hopkins::CacheKey key;
    key.add("generator", std::string(kGenerator));
    key.add("optics.wavelength", o.wavelength);
    key.add("optics.na", o.na);
    key.add("optics.immersion_index", o.immersionIndex);
    key.add("optics.defocus", o.defocus);
    key.add("optics.reduction", o.reduction);
    key.add("optics.polarization", std::string(imaging::polarizationName(o.polarization)));
    for (std::size_t j = 0; j < o.zernike.size(); ++j) {
        key.add("optics.zernike.Z" + std::to_string(j + 1), o.zernike[j]);
    }
    // Both axes are read with the index of axisX, so axisY must have at least as many entries.
    for (std::size_t k = 0; k < o.axisX.size(); ++k) {
        key.add("optics.axis_polynomial.x." + std::to_string(k + 1), o.axisX[k]);
        key.add("optics.axis_polynomial.y." + std::to_string(k + 1), o.axisY[k]);
    }
    key.add("source.shape", std::string(imaging::sourceShapeName(s.shape)));
    key.add("source.sigma", s.sigma);
    key.add("source.sigma_in", s.sigmaIn);
    key.add("source.sigma_out", s.sigmaOut);
    key.add("source.opening_angle", s.openingAngle);
    key.add("source.rotation", s.rotation);
    key.add("source.sampling", static_cast<double>(imaging::sourceSampling(s)));
    std::string map = std::to_string(s.map.rows) + "x" + std::to_string(s.map.columns);
    for (double v : s.map.values) {
        // Seventeen significant digits tell two different doubles apart. The longest such text has
        // 24 characters, so with the space and the terminator it fits in 32.
        char text[32];
        (void)std::snprintf(text, sizeof text, " %.17g", v);
        map += text;
    }
    key.add("source.map", map);
    // Covers the points actually used, so a source refined for a mask and one refined for the
    // period get different keys when their points differ.
    key.add("source.points", digest(source));
    if (scene.stack) {
        const imaging::ResistStack& st = *scene.stack;
        for (std::size_t i = 0; i < st.films.layers.size(); ++i) {
            const stack::Layer& l = st.films.layers[i];
            const std::string p = "stack.layer." + std::to_string(i) + ".";
            key.add(p + "thickness", l.thickness);
            key.add(p + "n", l.index.real());
            key.add(p + "k", l.index.imag());
        }
        key.add("stack.substrate.n", st.films.substrate.real());
        key.add("stack.substrate.k", st.films.substrate.imag());
        std::string depths;
        // The key takes the resulting depths, so a change in how they are chosen shows up here.
        for (double z : st.depths()) {
            char text[32];
            (void)std::snprintf(text, sizeof text, " %.17g", z);
            depths += text;
        }
        key.add("stack.depths", depths);
    }
    key.add("period.x", period.x);
    key.add("period.y", period.y);
    key.add("min_relative_weight", minRelativeWeight);
    return key;
}

// Returns both the full computed or stored set and the part the truncation keeps. The counts, key
// text and time are filled in whether or not the cache was used.
SceneKernels sceneKernels(const imaging::Scene& scene, const KernelOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    const imaging::Period period = options.period ? *options.period : scene.mask.period;
    // Refinement for the mask applies only at the mask's own period. When options.period is set,
    // the points come from that period even if sourceForThisMask is on.
    const std::vector<imaging::SourcePoint> source =
        options.sourceForThisMask && !options.period
            ? imaging::sourcePoints(scene.source, scene.optics, imaging::sourceRefinement(scene))
            : kernelSourcePoints(scene, period);
    const StackIllumination lit = illumination(scene, source);
    // A reference into lit, which compute also captures by reference; both must live until the
    // kernels are made.
    const hopkins::Illumination& ill = lit.illumination;
    const hopkins::CacheKey key =
        kernelKey(scene, source, period, options.truncation.minRelativeWeight);
    // Carries only the weight floor, so a small problem is not cut by the caller's other limits
    // and its full set can be stored.
    hopkins::Truncation floorOnly;
    floorOnly.minRelativeWeight = options.truncation.minRelativeWeight;
    auto compute = [&] {
        const int threads = std::max(options.threads, 1);
        // Each term gives one column per field component: 200 terms of vector light make 600
        // columns.
        const std::size_t columns =
            ill.terms.size() * static_cast<std::size_t>(ill.componentCount);
        // A large period with fewer amplitude columns than orders: the kernels from T's
        // amplitude matrix, T never formed (hopkins::decomposeAmplitudes). Otherwise the TCC.
        const std::size_t candidates = hopkins::candidateOrderCount(ill, period.x, period.y);
        if (columns <= candidates && candidates > hopkins::kPartialAbove) {
            hopkins::AmplitudeMatrix a = hopkins::amplitudeMatrix(ill, period.x, period.y, threads);
            if (lit.clearField > 0.0) {
                // As below: relative to the immersion medium's clear field (T scales by the
                // ratio, A by its root).
                const double scale = std::sqrt(a.clearField / lit.clearField);
                for (Complex& v : a.values) {
                    v *= scale;
                }
                // The values now refer to the incident clear field, so the recorded one has to
                // change with them.
                a.clearField = lit.clearField;
            }
            if (options.progress) {
                // The matrix is built in one call, so progress is reported once, as complete.
                options.progress(ill.terms.size(), ill.terms.size());
            }
            // The choice above used the candidate count; this test uses the orders the matrix
            // really has, and a smaller set is decomposed with the floor alone.
            if (a.orders.size() > hopkins::kPartialAbove) {
                if (options.decomposing) {
                    options.decomposing(a.columns);
                }
                return hopkins::decomposeAmplitudes(a, options.truncation, threads);
            }
            return hopkins::decomposeAmplitudes(a, floorOnly, threads);
        }
        hopkins::Tcc tcc = hopkins::assembleTcc(ill, period.x, period.y, threads, 6000,
                                                options.progress);
        if (lit.clearField > 0.0) {
            // Inside a stack: relative to the clear field incident from the immersion medium,
            // as the Abbe image (a clear mask images to |tau(z)|^2, not 1).
            const double scale = tcc.clearField / lit.clearField;
            for (Complex& v : tcc.matrix) {
                v *= scale;
            }
            tcc.clearField = lit.clearField;
        }
        if (options.decomposing) {
            options.decomposing(tcc.orders.size());
        }
        // A small TCC is decomposed whole and keeps every kernel (the report's full figures); a
        // large one computes the kept kernels and the few after them.
        return hopkins::decomposeTcc(
            tcc, tcc.orders.size() <= hopkins::kPartialAbove ? floorOnly : options.truncation,
            threads);
    };
    SceneKernels out;
    out.sourcePointCount = source.size();
    out.termCount = ill.terms.size();
    out.keyText = key.text();
    // An empty directory name turns the cache off, and the kernels are computed directly.
    if (options.cacheDirectory.empty()) {
        out.all = compute();
    } else {
        hopkins::CachedKernels cached =
            hopkins::cachedKernels(options.cacheDirectory, key, compute,
                                   [&](const hopkins::KernelSet& stored) {
                                       // The key does not hold the limits on count or energy, so a
                                       // stored set with the right key may still be too short for
                                       // this request.
                                       return hopkins::servesTruncation(stored, options.truncation);
                                   });
        out.all = std::move(cached.kernels);
        out.fromCache = cached.fromCache;
        out.cachePath = cached.path;
        out.cacheWarning = cached.warning;
    }
    // Applied to fresh and stored sets alike, so a larger set from the cache is cut to the same
    // limits.
    out.kept = hopkins::truncateKernels(out.all, options.truncation);
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
}

// Returns the mask's coefficients in the sequence of orders.orders, so entry i pairs with sample i
// of each kernel.
std::vector<Complex> maskOrders(const imaging::Mask& mask, const hopkins::OrderSet& orders) {
    // An order stands for the frequency m/period, so another period would put the coefficients at
    // the wrong frequencies. The tolerance is relative: at a period of 1000 it allows a difference
    // of 1e-9.
    if (std::abs(mask.period.x - orders.periodX) > 1e-12 * orders.periodX ||
        std::abs(mask.period.y - orders.periodY) > 1e-12 * orders.periodY) {
        throw std::invalid_argument("the kernels were made for another period than the mask's");
    }
    // Computed on the whole rectangle of ±maxM by ±maxN; the loop below picks out the orders in
    // the set.
    const imaging::MaskSpectrum spectrum =
        imaging::maskSpectrum(mask, -orders.maxM, orders.maxM, -orders.maxN, orders.maxN);
    std::vector<Complex> c;
    c.reserve(orders.size());
    for (const hopkins::DiffractionOrder& o : orders.orders) {
        c.push_back(spectrum.at(o.m, o.n));
    }
    return c;
}

// Images the scene's mask with finished kernels and does not look at the scene's optics or source,
// so the kernels must already fit them. Throws std::invalid_argument, through maskOrders, when the
// periods differ.
imaging::AerialImage socsImage(const imaging::Scene& scene, const hopkins::KernelSet& kernels,
                               const ImageGrid& grid, int threads) {
    const auto t0 = std::chrono::steady_clock::now();
    imaging::AerialImage out;
    out.grid = grid;
    out.orderCount = kernels.orders.size();
    out.clearField = 1.0;  // the kernels are normalised by it already
    const std::vector<Complex> c = maskOrders(scene.mask, kernels.orders);
    const auto t1 = std::chrono::steady_clock::now();
    out.spectrumSeconds = std::chrono::duration<double>(t1 - t0).count();
    // The thread count passes through usefulThreads first, which sees the size of the kernels and
    // the grid.
    out.intensity =
        hopkins::kernelImage(kernels, grid, c, hopkins::usefulThreads(kernels, grid, threads));
    out.imagingSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    return out;
}

}  // namespace aerial::socs
