// The parts of the physical imaging model: mask spectra against direct integration, source
// points against the shapes' areas and moments, Zernike terms against their written-out
// polynomials, the vector transfer against its defining properties, and the convergence of
// contrast and CD with source sampling and pixel size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "physical/imaging/image.hpp"
#include "physical/imaging/mask.hpp"
#include "physical/imaging/pupil.hpp"
#include "physical/imaging/source.hpp"

namespace aerial::imaging {
namespace {

// (1 / (Lx Ly)) * integral of the indicator times exp(-2 pi i (m x / Lx + n y / Ly)) by the
// midpoint rule on a fine lattice (independent of the closed forms). The lattice is offset by an
// irrational fraction of a step so that no edge falls on a lattice point.
struct Lattice {
    // The same number of steps is used along x and y whatever the period, so a step is p.x / steps
    // one way and p.y / steps the other.
    int steps;
    // One flag, 0 or 1, per lattice point; i runs along x and j along y, so all the points that
    // share an x lie next to each other, the order in which integrated() sums them.
    std::vector<char> inside;  // [i * steps + j]
    // With a period of 200 and 600 steps the step is 1/3: the first point is at -100 + 0.1273 =
    // -99.873 and the last at 99.794, so the points cover one cell and neither end is counted
    // twice.
    double x(int i, const Period& p) const { return -0.5 * p.x + (i + 0.381966) * p.x / steps; }
    double y(int j, const Period& p) const { return -0.5 * p.y + (j + 0.381966) * p.y / steps; }
};

// Samples the feature's footprint boxes at every lattice point. Boxes may reach over the edge of
// the cell, so each point is also tried one period to either side along both axes: nine positions
// in all. That is enough only for boxes that reach less than one period beyond the cell. The
// feature must return a box list, since the result is dereferenced directly.
Lattice indicator(const MaskFeature& f, const Period& p, int steps) {
    Lattice l{steps, std::vector<char>(static_cast<std::size_t>(steps) * steps, 0)};
    const auto boxes = f.footprint(p);
    for (int i = 0; i < steps; ++i) {
        for (int j = 0; j < steps; ++j) {
            bool inside = false;
            for (const Box& b : *boxes) {
                // The !inside in both loop conditions is what keeps a hit: the assignment below
                // overwrites the flag, so trying another copy or another box after a hit would
                // erase it.
                for (int sx = -1; sx <= 1 && !inside; ++sx) {
                    for (int sy = -1; sy <= 1 && !inside; ++sy) {
                        const double u = l.x(i, p) + sx * p.x;
                        const double v = l.y(j, p) + sy * p.y;
                        // For the wrapping rectangle of the test below (x from 70 to 130, period
                        // 200), a point at x = -90 is outside as it stands but inside as u = 110,
                        // found with sx = 1. The intervals are half-open, so a point on a shared
                        // edge belongs to one of two adjoining boxes.
                        inside = u >= b.x1 && u < b.x2 && v >= b.y1 && v < b.y2;
                    }
                }
            }
            l.inside[static_cast<std::size_t>(i) * steps + j] = inside ? 1 : 0;
        }
    }
    return l;
}

// The exponential splits into a factor in x and a factor in y. The y factors are tabulated once,
// each row adds up those of its inside points, and the row is then multiplied by its single x
// factor. This needs one sine and cosine pair per row and per column instead of one per lattice
// point.
Complex integrated(const Lattice& l, int m, int n, const Period& p) {
    std::vector<Complex> ey(static_cast<std::size_t>(l.steps));
    for (int j = 0; j < l.steps; ++j) {
        const double ay = -2 * kPi * n * l.y(j, p) / p.y;
        ey[static_cast<std::size_t>(j)] = Complex(std::cos(ay), std::sin(ay));
    }
    Complex sum(0.0, 0.0);
    for (int i = 0; i < l.steps; ++i) {
        const double ax = -2 * kPi * m * l.x(i, p) / p.x;
        const Complex ex(std::cos(ax), std::sin(ax));
        Complex row(0.0, 0.0);
        for (int j = 0; j < l.steps; ++j) {
            if (l.inside[static_cast<std::size_t>(i) * l.steps + j] != 0) {
                row += ey[static_cast<std::size_t>(j)];
            }
        }
        sum += ex * row;
    }
    // Each point stands for the area (Lx / steps)(Ly / steps), so the 1 / (Lx Ly) in front cancels
    // the period and only steps squared is left. For m = n = 0 the result is the covered fraction
    // of the cell: for the first rectangle below, 75 x 80 / (200 x 160) = 0.1875.
    return sum / (static_cast<double>(l.steps) * l.steps);
}

TEST(ImagingMask, ClosedFormsMatchDirectIntegration) {
    // The pitches of the repeated features must divide these periods: 200 / 50 = 4 vertical lines,
    // 160 / 40 = 4 horizontal ones, and 2 x 2 holes. Otherwise the pattern would not repeat with
    // the cell.
    const Period p{200.0, 160.0};
    const RectFeature rect(-30.0, 45.0, -20.0, 60.0, 1.0);
    const RectFeature wrapping(70.0, 130.0, -100.0, -40.0, 1.0);  // over the cell's edge
    const LinesFeature lines(50.0, 20.0, LineOrientation::Vertical, 5.0, 1.0);
    const LinesFeature rows(40.0, 15.0, LineOrientation::Horizontal, -7.0, 1.0);
    const HolesFeature holes({100.0, 80.0}, {30.0, 25.0}, {10.0, -5.0}, 1.0);
    const MaskFeature* features[] = {&rect, &wrapping, &lines, &rows, &holes};
    for (const MaskFeature* f : features) {
        // The lattice does not depend on the order, so it is built once per feature and serves all
        // 49 orders.
        const Lattice lattice = indicator(*f, p, 600);
        // Both signs of m and n are needed: none of the features is centred on the origin, so
        // their coefficients carry a phase, and a wrong sign in the exponent would show up here.
        for (int m = -3; m <= 3; ++m) {
            for (int n = -3; n <= 3; ++n) {
                const Complex exact = f->indicatorCoefficient(m, n, p);
                const Complex numeric = integrated(lattice, m, n, p);
                // Each of the at most 8 edges across a period is placed within one lattice step:
                // |error| <= 8 / 600 in the worst case, far less on average.
                ASSERT_LT(std::abs(exact - numeric), 4e-3) << f->kind() << " m " << m << " n " << n;
            }
        }
    }
}

// Checks the repeated features against the same shapes written out one rectangle at a time. Here
// both sides are closed forms, so the tolerance is at rounding level and not at that of a lattice.
TEST(ImagingMask, LinesAndHolesEqualTheirRectangles) {
    const Period p{240.0, 180.0};
    Mask asLines{p, 0.0, {}};
    asLines.features.push_back(std::make_shared<LinesFeature>(80.0, 30.0, LineOrientation::Vertical,
                                                              10.0, Complex(0.5, 0.5)));
    Mask asRects{p, 0.0, {}};
    // The centres are 10, 90 and 170. The last line runs from 155 to 185, beyond the half period
    // of 120, so the comparison also relies on a shift by a whole period leaving the spectrum
    // unchanged. The y range of -90 to 90 fills the period, which makes each rectangle an endless
    // line.
    for (int i = 0; i < 3; ++i) {
        const double c = 10.0 + 80.0 * i;
        asRects.features.push_back(
            std::make_shared<RectFeature>(c - 15, c + 15, -90.0, 90.0, Complex(0.5, 0.5)));
    }
    // Opaque holes in a clear field: the features must replace the background where they lie, not
    // add to it. The zero order is therefore 1 minus the covered fraction, 1 - 4800 / 43200 =
    // 0.8889.
    Mask asHoles{p, 1.0, {}};
    asHoles.features.push_back(std::make_shared<HolesFeature>(std::array<double, 2>{120, 60},
                                                              std::array<double, 2>{40, 20},
                                                              std::array<double, 2>{0, 0}, 0.0));
    Mask asHoleRects{p, 1.0, {}};
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 3; ++j) {
            const double cx = 120.0 * i;
            const double cy = 60.0 * j;
            asHoleRects.features.push_back(
                std::make_shared<RectFeature>(cx - 20, cx + 20, cy - 10, cy + 10, 0.0));
        }
    }
    const std::pair<const Mask*, const Mask*> pairs[] = {{&asLines, &asRects},
                                                         {&asHoles, &asHoleRects}};
    for (const auto& [a, b] : pairs) {
        // Both spectra are taken over the same window of orders, so equal indices in values refer
        // to the same order and can be compared directly.
        const MaskSpectrum sa = maskSpectrum(*a, -9, 9, -7, 7);
        const MaskSpectrum sb = maskSpectrum(*b, -9, 9, -7, 7);
        for (std::size_t i = 0; i < sa.values.size(); ++i) {
            ASSERT_LT(std::abs(sa.values[i] - sb.values[i]), 1e-14) << i;
        }
    }
    // The zero order is the mean transmittance.
    EXPECT_NEAR(maskSpectrum(asHoles, 0, 0, 0, 0).values[0].real(), 1.0 - 6 * 800.0 / (240 * 180),
                1e-15);
}

