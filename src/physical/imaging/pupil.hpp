// The projection lens at one spatial frequency: aperture, wavefront (defocus, Zernike, axis
// polynomial) and, for vector imaging, the polarisation transfer and the radiometric factor.
//
// Sign convention: the image field is E(x) = sum over orders of a(f) P(f) exp(+2 pi i f.x), with
// P(f) = exp(+i Phi(f)) inside the aperture. So a phase 2 pi c rho cos(theta) (Z2 = c) moves the
// image by -c lambda / na along x.
#pragma once

#include <array>

#include "physical/imaging/scene.hpp"
#include "physical/stack/film_stack.hpp"

namespace aerial::imaging {

// Fringe Zernike polynomial Z_j (j = 1 .. 37) at normalised pupil radius rho and azimuth theta
// (radians, from +x toward +y). Fringe order: Z1 piston, Z2 x-tilt, Z3 y-tilt, Z4 defocus,
// Z5/Z6 astigmatism 0/45 degrees, Z7/Z8 coma x/y, Z9 spherical, ... Z37 (12th-order spherical).
// Not normalised: every term is 1 at rho = 1, theta = 0 when it has no sin factor.
double fringeZernike(int j, double rho, double theta);

// Radial order n and azimuthal order m of Z_j, and whether its angular factor is sin (m > 0).
struct ZernikeIndex {
    int n;
    int m;
    bool sine;
};
ZernikeIndex fringeZernikeIndex(int j);

// Wavefront phase Phi(f) in radians at transverse frequency (fx, fy), cycles/nm:
//   Phi = 2 pi defocus (sqrt(n^2 / lambda^2 - |f|^2) - n / lambda)        exact defocus
//       + 2 pi sum_j Z_j Z_j(rho, theta)                                   rho = |f| lambda / na
//       + (2 pi / lambda) sum_k (axisX_k rho_x^k + axisY_k rho_y^k)        rho_x = fx lambda / na
// (|f| must not exceed n / lambda.)
double wavefrontPhase(double fx, double fy, const Optics& optics);

// Whether (fx, fy) passes the circular aperture: |f| lambda / na <= 1 (with 1e-12 of slack, so
// orders placed on the rim by construction stay in).
bool insideAperture(double fx, double fy, const Optics& optics);

// Scalar pupil P(f) = exp(i Phi(f)) inside the aperture, 0 outside.
Complex scalarPupil(double fx, double fy, const Optics& optics);

// Vector transfer at one frequency: the image-side field (Ex, Ey, Ez) of a plane wave whose
// mask-side Jones vector is (Jx, Jy) is  E = P(f) * r(f) * M(f) * J.
// M is the 3 x 2 matrix that keeps the TE and TM components of J and turns the TM unit vector
// into the image-side one (alpha, beta, gamma the direction cosines in the medium):
//   M = [ 1 - alpha^2 / (1 + gamma)   -alpha beta / (1 + gamma) ]
//       [ -alpha beta / (1 + gamma)    1 - beta^2 / (1 + gamma) ]
//       [ -alpha                       -beta                    ]
// r(f) = (cos(theta_mask) / cos(theta_wafer))^(1/2), the radiometric factor of a lens of
// reduction R: cos(theta_mask) = sqrt(1 - (lambda |f| / R)^2), cos(theta_wafer) = gamma.
struct VectorPupil {
    Complex pupil;                             // P(f), 0 outside the aperture
    double radiometric = 0.0;                  // r(f)
    std::array<std::array<double, 2>, 3> m{};  // M(f)
};
VectorPupil vectorPupil(double fx, double fy, const Optics& optics);

// A plane wave of frequency (fx, fy) refracted into a film stack: the s and p waves in its first
// layer (they depend on |f| alone), the wave's kx in the immersion medium and its azimuth.
struct StackWaves {
    stack::MediumWave s, p;
    double kx = 0.0;
    double cosPhi = 1.0, sinPhi = 0.0;
};
StackWaves stackWaves(const stack::FilmStack& films, double fx, double fy, const Optics& optics);

// The transfer into the first layer at depth z (nm below its top), in place of M: field
// component k (x, y, z) for a Jones vector J is T[k][0] J_x + T[k][1] J_y, the s part carried
// by E_y of the s wave and the p part by (E_x, E_z) of the p wave (docs/stack-and-resist.md).
// Scalar imaging carries its one field as an s wave: T[0][0] = E_y, the rest unused.
std::array<std::array<Complex, 2>, 3> stackTransfer(const StackWaves& w, const Optics& optics,
                                                    double z);

}  // namespace aerial::imaging
