#include "engine/optics/partially_coherent_image.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "engine/model/run_data.hpp"
#include "engine/optics/pupil_transform.hpp"
#include "support/run_data.hpp"

namespace aerial {
namespace {

constexpr double kSentinel = 5.5;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

using Complex = std::complex<double>;
using Grid = std::vector<std::vector<Complex>>;  // the N x N block

class PartiallyCoherentImageTest : public ::testing::Test {
  protected:
    testing::RunData run_;

    void SetUp() override { run_.fillGrids(kSentinel); }

    // pupilRadius = (pitch * na * N) / wavelength; shift of point i = i * sigma * radius / 2.
    void setParams(int n, double pitch, double wavelength, double na, double sigma) {
        OpticalParams& p = run_.params;
        p.gridSize = n;
        p.pitch = pitch;
        p.wavelength = wavelength;
        p.na = na;
        p.sigma = sigma;
    }

    void putField(const Grid& g) {
        for (std::size_t r = 0; r < g.size(); ++r) {
            for (std::size_t c = 0; c < g.size(); ++c) {
                run_.spectrum.re[r][c] = g[r][c].real();
                run_.spectrum.im[r][c] = g[r][c].imag();
            }
        }
    }

    static Grid gridOf(int n, const FieldGrid& re, const FieldGrid& im) {
        Grid g(n, std::vector<Complex>(n));
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) {
                g[r][c] = {re[r][c], im[r][c]};
            }
        }
        return g;
    }

    Grid field() { return gridOf(run_.params.gridSize, run_.spectrum.re, run_.spectrum.im); }

    // The image-plane field of the last source point, (2, 0), that the imaging stage leaves in
    // its workspace (the points go in waves of one per lane).
    Grid lastPointField() {
        const auto& sources = run_.work.imaging->sources;
        const ImagingWorkspace::Source& last = *sources[(kSourceCount - 1) % sources.size()];
        return gridOf(run_.params.gridSize, last.re, last.im);
    }

    // The image-plane field of a pupil-plane field, through the transform on its own.
    Grid transformed(const Grid& pupilField) {
        putField(pupilField);
        run_.transform2D();
        return field();
    }

    // A spectrum with no symmetry and no zeros.
    Grid someSpectrum(int n) {
        Grid g(n, std::vector<Complex>(n));
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) {
                g[r][c] = {0.1 + 0.05 * r - 0.03 * c + 0.01 * r * c, 0.2 - 0.04 * r * r + 0.07 * c};
            }
        }
        return g;
    }

    // One sample z at offset (dr, dc) from [halfInt][halfInt].
    Grid singleSample(int n, int dr, int dc, Complex z) {
        Grid g(n, std::vector<Complex>(n, 0.0));
        g[halfInt(n) + dr][halfInt(n) + dc] = z;
        return g;
    }

    // II = scale * |field|^2, to a relative tolerance (the rounding of a sum of 13 terms).
    void expectIntensity(const Grid& expectedField, double scale, double tolerance) {
        const int n = static_cast<int>(expectedField.size());
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) {
                const double expected = scale * std::norm(expectedField[r][c]);
                ASSERT_NEAR(run_.image[r][c], expected, tolerance * std::max(1.0, expected))
                    << r << "," << c;
            }
        }
    }

    void expectUniformIntensity(int n, double value, double tolerance) {
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) {
                ASSERT_NEAR(run_.image[r][c], value, tolerance) << r << "," << c;
            }
        }
    }

    void expectFieldZero() {
        for (const auto& row : lastPointField()) {
            for (const Complex& v : row) {
                ASSERT_EQ(v, Complex(0.0, 0.0));
            }
        }
    }
};

// sigma = 0: every point sees the unshifted spectrum, II is one coherent image (13 equal terms
// over 13), and the field left behind is that image's field.
TEST_F(PartiallyCoherentImageTest, ZeroSigmaGivesTheCoherentImage) {
    for (int n : {8, 7}) {
        SCOPED_TRACE(n);
        setParams(n, 1.0, 1.0, 0.25, 0.0);  // pupil radius N / 4
        run_.params.defocus = 0.4;
        run_.params.aberrX[2] = 0.05;
        const Grid spectrum = someSpectrum(n);
        const int h = halfInt(n);
        const double radius = n / 4.0;
        Grid cut = spectrum;
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) {
                if ((r - h) * (r - h) + (c - h) * (c - h) > radius * radius) {
                    cut[r][c] = 0.0;
                }
            }
        }
        const Grid coherent = transformed(cut);
        putField(spectrum);
        run_.computeImage();
        expectIntensity(coherent, 1.0, 1e-14);
        EXPECT_EQ(lastPointField(), coherent);
    }
}

