/*
 * Turns one spatial frequency into what the lens or the film stack does to that plane wave.
 * Aperture and wavefront combine into the scalar pupil, which the vector pupil extends with a
 * polarisation matrix and a radiometric factor. For a film stack, stackWaves solves the waves of a
 * frequency once and stackTransfer evaluates them at a given depth, so several depths can share
 * one solve. Nothing is kept between calls; the lens settings come in through Optics.
 */
#include "physical/imaging/pupil.hpp"

#include <cmath>
#include <stdexcept>

namespace aerial::imaging {

namespace {

// (n, m, sine) of the fringe terms Z1 .. Z37.
constexpr ZernikeIndex kFringe[kZernikeTerms] = {
    {0, 0, false},  {1, 1, false}, {1, 1, true},  {2, 0, false}, {2, 2, false}, {2, 2, true},
    {3, 1, false},  {3, 1, true},  {4, 0, false}, {3, 3, false}, {3, 3, true},  {4, 2, false},
    {4, 2, true},   {5, 1, false}, {5, 1, true},  {6, 0, false}, {4, 4, false}, {4, 4, true},
    {5, 3, false},  {5, 3, true},  {6, 2, false}, {6, 2, true},  {7, 1, false}, {7, 1, true},
    {8, 0, false},  {5, 5, false}, {5, 5, true},  {6, 4, false}, {6, 4, true},  {7, 3, false},
    {7, 3, true},   {8, 2, false}, {8, 2, true},  {9, 1, false}, {9, 1, true},  {10, 0, false},
    {12, 0, false},
};

// The largest argument in use is 12, and 12! = 479001600 is held exactly by a double.
double factorial(int k) {
    double f = 1.0;
    for (int i = 2; i <= k; ++i) {
        f *= i;
    }
    return f;
}

// R_n^m(rho) = sum_k (-1)^k (n - k)! / (k! ((n + m)/2 - k)! ((n - m)/2 - k)!) rho^(n - 2k).
double radial(int n, int m, double rho) {
    double sum = 0.0;
    // For n = 4, m = 0 the terms are 6 rho^4 - 6 rho^2 + 1. The difference n - m must be even,
    // which holds throughout the table. At rho = 0, pow(0, 0) = 1 keeps the constant term.
    for (int k = 0; k <= (n - m) / 2; ++k) {
        const double c = factorial(n - k) /
                         (factorial(k) * factorial((n + m) / 2 - k) * factorial((n - m) / 2 - k));
        sum += ((k % 2) != 0 ? -c : c) * std::pow(rho, n - 2 * k);
    }
    return sum;
}

}  // namespace

ZernikeIndex fringeZernikeIndex(int j) {
    if (j < 1 || j > kZernikeTerms) {
        throw std::invalid_argument("fringe Zernike index " + std::to_string(j) +
                                    " outside 1 .. 37");
    }
    return kFringe[j - 1];
}

double fringeZernike(int j, double rho, double theta) {
    const ZernikeIndex z = fringeZernikeIndex(j);
    const double r = radial(z.n, z.m, rho);
    if (z.m == 0) {
        return r;
    }
    return r * (z.sine ? std::sin(z.m * theta) : std::cos(z.m * theta));
}

double wavefrontPhase(double fx, double fy, const Optics& optics) {
    const double lambda = optics.wavelength;
    const double n = optics.immersionIndex;
    double phase = 0.0;
    if (optics.defocus != 0.0) {
        const double f2 = fx * fx + fy * fy;
        // Subtracting n / lambda makes the phase zero on the axis. With lambda = 193, n = 1 and
        // 100 nm of defocus, the rim of na = 0.93 gets about -2.06 rad. The clamp keeps the root
        // real beyond n / lambda.
        const double kz = std::sqrt(std::max(0.0, n * n / (lambda * lambda) - f2));
        phase += 2.0 * kPi * optics.defocus * (kz - n / lambda);
    }
    const double rx = fx * lambda / optics.na;
    const double ry = fy * lambda / optics.na;
    double waves = 0.0;
    bool anyZernike = false;
    for (double c : optics.zernike) {
        anyZernike = anyZernike || c != 0.0;
    }
    if (anyZernike) {
        const double rho = std::hypot(rx, ry);
        const double theta = std::atan2(ry, rx);
        for (int j = 1; j <= kZernikeTerms; ++j) {
            const double c = optics.zernike[static_cast<std::size_t>(j - 1)];
            if (c != 0.0) {
                waves += c * fringeZernike(j, rho, theta);
            }
        }
    }
    double length = 0.0;
    double px = 1.0;
    double py = 1.0;
    for (int k = 0; k < kAxisPolynomialTerms; ++k) {
        // Multiplied before use, so k = 0 is the linear term and there is no constant one.
        px *= rx;
        py *= ry;
        length += optics.axisX[static_cast<std::size_t>(k)] * px +
                  optics.axisY[static_cast<std::size_t>(k)] * py;
    }
    return phase + 2.0 * kPi * waves + 2.0 * kPi * length / lambda;
}

bool insideAperture(double fx, double fy, const Optics& optics) {
    const double rho2 =
        (fx * fx + fy * fy) * optics.wavelength * optics.wavelength / (optics.na * optics.na);
    return rho2 <= 1.0 + 1e-12;
}

Complex scalarPupil(double fx, double fy, const Optics& optics) {
    if (!insideAperture(fx, fy, optics)) {
        return {0.0, 0.0};
    }
    const double phi = wavefrontPhase(fx, fy, optics);
    return {std::cos(phi), std::sin(phi)};
}

VectorPupil vectorPupil(double fx, double fy, const Optics& optics) {
    VectorPupil v;
    v.pupil = scalarPupil(fx, fy, optics);
    const double lambda = optics.wavelength;
    const double n = optics.immersionIndex;
    const double alpha = lambda * fx / n;
    const double beta = lambda * fy / n;
    const double gamma = std::sqrt(std::max(0.0, 1.0 - alpha * alpha - beta * beta));
    // Dividing by 1 + gamma stays finite on the axis, where M is the identity over a zero row. For
    // alpha = 0.6, beta = 0, gamma is 0.8 and the first column is (0.8, 0, -0.6), still of unit
    // length.
    const double s = 1.0 / (1.0 + gamma);
    v.m[0] = {1.0 - alpha * alpha * s, -alpha * beta * s};
    v.m[1] = {-alpha * beta * s, 1.0 - beta * beta * s};
    v.m[2] = {-alpha, -beta};
    const double maskSine2 =
        (fx * fx + fy * fy) * lambda * lambda / (optics.reduction * optics.reduction);
    const double cosMask = std::sqrt(std::max(0.0, 1.0 - maskSine2));
    // A grazing wave (gamma = 0) gets 0 instead of a division by zero.
    v.radiometric = gamma > 0.0 ? std::sqrt(cosMask / gamma) : 0.0;
    return v;
}

StackWaves stackWaves(const stack::FilmStack& films, double fx, double fy, const Optics& optics) {
    StackWaves w;
    const double f = std::hypot(fx, fy);
    // Clamped so that the angle stays real; kx below is built from the same sine and so matches
    // the solved waves.
    const double sine = std::min(1.0, optics.wavelength * f / optics.immersionIndex);
    w.s = stack::solve(films, optics.immersionIndex, optics.wavelength, sine, stack::Wave::S)
              .media[1];
    w.p = stack::solve(films, optics.immersionIndex, optics.wavelength, sine, stack::Wave::P)
              .media[1];
    w.kx = 2.0 * kPi * optics.immersionIndex * sine / optics.wavelength;
    // The azimuth is undefined on the axis, so +x is taken there.
    w.cosPhi = f > 0.0 ? fx / f : 1.0;
    w.sinPhi = f > 0.0 ? fy / f : 0.0;
    return w;
}

std::array<std::array<Complex, 2>, 3> stackTransfer(const StackWaves& w, const Optics& optics,
                                                    double z) {
    const double k0 = 2.0 * kPi / optics.wavelength;
    const stack::LayerField f =
        stack::electricField(w.s, w.p, optics.immersionIndex, k0, w.kx, z);
    std::array<std::array<Complex, 2>, 3> t{};
    if (optics.polarization == Polarization::Scalar) {
        t[0][0] = f.ey;
        return t;
    }
    // In the plane the s direction is (-sin, cos) and the p direction (cos, sin), so the entries
    // project J on both and turn the result back to x and y. At azimuth 0 this leaves t[0][0] =
    // ex, t[1][1] = ey and t[2][0] = ez.
    const double cc = w.cosPhi * w.cosPhi;
    const double ss = w.sinPhi * w.sinPhi;
    const double cs = w.cosPhi * w.sinPhi;
    t[0] = {f.ey * ss + f.ex * cc, (f.ex - f.ey) * cs};
    t[1] = {(f.ex - f.ey) * cs, f.ey * cc + f.ex * ss};
    t[2] = {f.ez * w.cosPhi, f.ez * w.sinPhi};
    return t;
}

}  // namespace aerial::imaging
