/*
 * Computes how a plane wave of s or p polarisation passes through a pile of thin films on a
 * substrate. One solver builds a list of media, ambient first and substrate last, sweeps it from
 * the bottom up and scales the result to a unit incident wave. The field, flux and absorption
 * functions then read the amplitudes it stored at the top of each medium, so they need a finished
 * solution. The angle and thickness scans run the solver afresh at every sample. A small table of
 * named materials supplies indices, which the solver takes as given at whatever wavelength it is
 * asked for.
 */
#include "physical/stack/film_stack.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace aerial::stack {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The admittance that multiplies (down - up) in the other tangential field: kz for s (H_x),
// kz / N^2 for p (E_x). A grazing wave (kz = 0) would divide by zero at the interface: a
// negligible kz stands in, which gives the grazing limit r = -1.
Complex admittance(const MediumWave& m, Wave wave, double k0) {
    Complex kz = m.kz;
    if (std::abs(kz) < 1e-14 * k0) {
        kz = Complex(1e-14 * k0, 0.0);
    }
    return wave == Wave::S ? kz : kz / (m.index * m.index);
}

// The comparisons are negated so that a NaN fails them too. Requiring n > 0 also rules out a zero
// index, which would make the division by N^2 in the p admittance meaningless.
void check(const Complex& index, const std::string& what) {
    if (!(index.real() > 0.0) || !(index.imag() >= 0.0) || !std::isfinite(index.real()) ||
        !std::isfinite(index.imag())) {
        throw std::invalid_argument(what + ": the index n + ik needs n > 0 and k >= 0 (finite)");
    }
}

// psi and (down - up) at depth z of a medium.
struct Fields {
    Complex sum, difference;
};
// The backward term grows with z in an absorbing medium, and solve() has already reduced `up` by
// twice the growth over the full thickness. In a layer, z is therefore meant to run from 0 to the
// thickness; the range is not checked here.
Fields fieldsAt(const MediumWave& m, double z) {
    const Complex i(0.0, 1.0);
    const Complex forward = std::exp(i * m.kz * z);
    const Complex backward = std::exp(-i * m.kz * z);
    return {m.down * forward + m.up * backward, m.down * forward - m.up * backward};
}

}  // namespace

Complex normalWavenumber(Complex index, double k0, double kx) {
    Complex kz = std::sqrt(index * index * (k0 * k0) - Complex(kx * kx, 0.0));
    // The square root may come out on either side of the branch cut, so the sign is settled here.
    // With N = 1, k0 = 1 and kx = 1.25 the radicand is -0.5625 and the result is +0.75i, a wave
    // that decays downward.
    if (kz.imag() < 0.0 || (kz.imag() == 0.0 && kz.real() < 0.0)) {
        kz = -kz;
    }
    return kz;
}