TEST(ImagingMask, OverlapsAreFound) {
    Mask m{{200.0, 200.0}, 0.0, {}};
    m.features.push_back(std::make_shared<RectFeature>(-50, 0, -50, 50, 1.0));
    m.features.push_back(std::make_shared<RectFeature>(0, 40, -50, 50, 1.0));    // touches only
    m.features.push_back(std::make_shared<RectFeature>(90, 120, -10, 10, 1.0));  // over the edge
    m.features.push_back(std::make_shared<RectFeature>(-99, -95, -5, 5, 1.0));   // meets its copy
    const auto found = overlappingFeatures(m);
    // Moved by one period, the third rectangle covers x from -110 to -80, which contains the
    // fourth at -99 to -95. The first two share only the line x = 0, which has no area and must
    // not be reported. The numbers in the message count from one.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], "rect 3 and rect 4 overlap");
}

TEST(ImagingSource, WeightsAreAreasAndKeepTheMoments) {
    Optics o;
    struct Case {
        SourceShape shape;
        double sigma, in, out, opening;
        double area;
        double meanR2;  // mean of |sigma|^2 over the shape
    };
    const double pi = kPi;
    // The mean of r^2 over a ring is the integral of r^3 divided by that of r, (out^2 + in^2) / 2.
    // The opening angle cancels, so the poles of a dipole have the mean of the full ring between
    // the same radii: (0.81 + 0.36) / 2 = 0.585.
    const Case cases[] = {
        {SourceShape::Conventional, 0.7, 0, 0, 0, pi * 0.49, 0.49 / 2},
        {SourceShape::Annular, 0, 0.5, 0.9, 0, pi * (0.81 - 0.25), (0.81 + 0.25) / 2},
        {SourceShape::Dipole, 0, 0.6, 0.9, 40, 2 * 0.5 * (0.81 - 0.36) * 40 * pi / 180,
         (0.81 + 0.36) / 2},
        {SourceShape::Quasar, 0, 0.3, 0.8, 30, 4 * 0.5 * (0.64 - 0.09) * 30 * pi / 180,
         (0.64 + 0.09) / 2},
    };
    for (const Case& c : cases) {
        SourceSettings s;
        s.shape = c.shape;
        s.sigma = c.sigma;
        s.sigmaIn = c.in;
        s.sigmaOut = c.out;
        s.openingAngle = c.opening;
        // The moments have to hold at the coarse sampling of 4 as tightly as at 16; they are a
        // property of how points and weights are placed, not something reached by refinement.
        for (int sampling : {4, 16}) {
            s.sampling = sampling;
            const auto points = sourcePoints(s, o);
            // minR starts above any radius used here and maxR at zero, so the first point replaces
            // both.
            double w = 0, r2 = 0, mx = 0, my = 0, maxR = 0, minR = 10;
            for (const auto& p : points) {
                w += p.weight;
                const double rr = p.sigma[0] * p.sigma[0] + p.sigma[1] * p.sigma[1];
                r2 += p.weight * rr;
                mx += p.weight * p.sigma[0];
                my += p.weight * p.sigma[1];
                maxR = std::max(maxR, std::sqrt(rr));
                minR = std::min(minR, std::sqrt(rr));
            }
            // Since the weights add up to one, r2, mx and my are already means and need no
            // division.
            EXPECT_NEAR(w, 1.0, 1e-12);
            EXPECT_NEAR(r2, c.meanR2, 1e-12) << static_cast<int>(c.shape);  // exact by design
            EXPECT_NEAR(mx, 0.0, 1e-12);
            EXPECT_NEAR(my, 0.0, 1e-12);
            // There is no tolerance here: a point may lie on the outer radius but not beyond it,
            // even by rounding. The conventional case leaves out at 0, so its limit is sigma.
            EXPECT_LE(maxR, c.shape == SourceShape::Conventional ? c.sigma : c.out);
            EXPECT_GE(minR, c.in);
        }
    }
}

