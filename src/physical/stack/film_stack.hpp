// The film stack on the wafer: the immersion medium above, thin films top-down, a substrate
// below; plane waves through it by 2 x 2 transfer matrices with every multiple reflection.
//
// Conventions (docs/stack-and-resist.md writes them out):
// - Time dependence exp(-i omega t); a plane wave is exp(+i (kx x + kz z)) with z the depth,
//   growing downward (away from the lens), z = 0 at the top of the first layer.
// - Complex index N = n + i k with k >= 0 for an absorbing medium: a wave going down decays as
//   exp(-2 pi k z / lambda) in amplitude.
// - kz of each medium is sqrt(N^2 k0^2 - kx^2) on the branch Im kz >= 0 (and Re kz >= 0 when the
//   medium is lossless and the wave propagates), so the "down" wave carries power down or decays.
// - s (TE): the tangential amplitude psi is E_y. p (TM): psi is H_y, the tangential magnetic
//   field; r_p and t_p are the ratios of H_y (so at normal incidence r_p = -r_s), which are the
//   Fresnel coefficients r_p = (n2 cos1 - n1 cos2) / (n2 cos1 + n1 cos2) of the E-field
//   convention whose p unit vectors turn with the wave vector; t_p of E is t_p(H) * N1 / N2.
// Lengths in nm, angles as the sine of the angle in the ambient, wavenumbers in rad/nm.
#pragma once

#include <array>
#include <complex>
#include <string>
#include <vector>

namespace aerial::stack {

using Complex = std::complex<double>;

struct Layer {
    std::string name;
    double thickness = 0.0;   // nm
    Complex index{1.0, 0.0};  // n + i k
};

// Layers top-down (the first is the resist the image is taken in) and the substrate under them.
struct FilmStack {
    std::vector<Layer> layers;
    std::string substrateName;
    Complex substrate{1.0, 0.0};
};

enum class Wave { S, P };

// The down- and up-going amplitudes of psi at the top of one medium and its kz:
//   psi(z) = down exp(i kz z) + up exp(-i kz z),  z from the medium's top.
// For the ambient z is measured from the stack's top (z <= 0); for the substrate up is 0.
struct MediumWave {
    Complex down, up;
    Complex kz;              // rad/nm
    Complex index;           // N of the medium
    double thickness = 0.0;  // nm (0 for the ambient and the substrate)
};

// The stack's answer to one plane wave of unit incident psi from the ambient.
struct StackSolution {
    Wave wave = Wave::S;
    double k0 = 0.0;                // 2 pi / lambda, rad/nm
    double kx = 0.0;                // transverse wavenumber, rad/nm (the same in every medium)
    std::vector<MediumWave> media;  // ambient, layers..., substrate
    Complex r, t;                   // psi reflected / incident, psi in the substrate / incident
    double reflectance = 0.0;       // R = |r|^2
    double transmittance = 0.0;     // T = Re(q_sub) |t|^2 / Re(q_0), q the wave's admittance
    double absorptance = 0.0;       // 1 - R - T: what the layers absorb
};

// Solves the stack for a plane wave of sine `sinAmbient` in the ambient of real index
// `ambientIndex` (> 0), vacuum wavelength `wavelength` nm. sinAmbient may exceed 1 for an
// evanescent incident order (then R and T are not powers and are reported as 0).
// Throws std::invalid_argument for a non-positive wavelength or ambient index, a negative
// thickness or k, or a layer index of zero.
StackSolution solve(const FilmStack& stack, double ambientIndex, double wavelength,
                    double sinAmbient, Wave wave);

// kz of a medium for transverse wavenumber kx (rad/nm) on the branch above.
Complex normalWavenumber(Complex index, double k0, double kx);

// The electric field inside layer `layer` (0 = the top layer) at depth z below its top, for an
// incident plane wave whose electric field has amplitude 1 (s or p). s: E_y. p: the in-plane
// component along the transverse direction of the wave (x) and the normal one (z); the incident
// p field in the ambient is (cos0, 0, -sin0) for the down wave.
struct LayerField {
    Complex ey;      // s
    Complex ex, ez;  // p
};
LayerField electricField(const StackSolution& s, std::size_t layer, double z);
// The same from the s and p waves of one medium (of solutions for the same kx), without the
// rest of the solutions.
LayerField electricField(const MediumWave& sWave, const MediumWave& pWave, double ambientIndex,
                         double k0, double kx, double z);

// Net power flux down through depth z of medium `medium` (index into media), relative to the
// incident flux: 1 - R at the top of the stack, T in the substrate.
double netFlux(const StackSolution& s, std::size_t medium, double z);

// Power absorbed per unit depth (1/nm) at depth z of medium `medium`, relative to the incident
// flux: k0^2 Im(N^2) |E|^2 in the units of netFlux. Its integral over the layers is absorptance.
double absorptionDensity(const StackSolution& s, std::size_t medium, double z);

// A named material: its index at 193 nm and where the figure comes from.
struct Material {
    const char* name;
    Complex index;
    const char* source;
};
// resist, barc, silicon, sio2, water. The wavelength they hold for.
const std::vector<Material>& materials();
inline constexpr double kMaterialWavelength = 193.0;
// The material of that name, or nullptr.
const Material* findMaterial(const std::string& name);

}  // namespace aerial::stack

namespace aerial::stack {

// The power absorbed in layer `layer` (net flux in at its top minus out at its bottom), relative
// to the incident power.
double layerAbsorptance(const StackSolution& s, std::size_t layer);

// Power reflectance of the stack for s and p over the angles a lens of numerical aperture
// `maxSine * ambientIndex` delivers: `steps + 1` rows at sin(theta0) = maxSine * i / steps.
struct AngleRow {
    double sine = 0.0;          // sin(theta0) in the ambient
    double angleDegrees = 0.0;  // theta0
    double rs = 0.0, rp = 0.0;  // R of s and p
};
std::vector<AngleRow> reflectanceOverAngle(const FilmStack& stack, double ambientIndex,
                                           double wavelength, double maxSine, int steps);

// The swing curve: at normal incidence, for first-layer (resist) thicknesses from `from` to `to`
// nm in steps of `step`, the reflectance seen from the ambient and the power absorbed in the
// resist (the dose to clear goes as its inverse).
struct SwingPoint {
    double thickness = 0.0;  // nm
    double reflectance = 0.0;
    double absorbed = 0.0;
};
std::vector<SwingPoint> swingCurve(const FilmStack& stack, double ambientIndex, double wavelength,
                                   double from, double to, double step);

}  // namespace aerial::stack
