// Properties of the whole optical model, mask spectrum through partially coherent image, that
// follow from the physics rather than from the formulas of the stages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "engine/model/run_data.hpp"
#include "engine/optics/mask_spectrum.hpp"
#include "engine/optics/partially_coherent_image.hpp"
#include "support/run_data.hpp"

namespace aerial {
namespace {

using Complex = std::complex<double>;
using Image = std::vector<std::vector<double>>;

// Lengths in nanometres: ArF light through an immersion-free high-NA lens.
constexpr double kWavelength = 193.0;
constexpr double kNa = 0.93;

class ImagingPhysicsTest : public ::testing::Test {
  protected:
    testing::RunData run_;

    void SetUp() override { setOptics(32, 25.0, 0.5); }

    void setOptics(int n, double pitch, double sigma) {
        OpticalParams& p = run_.params;
        p.gridSize = n;
        p.pitch = pitch;
        p.wavelength = kWavelength;
        p.na = kNa;
        p.sigma = sigma;
    }

    void setRects(const std::vector<MaskRect>& rects) {
        testing::RunData& s = run_;
        s.params.rectCount = static_cast<int>(rects.size());
        for (std::size_t i = 0; i < rects.size(); ++i) {
            s.rects.set(static_cast<int>(i), rects[i]);
        }
    }

    // The run's optical stages: spectrum, then image.
    Image image() {
        run_.computeSpectrum();
        run_.computeImage();
        const int n = run_.params.gridSize;
        Image out(n, std::vector<double>(n));
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) {
                out[r][c] = run_.image[r][c];
            }
        }
        return out;
    }

    double maxOf(const Image& image) {
        double m = 0.0;
        for (const auto& row : image) {
            for (double v : row) {
                m = std::max(m, std::abs(v));
            }
        }
        return m;
    }

    double maxDifference(const Image& a, const Image& b) {
        double m = 0.0;
        for (std::size_t r = 0; r < a.size(); ++r) {
            for (std::size_t c = 0; c < a.size(); ++c) {
                m = std::max(m, std::abs(a[r][c] - b[r][c]));
            }
        }
        return m;
    }
};

// No light through the mask, no light in the image, whatever the illumination and the lens.
TEST_F(ImagingPhysicsTest, OpaqueMaskGivesExactlyZero) {
    struct OpaqueCase {
        std::vector<MaskRect> rects;
        double tiltX;
        double defocus;
        double coefficient;
    };
    const OpaqueCase cases[] = {
        {{}, 0.0, 0.0, 0.0},
        {{{0.0, 0.0, -16, 16, -16, 16}}, 0.0, 0.0, 0.0},
        {{{0.0, 0.0, -4, 3, -2, 5}, {0.0, 0.0, 1, 9, -9, 0}}, 0.2, 150.0, 12.0},
    };
    for (const OpaqueCase& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.rects.size() << " rectangles");
        setRects(k.rects);
        OpticalParams& p = run_.params;
        p.tiltX = k.tiltX;
        p.defocus = k.defocus;
        std::fill(std::begin(p.aberrX), std::end(p.aberrX), k.coefficient);
        std::fill(std::begin(p.aberrY), std::end(p.aberrY), -k.coefficient);
        for (const auto& row : image()) {
            for (double v : row) {
                ASSERT_EQ(v, 0.0);
            }
        }
    }
}

// A clear mask (one rectangle over the whole grid, transmittance 1) lets every source point
// through as a plane wave: intensity 1 at every image point, in or out of focus, with or without
// wavefront error (a uniform field has no structure to blur or displace).
//
// What the discrete model gives: the spectrum of the full-grid rectangle is 1 at the centre and,
// off the centre, 2 sin(kPi n) / (2 kPi n) - zero only up to rounding, about 1e-16 per element.
// Each source point moves that near-delta to an interior sample inside the pupil (N = 32, pupil
// radius 7.7 samples, shifts at most 4), and the transform of one interior sample has unit
// modulus at every output: the trapezoid rule's half weight falls only on the first and last
// samples, which hold nothing. So the intensity is 1 everywhere, edges included. The tolerance
// 1e-12 covers that leakage of ~200 near-zero samples inside the pupil and the rounding of the
// transform's phases (together about 3e-14 here). N is even: for odd N the reader's edge limit
// halfInt leaves the rectangle one sample short of the grid.
TEST_F(ImagingPhysicsTest, ClearMaskImagesToUnitIntensity) {
    struct ClearCase {
        double sigma;
        double defocus;
        double coefficient;
    };
    const ClearCase cases[] = {
        {0.5, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.5, 300.0, 0.0}, {0.5, -120.0, 8.0}};
    for (const ClearCase& k : cases) {
        SCOPED_TRACE(::testing::Message() << "sigma " << k.sigma << " defocus " << k.defocus
                                          << " coefficient " << k.coefficient);
        setOptics(32, 25.0, k.sigma);
        OpticalParams& p = run_.params;
        p.defocus = k.defocus;
        std::fill(std::begin(p.aberrX), std::end(p.aberrX), k.coefficient);
        std::fill(std::begin(p.aberrY), std::end(p.aberrY), k.coefficient);
        setRects({{1.0, 0.0, -16, 16, -16, 16}});
        for (const auto& row : image()) {
            for (double v : row) {
                ASSERT_NEAR(v, 1.0, 1e-12);
            }
        }
    }
}

