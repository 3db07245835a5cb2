#include "study/analysis/image_metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "analysis/analysis_support.hpp"
#include "study/analysis/result_table_reader.hpp"

namespace aerial::tools {
namespace {

using testing::TempDir;
using testing::writeIntensityTable;

constexpr double kTwoPi = 6.283185307179586;

// Sampled through the real table format: the six decimals of "%f" are part of the test.
ProfileMetrics measureTable(const TempDir& dir, int n, double pitch,
                            const std::function<double(double, double)>& f, const std::string& cut,
                            double threshold, std::optional<FeatureTone> tone = std::nullopt) {
    const ResultTable table = readResultTable(writeIntensityTable(dir, n, pitch, f));
    return measureProfile(extractProfile(table, parseCut(cut)), threshold, tone);
}

// I(x) = a - b cos(2 pi x / P): a dark line at the centre. At T the edges are at
// x = +-(P / 2 pi) acos((a - T) / b); for a = 0.5, b = 0.4, T = 0.3 that is +-P/6, the slope
// there is b (2 pi / P) sin(pi / 3), so ILS = slope / T and NILS = (P / 3) ILS.
// Tolerances: linear interpolation over 40 samples per period is good to about 1e-4 in
// position; the cubic's slope at the interpolated edge to about 0.1 % (central differences
// interpolated between samples would be off by 0.8 %).
TEST(ImageMetrics, SampledCosineMatchesClosedForm) {
    const double a = 0.5;
    const double b = 0.4;
    const double period = 0.4;
    const double t = 0.3;
    const auto cosine = [&](double u) { return a - b * std::cos(kTwoPi * u / period); };
    const double edge = period / 6.0;
    const double slope = b * (kTwoPi / period) * std::sin(kTwoPi / 6.0);

    // The same profile along x (cut y = 0) and along y (cut x = 0); away from the cut the table
    // is scaled, so taking the wrong line or orientation moves the edges.
    struct Case {
        const char* cut;
        std::function<double(double, double)> f;
    };
    const Case cases[] = {
        {"y=0", [&](double x, double y) { return cosine(x) * (1.0 + y); }},
        {"x=0", [&](double x, double y) { return cosine(y) * (1.0 + x); }},
        {"y=0.004", [&](double x, double y) { return cosine(x) * (1.0 + y); }},  // nearest: 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cut);
        TempDir dir;
        const ProfileMetrics m = measureTable(dir, 128, 0.01, c.f, c.cut, t);
        EXPECT_NEAR(m.imax, a + b, 1e-6);
        EXPECT_NEAR(m.imin, a - b, 1e-6);
        EXPECT_NEAR(m.contrast, b / a, 1e-5);
        ASSERT_TRUE(m.tone);
        EXPECT_EQ(*m.tone, FeatureTone::Line);
        EXPECT_NEAR(m.left.position, -edge, 2e-4);
        EXPECT_NEAR(m.right.position, edge, 2e-4);
        EXPECT_NEAR(m.cd, 2.0 * edge, 3e-4);
        EXPECT_NEAR(m.left.slope, -slope, 0.003 * slope);
        EXPECT_NEAR(m.right.slope, slope, 0.003 * slope);
        EXPECT_NEAR(m.left.logSlope, slope / t, 0.003 * slope / t);
        EXPECT_NEAR(m.right.nils, 2.0 * edge * slope / t, 0.004 * 2.0 * edge * slope / t);
        // Every period gives two crossings: the window of 1.28 holds three periods and a bit.
        EXPECT_EQ(m.crossings.size(), 6u);
    }
}

// I(x) = exp(-x^2 / 2 s^2): a bright space. At T the edges are at +-s sqrt(2 ln(1/T)),
// d ln I / dx = -x / s^2, so ILS = x_edge / s^2 and NILS = 4 ln(1/T) whatever s is.
TEST(ImageMetrics, SampledGaussianMatchesClosedForm) {
    const double s = 0.1;
    for (const double t : {0.5, 0.25}) {
        SCOPED_TRACE(t);
        TempDir dir;
        const ProfileMetrics m = measureTable(
            dir, 128, 0.01, [&](double x, double) { return std::exp(-x * x / (2 * s * s)); }, "y=0",
            t);
        const double edge = s * std::sqrt(2.0 * std::log(1.0 / t));
        ASSERT_TRUE(m.tone);
        EXPECT_EQ(*m.tone, FeatureTone::Space);
        EXPECT_EQ(m.imax, 1.0);
        EXPECT_EQ(m.imin, 0.0);  // below the sixth decimal at the window's ends
        EXPECT_EQ(m.contrast, 1.0);
        ASSERT_EQ(m.crossings.size(), 2u);
        EXPECT_TRUE(m.crossings[0].rising);
        EXPECT_NEAR(m.cd, 2.0 * edge, 3e-4);
        EXPECT_NEAR(m.left.logSlope, edge / (s * s), 0.003 * edge / (s * s));
        EXPECT_NEAR(m.right.logSlope, edge / (s * s), 0.003 * edge / (s * s));
        EXPECT_NEAR(m.left.nils, 4.0 * std::log(1.0 / t), 0.004 * 4.0 * std::log(1.0 / t));
    }
}

Profile profileOf(std::vector<double> values, double pitch = 1.0) {
    Profile p;
    const int n = static_cast<int>(values.size());
    for (int k = 0; k < n; ++k) {
        p.position.push_back((k - n / 2) * pitch);
    }
    p.value = std::move(values);
    return p;
}

// Which feature is measured: the one containing 0, else the nearest; --feature narrows it.
TEST(ImageMetrics, ChoosesTheFeatureAtOrNearestTheCentre) {
    // Positions -4 .. 4. Two dark lines around -2 and +2, bright at 0 and at the ends.
    const Profile p = profileOf({1, 1, 0, 1, 1, 1, 0, 1, 1, 1});  // positions -5 .. 4
    struct Case {
        std::optional<FeatureTone> wanted;
        FeatureTone tone;
        double lo;
        double hi;
    };
    const Case cases[] = {
        {std::nullopt, FeatureTone::Space, -2.5, 0.5},  // contains 0
        {FeatureTone::Space, FeatureTone::Space, -2.5, 0.5},
        {FeatureTone::Line, FeatureTone::Line, 0.5, 1.5},  // nearer edge 0.5 beats -2.5
    };
    for (const Case& c : cases) {
        const ProfileMetrics m = measureProfile(p, 0.5, c.wanted);
        ASSERT_TRUE(m.tone);
        EXPECT_EQ(*m.tone, c.tone);
        EXPECT_DOUBLE_EQ(m.left.position, c.lo);
        EXPECT_DOUBLE_EQ(m.right.position, c.hi);
        EXPECT_DOUBLE_EQ(m.cd, c.hi - c.lo);
    }
    // Symmetric lines at equal distance: the left one.
    const ProfileMetrics sym = measureProfile(profileOf({1, 1, 0, 1, 1, 1, 0, 1}), 0.5,
                                              FeatureTone::Line);  // positions -4 .. 3
    EXPECT_DOUBLE_EQ(sym.left.position, -2.5);
}

TEST(ImageMetrics, RefusesWhatCannotBeMeasured) {
    const Profile p = profileOf({1, 1, 0.2, 1, 1, 1});
    EXPECT_THROW(measureProfile(p, 0.0), MetricsError);
    EXPECT_THROW(measureProfile(p, -1.0), MetricsError);
    EXPECT_THROW(measureProfile(p, 2.0), MetricsError);                      // never crossed
    EXPECT_THROW(measureProfile(p, 0.5, FeatureTone::Space), MetricsError);  // only a line
    EXPECT_FALSE(measureProfile(p, 2.0, std::nullopt, false).tone);
    const Profile bad = profileOf({1, 1, std::nan(""), 1});
    EXPECT_THROW(measureProfile(bad, 0.5), MetricsError);
    // One crossing only: no bounded feature.
    EXPECT_THROW(measureProfile(profileOf({1, 1, 0, 0}), 0.5), MetricsError);
}

TEST(ImageMetrics, CutLineAndGridLimits) {
    EXPECT_EQ(parseCut("x=-0.25").axis, 'x');
    EXPECT_EQ(parseCut("x=-0.25").value, -0.25);
    for (const char* bad : {"", "x", "x=", "z=1", "x=1a", "y=nan", "x 1"}) {
        EXPECT_THROW(parseCut(bad), std::invalid_argument) << bad;
    }
    TempDir dir;
    const ResultTable table = readResultTable(
        writeIntensityTable(dir, 8, 0.5, [](double x, double y) { return x + 10 * y; }));
    // Axis -2 .. 1.5; half a step beyond the ends is still the end line.
    EXPECT_EQ(extractProfile(table, parseCut("y=1.74")).cutIndex, 7);
    EXPECT_EQ(extractProfile(table, parseCut("y=-2.25")).cutIndex, 0);
    EXPECT_EQ(extractProfile(table, parseCut("y=0.25")).cutIndex, 4);  // tie: lower index
    EXPECT_THROW(extractProfile(table, parseCut("y=1.76")), MetricsError);
    EXPECT_THROW(extractProfile(table, parseCut("x=-2.3")), MetricsError);
    // Orientation: y = 0.5 is line 5, its values run along x.
    const Profile p = extractProfile(table, parseCut("y=0.5"));
    EXPECT_EQ(p.alongAxis, 'x');
    EXPECT_DOUBLE_EQ(p.value[0], -2 + 5);
    EXPECT_DOUBLE_EQ(p.value[7], 1.5 + 5);
}

}  // namespace
}  // namespace aerial::tools