TEST(ImagingSource, PointsKeepTheShapeSymmetries) {
    Optics o;
    for (SourceShape shape :
         {SourceShape::Conventional, SourceShape::Annular, SourceShape::Quadrupole}) {
        SourceSettings s;
        s.shape = shape;
        const auto points = sourcePoints(s, o);
        // Mirror x -> -x and the swap x <-> y map the set onto itself.
        for (const auto& p : points) {
            // Mode 0 is the mirror and mode 1 the swap. Applied in turn they also give the mirror
            // in y and the quarter turns, so two checks cover all the symmetries of a square.
            for (int mode = 0; mode < 2; ++mode) {
                const double tx = mode == 0 ? -p.sigma[0] : p.sigma[1];
                const double ty = mode == 0 ? p.sigma[1] : p.sigma[0];
                bool found = false;
                for (const auto& q : points) {
                    // The weight must match as well as the position, or the set of points would be
                    // symmetric while the light was not. All points are searched, so the test does
                    // not depend on their order.
                    found = found || (std::abs(q.sigma[0] - tx) < 1e-12 &&
                                      std::abs(q.sigma[1] - ty) < 1e-12 &&
                                      std::abs(q.weight - p.weight) < 1e-15);
                }
                ASSERT_TRUE(found) << static_cast<int>(shape) << " mode " << mode;
            }
        }
    }
}