// The coherent image of a line/space grating whose period divides the grid is the Fourier series
// of the grating cut to the diffraction orders that pass the pupil. Order k of a grating with
// period P samples and one clear line a .. a + W per period has the coefficient
//   c_k = (1/P) * integral over a .. a + W of exp(-i 2 pi k x / P) dx,
// lies at spatial frequency k / (P pitch), i.e. k N / P samples from the centre, and passes when
// that is within na / wavelength, i.e. |k| N / P <= pitch N na / wavelength. The image is
// |sum over passing k of c_k exp(+i 2 pi k x / P)|^2, constant along the lines. The model
// agrees up to rounding (about 2e-14 here): off the orders the spectrum is zero up to rounding,
// and each order is an interior sample, so the trapezoid weights are all one.
TEST_F(ImagingPhysicsTest, CoherentGratingImageIsTheFourierSeriesOfThePassingOrders) {
    struct GratingCase {
        int period;  // samples, dividing N
        int width;   // clear part of a period
        int start;   // first line starts at -N/2 + start
    };
    const GratingCase cases[] = {
        {16, 8, 0},             // orders 0, +-1, +-2, +-3 pass (the even ones are zero at 1:1)
        {16, 6, 3},             // an asymmetric duty cycle, lines off the centre
        {8, 4, 2},              // orders 0 and +-1 only
        {8, 3, 0},  {4, 2, 1},  // period below the resolution: only order 0, uniform (W / P)^2
    };
    const int n = 32;
    const double pitch = 50.0;                            // periods of 800, 400 and 200 nm
    const double radius = pitch * n * kNa / kWavelength;  // 7.7 samples
    for (const GratingCase& k : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "period " << k.period << " width " << k.width << " start " << k.start);
        setOptics(n, pitch, 0.0);
        std::vector<MaskRect> lines;
        const double a = -n / 2 + k.start;
        for (int m = 0; m < n / k.period; ++m) {
            lines.push_back({1.0, 0.0, a + m * k.period, a + m * k.period + k.width, -16, 16});
        }
        setRects(lines);
        const Image result = image();

        const double pi = std::numbers::pi;
        const Complex i(0.0, 1.0);
        std::vector<std::pair<int, Complex>> orders;
        for (int order = -n; order <= n; ++order) {
            if (std::abs(order) * (n / k.period) > radius) {
                continue;
            }
            const Complex c = order == 0
                                  ? Complex(double(k.width) / k.period)
                                  : (std::exp(-i * (2 * pi * order * (a + k.width) / k.period)) -
                                     std::exp(-i * (2 * pi * order * a / k.period))) /
                                        (-i * (2 * pi * order));
            orders.emplace_back(order, c);
        }
        for (int r = 0; r < n; ++r) {
            const double x = r - n / 2;
            Complex amplitude = 0.0;
            for (const auto& [order, c] : orders) {
                amplitude += c * std::exp(i * (2 * pi * order * x / k.period));
            }
            for (int c = 0; c < n; ++c) {
                ASSERT_NEAR(result[r][c], std::norm(amplitude), 1e-12) << r << "," << c;
            }
        }
    }
}