StackSolution solve(const FilmStack& stack, double ambientIndex, double wavelength,
                    double sinAmbient, Wave wave) {
    if (!(wavelength > 0.0) || !std::isfinite(wavelength)) {
        throw std::invalid_argument("stack: the wavelength must be positive");
    }
    if (!(ambientIndex > 0.0) || !std::isfinite(ambientIndex) || !std::isfinite(sinAmbient)) {
        throw std::invalid_argument("stack: the ambient index must be positive");
    }
    StackSolution s;
    s.wave = wave;
    s.k0 = 2.0 * kPi / wavelength;
    s.kx = s.k0 * ambientIndex * sinAmbient;
    // Captures s by reference and reads k0 and kx from it, so both must be set before the first
    // call. The amplitudes start at zero and are filled in by the sweep below.
    auto medium = [&](Complex index, double thickness) {
        return MediumWave{
            {0.0, 0.0}, {0.0, 0.0}, normalWavenumber(index, s.k0, s.kx), index, thickness};
    };
    // Zero thickness makes the phase factor of the ambient 1, so its amplitudes are those right at
    // the top of the stack. An empty layer list is accepted and leaves a single interface.
    s.media.push_back(medium(Complex(ambientIndex, 0.0), 0.0));
    for (const Layer& l : stack.layers) {
        check(l.index, "stack layer '" + l.name + "'");
        if (!(l.thickness >= 0.0) || !std::isfinite(l.thickness)) {
            throw std::invalid_argument("stack layer '" + l.name +
                                        "': the thickness must not be negative");
        }
        s.media.push_back(medium(l.index, l.thickness));
    }
    check(stack.substrate, "stack substrate");
    s.media.push_back(medium(stack.substrate, 0.0));

    // From the substrate up: a unit down wave there, then each medium's amplitudes at its top
    // from the continuity of psi and q (down - up) across its bottom interface.
    const Complex i(0.0, 1.0);
    s.media.back().down = 1.0;
    // The decrement inside the condition starts j at the medium just above the substrate and ends
    // after j = 0 without wrapping the unsigned index.
    for (std::size_t j = s.media.size() - 1; j-- > 0;) {
        MediumWave& above = s.media[j];
        const MediumWave& below = s.media[j + 1];
        // Bare interface at normal incidence, s wave, from index 1 to 1.5: rho = 1.5, a = 1.25, b
        // = -0.25. After scaling, r = -0.2 and t = 0.8, so R = 0.04 and T = 1.5 * 0.64 = 0.96.
        const Complex rho = admittance(below, wave, s.k0) / admittance(above, wave, s.k0);
        const Complex a = 0.5 * ((1.0 + rho) * below.down + (1.0 - rho) * below.up);
        const Complex b = 0.5 * ((1.0 - rho) * below.down + (1.0 + rho) * below.up);
        // exp(-i kz d) grows by exp(Im(kz) d) through an absorbing or evanescent layer: divide
        // all the amplitudes so far by that growth instead of multiplying this layer's by it, so
        // nothing overflows (the deeper ones underflow toward 0, as they should).
        const Complex phase = i * above.kz * above.thickness;
        const double growth = -phase.real();  // Im(kz) d >= 0
        const Complex turn(0.0, phase.imag());
        above.down = a * std::exp(-turn);
        above.up = b * std::exp(turn - 2.0 * growth);
        if (growth > 0.0) {
            const double shrink = std::exp(-growth);
            // Starts at j + 1 because medium j already had the growth left out of its two
            // amplitudes. The equations are linear, so one common factor on everything computed so
            // far keeps each interface matched.
            for (std::size_t k = j + 1; k < s.media.size(); ++k) {
                s.media[k].down *= shrink;
                s.media[k].up *= shrink;
            }
        }
    }
    // Must be a copy: the loop divides the front medium first, and a reference would then read 1
    // for all the media after it.
    const Complex incident = s.media.front().down;
    for (MediumWave& m : s.media) {
        m.down /= incident;
        m.up /= incident;
    }
    s.r = s.media.front().up;
    s.t = s.media.back().down;
    const MediumWave& ambient = s.media.front();
    const bool propagating = std::abs(sinAmbient) < 1.0;
    // Beyond a sine of 1 the ambient kz is imaginary and the real part of q0 is zero, so the ratio
    // for the transmittance would have no meaning. The three powers then keep their default of 0,
    // while r and t are still set.
    if (propagating) {
        s.reflectance = std::norm(s.r);
        const Complex q0 = admittance(ambient, wave, s.k0);
        const Complex qs = admittance(s.media.back(), wave, s.k0);
        s.transmittance = qs.real() / q0.real() * std::norm(s.t);
        s.absorptance = 1.0 - s.reflectance - s.transmittance;
    }
    return s;
}

LayerField electricField(const MediumWave& sWave, const MediumWave& pWave, double ambientIndex,
                         double k0, double kx, double z) {
    LayerField out;
    out.ey = fieldsAt(sWave, z).sum;
    // E = (kz (down - up), 0, -kx psi) / (omega eps0 N^2); the incident down wave of unit H has
    // |E| = k0 / n0 in the same units.
    const Fields f = fieldsAt(pWave, z);
    // Multiplying by the ambient index over k0 turns unit incident H into unit incident E. In the
    // ambient itself the down wave then gives ex = cos0 and ez = -sin0.
    const Complex scale = ambientIndex / (k0 * pWave.index * pWave.index);
    out.ex = scale * pWave.kz * f.difference;
    out.ez = -scale * kx * f.sum;
    return out;
}

LayerField electricField(const StackSolution& s, std::size_t layer, double z) {
    // Layer 0 is media[1], since the ambient sits in front. The same medium is passed as both
    // waves, and the components that do not belong to the solved polarisation are cleared
    // afterwards.
    const MediumWave& m = s.media.at(layer + 1);
    LayerField out = electricField(m, m, s.media.front().index.real(), s.k0, s.kx, z);
    if (s.wave == Wave::S) {
        out.ex = out.ez = 0.0;
    } else {
        out.ey = 0.0;
    }
    return out;
}

// Uses the product of the two continuous tangential fields, so the value is the same on both sides
// of an interface and includes the interference of the down and up waves. Dividing by q0 needs a
// propagating incident wave.
double netFlux(const StackSolution& s, std::size_t medium, double z) {
    const MediumWave& m = s.media.at(medium);
    const Fields f = fieldsAt(m, z);
    const double q0 = admittance(s.media.front(), s.wave, s.k0).real();
    return (admittance(m, s.wave, s.k0) * f.difference * std::conj(f.sum)).real() / q0;
}