TEST(ImagingSource, DirectionCosinesAreUnitVectors) {
    Optics o;
    o.na = 1.35;
    o.immersionIndex = 1.44;
    SourceSettings s;
    s.shape = SourceShape::Annular;
    // An outer sigma of 1 puts points close to the pupil edge, where the direction sine approaches
    // 1.35 / 1.44 = 0.9375 and the axial component is small.
    s.sigmaIn = 0.8;
    s.sigmaOut = 1.0;
    for (const auto& p : sourcePoints(s, o)) {
        const auto& d = p.direction;
        EXPECT_NEAR(d[0] * d[0] + d[1] * d[1] + d[2] * d[2], 1.0, 1e-14);
        EXPECT_NEAR(d[0] * o.immersionIndex, p.sigma[0] * o.na, 1e-14);  // n sin = sigma na
    }
}

// Two ways for a source to hold no light: a ring of zero width, and a pixel map that has a size
// but only zero values. In both there is no total weight that could be scaled to one, so an
// exception is expected instead of an empty or undefined set of points.
TEST(ImagingSource, EmptyShapesAreRefused) {
    Optics o;
    SourceSettings annulus;
    annulus.shape = SourceShape::Annular;
    annulus.sigmaIn = 0.8;
    annulus.sigmaOut = 0.8;
    EXPECT_THROW(sourcePoints(annulus, o), std::invalid_argument);
    SourceSettings map;
    map.shape = SourceShape::Pixels;
    map.map = {2, 2, {0, 0, 0, 0}, ""};
    EXPECT_THROW(sourcePoints(map, o), std::invalid_argument);
}