// The first Fourier harmonic of the image along one axis, positions counted from the grid
// centre. Its phase times N / (2 pi) is the circular centroid in samples. For an intensity whose
// harmonics all stay below N - 1 (here at most twice the pupil radius, 7.7 of 32), a translation
// by s samples turns that phase by exactly 2 pi s / N and leaves the sum of the samples
// unchanged, with no error from the ends of the grid.
Complex firstHarmonic(const Image& image, bool alongFirstIndex) {
    const int n = static_cast<int>(image.size());
    Complex sum = 0.0;
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
            const int position = (alongFirstIndex ? r : c) - n / 2;
            sum += image[r][c] * std::polar(1.0, 2.0 * std::numbers::pi * position / n);
        }
    }
    return sum;
}

double samplesOfPhase(Complex harmonic, int n) {
    return std::arg(harmonic) * n / (2.0 * std::numbers::pi);
}

double total(const Image& image) {
    double sum = 0.0;
    for (const auto& row : image) {
        for (double v : row) {
            sum += v;
        }
    }
    return sum;
}

// A wavefront error c1 rho (a tilt of the wavefront) moves the image sideways without changing
// it: by -c1 / na in length, -c1 / (na pitch) samples, along the axis of the coefficient only.
TEST_F(ImagingPhysicsTest, WavefrontTiltShiftsTheImageByMinusC1OverNa) {
    struct TiltCase {
        bool alongX;
        double shiftSamples;
    };
    const TiltCase cases[] = {{true, 1.37}, {true, -2.6}, {false, 0.5}, {false, -1.1}};
    const int n = 32;
    const double pitch = 25.0;
    // An isolated contact hole centred at (-1, 0) samples.
    setRects({{1.0, 0.0, -3, 1, -2, 2}});
    setOptics(n, pitch, 0.5);
    const Image reference = image();
    const Complex x0 = firstHarmonic(reference, true);
    const Complex y0 = firstHarmonic(reference, false);
    EXPECT_NEAR(samplesOfPhase(x0, n), -1.0, 1e-9);  // a symmetric image lands on the hole
    EXPECT_NEAR(samplesOfPhase(y0, n), 0.0, 1e-9);
    for (const TiltCase& k : cases) {
        SCOPED_TRACE(::testing::Message() << (k.alongX ? "x " : "y ") << k.shiftSamples);
        const double c1 = -k.shiftSamples * kNa * pitch;
        OpticalParams& p = run_.params;
        p.aberrX[0] = k.alongX ? c1 : 0.0;
        p.aberrY[0] = k.alongX ? 0.0 : c1;
        const Image shifted = image();
        EXPECT_NEAR(samplesOfPhase(firstHarmonic(shifted, true) / x0, n),
                    k.alongX ? k.shiftSamples : 0.0, 1e-9);
        EXPECT_NEAR(samplesOfPhase(firstHarmonic(shifted, false) / y0, n),
                    k.alongX ? 0.0 : k.shiftSamples, 1e-9);
        EXPECT_NEAR(total(shifted), total(reference), 1e-12 * total(reference));
    }
}

// For a real mask symmetric about the grid centre, defocus +z and -z give the same intensity:
// the pupil phases are complex conjugates and the conjugate field has the same modulus. The
// source points come in mirror pairs with opposite shifts (no shift value here is a half-way
// case), so the partially coherent sum keeps the symmetry.
TEST_F(ImagingPhysicsTest, PlusAndMinusDefocusGiveTheSameIntensity) {
    struct SymmetricMask {
        const char* name;
        std::vector<MaskRect> rects;
    };
    const SymmetricMask masks[] = {
        {"contact hole", {{1.0, 0.0, -2, 2, -2, 2}}},
        {"three lines",
         {{1.0, 0.0, -7, -5, -10, 10}, {1.0, 0.0, -1, 1, -10, 10}, {1.0, 0.0, 5, 7, -10, 10}}},
        {"attenuated cross", {{0.25, 0.0, -8, 8, -1.5, 1.5}, {0.25, 0.0, -1.5, 1.5, -8, 8}}},
    };
    for (const SymmetricMask& mask : masks) {
        setRects(mask.rects);
        setOptics(32, 25.0, 0.5);
        run_.params.defocus = 0.0;
        const Image focused = image();
        for (double z : {100.0, 250.0}) {
            SCOPED_TRACE(::testing::Message() << mask.name << " defocus " << z);
            run_.params.defocus = z;
            const Image plus = image();
            run_.params.defocus = -z;
            const Image minus = image();
            const double scale = maxOf(focused);
            EXPECT_LT(maxDifference(plus, minus), 1e-12 * scale);
            EXPECT_GT(maxDifference(plus, focused), 1e-2 * scale);  // defocus does act
        }
    }
}

}  // namespace
}  // namespace aerial
