// The scene of the physical imaging model: optics, source, mask and output sampling, as plain
// data. Lengths in nm, angles in degrees, wavefronts in waves (Zernike) or nm (axis polynomial).
// Everything a computation needs is in a Scene or passed beside it; nothing here holds state of
// a run.
//
// Coordinates: x across, y up; the mask cell spans [-Lx/2, Lx/2) x [-Ly/2, Ly/2) and repeats with
// the period (Lx, Ly). Spatial frequencies f = (fx, fy) are in cycles per nm, wafer side.
#pragma once

#include <array>
#include <complex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "physical/stack/film_stack.hpp"

namespace aerial::imaging {

using Complex = std::complex<double>;

inline constexpr double kPi = 3.14159265358979323846;

enum class Polarization {
    Scalar,       // scalar imaging: the pupil is a pure phase, no vector or radiometric factor
    X,            // linear, electric field along x at the mask
    Y,            // linear, along y
    TE,           // azimuthal: per source point, perpendicular to its radius in the source
    TM,           // radial: per source point, along its radius in the source
    Unpolarized,  // incoherent mean of X and Y
};

inline constexpr int kZernikeTerms = 37;  // fringe Z1 .. Z37
inline constexpr int kAxisPolynomialTerms = 12;

struct Optics {
    double wavelength = 193.0;    // vacuum wavelength lambda, nm
    double na = 0.93;             // numerical aperture, wafer side; na <= immersionIndex
    double immersionIndex = 1.0;  // refractive index n of the medium at the wafer
    double defocus = 0.0;         // nm in the medium; > 0 moves the image plane away from the lens
    double reduction = 4.0;       // mask-to-wafer reduction ratio R (radiometric factor only)
    Polarization polarization = Polarization::Scalar;
    // zernike[j - 1]: fringe coefficient Z_j in waves (wavefront 2*pi*sum Z_j Z_j(rho, theta)).
    std::array<double, kZernikeTerms> zernike{};
    // axisX[k - 1] multiplies rho_x^k (nm), rho_x = fx * lambda / na; likewise axisY with rho_y.
    std::array<double, kAxisPolynomialTerms> axisX{};
    std::array<double, kAxisPolynomialTerms> axisY{};
};

enum class SourceShape { Conventional, Annular, Dipole, Quadrupole, Quasar, Pixels };

// A map of source intensity over sigma in [-1, 1] x [-1, 1]: cell (row r, column c) of a
// rows x columns map is centred at sigma_x = -1 + (c + 1/2) * 2 / columns,
// sigma_y = -1 + (r + 1/2) * 2 / rows (row 0 at the lowest sigma_y). values[r * columns + c].
struct SourceMap {
    int rows = 0;
    int columns = 0;
    std::vector<double> values;
    std::string file;  // the file it was read from, absolute (what a written scene names)
};

// How finely the source is sampled when the scene gives no `sampling`: draft (fast, the CD
// within 0.16 nm of its converged value on the examples), default (within 0.05 nm), fine.
enum class SourceAccuracy { Draft, Default, Fine };

struct SourceSettings {
    SourceShape shape = SourceShape::Conventional;
    double sigma = 0.7;        // conventional: disc radius, relative to na
    double sigmaIn = 0.5;      // annular and poles: inner radius
    double sigmaOut = 0.8;     // annular and poles: outer radius
    double openingAngle = 30;  // poles: angular width of each pole, degrees
    double rotation = 0;       // poles: rotation of the pole pattern, degrees, counter-clockwise
    SourceMap map;             // pixels
    int sampling = 0;          // rings per unit sigma; 0: the accuracy's (sourceSampling)
    SourceAccuracy accuracy = SourceAccuracy::Default;  // when no sampling is given
};

// Rectangle footprint of a feature inside the cell, for the overlap check (nm).
struct Box {
    double x1, x2, y1, y2;
};

// The periodic cell of the mask.
struct Period {
    double x = 0.0;  // Lx, nm
    double y = 0.0;  // Ly, nm
};

// One feature of the mask: an area of transmittance t on the background. Features are combined by
// the sum rule: t(x, y) = background + sum over features of (t_f - background) * chi_f(x, y),
// with chi_f the feature's indicator function repeated with the period. Where features overlap
// their contributions add (this is also what the engine does with its rectangles).
//
// New kinds of feature (polygons from a layout, ...) derive from this and implement
// indicatorCoefficient; the rest has defaults.
class MaskFeature {
  public:
    virtual ~MaskFeature() = default;

    virtual Complex transmittance() const = 0;

    // Fourier coefficient of chi_f at the diffraction order (m, n) of `period`:
    //   (1 / (Lx Ly)) * integral over one cell of chi_f(x, y) exp(-2 pi i (m x / Lx + n y / Ly)).
    // Exact (closed form); the order (0, 0) is the area fraction.
    virtual Complex indicatorCoefficient(int m, int n, const Period& period) const = 0;

    // Adds weight * coefficient(m, n) into out[(n - nMin) * (mMax - mMin + 1) + (m - mMin)] for
    // every order of the window. The default calls indicatorCoefficient per order; separable
    // features override it.
    virtual void addIndicatorSpectrum(const Period& period, int mMin, int mMax, int nMin, int nMax,
                                      Complex weight, std::vector<Complex>& out) const;