// Fringe terms written out as published (independent of the radial-polynomial sum).
TEST(ImagingPupil, FringeZernikeTermsAreTheWrittenOutPolynomials) {
    // A term without a case here yields NaN, which fails the comparison below, so a number added
    // to the loop without its polynomial cannot pass unnoticed.
    auto expected = [](int j, double r, double t) {
        // A quick check when editing the cases: each radial polynomial is 1 at r = 1, so its
        // coefficients add up to 1, as in 20 - 30 + 12 - 1 for term 16.
        const double r2 = r * r, r3 = r2 * r, r4 = r2 * r2, r5 = r4 * r, r6 = r3 * r3;
        switch (j) {
            case 1:
                return 1.0;
            case 2:
                return r * std::cos(t);
            case 3:
                return r * std::sin(t);
            case 4:
                return 2 * r2 - 1;
            case 5:
                return r2 * std::cos(2 * t);
            case 6:
                return r2 * std::sin(2 * t);
            case 7:
                return (3 * r3 - 2 * r) * std::cos(t);
            case 8:
                return (3 * r3 - 2 * r) * std::sin(t);
            case 9:
                return 6 * r4 - 6 * r2 + 1;
            case 10:
                return r3 * std::cos(3 * t);
            case 12:
                return (4 * r4 - 3 * r2) * std::cos(2 * t);
            case 14:
                return (10 * r5 - 12 * r3 + 3 * r) * std::cos(t);
            case 16:
                return 20 * r6 - 30 * r4 + 12 * r2 - 1;
            case 17:
                return r4 * std::cos(4 * t);
            case 21:
                return (15 * r6 - 20 * r4 + 6 * r2) * std::cos(2 * t);
            case 25:
                return 70 * r4 * r4 - 140 * r6 + 90 * r4 - 20 * r2 + 1;
            case 36:
                return 252 * r5 * r5 - 630 * r4 * r4 + 560 * r6 - 210 * r4 + 30 * r2 - 1;
            // Coefficients of up to 3150 cancel down to 1 at the edge, which costs about three
            // digits; the tolerance of 1e-11 leaves room for that.
            case 37:
                return 924 * r6 * r6 - 2772 * r5 * r5 + 3150 * r4 * r4 - 1680 * r6 + 420 * r4 -
                       42 * r2 + 1;
            default:
                return std::nan("");
        }
    };
    for (int j : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 14, 16, 17, 21, 25, 36, 37}) {
        // The radii include the centre, where terms with an angular factor vanish and the others
        // are +1 or -1, and the edge, where the cancellation is strongest. The negative angle
        // tests the sign of the sine terms.
        for (double r : {0.0, 0.3, 0.71, 1.0}) {
            for (double t : {0.0, 0.4, 2.5, -1.2}) {
                ASSERT_NEAR(fringeZernike(j, r, t), expected(j, r, t), 1e-11)
                    << "Z" << j << " rho " << r << " theta " << t;
            }
        }
    }
}

TEST(ImagingPupil, VectorTransferKeepsPowerAndIsTransverse) {
    Optics o;
    o.na = 1.35;
    o.immersionIndex = 1.44;
    // The zero frequency belongs in the set: on the axis the plane of incidence is undefined, and
    // a formula that divides by the length of (fx, fy) needs separate treatment there.
    for (double fx : {0.0, 0.003, -0.005}) {
        for (double fy : {0.0, 0.002, 0.0045}) {
            const VectorPupil v = vectorPupil(fx, fy, o);
            const auto d = directionCosines(fx, fy, o);
            // The x and y inputs only show that each column of the matrix has unit length. The
            // mixed input shows that the columns are orthogonal: its power is 0.36 + 0.64 - 0.96
            // times their dot product, which is 1 only if that product is zero. A radiometric
            // factor put into the matrix would break this check.
            for (const auto& j : {std::array<double, 2>{1, 0}, std::array<double, 2>{0, 1},
                                  std::array<double, 2>{0.6, -0.8}}) {
                double e[3];
                for (int c = 0; c < 3; ++c) {
                    e[c] = v.m[static_cast<std::size_t>(c)][0] * j[0] +
                           v.m[static_cast<std::size_t>(c)][1] * j[1];
                }
                EXPECT_NEAR(e[0] * e[0] + e[1] * e[1] + e[2] * e[2], 1.0, 1e-14);  // |M J| = |J|
                EXPECT_NEAR(e[0] * d[0] + e[1] * d[1] + e[2] * d[2], 0.0, 1e-14);  // E . k = 0
            }
        }
    }
}