// na = 0: only the centre passes the pupil and the transform divides by na: NaN everywhere.
TEST_F(PartiallyCoherentImageTest, ZeroNaGivesNanEverywhere) {
    for (int n : {2, 5}) {
        SCOPED_TRACE(n);
        setParams(n, 1.0, 1.0, 0.0, 0.5);
        putField(someSpectrum(n));
        run_.computeImage();
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) {
                ASSERT_TRUE(std::isnan(run_.image[r][c])) << r << "," << c;
            }
        }
    }
}

// Pupil radius exactly 2: a sample on the circle passes, one just outside is cut. A single
// interior sample images to the uniform intensity |z|^2.
TEST_F(PartiallyCoherentImageTest, PointOnThePupilCircleIsInside) {
    struct PupilCase {
        int dr;
        int dc;
        bool inside;
    };
    const PupilCase cases[] = {
        {2, 0, true},    {-2, 0, true}, {0, 2, true},    {0, -2, true},  {1, 1, true},
        {-1, 1, true},   {0, 0, true},  {2, 1, false},   {-2, 1, false}, {2, -1, false},
        {-2, -1, false}, {1, 2, false}, {-1, -2, false}, {3, 0, false},  {0, -3, false},
    };
    const int n = 8;
    for (const PupilCase& k : cases) {
        SCOPED_TRACE(::testing::Message() << "offset " << k.dr << "," << k.dc);
        setParams(n, 1.0, 4.0, 1.0, 0.0);  // radius ((1 * 1) * 8) / 4 = 2
        putField(singleSample(n, k.dr, k.dc, {0.6, 0.8}));
        run_.computeImage();
        if (k.inside) {
            expectUniformIntensity(n, 1.0, 1e-14);
        } else {
            expectUniformIntensity(n, 0.0, 0.0);
        }
    }
}

// With pupil radius 0.5 only the centre passes, so each point images the one spectrum sample
// its shift brings there. Shift values are exactly +-2.5 (i = +-1) and +-5 (i = +-2):
// 2.5 rounds to 3 and -2.5 to -2.
TEST_F(PartiallyCoherentImageTest, HalfwayShiftRoundsUp) {
    struct ShiftCase {
        int dr;
        int dc;
        int points;  // source points whose shift is (dr, dc)
    };
    const ShiftCase cases[] = {
        {3, 0, 1},  {-2, 0, 1}, {-3, 0, 0},  {2, 0, 0}, {5, 0, 1}, {-5, 0, 1},
        {0, 3, 1},  {0, -2, 1}, {0, -3, 0},  {0, 2, 0}, {3, 3, 1}, {-2, -2, 1},
        {-2, 3, 1}, {3, -2, 1}, {-3, -3, 0}, {0, 0, 1},
    };
    const int n = 16;
    for (const ShiftCase& k : cases) {
        SCOPED_TRACE(::testing::Message() << "offset " << k.dr << "," << k.dc);
        setParams(n, 1.0, 1.0, 1.0 / 32.0, 10.0);
        putField(singleSample(n, k.dr, k.dc, {0.0, -1.0}));
        run_.computeImage();
        expectUniformIntensity(n, k.points / 13.0, 1e-14);
    }
}

// The field of the last point is the image of point (2, 0) alone: its pupil cut of the spectrum
// shifted by di = 2 along the first index. The spectrum itself is left as it was.
TEST_F(PartiallyCoherentImageTest, FieldOfTheLastPointAndSpectrumUnchanged) {
    const int n = 8;
    const int h = halfInt(n);
    setParams(n, 1.0, 1.0, 0.3125, 0.75);  // radius 2.5; shift of i = 2: 1.875 -> 2
    run_.params.defocus = -0.2;
    run_.params.aberrY[0] = 0.03;
    const Grid spectrum = someSpectrum(n);
    Grid cut(n, std::vector<Complex>(n, 0.0));
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
            if ((r - h) * (r - h) + (c - h) * (c - h) <= 6.25 && r + 2 < n) {
                cut[r][c] = spectrum[r + 2][c];
            }
        }
    }
    const Grid expected = transformed(cut);
    putField(spectrum);
    run_.computeImage();
    EXPECT_EQ(lastPointField(), expected);
    EXPECT_EQ(field(), spectrum);
}

