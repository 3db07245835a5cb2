#include "engine/optics/mask_spectrum.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "engine/model/run_data.hpp"
#include "support/run_data.hpp"

namespace aerial {
namespace {

constexpr double kSentinel = 7.25;  // grid content a stage must not touch

struct Tilt {
    double x;
    double y;
};

class MaskSpectrumTest : public ::testing::Test {
  protected:
    testing::RunData run_;

    void SetUp() override { run_.fillGrids(kSentinel); }

    // N, pitch 0.5, wavelength 1: a tilt t gives the offset F = (0.5 t N) / 1 samples.
    void setGrid(int n, Tilt tilt = {0.0, 0.0}) {
        OpticalParams& p = run_.params;
        p.gridSize = n;
        p.pitch = 0.5;
        p.wavelength = 1.0;
        p.tiltX = tilt.x;
        p.tiltY = tilt.y;
    }

    void setRects(const std::vector<MaskRect>& rects) {
        testing::RunData& s = run_;
        s.params.rectCount = static_cast<int>(rects.size());
        for (std::size_t i = 0; i < rects.size(); ++i) {
            s.rects.set(static_cast<int>(i), rects[i]);
        }
    }

    std::complex<double> at(int r, int c) {
        return {run_.spectrum.re[r][c], run_.spectrum.im[r][c]};
    }

    // The N x N block as a flat list of (Re, Im).
    std::vector<std::complex<double>> block() {
        const int n = run_.params.gridSize;
        std::vector<std::complex<double>> out;
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) {
                out.push_back(at(r, c));
            }
        }
        return out;
    }

    std::vector<std::complex<double>> spectrumOf(const std::vector<MaskRect>& rects) {
        setRects(rects);
        run_.computeSpectrum();
        return block();
    }
};

// (1/N) * integral over e1..e2 of exp(-i 2 pi u x / N) dx, derived by hand in complex arithmetic.
std::complex<double> axisIntegral(double u, double e1, double e2, int n) {
    const double alpha = 2.0 * kPi * u / n;
    if (u == 0.0) {
        return (e2 - e1) / n;
    }
    const std::complex<double> i(0.0, 1.0);
    return (std::exp(-i * alpha * e2) - std::exp(-i * alpha * e1)) / (-i * alpha) / double(n);
}

struct CentreCase {
    int n;
    Tilt tilt;
    MaskRect rect;
    double expectedRe;
    double expectedIm;
};

// The centre element is t * ((x2 - x1) / N) * ((y2 - y1) / N) whatever the tilt.
TEST_F(MaskSpectrumTest, CentreElementIsTransmittanceTimesAreaOverNSquared) {
    const CentreCase cases[] = {
        {8, {0.0, 0.0}, {0.5, -0.25, -2, 2, -1, 3}, 0.125, -0.0625},
        {8, {0.3, -0.7}, {0.5, -0.25, -2, 2, -1, 3}, 0.125, -0.0625},
        {7, {0.123, 0.0}, {1.0, 0.0, -3, 1, 0, 2}, 8.0 / 49.0, 0.0},
        {16, {-0.9, 0.45}, {0.0, 2.0, 4, -4, -8, 8}, 0.0, -1.0},
    };
    for (const CentreCase& k : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "N " << k.n << " tilt " << k.tilt.x << "," << k.tilt.y);
        setGrid(k.n, k.tilt);
        setRects({k.rect});
        run_.computeSpectrum();
        const int h = halfInt(k.n);
        EXPECT_DOUBLE_EQ(run_.spectrum.re[h][h], k.expectedRe);
        EXPECT_DOUBLE_EQ(run_.spectrum.im[h][h], k.expectedIm);
    }
}