// Contrast and CD of a 1:1 grating near the resolution limit stop changing as the source gets
// finer: the draft sampling (16), 32 and the default (48) are within 0.5 % of a far finer source
// (48, six levels of refinement), and 32 is no worse than 8. The pixel only enters CD through the
// interpolation of the threshold crossing, which converges as the pixel shrinks.
TEST(ImagingConvergence, ContrastAndCdConvergeWithSamplingAndPixel) {
    struct Case {
        double pitch, na, index;
        SourceShape shape;
    };
    const Case cases[] = {{90.0, 1.35, 1.44, SourceShape::Conventional},
                          {128.0, 0.93, 1.0, SourceShape::Conventional},
                          {80.0, 1.35, 1.44, SourceShape::Annular},
                          {90.0, 1.35, 1.44, SourceShape::Dipole}};
    // Images the scene with the given source points and returns the contrast and the CD. The
    // points come from the caller, so one source can be measured at several pixel sizes. The scene
    // is copied because its pixel is changed and any fixed image size is cleared, leaving the
    // pixel to set the grid.
    auto measure = [](const Scene& s, const std::vector<SourcePoint>& points, double pixel) {
        Scene t = s;
        t.image.pixel = pixel;
        t.image.size.reset();
        const AerialImage img = computeImage(t, points, imageGrid(t.image, t.mask, t.optics));
        // One row is enough: the lines are vertical, so the image does not vary along y.
        double mx = -1, mn = 1e9;
        for (int j = 0; j < img.grid.nx; ++j) {
            mx = std::max(mx, img.at(j, 0));
            mn = std::min(mn, img.at(j, 0));
        }
        // CD of the dark line at the middle threshold: the two crossings around x = 0.
        const double threshold = 0.5 * (mx + mn);
        double left = 0, right = 0;
        // A falling crossing is the left edge of the dark line and a rising one the right edge.
        // With a = 0.4, b = 0.2 and a threshold of 0.25 the fraction is (0.25 - 0.4) / (0.2 - 0.4)
        // = 0.75 of a pixel past j. Where a equals b the quotient is not finite, but then neither
        // condition holds and x is not used.
        for (int j = 0; j + 1 < img.grid.nx; ++j) {
            const double a = img.at(j, 0), b = img.at(j + 1, 0);
            const double x = img.grid.x0 + img.grid.pixel[0] * (j + (threshold - a) / (b - a));
            if (a >= threshold && b < threshold) {
                left = x;
            }
            if (a < threshold && b >= threshold) {
                right = x;
            }
        }
        return std::pair<double, double>{(mx - mn) / (mx + mn), right - left};
    };
    for (const Case& c : cases) {
        Scene s;
        s.optics.na = c.na;
        s.optics.immersionIndex = c.index;
        s.source.shape = c.shape;
        s.source.sigma = 0.8;
        s.source.sigmaIn = 0.6;
        s.source.sigmaOut = 0.9;
        s.source.openingAngle = 35;
        s.mask.period = {c.pitch, c.pitch};
        s.mask.background = 1.0;
        s.mask.features.push_back(std::make_shared<LinesFeature>(
            c.pitch, c.pitch / 2, LineOrientation::Vertical, 0.0, 0.0));
        const SourceRefinement refinement = sourceRefinement(s);
        SourceRefinement deep = sourceRefinement(s, 6);
        deep.budget = 40.0;
        SourceSettings fine = s.source;
        fine.sampling = 48;
        // All contrasts in this test are measured at a pixel of 1, so whatever the pixel
        // contributes is common to both sides of the ratio and the remaining error is that of the
        // source.
        const double converged = measure(s, sourcePoints(fine, s.optics, deep), 1.0).first;
        // Relative contrast errors for samplings 8, 16 and 32, in that order. The first has no
        // bound of its own; it is only the yardstick for the third, with a slack of 1e-4 for cases
        // where both are already close to converged.
        double error[3] = {0, 0, 0};
        const int samplings[3] = {8, 16, 32};
        for (int i = 0; i < 3; ++i) {
            SourceSettings settings = s.source;
            settings.sampling = samplings[i];
            error[i] = std::abs(
                measure(s, sourcePoints(settings, s.optics, refinement), 1.0).first / converged - 1.0);
        }
        EXPECT_LT(error[1], 0.005) << "pitch " << c.pitch << " shape " << static_cast<int>(c.shape);
        EXPECT_LT(error[2], 0.005) << "pitch " << c.pitch;
        EXPECT_LE(error[2], error[0] + 1e-4) << "pitch " << c.pitch;
        // The draft accuracy is the 16 above; the default, finer, holds the contrast as well.
        ASSERT_EQ(kDraftSourceSampling, 16);
        // The loop above changed only copies, so s.source still has its default sampling and
        // accuracy here.
        EXPECT_LT(std::abs(measure(s, sourcePoints(s.source, s.optics, refinement), 1.0).first /
                               converged -
                           1.0),
                  0.005)
            << "pitch " << c.pitch;
        // CD with finer pixels (pixels dividing the pitch), on the draft source.
        SourceSettings draft = s.source;
        draft.accuracy = SourceAccuracy::Draft;
        const auto points = sourcePoints(draft, s.optics, refinement);
        // The reference CD uses a pixel of 1/180 of the pitch, half the finest one tested below:
        // 0.5 for a pitch of 90, against 9, 3 and 1. The source points stay the same throughout,
        // so only the pixel differs.
        const double cd1 = measure(s, points, c.pitch / 90.0 * 0.5).second;
        double lastError = 1e9;
        for (double divisions : {10.0, 30.0, 90.0}) {
            // This is a difference in CD, a length, and it hides the array of relative contrast
            // errors of the same name. The first pass always meets the bound because lastError
            // starts at 1e9.
            const double error = std::abs(measure(s, points, c.pitch / divisions).second - cd1);
            EXPECT_LE(error, lastError + 1e-9) << c.pitch << " divisions " << divisions;
            lastError = error;
        }
        EXPECT_LT(lastError, 0.05);  // nm
    }
}

}  // namespace
}  // namespace aerial::imaging

