#include "engine/optics/pupil_transform.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "engine/model/run_data.hpp"
#include "support/run_data.hpp"

namespace aerial {
namespace {

constexpr double kSentinel = -3.5;
constexpr int kLineLength = 1100;  // longer than any line, to see writes beyond N

using Complex = std::complex<double>;

struct Line {
    std::array<double, kLineLength> re;
    std::array<double, kLineLength> im;

    Line() {
        re.fill(kSentinel);
        im.fill(kSentinel);
    }
    explicit Line(const std::vector<Complex>& samples) : Line() {
        for (std::size_t k = 0; k < samples.size(); ++k) {
            re[k] = samples[k].real();
            im[k] = samples[k].imag();
        }
    }
    Complex operator[](int k) const { return {re[k], im[k]}; }
    void transform(const OpticalParams& p, AxisSet axis) {
        pupilTransform1D(p, re.data(), im.data(), axis);
    }
    bool untouchedFrom(int n) const {
        for (int k = n; k < kLineLength; ++k) {
            if (re[k] != kSentinel || im[k] != kSentinel) {
                return false;
            }
        }
        return true;
    }
};

class PupilTransformTest : public ::testing::Test {
  protected:
    testing::RunData run_;

    void SetUp() override { setGrid(8); }

    // pitch 1, wavelength 1, na 0.5, no defocus, no wavefront error.
    void setGrid(int n) {
        OpticalParams& p = run_.params;
        p.gridSize = n;
        p.pitch = 1.0;
        p.wavelength = 1.0;
        p.na = 0.5;
    }
};

TEST_F(PupilTransformTest, NonPositiveSizeChangesNothing) {
    for (int n : {0, -3}) {
        SCOPED_TRACE(n);
        setGrid(n);
        Line line({{1.0, 2.0}, {3.0, 4.0}});
        const Line before = line;
        line.transform(run_.params, AxisSet::Y);
        EXPECT_EQ(line.re, before.re);
        EXPECT_EQ(line.im, before.im);

        run_.fillGrids(kSentinel);
        run_.transform2D();
        for (int r = 0; r < kGridMax; ++r) {
            for (int c = 0; c < kGridMax; ++c) {
                ASSERT_EQ(run_.spectrum.re[r][c], kSentinel);
                ASSERT_EQ(run_.spectrum.im[r][c], kSentinel);
            }
        }
    }
}

// One sample has no trapezoid segment: it becomes 0.
TEST_F(PupilTransformTest, SizeOneGivesZero) {
    setGrid(1);
    run_.params.defocus = 0.3;
    Line line(std::vector<Complex>{{2.5, -1.0}});
    line.transform(run_.params, AxisSet::X);
    EXPECT_EQ(line[0], Complex(0.0, 0.0));
    EXPECT_TRUE(line.untouchedFrom(1));

    run_.fillGrids(kSentinel);
    run_.transform2D();
    EXPECT_EQ(run_.spectrum.re[0][0], 0.0);
    EXPECT_EQ(run_.spectrum.im[0][0], 0.0);
    EXPECT_EQ(run_.spectrum.re[0][1], kSentinel);
    EXPECT_EQ(run_.spectrum.re[1][0], kSentinel);
}

// Two samples at x = -1, 0: output 0 (xj = -1) has the phase pi on z0, output 1 none.
TEST_F(PupilTransformTest, SizeTwoIsHalfDifferenceAndHalfSum) {
    setGrid(2);
    const std::pair<Complex, Complex> cases[] = {
        {{1.0, 0.0}, {0.0, 0.0}},
        {{0.0, 0.0}, {0.0, 1.0}},
        {{3.0, -2.0}, {0.5, 4.0}},
        {{-1e3, 7.0}, {2e3, -0.25}},
    };
    for (const auto& [z0, z1] : cases) {
        SCOPED_TRACE(::testing::Message() << z0 << " " << z1);
        Line line({z0, z1});
        line.transform(run_.params, AxisSet::Y);
        const Complex expected0 = 0.5 * (z1 - z0);
        const Complex expected1 = 0.5 * (z0 + z1);
        // sin(kPi) is about 3e-15, not 0: rounding of order 1e-14 relative to the samples.
        const double tolerance = 1e-14 * (std::abs(z0) + std::abs(z1));
        EXPECT_NEAR(line[0].real(), expected0.real(), tolerance);
        EXPECT_NEAR(line[0].imag(), expected0.imag(), tolerance);
        EXPECT_NEAR(line[1].real(), expected1.real(), tolerance);
        EXPECT_NEAR(line[1].imag(), expected1.imag(), tolerance);
        EXPECT_TRUE(line.untouchedFrom(2));
    }
}

// Even N: at j = N/2 the output position is 0, every phase is exactly 0 and the trapezoid sum of
// ones is N - 1. Odd N: the positions are half-integers; at j = 0 the terms alternate and cancel.
TEST_F(PupilTransformTest, LineOfOnes) {
    for (int n : {2, 4, 8, 128}) {
        SCOPED_TRACE(n);
        setGrid(n);
        Line line(std::vector<Complex>(n, 1.0));
        line.transform(run_.params, AxisSet::Y);
        EXPECT_EQ(line[n / 2], Complex(n - 1, 0.0));
        EXPECT_TRUE(line.untouchedFrom(n));
    }
    for (int n : {3, 5, 7, 9, 127}) {
        SCOPED_TRACE(n);
        setGrid(n);
        Line line(std::vector<Complex>(n, 1.0));
        line.transform(run_.params, AxisSet::X);
        EXPECT_LT(std::abs(line[0]), 1e-11);
        EXPECT_TRUE(line.untouchedFrom(n));
    }
}

// A single sample is multiplied by a pure phase at every output: the modulus is |z| when the
// sample is interior (two segments of weight one half) and |z| / 2 at either end, whatever the
// defocus and the wavefront error.
TEST_F(PupilTransformTest, SingleSampleKeepsItsModulus) {
    struct SingleCase {
        int n;
        int index;
        Complex z;
        double defocus;
        double coefficient;  // every power of both sets
        double expectedModulus;
    };
    const SingleCase cases[] = {
        {6, 2, {0.6, -0.8}, 0.0, 0.0, 1.0},
        {7, 3, {-2.0, 0.0}, 0.0, 0.0, 2.0},
        {6, 0, {0.6, -0.8}, 0.0, 0.0, 0.5},
        {7, 6, {0.0, 3.0}, 0.0, 0.0, 1.5},
        {16, 11, {1.0, 1.0}, 2.5, 0.0, std::numbers::sqrt2},
        {16, 4, {1.0, 1.0}, -1.0, 0.3, std::numbers::sqrt2},
        {9, 8, {0.0, -4.0}, 0.7, -0.2, 2.0},
    };
    for (const SingleCase& k : cases) {
        SCOPED_TRACE(::testing::Message() << "N " << k.n << " index " << k.index);
        setGrid(k.n);
        OpticalParams& p = run_.params;
        p.defocus = k.defocus;
        for (int power = 0; power < 6; ++power) {
            p.aberrX[power] = k.coefficient;
            p.aberrY[power] = -k.coefficient;
        }
        std::vector<Complex> samples(k.n, 0.0);
        samples[k.index] = k.z;
        for (AxisSet axis : {AxisSet::X, AxisSet::Y}) {
            Line line(samples);
            line.transform(run_.params, axis);
            for (int j = 0; j < k.n; ++j) {
                EXPECT_NEAR(std::abs(line[j]), k.expectedModulus, 1e-13) << "output " << j;
            }
        }
    }
}

// The kernel has a positive exponent: a sample at pupil position x = +1 gives
// exp(+i 2 pi x xj / N) at output position xj.
TEST_F(PupilTransformTest, KernelHasPositiveExponent) {
    setGrid(8);
    std::vector<Complex> samples(8, 0.0);
    samples[5] = 1.0;  // x = 5 - 4
    Line line(samples);
    line.transform(run_.params, AxisSet::Y);
    for (int j = 0; j < 8; ++j) {
        const Complex expected = std::polar(1.0, 2.0 * kPi * (j - 4) / 8.0);
        EXPECT_NEAR(line[j].real(), expected.real(), 1e-14) << j;
        EXPECT_NEAR(line[j].imag(), expected.imag(), 1e-14) << j;
    }
}

// The pupil phase at the image centre, from its physical meaning: defocus gives
// -pi * defocus * wavelength * f^2 and a power-k coefficient c gives 2 pi c rho^k / wavelength,
// f = x / (N pitch) the spatial frequency and rho = f wavelength / na the normalised pupil
// coordinate.
TEST_F(PupilTransformTest, PupilPhaseFollowsDefocusAndWavefrontPowers) {
    struct PhaseCase {
        double defocus;
        int power;  // 0: none
        double coefficient;
        int index;  // interior: the ends weigh one half
    };
    const PhaseCase cases[] = {
        {2.0, 0, 0.0, 6},   {-0.7, 0, 0.0, 2},  {0.0, 1, 0.05, 6},
        {0.0, 2, -0.03, 3}, {0.0, 3, 0.02, 5},  {0.0, 4, 0.011, 1},
        {0.0, 5, -0.04, 6}, {0.0, 6, 0.013, 2}, {0.4, 3, 0.01, 5},
    };
    const int n = 8;
    const double pitch = 0.5;
    const double wavelength = 0.25;
    const double na = 0.4;
    for (const PhaseCase& k : cases) {
        SCOPED_TRACE(::testing::Message() << "defocus " << k.defocus << " power " << k.power);
        for (AxisSet axis : {AxisSet::X, AxisSet::Y}) {
            run_.params = OpticalParams{};
            OpticalParams& p = run_.params;
            p.gridSize = n;
            p.pitch = pitch;
            p.wavelength = wavelength;
            p.na = na;
            p.defocus = k.defocus;
            if (k.power > 0) {
                (axis == AxisSet::X ? p.aberrX : p.aberrY)[k.power - 1] = k.coefficient;
            }
            std::vector<Complex> samples(n, 0.0);
            samples[k.index] = 1.0;
            Line line(samples);
            line.transform(run_.params, axis);

            const double f = (k.index - n / 2) / (n * pitch);
            const double rho = f * wavelength / na;
            double phase = -kPi * k.defocus * wavelength * f * f;
            if (k.power > 0) {
                phase += 2.0 * kPi * k.coefficient * std::pow(rho, k.power) / wavelength;
            }
            const Complex expected = std::polar(1.0, phase);
            EXPECT_NEAR(line[n / 2].real(), expected.real(), 1e-13);
            EXPECT_NEAR(line[n / 2].imag(), expected.imag(), 1e-13);
        }
    }
}

// Y selects aberrY; X and every other value select aberrX.
TEST_F(PupilTransformTest, AxisSelectsItsCoefficientSet) {
    const double used[6] = {0.02, -0.01, 0.03, 0.005, -0.02, 0.01};
    const double other[6] = {-0.3, 0.2, 0.1, -0.15, 0.25, -0.05};
    struct AxisCase {
        AxisSet axis;
        bool usesY;
    };
    const AxisCase cases[] = {{AxisSet::Y, true},
                              {AxisSet::X, false},
                              {static_cast<AxisSet>(7), false},
                              {static_cast<AxisSet>(0), false}};
    const std::vector<Complex> samples = {{0.1, 0.2}, {1.0, -0.5}, {0.3, 0.0}, {-0.7, 0.4},
                                          {0.9, 0.9}, {0.0, -1.0}, {0.2, 0.6}};
    auto run = [this, &samples](AxisSet axis, const double* x, const double* y) {
        setGrid(7);
        OpticalParams& p = run_.params;
        p.defocus = 0.1;
        std::copy(x, x + 6, p.aberrX);
        std::copy(y, y + 6, p.aberrY);
        Line line(samples);
        line.transform(run_.params, axis);
        return line;
    };
    for (const AxisCase& k : cases) {
        SCOPED_TRACE(static_cast<int>(k.axis));
        const double* x = k.usesY ? other : used;
        const double* y = k.usesY ? used : other;
        const Line reference = run(k.axis, x, y);
        // Changing the unused set changes nothing, bit for bit.
        const Line unusedChanged = k.usesY ? run(k.axis, used, y) : run(k.axis, x, used);
        EXPECT_EQ(unusedChanged.re, reference.re);
        EXPECT_EQ(unusedChanged.im, reference.im);
        // Changing the used set changes the result.
        const Line usedChanged = k.usesY ? run(k.axis, x, other) : run(k.axis, other, y);
        EXPECT_NE(usedChanged.re, reference.re);
        // The same set gives the same line through either selector.
        const Line viaOther = k.usesY ? run(AxisSet::X, used, other) : run(AxisSet::Y, other, used);
        EXPECT_EQ(viaOther.re, reference.re);
        EXPECT_EQ(viaOther.im, reference.im);
    }
}

// The two-dimensional transform of a product field f(r) g(c) is the product of the transform of f
// with the x coefficients and of g with the y coefficients: x runs along the first index.
TEST_F(PupilTransformTest, TwoDimensionalTransformIsSeparableByAxis) {
    const int n = 6;
    setGrid(n);
    OpticalParams& p = run_.params;
    p.defocus = 0.35;
    const double ax[6] = {0.05, -0.02, 0.04, 0.01, -0.03, 0.02};
    const double ay[6] = {-0.04, 0.03, -0.01, 0.02, 0.05, -0.02};
    std::copy(ax, ax + 6, p.aberrX);
    std::copy(ay, ay + 6, p.aberrY);
    const std::vector<Complex> f = {{0.0, 0.0},  {0.5, 0.1}, {1.0, 0.0},
                                    {0.8, -0.3}, {0.2, 0.4}, {0.0, 0.0}};
    const std::vector<Complex> g = {{0.3, 0.0},  {0.0, 0.7}, {1.0, 1.0},
                                    {-0.4, 0.2}, {0.6, 0.0}, {0.1, -0.1}};
    Line tf(f);
    tf.transform(run_.params, AxisSet::X);
    Line tg(g);
    tg.transform(run_.params, AxisSet::Y);

    run_.fillGrids(kSentinel);
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
            const Complex v = f[r] * g[c];
            run_.spectrum.re[r][c] = v.real();
            run_.spectrum.im[r][c] = v.imag();
        }
    }
    run_.transform2D();
    for (int r = 0; r < kGridMax; ++r) {
        for (int c = 0; c < kGridMax; ++c) {
            const testing::RunData& s = run_;
            if (r >= n || c >= n) {
                ASSERT_EQ(s.spectrum.re[r][c], kSentinel) << r << "," << c;
                ASSERT_EQ(s.spectrum.im[r][c], kSentinel) << r << "," << c;
                continue;
            }
            const Complex expected = tf[r] * tg[c];
            EXPECT_NEAR(s.spectrum.re[r][c], expected.real(), 1e-13) << r << "," << c;
            EXPECT_NEAR(s.spectrum.im[r][c], expected.imag(), 1e-13) << r << "," << c;
        }
    }
}