namespace aerial::tools {
namespace {

// A profile of band-limited periodic functions sampled coarsely: N samples at `step` from
// -N/2 step, the period N step.
Profile sampledProfile(int n, double step, const std::function<double(double)>& f) {
    Profile p;
    for (int k = 0; k < n; ++k) {
        const double x = (k - n / 2) * step;
        p.position.push_back(x);
        p.value.push_back(f(x));
    }
    return p;
}

// The root of f = level in [a, b] by bisection on f itself: the truth, found without the
// interpolant.
double bisect(const std::function<double(double)>& f, double level, double a, double b) {
    const bool lowAtA = f(a) < level;
    for (int k = 0; k < 200; ++k) {
        const double mid = 0.5 * (a + b);
        ((f(mid) < level) == lowAtA ? a : b) = mid;
    }
    return 0.5 * (a + b);
}

// The edges of band-limited functions found on their trigonometric interpolant agree with the
// true crossings to rounding, where straight lines between coarse samples are off by a good part
// of a sample; the slopes likewise.
TEST(ExactEdges, BandLimitedProfilesGiveTheTrueCrossings) {
    struct Case {
        const char* name;
        int n;
        double step;
        double threshold;
        std::function<double(double)> f;
        double leftGuess;  // brackets of the true crossings, for the bisection
        double rightGuess;
    };
    constexpr double kPeriod16 = 16 * 10.0;
    const auto w = [](double period) { return kTwoPi / period; };
    const Case cases[] = {
        {"cosine, 16 samples", 16, 10.0, 0.3,
         [&](double x) { return 0.5 - 0.4 * std::cos(w(kPeriod16) * x); }, -kPeriod16 / 6.0,
         kPeriod16 / 6.0},
        {"four harmonics, asymmetric, 32 samples of 40", 32, 40.0, 0.3,
         [&](double x) {
             const double u = w(32 * 40.0) * x;
             return 0.6 - 0.3 * std::cos(u) - 0.15 * std::cos(2 * u) + 0.05 * std::sin(3 * u) -
                    0.04 * std::cos(5 * u + 0.3);
         },
         0.0, 0.0},
        {"odd N, a band of 6 in 25 samples", 25, 20.0, 0.45,
         [&](double x) {
             const double u = w(25 * 20.0) * (x - 13.0);
             return 0.55 - 0.35 * std::cos(u) - 0.1 * std::cos(3 * u) + 0.03 * std::cos(6 * u);
         },
         0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Profile p = sampledProfile(c.n, c.step, c.f);
        MeasureOptions options;
        options.method = EdgeMethod::Exact;
        const ProfileMetrics exact = measureProfile(p, c.threshold, options);
        options.method = EdgeMethod::Linear;
        const ProfileMetrics linear = measureProfile(p, c.threshold, options);
        ASSERT_EQ(exact.method, EdgeMethod::Exact) << exact.methodNote;
        ASSERT_TRUE(exact.tone && linear.tone);
        ASSERT_EQ(exact.crossings.size(), linear.crossings.size());
        double worstExact = 0.0;
        double worstLinear = 0.0;
        for (std::size_t k = 0; k < exact.crossings.size(); ++k) {
            // The samples around the crossing bracket the true root.
            const double x = linear.crossings[k].position;
            const double a = c.step * std::floor(x / c.step);
            const double truth = bisect(c.f, c.threshold, a, a + c.step);
            worstExact = std::max(worstExact, std::fabs(exact.crossings[k].position - truth));
            worstLinear = std::max(worstLinear, std::fabs(linear.crossings[k].position - truth));
        }
        if (c.leftGuess != 0.0) {
            EXPECT_NEAR(exact.left.position, c.leftGuess, 1e-9);
            EXPECT_NEAR(exact.right.position, c.rightGuess, 1e-9);
        }
        EXPECT_LT(worstExact, 1e-9 * c.step) << "exact error " << worstExact;
        EXPECT_GT(worstLinear, 1e-3 * c.step) << "linear error " << worstLinear;
        // Slopes: the derivative of the interpolant against a central difference of f.
        const double h = 1e-6 * c.step;
        for (const Edge& e : {exact.left, exact.right}) {
            const double truth = (c.f(e.position + h) - c.f(e.position - h)) / (2 * h);
            EXPECT_NEAR(e.slope, truth, 1e-6 * std::fabs(truth) + 1e-9);
        }
    }
}

// When the band does not fit the grid (a square wave, or a pupil too large for N), exact falls
// back to linear and says why; linear asked is linear without a note.
TEST(ExactEdges, FallsBackToLinearWhenTheBandDoesNotFit) {
    const Profile square =
        sampledProfile(32, 10.0, [](double x) { return std::fabs(x) < 45.0 ? 0.1 : 1.0; });
    MeasureOptions options;
    const ProfileMetrics m = measureProfile(square, 0.3, options);
    EXPECT_EQ(m.method, EdgeMethod::Linear);
    EXPECT_NE(m.methodNote.find("the band may not fit the grid"), std::string::npos)
        << m.methodNote;
    EXPECT_NEAR(m.cd, 90.0 - 10.0 * (0.7 / 0.9) * 2 + 10.0, 1e-9) << "the linear edges";

    const Profile smooth =
        sampledProfile(32, 10.0, [](double x) { return 0.5 - 0.4 * std::cos(kTwoPi * x / 320.0); });
    options.pupilRadius = 8.5;  // band 16: does not fit 32 samples
    const ProfileMetrics big = measureProfile(smooth, 0.3, options);
    EXPECT_EQ(big.method, EdgeMethod::Linear);
    EXPECT_NE(big.methodNote.find("does not fit 32 samples"), std::string::npos) << big.methodNote;
    options.pupilRadius = 7.9;  // band 14 fits
    EXPECT_EQ(measureProfile(smooth, 0.3, options).method, EdgeMethod::Exact);
    options.method = EdgeMethod::Linear;
    const ProfileMetrics asked = measureProfile(smooth, 0.3, options);
    EXPECT_EQ(asked.method, EdgeMethod::Linear);
    EXPECT_EQ(asked.methodNote, "");
}

// Six samples a period resolve an image of band 2 (2 x 2 < 6): with the band known (the
// physical model's 2 NA / lambda), the edges and the extremes come from the interpolant, so CD,
// Imax, Imin and the contrast are those of the image (closed forms, 1e-9) although no sample
// lies on the maximum; the profile's spectrum alone cannot tell, and linear edges are off by
// nm. I = 0.5 + 0.3 cos u + 0.1 cos 2u, u = 2 pi (x - 7) / 180: maximum 0.9 at u = 0, minimum
// 0.2875 at cos u = -3/4, threshold 0.5 crossed where cos u = (sqrt(0.17) - 0.3) / 0.4.
TEST(ExactEdges, AKnownBandGivesTheImagesEdgesAndExtremesOnSixSamples) {
    const double period = 180.0;
    const auto f = [&](double x) {
        const double u = kTwoPi * (x - 7.0) / period;
        return 0.5 + 0.3 * std::cos(u) + 0.1 * std::cos(2 * u);
    };
    const double cd = 2.0 * std::acos((std::sqrt(0.17) - 0.3) / 0.4) / kTwoPi * period;
    for (const int n : {6, 9, 18, 180}) {
        SCOPED_TRACE(n);
        const Profile p = sampledProfile(n, period / n, f);
        MeasureOptions options;
        options.bandLimit = 2.0 * 1.35 / 193.0;  // 2.52 frequency samples over 180 nm: band 2
        const ProfileMetrics m = measureProfile(p, 0.5, options);
        ASSERT_EQ(m.method, EdgeMethod::Exact) << m.methodNote;
        EXPECT_NEAR(m.cd, cd, 1e-9);
        EXPECT_NEAR(m.imax, 0.9, 1e-12);
        EXPECT_NEAR(m.imin, 0.2875, 1e-12);
        EXPECT_NEAR(m.contrast, (0.9 - 0.2875) / (0.9 + 0.2875), 1e-12);
    }
    // Four samples do not hold band 2: said, and measured on the samples.
    MeasureOptions options;
    options.bandLimit = 2.0 * 1.35 / 193.0;
    const ProfileMetrics coarse = measureProfile(sampledProfile(4, 45.0, f), 0.5, options);
    EXPECT_EQ(coarse.method, EdgeMethod::Linear);
    EXPECT_NE(coarse.methodNote.find("does not fit 4 samples"), std::string::npos)
        << coarse.methodNote;
}

// --at picks the feature containing X (else the nearest); tracking refuses any other.
TEST(ExactEdges, TheFeatureAtAPosition) {
    // Bright spaces centred at -120, 0 and +120 (period 240 in a field of 480... via cos).
    const Profile p =
        sampledProfile(48, 10.0, [](double x) { return 0.5 + 0.4 * std::cos(kTwoPi * x / 120.0); });
    MeasureOptions options;
    options.wanted = FeatureTone::Space;
    options.near = 118.0;
    ProfileMetrics m = measureProfile(p, 0.5, options);
    ASSERT_TRUE(m.tone);
    EXPECT_NEAR(0.5 * (m.left.position + m.right.position), 120.0, 1e-9);
    options.near = 70.0;  // in the dark between the spaces at 0 (edge 30) and 120 (edge 90)
    m = measureProfile(p, 0.5, options);
    EXPECT_NEAR(0.5 * (m.left.position + m.right.position), 120.0, 1e-9);
    options.mustContain = true;
    EXPECT_THROW(measureProfile(p, 0.5, options), MetricsError);
    options.requireFeature = false;
    EXPECT_FALSE(measureProfile(p, 0.5, options).tone);
}

}  // namespace
}  // namespace aerial::tools

#include "study/analysis/contact_metrics.hpp"

namespace aerial::tools {
namespace {

// A bright hole of a band-limited image, I = (1/2 + 1/2 cos kx)(1/2 + 1/2 cos ky) with the
// period of the field, through the table format: the widths through the centre are
// 2 acos(2T - 1) / k, the area that of the region I >= T (integrated finely on I itself).
TEST(ContactMetrics, AreaAndWidthsOfABandLimitedHole) {
    TempDir dir;
    const int n = 32;
    const double step = 10.0;
    const double k = kTwoPi / (n * step);
    const auto f = [&](double x, double y) {
        return (0.5 + 0.5 * std::cos(k * x)) * (0.5 + 0.5 * std::cos(k * y));
    };
    const ResultTable table = readResultTable(writeIntensityTable(dir, n, step, f));
    const double t = 0.3;
    double area = 0.0;
    const int fine = 1600;
    const double h = n * step / fine;
    for (int a = 0; a < fine; ++a) {
        for (int b = 0; b < fine; ++b) {
            const double x = -0.5 * n * step + (a + 0.5) * h;
            const double y = -0.5 * n * step + (b + 0.5) * h;
            area += f(x, y) >= t ? h * h : 0.0;
        }
    }
    const ContactMetrics m =
        measureContact(table, t, 3.0, -2.0, FeatureTone::Space, EdgeMethod::Exact, std::nullopt);
    EXPECT_EQ(m.method, EdgeMethod::Exact) << m.methodNote;
    EXPECT_EQ(m.tone, FeatureTone::Space);
    const double width = 2.0 * std::acos(2.0 * t - 1.0) / k;
    EXPECT_NEAR(m.widthX, width, 0.01);
    EXPECT_NEAR(m.widthY, width, 0.01);
    EXPECT_NEAR(m.area, area, 0.005 * area);
    EXPECT_NEAR(m.equivalentDiameter, 2.0 * std::sqrt(area / (kTwoPi / 2)), 0.005 * width);
    EXPECT_NEAR(m.centroidX, 0.0, 0.05);
    EXPECT_NEAR(m.centroidY, 0.0, 0.05);

    EXPECT_THROW(
        measureContact(table, t, 3.0, -2.0, FeatureTone::Line, EdgeMethod::Exact, std::nullopt),
        MetricsError);
    // The dark surround reaches the grid's edge: not a contact.
    EXPECT_THROW(
        measureContact(table, t, 150.0, 150.0, std::nullopt, EdgeMethod::Exact, std::nullopt),
        MetricsError);
}

}  // namespace
}  // namespace aerial::tools

namespace aerial::tools {
namespace {

// A contact (a bright space) joined with its neighbour or a printing background at a low
// threshold is flagged merged; alone, or with a flat top, it is not. The same for a dark line.
TEST(ImageMetrics, AFeatureJoinedWithAnotherIsMerged) {
    const auto two = [](double x) {  // a contact at 0 and a weaker bright region at 40
        return 0.05 + std::exp(-(x / 20) * (x / 20)) + 0.6 * std::exp(-((x - 40) / 20) * ((x - 40) / 20));
    };
    const auto flat = [](double x) { return std::fabs(x) < 40 ? 1.0 : 0.05; };
    struct Case {
        const char* name;
        std::function<double(double)> f;
        bool dark;  // the profile negated: a line
        double threshold;
        bool merged;
    };
    const std::vector<Case> cases = {
        {"joined at 0.3", two, false, 0.3, true},
        {"alone at 0.7", two, false, 0.7, false},
        {"flat top", flat, false, 0.5, false},
        {"dark, joined", two, true, 1.1 - 0.3, true},
        {"dark, alone", two, true, 1.1 - 0.7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Profile p = sampledProfile(128, 2.0, [&](double x) {
            return c.dark ? 1.1 - c.f(x) : c.f(x);
        });
        MeasureOptions o;
        o.method = EdgeMethod::Linear;
        o.near = 0.0;
        o.mustContain = true;
        const ProfileMetrics m = measureProfile(p, c.threshold, o);
        ASSERT_TRUE(m.tone);
        EXPECT_EQ(*m.tone, c.dark ? FeatureTone::Line : FeatureTone::Space);
        EXPECT_EQ(m.merged, c.merged);
        if (c.merged) {
            EXPECT_GT(m.mergedAt, 0.0);  // between the two, nearer the weaker one's side
            EXPECT_LT(m.mergedAt, 40.0);
            EXPECT_NE(mergedMessage(m, 'x').find("joins another"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace aerial::tools

namespace aerial::tools {
namespace {

// Two holes of different peaks 100 apart: at a threshold below their saddle they print as one
// region with two maxima (merged, warned); above it the stronger one alone (not merged).
TEST(ContactMetrics, AHoleJoinedWithItsNeighbourIsMerged) {
    TempDir dir;
    const auto hole = [](double x, double y, double cx) {
        return std::exp(-((x - cx) * (x - cx) + y * y) / (2 * 25.0 * 25.0));
    };
    const auto f = [&](double x, double y) {
        return 0.02 + hole(x, y, -50) + 0.8 * hole(x, y, 50);
    };
    const ResultTable table = readResultTable(writeIntensityTable(dir, 64, 5.0, f));
    struct Case {
        double threshold;
        int peaks;
    };
    for (const Case c : {Case{0.2, 2}, Case{0.5, 1}}) {
        SCOPED_TRACE(c.threshold);
        const ContactMetrics m = measureContact(table, c.threshold, -50.0, 0.0, FeatureTone::Space,
                                                EdgeMethod::Linear, std::nullopt);
        EXPECT_EQ(m.peaks, c.peaks);
        EXPECT_EQ(m.merged(), c.peaks > 1);
    }
}

}  // namespace
}  // namespace aerial::tools
