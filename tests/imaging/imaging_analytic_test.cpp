// The physical imaging model against results derived by hand: clear and opaque fields, the
// partially coherent two-beam contrast of a grating (overlap area of two discs), the cut-off,
// the vector two-beam image, tilt, the symmetry of defocus, the exact defocus phase, and the
// independence of the result from pixel size and thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "physical/imaging/image.hpp"
#include "physical/imaging/mask.hpp"
#include "physical/imaging/pupil.hpp"
#include "physical/imaging/source.hpp"

namespace aerial::imaging {
namespace {

constexpr double kLambda = 193.0;

Scene gratingScene(double pitch, double na, double index, Complex lineT, Complex background) {
    Scene s;
    s.optics.wavelength = kLambda;
    s.optics.na = na;
    s.optics.immersionIndex = index;
    s.mask.period = {pitch, pitch};
    s.mask.background = background;
    s.mask.features.push_back(
        std::make_shared<LinesFeature>(pitch, pitch / 2, LineOrientation::Vertical, 0.0, lineT));
    s.image.size = std::array<int, 2>{64, 4};
    return s;
}

struct RowExtremes {
    double max;
    double min;
    double contrast() const { return (max - min) / (max + min); }
};

RowExtremes rowExtremes(const AerialImage& img, int k) {
    RowExtremes e{-1e300, 1e300};
    for (int j = 0; j < img.grid.nx; ++j) {
        e.max = std::max(e.max, img.at(j, k));
        e.min = std::min(e.min, img.at(j, k));
    }
    return e;
}

// Area of the intersection of two discs of radii R and r with centres d apart.
double discOverlap(double d, double big, double small) {
    if (d >= big + small) {
        return 0.0;
    }
    if (d <= std::abs(big - small)) {
        return kPi * std::min(big, small) * std::min(big, small);
    }
    const double a =
        small * small * std::acos((d * d + small * small - big * big) / (2 * d * small));
    const double b = big * big * std::acos((d * d + big * big - small * small) / (2 * d * big));
    const double c = 0.5 * std::sqrt((-d + small + big) * (d + small - big) * (d - small + big) *
                                     (d + small + big));
    return a + b - c;
}

// Every polarisation under every source shape, each with defocus and Zernike terms (spherical,
// coma, astigmatism), dry and immersed: a clear mask passes only the zero order, whose phase
// drops out of |E|^2, and the normalisation makes it 1.
TEST(ImagingAnalytic, ClearFieldIsOneInEveryMode) {
    struct Optic {
        double na, index, defocus, zernike;
    };
    const Optic optics[] = {{0.93, 1.0, 80.0, 0.05}, {1.35, 1.44, -150.0, 0.2}};
    const Polarization polarizations[] = {Polarization::Scalar, Polarization::X,
                                          Polarization::Y,      Polarization::TE,
                                          Polarization::TM,     Polarization::Unpolarized};
    const SourceShape shapes[] = {SourceShape::Conventional, SourceShape::Annular,
                                  SourceShape::Dipole, SourceShape::Quasar};
    for (const Optic& o : optics) {
        for (Polarization p : polarizations) {
            for (SourceShape shape : shapes) {
                Scene s;
                s.optics.na = o.na;
                s.optics.immersionIndex = o.index;
                s.optics.defocus = o.defocus;
                s.optics.zernike[8] = o.zernike;         // Z9 spherical
                s.optics.zernike[6] = -0.5 * o.zernike;  // Z7 coma
                s.optics.zernike[5] = 0.3 * o.zernike;   // Z6 45-degree astigmatism
                s.optics.polarization = p;
                s.source.shape = shape;
                s.source.sigma = 0.8;
                s.source.sigmaIn = 0.6;
                s.source.sigmaOut = 0.95;
                s.source.sampling = 8;
                s.mask.period = {300.0, 200.0};
                s.mask.background = 1.0;
                s.image.pixel = 20.0;
                const AerialImage img = computeImage(s);
                for (double v : img.intensity) {
                    ASSERT_NEAR(v, 1.0, 1e-12)
                        << "na " << o.na << " polarization " << static_cast<int>(p) << " shape "
                        << static_cast<int>(shape);
                }
            }
        }
    }
}

TEST(ImagingAnalytic, OpaqueMaskIsDark) {
    for (Polarization p : {Polarization::Scalar, Polarization::X, Polarization::TE,
                           Polarization::TM, Polarization::Unpolarized}) {
        Scene s = gratingScene(200.0, 0.93, 1.0, 0.0, 0.0);  // dark lines on a dark background
        s.optics.polarization = p;
        const AerialImage img = computeImage(s);
        for (double v : img.intensity) {
            ASSERT_EQ(v, 0.0);
        }
    }
}

// A 1:1 grating of period p whose +-2 orders cannot reach the pupil and whose +-1 orders cannot
// pass together (p < lambda / na): I(x) = c0^2 + 2 c1^2 F + 4 c0 c1 F cos(2 pi x / p), F the
// fraction of the source disc (radius sigma na / lambda) inside the pupil (radius na / lambda)
// shifted by 1 / p. c0 = 1/2, |c1| = 1/pi. Contrast 4 c0 c1 F / (c0^2 + 2 c1^2 F), within 0.5 %.
TEST(ImagingAnalytic, GratingContrastIsTheDiscOverlapFormula) {
    struct Case {
        double pitch, na, index, sigma;
    };
    const Case cases[] = {
        {128.0, 0.93, 1.0, 0.7},  // near the incoherent cut-off: a thin lens of overlap
        {160.0, 0.93, 1.0, 0.5}, {180.0, 0.93, 1.0, 0.3},
        {90.0, 1.35, 1.44, 0.8}, {100.0, 1.35, 1.44, 0.95},
    };
    for (const Case& c : cases) {
        Scene s = gratingScene(c.pitch, c.na, c.index, 0.0, 1.0);
        s.source.sigma = c.sigma;
        const double big = c.na / kLambda;
        const double small = c.sigma * big;
        const double f = discOverlap(1.0 / c.pitch, big, small) / (kPi * small * small);
        const double c0 = 0.5;
        const double c1 = 1.0 / kPi;
        const double expected = 4 * c0 * c1 * f / (c0 * c0 + 2 * c1 * c1 * f);
        const double got = rowExtremes(computeImage(s), 0).contrast();
        EXPECT_NEAR(got / expected, 1.0, 0.005)
            << "pitch " << c.pitch << " sigma " << c.sigma << ": " << got << " vs " << expected;
    }
}

// Beyond lambda / (na (1 + sigma)) no first order reaches the pupil from any source point.
TEST(ImagingAnalytic, GratingBeyondTheCutOffIsFlat) {
    struct Case {
        double pitch, na, sigma;
    };
    for (const Case& c : {Case{107.0, 0.93, 0.7}, Case{120.0, 0.93, 0.7}, Case{75.0, 1.35, 0.9}}) {
        Scene s = gratingScene(c.pitch, c.na, c.na > 1 ? 1.44 : 1.0, 0.0, 1.0);
        s.source.sigma = c.sigma;
        ASSERT_GT(c.pitch, 0.0);
        ASSERT_LT(c.pitch, kLambda / (c.na * (1 + c.sigma)));
        const RowExtremes e = rowExtremes(computeImage(s), 1);
        EXPECT_NEAR(e.max, 0.25, 1e-12);
        EXPECT_NEAR(e.min, 0.25, 1e-12);
    }
}

// Alternating phase-shift grating (t = +1, -1), coherent on axis: only the +-1 orders, at
// n sin(theta) = lambda / p. TE (field along the lines, y) interferes fully: contrast 1; TM
// (x) has the parallel parts cos(theta) and the opposite axial parts sin(theta): contrast
// |cos 2 theta|; unpolarised light their mean (both have the same mean intensity).
TEST(ImagingAnalytic, VectorTwoBeamContrast) {
    struct Case {
        double pitch, na, index;
    };
    const Case cases[] = {
        {150.0, 1.35, 1.44}, {200.0, 1.35, 1.44}, {300.0, 1.35, 1.44}, {250.0, 0.93, 1.0}};
    for (const Case& c : cases) {
        const double sinTheta = kLambda / (c.index * c.pitch);
        const double cos2 = 1.0 - 2.0 * sinTheta * sinTheta;
        ASSERT_LE(1.0 / c.pitch, c.na / kLambda);  // the first orders pass
        ASSERT_GT(3.0 / c.pitch, c.na / kLambda);  // the third do not
        struct Mode {
            Polarization p;
            double contrast;
        };
        const Mode modes[] = {{Polarization::Y, 1.0},
                              {Polarization::X, std::abs(cos2)},
                              {Polarization::Unpolarized, 0.5 * (1.0 + cos2)},
                              {Polarization::Scalar, 1.0}};
        for (const Mode& m : modes) {
            Scene s = gratingScene(c.pitch, c.na, c.index, -1.0, 1.0);
            s.source.sigma = 0.0;
            s.optics.polarization = m.p;
            s.image.size = std::array<int, 2>{200, 2};
            const RowExtremes e = rowExtremes(computeImage(s), 0);
            EXPECT_NEAR(e.contrast(), m.contrast, 1e-9)
                << "pitch " << c.pitch << " mode " << static_cast<int>(m.p);
        }
    }
}

// The same with azimuthal (te) and radial (tm) light from a narrow dipole along x: its two poles
// carry y and x polarisation, and the +-1 orders of each pole straddle the axis symmetrically
// when sigma = lambda / (2 p na). Two-beam image of a binary 1:1 grating: contrast ratio TM/TE
// = |cos 2 theta| with n sin(theta) = lambda / (2 p).
TEST(ImagingAnalytic, AzimuthalAndRadialDipole) {
    const double pitch = 100.0;
    const double na = 1.35;
    const double index = 1.44;
    const double sigma = kLambda / (2 * pitch * na);
    const double sinTheta = kLambda / (2 * index * pitch);
    double contrast[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        Scene s = gratingScene(pitch, na, index, 0.0, 1.0);
        s.source.shape = SourceShape::Dipole;
        s.source.sigmaIn = sigma - 0.002;
        s.source.sigmaOut = sigma + 0.002;
        s.source.openingAngle = 0.2;
        s.optics.polarization = i == 0 ? Polarization::TE : Polarization::TM;
        s.image.size = std::array<int, 2>{200, 2};
        contrast[i] = rowExtremes(computeImage(s), 0).contrast();
    }
    EXPECT_NEAR(contrast[1] / contrast[0], std::abs(1 - 2 * sinTheta * sinTheta), 1e-4);
    // TE two-beam: 2 |c0 c1| / (c0^2 + c1^2) with c0 = 1/2, c1 = 1/pi.
    EXPECT_NEAR(contrast[0], 2 * 0.5 / kPi / (0.25 + 1 / (kPi * kPi)), 1e-4);
}

// Z2 = c adds the phase 2 pi c fx lambda / na: the image moves by -c lambda / na. The shift is
// chosen as a whole number of pixels, so the two images agree pixel for pixel.
TEST(ImagingAnalytic, TiltMovesTheImage) {
    struct Case {
        Polarization p;
        SourceShape shape;
        int shiftPixels;
    };
    const Case cases[] = {{Polarization::Scalar, SourceShape::Conventional, 5},
                          {Polarization::X, SourceShape::Annular, -3},
                          {Polarization::Unpolarized, SourceShape::Conventional, 7}};
    for (const Case& c : cases) {
        Scene s;
        s.optics.na = 0.93;
        s.optics.polarization = c.p;
        s.source.shape = c.shape;
        s.mask.period = {400.0, 400.0};
        s.mask.features.push_back(std::make_shared<RectFeature>(-100, 20, -60, 90, 1.0));
        s.mask.features.push_back(std::make_shared<RectFeature>(60, 90, -150, 0, Complex(0, 1)));
        s.image.pixel = 8.0;
        const AerialImage plain = computeImage(s);
        const double shift = 8.0 * c.shiftPixels;
        s.optics.zernike[1] = shift * s.optics.na / s.optics.wavelength;
        const AerialImage tilted = computeImage(s);
        const int nx = plain.grid.nx;
        for (int k = 0; k < plain.grid.ny; ++k) {
            for (int j = 0; j < nx; ++j) {
                ASSERT_NEAR(tilted.at(j, k), plain.at(((j + c.shiftPixels) % nx + nx) % nx, k),
                            1e-10);
            }
        }
    }
}

// For a mask symmetric about the origin (real, even spectrum), a symmetric source and no
// aberration, the images at +z and -z are the same: conjugating the field maps one onto the other.
TEST(ImagingAnalytic, PlusAndMinusDefocusGiveTheSameImage) {
    struct Case {
        Polarization p;
        SourceShape shape;
        double z;
    };
    const Case cases[] = {{Polarization::Scalar, SourceShape::Conventional, 100.0},
                          {Polarization::TE, SourceShape::Annular, 60.0},
                          {Polarization::Unpolarized, SourceShape::Quadrupole, 150.0}};
    for (const Case& c : cases) {
        Scene s;
        s.optics.na = 1.35;
        s.optics.immersionIndex = 1.44;
        s.optics.polarization = c.p;
        s.source.shape = c.shape;
        s.mask.period = {320.0, 320.0};
        s.mask.features.push_back(std::make_shared<HolesFeature>(std::array<double, 2>{160, 160},
                                                                 std::array<double, 2>{70, 90},
                                                                 std::array<double, 2>{0, 0}, 1.0));
        s.image.pixel = 10.0;
        s.optics.defocus = c.z;
        const AerialImage plus = computeImage(s);
        s.optics.defocus = -c.z;
        const AerialImage minus = computeImage(s);
        double peak = 0.0;
        for (std::size_t i = 0; i < plus.intensity.size(); ++i) {
            ASSERT_NEAR(plus.intensity[i], minus.intensity[i], 1e-10);
            peak = std::max(peak, std::abs(plus.intensity[i]));
        }
        EXPECT_GT(peak, 0.05);
    }
}

// Three-beam image of a binary grating, coherent on axis, at defocus z: the first harmonic of
// I(x) is 4 c0 c1 cos(delta) with the exact phase difference between the +-1 and 0 orders,
// delta = 2 pi z (sqrt(n^2 / lambda^2 - 1 / p^2) - n / lambda). The paraxial phase
// -pi z lambda / (n p^2) would differ by far more than the tolerance.
TEST(ImagingAnalytic, DefocusPhaseIsExact) {
    struct Case {
        double pitch, na, index, z;
    };
    const Case cases[] = {
        {220.0, 0.93, 1.0, 150.0}, {150.0, 1.35, 1.44, 200.0}, {300.0, 0.93, 1.0, -400.0}};
    for (const Case& c : cases) {
        Scene s = gratingScene(c.pitch, c.na, c.index, 0.0, 1.0);
        s.source.sigma = 0.0;
        s.optics.defocus = c.z;
        s.image.size = std::array<int, 2>{64, 1};
        const AerialImage img = computeImage(s);
        double h1 = 0.0;
        for (int j = 0; j < 64; ++j) {
            h1 += img.at(j, 0) * std::cos(2 * kPi * img.grid.pixel[0] * j / c.pitch +
                                          2 * kPi * img.grid.x0 / c.pitch);
        }
        h1 *= 2.0 / 64.0;
        const double n = c.index;
        const double delta =
            2 * kPi * c.z *
            (std::sqrt(n * n / (kLambda * kLambda) - 1 / (c.pitch * c.pitch)) - n / kLambda);
        const double paraxial = -kPi * c.z * kLambda / (n * c.pitch * c.pitch);
        const double c1 = -1.0 / kPi;  // dark lines centred at 0
        EXPECT_NEAR(h1, 4 * 0.5 * c1 * std::cos(delta), 1e-12);
        EXPECT_GT(std::abs(std::cos(delta) - std::cos(paraxial)), 1e-4);
    }
}

// The image is the band-limited intensity evaluated exactly at each pixel: a finer pixel, or a
// pixel that does not divide the period (direct Fourier series), gives the same values where the
// grids share points.
TEST(ImagingAnalytic, PixelDoesNotChangeValuesAtSharedPoints) {
    Scene s;
    s.optics.na = 0.93;
    s.optics.polarization = Polarization::TM;
    s.source.shape = SourceShape::Annular;
    s.mask.period = {640.0, 640.0};
    s.mask.features.push_back(std::make_shared<RectFeature>(-100, 35, -60, 90, 1.0));
    s.mask.features.push_back(std::make_shared<RectFeature>(120, 200, -250, 0, 0.5));
    struct Case {
        double pixel;
        bool periodic;
    };
    s.image.pixel = 5.0;
    const AerialImage fine = computeImage(s);
    ASSERT_TRUE(fine.grid.periodicX);
    for (const Case& c :
         {Case{10.0, true}, Case{20.0, true}, Case{7.0, false}, Case{15.0, false}}) {
        s.image.pixel = c.pixel;
        const AerialImage coarse = computeImage(s);
        ASSERT_EQ(coarse.grid.periodicX, c.periodic);
        int compared = 0;
        for (int k = 0; k < coarse.grid.ny; ++k) {
            for (int j = 0; j < coarse.grid.nx; ++j) {
                const double x = coarse.grid.x0 + coarse.grid.pixel[0] * j;
                const double y = coarse.grid.y0 + coarse.grid.pixel[1] * k;
                const double fj = (x - fine.grid.x0) / fine.grid.pixel[0];
                const double fk = (y - fine.grid.y0) / fine.grid.pixel[1];
                if (std::abs(fj - std::round(fj)) < 1e-9 && std::abs(fk - std::round(fk)) < 1e-9) {
                    ASSERT_NEAR(coarse.at(j, k),
                                fine.at(static_cast<int>(std::lround(fj)),
                                        static_cast<int>(std::lround(fk))),
                                1e-11);
                    ++compared;
                }
            }
        }
        EXPECT_GT(compared, 50) << c.pixel;
    }
}

// Blocks of source points are merged in block order whatever finishes first: the same bits for
// any thread count, on the FFT path (the pixel divides the period) and the direct one, scalar
// and vector (six units per point, chunks that straddle points).
TEST(ImagingAnalytic, ThreadCountDoesNotChangeTheResult) {
    struct Case {
        Polarization polarization;
        double pixel;
    };
    for (const Case& c : {Case{Polarization::Unpolarized, 8.0}, Case{Polarization::TE, 7.0},
                          Case{Polarization::Scalar, 13.0}}) {
        Scene s;
        s.optics.na = 1.35;
        s.optics.immersionIndex = 1.44;
        s.optics.polarization = c.polarization;
        s.optics.zernike[6] = 0.05;
        s.source.shape = SourceShape::Annular;
        s.mask.period = {400.0, 400.0};
        s.mask.features.push_back(std::make_shared<RectFeature>(-100, 35, -60, 90, 1.0));
        s.image.pixel = c.pixel;
        ImagingOptions one;
        one.threads = 1;
        const AerialImage reference = computeImage(s, one);
        ASSERT_GT(reference.sourcePointCount, 100u);
        ASSERT_EQ(reference.grid.periodicX, c.pixel == 8.0);
        for (int threads : {2, 3, 8, 16}) {
            ImagingOptions o;
            o.threads = threads;
            const AerialImage img = computeImage(s, o);
            ASSERT_EQ(img.intensity, reference.intensity)
                << threads << " threads, pixel " << c.pixel;
        }
    }
}

// What docs/physics.md says of sigma and of the radiometric normalisation, in closed form: a
// source point at sigma has the frequency sigma NA / lambda and the direction sine sigma NA / n in
// the medium; the clear field is one number for the whole source, sum w_s r(f_s)^2 with
// r^2 = cos(theta_mask) / cos(theta_wafer), so the image of a clear mask is 1 while an oblique
// point counts r^2 times its weight (1e-12).
TEST(ImagingPhysics, SigmaIsAFrequencyAndTheClearFieldSumsTheRadiometricWeights) {
    Scene scene;
    scene.optics.wavelength = 193.0;
    scene.optics.na = 1.35;
    scene.optics.immersionIndex = 1.44;
    scene.optics.reduction = 4.0;
    scene.optics.polarization = Polarization::Y;
    scene.mask.period = {200.0, 200.0};
    scene.mask.background = 1.0;
    SourceSettings settings;
    settings.sigma = 0.8;
    const std::vector<SourcePoint> all = sourcePoints(settings, scene.optics);
    const auto outer = std::max_element(all.begin(), all.end(), [](const auto& a, const auto& b) {
        return std::hypot(a.sigma[0], a.sigma[1]) < std::hypot(b.sigma[0], b.sigma[1]);
    });
    const double s = std::hypot(outer->sigma[0], outer->sigma[1]);
    EXPECT_NEAR(std::hypot(outer->frequency[0], outer->frequency[1]), s * 1.35 / 193.0, 1e-15);
    EXPECT_NEAR(std::hypot(outer->direction[0], outer->direction[1]), s * 1.35 / 1.44, 1e-12);

    SourcePoint axis = all.front();
    axis.sigma = {0.0, 0.0};
    axis.frequency = {0.0, 0.0};
    axis.direction = directionCosines(0.0, 0.0, scene.optics);
    axis.weight = 0.5;
    SourcePoint oblique = *outer;
    oblique.weight = 0.5;
    const double f = s * 1.35 / 193.0;
    const double cosMask = std::sqrt(1.0 - std::pow(193.0 * f / 4.0, 2));
    const double cosWafer = std::sqrt(1.0 - std::pow(193.0 * f / 1.44, 2));
    ImageSampling sampling;
    sampling.size = std::array<int, 2>{8, 8};
    const ImageGrid grid = imageGrid(sampling, scene.mask, scene.optics);
    const AerialImage image = computeImage(scene, {axis, oblique}, grid);
    EXPECT_NEAR(image.clearField, 0.5 + 0.5 * cosMask / cosWafer, 1e-12);
    for (double v : image.intensity) {
        ASSERT_NEAR(v, 1.0, 1e-12);
    }
}

}  // namespace
}  // namespace aerial::imaging