// A zero pitch, wavelength or na leaves no finite pupil scale: every output is NaN, in 1D and 2D.
TEST_F(PupilTransformTest, ZeroScaleGivesNanEverywhere) {
    enum class Zeroed { Pitch, Wavelength, Na };
    for (Zeroed zeroed : {Zeroed::Pitch, Zeroed::Wavelength, Zeroed::Na}) {
        for (int n : {2, 5}) {
            SCOPED_TRACE(::testing::Message()
                         << "parameter " << static_cast<int>(zeroed) << " N " << n);
            setGrid(n);
            OpticalParams& p = run_.params;
            (zeroed == Zeroed::Pitch        ? p.pitch
             : zeroed == Zeroed::Wavelength ? p.wavelength
                                            : p.na) = 0.0;
            std::vector<Complex> samples(n, 0.0);
            samples[0] = {1.0, 0.5};
            Line line(samples);
            line.transform(run_.params, AxisSet::Y);
            for (int j = 0; j < n; ++j) {
                EXPECT_TRUE(std::isnan(line.re[j]) && std::isnan(line.im[j])) << j;
            }
            EXPECT_TRUE(line.untouchedFrom(n));

            run_.fillGrids(0.25);
            run_.transform2D();
            for (int r = 0; r < kGridMax; ++r) {
                for (int c = 0; c < kGridMax; ++c) {
                    const bool inside = r < n && c < n;
                    ASSERT_EQ(std::isnan(run_.spectrum.re[r][c]), inside) << r << "," << c;
                    ASSERT_EQ(std::isnan(run_.spectrum.im[r][c]), inside) << r << "," << c;
                }
            }
        }
    }
}

}  // namespace
}  // namespace aerial