// This is minus the depth derivative of netFlux. The p branch has no k0^2 because the squared
// field, written through H, carries 1 / k0^2, which cancels it.
double absorptionDensity(const StackSolution& s, std::size_t medium, double z) {
    const MediumWave& m = s.media.at(medium);
    const Fields f = fieldsAt(m, z);
    const Complex eps = m.index * m.index;
    const double q0 = admittance(s.media.front(), s.wave, s.k0).real();
    if (s.wave == Wave::S) {
        return s.k0 * s.k0 * eps.imag() * std::norm(f.sum) / q0;
    }
    const double e2 =
        (std::norm(m.kz * f.difference) + s.kx * s.kx * std::norm(f.sum)) / std::norm(eps);
    return eps.imag() * e2 / q0;
}

const std::vector<Material>& materials() {
    static const std::vector<Material> list = {
        {"resist",
         {1.70, 0.02},
         "a representative ArF chemically amplified resist (n 1.70, k 0.02); measure yours"},
        {"barc",
         {1.82, 0.34},
         "an organic ArF bottom anti-reflective coating, the values published for ARC29A"},
        {"silicon",
         {0.883, 2.778},
         "crystalline silicon, Palik, Handbook of Optical Constants of Solids (1985)"},
        {"sio2",
         {1.5608, 0.0},
         "fused silica, Malitson's dispersion formula (JOSA 55, 1205, 1965) at 193.0 nm"},
    };
    return list;
}

// The match is exact and case-sensitive. The pointer refers to an element of the static list, so
// it stays valid and must not be freed.
const Material* findMaterial(const std::string& name) {
    for (const Material& m : materials()) {
        if (name == m.name) {
            return &m;
        }
    }
    return nullptr;
}

}  // namespace aerial::stack

namespace aerial::stack {

double layerAbsorptance(const StackSolution& s, std::size_t layer) {
    const std::size_t m = layer + 1;
    return netFlux(s, m, 0.0) - netFlux(s, m, s.media.at(m).thickness);
}

std::vector<AngleRow> reflectanceOverAngle(const FilmStack& stack, double ambientIndex,
                                           double wavelength, double maxSine, int steps) {
    if (steps < 1 || !(maxSine >= 0.0) || maxSine > 1.0) {
        throw std::invalid_argument("stack: the angles need steps >= 1 and 0 <= sin <= 1");
    }
    std::vector<AngleRow> rows;
    for (int i = 0; i <= steps; ++i) {
        AngleRow row;
        // The samples are even in sine, not in angle: a maxSine of 0.9 with 3 steps gives 0, 0.3,
        // 0.6 and 0.9.
        row.sine = maxSine * i / steps;
        row.angleDegrees = std::asin(row.sine) * 180.0 / kPi;
        row.rs = solve(stack, ambientIndex, wavelength, row.sine, Wave::S).reflectance;
        row.rp = solve(stack, ambientIndex, wavelength, row.sine, Wave::P).reflectance;
        rows.push_back(row);
    }
    return rows;
}

std::vector<SwingPoint> swingCurve(const FilmStack& stack, double ambientIndex, double wavelength,
                                   double from, double to, double step) {
    if (stack.layers.empty()) {
        throw std::invalid_argument("stack: a swing curve needs a resist layer");
    }
    if (!(step > 0.0) || !(from >= 0.0) || !(to >= from) || (to - from) / step > 1e6) {
        throw std::invalid_argument(
            "stack: the swing range needs 0 <= from <= to and a step > 0 (at most 1e6 points)");
    }
    std::vector<SwingPoint> points;
    FilmStack s = stack;
    // The small addition keeps the end point when the division falls just short. From 0 to 0.3 in
    // steps of 0.1 the quotient can be 2.9999999999999996, which must count as 3 and give four
    // points. A range that is no whole number of steps stops below `to`.
    const auto count = static_cast<long>(std::floor((to - from) / step + 1e-9));
    for (long i = 0; i <= count; ++i) {
        SwingPoint p;
        p.thickness = from + step * static_cast<double>(i);
        s.layers.front().thickness = p.thickness;
        // At normal incidence s and p have the same reflectance, so one solve per thickness is
        // enough. Only the first layer of the local copy changes between solves.
        const StackSolution sol = solve(s, ambientIndex, wavelength, 0.0, Wave::S);
        p.reflectance = sol.reflectance;
        p.absorbed = layerAbsorptance(sol, 0);
        points.push_back(p);
    }
    return points;
}

}  // namespace aerial::stack