namespace aerial::imaging {
namespace {

// A period far beyond the pixel: the counts are beyond int and the message gives them as they
// are (it once printed -2147483648); the order count is held within int for its own check.
TEST(ImagingGrid, PixelCountsBeyondIntAreRefusedWithTheirValues) {
    // 1e12 / 5 gives 2e11 pixels a side, about a hundred times the largest int, and 4e22 in all.
    // The range has to be checked before the conversion, because converting a floating-point value
    // that does not fit an int is undefined.
    Mask mask;
    mask.period = {1e12, 1e12};
    Optics optics;
    ImageSampling sampling;
    sampling.pixel = 5.0;
    try {
        (void)imageGrid(sampling, mask, optics);
        // Reached only if no exception was thrown. The test catches by hand, not with
        // EXPECT_THROW, because it also needs the text of the message.
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        const std::string text = e.what();
        // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
        // rest of the message free to change.
        EXPECT_EQ(text.rfind("image: 200000000000 x 200000000000 = 4e+22 pixels", 0), 0u) << text;
    }
    // With a fixed size the pixel counts no longer follow from the period, so the same huge mask
    // is accepted.
    ImageSampling few;
    few.size = std::array<int, 2>{64, 64};
    EXPECT_EQ(imageGrid(few, mask, optics).nx, 64);
    SourcePoint point;
    const auto [m, n] = orderWindow(mask, optics, {point});
    // The limit is 2^28. A window from -m to m then has 2^29 + 1 = 536870913 orders, which still
    // fits an int.
    EXPECT_EQ(m, 268435456);
    EXPECT_EQ(n, 268435456);
}

}  // namespace
}  // namespace aerial::imaging