// Away from the centre row and column every element is the closed-form integral of the tilted
// exponential over the rectangle, with the tilt moving the frequency.
TEST_F(MaskSpectrumTest, OffCentreElementsMatchTheTiltedIntegral) {
    const Tilt tilts[] = {{0.0, 0.0}, {0.3, -0.7}, {-0.05, 0.2}};
    const int n = 10;
    const MaskRect rect{0.8, 0.3, -3.5, 1.25, -2, 4.5};
    for (const Tilt& tilt : tilts) {
        SCOPED_TRACE(::testing::Message() << "tilt " << tilt.x << "," << tilt.y);
        setGrid(n, tilt);
        setRects({rect});
        run_.computeSpectrum();
        const int h = halfInt(n);
        const double fx = 0.5 * tilt.x * n;
        const double fy = 0.5 * tilt.y * n;
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) {
                if (r == h || c == h) {
                    continue;
                }
                const std::complex<double> expected =
                    std::complex<double>(rect.transRe, rect.transIm) *
                    axisIntegral(r - h + fx, rect.x1, rect.x2, n) *
                    axisIntegral(c - h + fy, rect.y1, rect.y2, n);
                EXPECT_NEAR(at(r, c).real(), expected.real(), 1e-14) << r << "," << c;
                EXPECT_NEAR(at(r, c).imag(), expected.imag(), 1e-14) << r << "," << c;
            }
        }
    }
}

TEST_F(MaskSpectrumTest, ZeroWidthRectangleAddsExactlyZero) {
    const MaskRect base{0.7, -0.2, -2.5, 3, -1, 2};
    const MaskRect empties[] = {
        {1.0, 0.5, 1.5, 1.5, -3, 2},  // x1 = x2
        {-2.0, 3.0, -4, 2, 0, 0},     // y1 = y2
        {1.0, 1.0, 2, 2, 3, 3},       // both
    };
    setGrid(8, {0.21, -0.13});
    const auto alone = spectrumOf({base});
    for (const MaskRect& empty : empties) {
        SCOPED_TRACE(::testing::Message() << "x " << empty.x1 << ".." << empty.x2 << " y "
                                          << empty.y1 << ".." << empty.y2);
        EXPECT_EQ(spectrumOf({base, empty}), alone);
        EXPECT_EQ(spectrumOf({empty, base}), alone);
        for (const auto& v : spectrumOf({empty})) {
            ASSERT_EQ(v, std::complex<double>(0.0, 0.0));
        }
    }
}

TEST_F(MaskSpectrumTest, SwappingEdgesNegatesTheContribution) {
    struct SwapCase {
        bool swapX;
        bool swapY;
        double sign;
    };
    const SwapCase cases[] = {{true, false, -1.0}, {false, true, -1.0}, {true, true, 1.0}};
    const MaskRect rect{0.6, 0.9, -3, 1.5, -0.5, 2.75};
    setGrid(9, {0.17, 0.08});
    const auto original = spectrumOf({rect});
    for (const SwapCase& k : cases) {
        SCOPED_TRACE(::testing::Message() << "swap x " << k.swapX << " swap y " << k.swapY);
        MaskRect swapped = rect;
        if (k.swapX) {
            std::swap(swapped.x1, swapped.x2);
        }
        if (k.swapY) {
            std::swap(swapped.y1, swapped.y2);
        }
        const auto result = spectrumOf({swapped});
        ASSERT_EQ(result.size(), original.size());
        for (std::size_t e = 0; e < result.size(); ++e) {
            ASSERT_EQ(result[e], k.sign * original[e]) << "element " << e;
        }
    }
}