// Shifts of N or more, or shifts that are not finite or do not fit 32 bits, give that point an
// all-zero field: the last point's field is zero and only the points that keep a usable shift
// contribute. Pupil radius 8 covers the whole 8 x 8 grid; the shift of i = 2 is 8 sigma.
TEST_F(PartiallyCoherentImageTest, UnusableShiftsGiveZeroFields) {
    // LastPointOnly: the i = +-1 points keep part of the spectrum; only the last field is known.
    enum class Expect { LastPointOnly, CentreOnly, Nothing };
    struct ShiftCase {
        double sigma;
        Expect expect;
    };
    const ShiftCase cases[] = {
        {1.25, Expect::LastPointOnly},  // shifts 5 and 10
        {1e6, Expect::CentreOnly},
        {-1e10, Expect::CentreOnly},
        {1e300, Expect::CentreOnly},
        {268435455.875, Expect::CentreOnly},  // shift of i = 2 exactly 2^31 - 1
        {268435456.0, Expect::CentreOnly},    // 2^31: does not fit
        {kInf, Expect::Nothing},              // 0 * inf: even the centre point's shift is NaN
        {-kInf, Expect::Nothing},
        {kNan, Expect::Nothing},
    };
    const int n = 8;
    for (const ShiftCase& k : cases) {
        SCOPED_TRACE(::testing::Message() << "sigma " << k.sigma);
        setParams(n, 1.0, 1.0, 1.0, k.sigma);
        const Grid spectrum = someSpectrum(n);
        const Grid centre = transformed(spectrum);
        putField(spectrum);
        run_.computeImage();
        expectFieldZero();
        if (k.expect == Expect::Nothing) {
            expectUniformIntensity(n, 0.0, 0.0);
        } else if (k.expect == Expect::CentreOnly) {
            expectIntensity(centre, 1.0 / 13.0, 1e-14);
        }
    }
}

// A shift of exactly N along i = 2 also empties that point's field.
TEST_F(PartiallyCoherentImageTest, ShiftOfExactlyNGivesZeroField) {
    const int n = 8;
    setParams(n, 1.0, 1.0, 1.0, 1.0);  // shift of i = 2: 8
    putField(someSpectrum(n));
    run_.computeImage();
    expectFieldZero();
}

// A wavelength of 0 makes every shift NaN and the transform NaN: the call completes, II is NaN
// for N >= 2 and 0 for N = 1 (no trapezoid segment).
TEST_F(PartiallyCoherentImageTest, ZeroWavelengthCompletes) {
    for (int n : {1, 6}) {
        SCOPED_TRACE(n);
        setParams(n, 1.0, 0.0, 0.9, 0.5);
        putField(someSpectrum(n));
        run_.computeImage();
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) {
                if (n == 1) {
                    EXPECT_EQ(run_.image[r][c], 0.0);
                } else {
                    EXPECT_TRUE(std::isnan(run_.image[r][c])) << r << "," << c;
                }
            }
        }
    }
}

// Nothing outside the N x N block is read or written; N <= 0 writes nothing at all.
TEST_F(PartiallyCoherentImageTest, WritesOnlyTheNByNBlock) {
    for (int n : {-2, 0, 5}) {
        SCOPED_TRACE(n);
        run_.fillGrids(kSentinel);
        setParams(n, 1.0, 1.0, 0.5, 0.5);
        if (n > 0) {
            putField(someSpectrum(n));
        }
        run_.computeImage();
        const testing::RunData& s = run_;
        for (int r = 0; r < kGridMax; ++r) {
            for (int c = 0; c < kGridMax; ++c) {
                if (r < n && c < n) {
                    ASSERT_TRUE(std::isfinite(s.image[r][c]));
                    ASSERT_NE(s.image[r][c], kSentinel);
                    continue;
                }
                ASSERT_EQ(s.image[r][c], kSentinel) << r << "," << c;
                ASSERT_EQ(s.spectrum.re[r][c], kSentinel) << r << "," << c;
                ASSERT_EQ(s.spectrum.im[r][c], kSentinel) << r << "," << c;
            }
        }
    }
}

}  // namespace
}  // namespace aerial