    // The feature as rectangles within [-Lx/2, Lx/2) x [-Ly/2, Ly/2) for the overlap check, or
    // nothing when it is not made of rectangles (then it is left out of the check).
    virtual std::optional<std::vector<Box>> footprint(const Period& period) const = 0;

    // "rect", "lines", "holes", ...: for messages.
    virtual std::string kind() const = 0;
};

// How a scene file's overlapping features combine: as one opening, their union (a real mask;
// the scene file's default), or by the sum rule (the engine's rectangles, `overlap = "add"`).
enum class OverlapRule { Union, Sum };

struct Mask {
    Period period;
    Complex background{0.0, 0.0};
    std::vector<std::shared_ptr<const MaskFeature>> features;
    // The features hold the rule already (a union correction per group, see mask_union.hpp);
    // this says which one for writing the scene back.
    OverlapRule overlap = OverlapRule::Sum;
};

struct ImageSampling {
    // One of the two: the pixel (nm) or the pixel count (nx, ny) over one period. Neither: a pixel
    // of about lambda / (10 na) that divides the period.
    std::optional<double> pixel;
    std::optional<std::array<int, 2>> size;
};

// The chemically amplified resist's parameters ([resist] model = "car"), with typical values of
// an ArF resist (src/physical/resist/car_resist.hpp has the model).
struct CarSettings {
    double exposure = 30.0;          // mJ/cm²: the dose at relative dose 1 on a clear field
    double dillC = 0.05;             // cm²/mJ: Dill's C, acid = 1 − exp(−C E I)
    double quencher = 0.2;           // base quencher at the start, relative to the PAG
    double acidDiffusion = 10.0;     // nm: σ_A = sqrt(2 D_A t_bake)
    double quencherDiffusion = 5.0;  // nm: σ_Q
    double bakeTime = 60.0;          // s
    double neutralisation = 5.0;     // k_q, 1/s (relative concentrations): dA/dt = −k_q A Q
    double amplification = 0.05;     // k_amp, 1/s: dm/dt = −k_amp A m
    int bakeSteps = 20;              // splitting steps of the bake (second order in the step)
    double rmax = 100.0;             // nm/s: Mack's fully deprotected rate
    double rmin = 0.05;              // nm/s: Mack's fully protected rate
    double mackN = 5.0;              // Mack's selectivity n (> 1)
    double mth = 0.5;                // Mack's threshold inhibitor m_th (0 .. 1)
    double developTime = 60.0;       // s
    double thickness = 100.0;        // nm: the resist's (the stack's first layer when there is one)
    double height = 0.5;             // of the contour: fraction of the thickness from the bottom
};

// The resist, a later stage that takes the aerial image (src/physical/resist/): a threshold model
// after a Gaussian acid diffusion. The resist image is dose · (G_d ⊗ I), G_d the normalised
// Gaussian of standard deviation `diffusion` (nm) along each axis; it clears where it reaches
// `threshold` (the dose-to-clear as a fraction of the clear-field intensity, which is 1).
struct ResistModel {
    double threshold = 0.3;
    double diffusion = 0.0;  // nm
    double dose = 1.0;       // relative
};

// The film stack on the wafer ([stack], [[stack.layer]], [stack.substrate]) and where in its first
// layer, the resist, the image is taken: at one depth (nm below the resist's top), as `slices`
// depth slices at the centres of equal sub-layers z_i = (i + 1/2) D / slices, or as the mean of
// those slices (the thickness average). Neither depth nor slices given: the average of
// kDefaultStackSlices slices.
inline constexpr int kDefaultStackSlices = 8;
struct ResistStack {
    stack::FilmStack films;
    std::optional<double> depth;  // nm below the top of the resist
    int slices = 0;               // 0: one image at `depth`, or the default average
    bool average = false;         // the mean of the slices rather than the slices
    // The depths of the images asked for (one for `depth`), nm.
    std::vector<double> depths() const {
        if (depth) {
            return {*depth};
        }
        const int n = slices > 0 ? slices : kDefaultStackSlices;
        const double d = films.layers.empty() ? 0.0 : films.layers.front().thickness;
        std::vector<double> z;
        z.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            z.push_back((i + 0.5) * d / n);
        }
        return z;
    }
    // One image per depth (slices asked for without the average) or one (depth or average).
    bool keepsSlices() const { return !depth && slices > 0 && !average; }
};

// [kernels]: coherent kernels from a directory (another tool's, the contest's or aerial's own
// `aerial kernels` output) that image the scene in place of its optics and source.
struct KernelDirectory {
    std::string directory;            // as resolved against the scene's own directory
    std::string reading = "byte20";   // the reading of the contest's fh*.bin files
};

struct Scene {
    Optics optics;
    SourceSettings source;
    Mask mask;
    ImageSampling image;
    std::optional<ResistModel> resist;  // [resist]
    // [resist] model = "car": the chemically amplified resist in place of the Gaussian one (the
    // resist's dose stays resist.dose; its threshold is unused).
    std::optional<CarSettings> car;
    std::optional<ResistStack> stack;  // [stack]: the image is taken inside its first layer
    std::optional<KernelDirectory> kernels;  // [kernels]
};

}  // namespace aerial::imaging