// A tilt that puts a grid frequency exactly on zero: that index takes the zero-frequency values,
// so its row (or column) equals the centre row (or column), and nothing becomes NaN.
TEST_F(MaskSpectrumTest, IndexWithShiftedFrequencyExactlyZeroTakesZeroFrequencyValues) {
    struct IntegerTiltCase {
        Tilt tilt;  // offset = 4 * tilt samples at N = 8
        int row;    // -1: no row lands on zero frequency
        int column;
    };
    const IntegerTiltCase cases[] = {
        {{0.5, 0.0}, 2, -1},    // Fx = 2: index n = -2
        {{-0.75, 0.0}, 7, -1},  // Fx = -3: n = 3
        {{0.0, 0.25}, -1, 3},   // Fy = 1: n = -1
        {{0.0, 1.0}, -1, 0},    // Fy = 4: n = -4, the first index
        {{-0.25, -0.5}, 5, 6},  // both
    };
    const int n = 8;
    const int h = halfInt(n);
    const MaskRect rect{0.9, -0.4, -2.5, 1, -3, 2.25};
    for (const IntegerTiltCase& k : cases) {
        SCOPED_TRACE(::testing::Message() << "tilt " << k.tilt.x << "," << k.tilt.y);
        setGrid(n, k.tilt);
        setRects({rect});
        run_.computeSpectrum();
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) {
                ASSERT_TRUE(std::isfinite(at(r, c).real()) && std::isfinite(at(r, c).imag()))
                    << r << "," << c;
            }
        }
        for (int i = 0; i < n; ++i) {
            if (k.row >= 0) {
                EXPECT_EQ(at(k.row, i), at(h, i)) << "column " << i;
            }
            if (k.column >= 0) {
                EXPECT_EQ(at(i, k.column), at(i, h)) << "row " << i;
            }
        }
        // The centre row's x factor is the width over N: (1 / 8) * 3.5.
        const std::complex<double> t(rect.transRe, rect.transIm);
        const double fy = 0.5 * k.tilt.y * n;
        for (int c = 0; c < n; ++c) {
            if (c == h || c == k.column) {
                continue;
            }
            const auto expected = t * (3.5 / n) * axisIntegral(c - h + fy, rect.y1, rect.y2, n);
            EXPECT_NEAR(at(h, c).real(), expected.real(), 1e-14);
            EXPECT_NEAR(at(h, c).imag(), expected.imag(), 1e-14);
        }
    }
}

TEST_F(MaskSpectrumTest, NoRectanglesGiveZeros) {
    for (int count : {0, -3}) {
        SCOPED_TRACE(count);
        setGrid(6);
        run_.rects.set(0, {1.0, 1.0, -2, 2, -2, 2});  // present but not counted
        run_.params.rectCount = count;
        run_.computeSpectrum();
        for (const auto& v : block()) {
            ASSERT_EQ(v, std::complex<double>(0.0, 0.0));
        }
    }
}

// N <= 0 touches nothing; for N > 0 nothing outside the N x N block is touched, and II never.
TEST_F(MaskSpectrumTest, WritesOnlyTheNByNBlock) {
    for (int n : {-4, 0, 1, 5, 8}) {
        SCOPED_TRACE(n);
        run_.fillGrids(kSentinel);
        setGrid(n, {0.1, 0.2});
        setRects({{1.0, 0.5, -1, 2, -2, 1}, {0.25, 0, 0, 0.5, -0.5, 0.5}});
        run_.computeSpectrum();
        const testing::RunData& s = run_;
        for (int r = 0; r < kGridMax; ++r) {
            for (int c = 0; c < kGridMax; ++c) {
                const bool inside = r < n && c < n;
                if (!inside) {
                    ASSERT_EQ(s.spectrum.re[r][c], kSentinel) << r << "," << c;
                    ASSERT_EQ(s.spectrum.im[r][c], kSentinel) << r << "," << c;
                } else {
                    ASSERT_NE(s.spectrum.re[r][c], kSentinel) << r << "," << c;
                }
                ASSERT_EQ(s.image[r][c], kSentinel);
            }
        }
    }
}

// A wavelength of 0 makes the tilt offsets infinite or NaN: every factor but the centre one is
// NaN, so only element [halfInt][halfInt] stays finite.
TEST_F(MaskSpectrumTest, ZeroWavelengthGivesNanOffTheCentre) {
    const Tilt tilts[] = {{0.0, 0.0}, {0.3, -0.2}};
    const int n = 6;
    const int h = halfInt(n);
    for (const Tilt& tilt : tilts) {
        SCOPED_TRACE(::testing::Message() << "tilt " << tilt.x << "," << tilt.y);
        setGrid(n, tilt);
        run_.params.wavelength = 0.0;
        setRects({{1.0, -1.0, -2, 2, -1, 3}});
        run_.computeSpectrum();
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) {
                if (r == h && c == h) {
                    EXPECT_DOUBLE_EQ(at(r, c).real(), 16.0 / 36.0);
                    EXPECT_DOUBLE_EQ(at(r, c).imag(), -16.0 / 36.0);
                } else {
                    EXPECT_TRUE(std::isnan(at(r, c).real())) << r << "," << c;
                    EXPECT_TRUE(std::isnan(at(r, c).imag())) << r << "," << c;
                }
            }
        }
    }
}

}  // namespace
}  // namespace aerial
