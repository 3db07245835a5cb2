// The transfer matrices against closed forms: Fresnel at one interface, Airy for one film,
// energy balance, total internal reflection, an invisible layer, standing waves in a resist.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "physical/stack/film_stack.hpp"

namespace aerial::stack {
namespace {

constexpr double kLambda = 193.0;
constexpr double kPi = 3.14159265358979323846;
const Complex kI(0.0, 1.0);

// N cos(theta) in a medium of index N for the ambient sine s0 of index n0, on the branch of
// decaying or power-carrying waves (the same one the solver must take).
Complex nCos(Complex n, double n0, double s0) {
    Complex c = std::sqrt(n * n - Complex(n0 * n0 * s0 * s0, 0.0));
    if (c.imag() < 0.0 || (c.imag() == 0.0 && c.real() < 0.0)) {
        c = -c;
    }
    return c;
}

// Fresnel coefficients between media 1 and 2 (textbook form: r_s, t_s of E; r_p, t_p of H).
struct Fresnel {
    Complex rs, ts, rp, tp;
};
Fresnel fresnel(Complex n1, Complex n2, double n0, double s0) {
    const Complex c1 = nCos(n1, n0, s0) / n1;  // cos(theta_1)
    const Complex c2 = nCos(n2, n0, s0) / n2;
    Fresnel f;
    f.rs = (n1 * c1 - n2 * c2) / (n1 * c1 + n2 * c2);
    f.ts = 2.0 * n1 * c1 / (n1 * c1 + n2 * c2);
    f.rp = (n2 * c1 - n1 * c2) / (n2 * c1 + n1 * c2);
    f.tp = 2.0 * n2 * c1 / (n2 * c1 + n1 * c2);
    return f;
}

std::vector<double> sines() {
    std::vector<double> s;
    for (int d = 0; d <= 89; d += 4) {
        s.push_back(std::sin(d * kPi / 180.0));
    }
    s.push_back(0.999);
    return s;
}

TEST(FilmStack, OneInterfaceGivesFresnelForSAndPAtEveryAngle) {
    struct Case {
        double n0;
        Complex substrate;
    };
    const Case cases[] = {{1.44, {1.70, 0.0}},
                          {1.0, {1.5608, 0.0}},
                          {1.44, {0.883, 2.778}},
                          {1.70, {1.44, 0.0}} /* past 57.9 degrees: total reflection */,
                          {1.44, {1.82, 0.34}}};
    for (const Case& c : cases) {
        FilmStack st;
        st.substrate = c.substrate;
        for (double s0 : sines()) {
            const Fresnel f = fresnel(c.n0, c.substrate, c.n0, s0);
            const StackSolution s = solve(st, c.n0, kLambda, s0, Wave::S);
            const StackSolution p = solve(st, c.n0, kLambda, s0, Wave::P);
            SCOPED_TRACE(testing::Message()
                         << "n0 " << c.n0 << " N " << c.substrate << " sin " << s0);
            EXPECT_LT(std::abs(s.r - f.rs), 1e-12);
            EXPECT_LT(std::abs(s.t - f.ts), 1e-12);
            EXPECT_LT(std::abs(p.r - f.rp), 1e-12);
            EXPECT_LT(std::abs(p.t - f.tp), 1e-12);
            EXPECT_NEAR(s.reflectance + s.transmittance, 1.0, 1e-12);
            EXPECT_NEAR(p.reflectance + p.transmittance, 1.0, 1e-12);
        }
    }
}

TEST(FilmStack, NormalIncidenceHasTheTextbookReflectanceAndRpIsMinusRs) {
    FilmStack st;
    st.substrate = {0.883, 2.778};
    const StackSolution s = solve(st, 1.44, kLambda, 0.0, Wave::S);
    const StackSolution p = solve(st, 1.44, kLambda, 0.0, Wave::P);
    const Complex r = (1.44 - st.substrate) / (1.44 + st.substrate);
    EXPECT_LT(std::abs(s.r - r), 1e-14);
    EXPECT_LT(std::abs(p.r + r), 1e-14);
    EXPECT_NEAR(s.reflectance, std::norm(r), 1e-14);
}

TEST(FilmStack, TotalInternalReflectionReflectsAllAndTransmitsNothing) {
    FilmStack st;
    st.substrate = {1.0, 0.0};
    const double critical = 1.0 / 1.5;
    for (double s0 : {critical + 1e-6, 0.75, 0.9, 0.999}) {
        for (Wave w : {Wave::S, Wave::P}) {
            const StackSolution s = solve(st, 1.5, kLambda, s0, w);
            EXPECT_NEAR(std::abs(s.r), 1.0, 1e-12) << s0;
            EXPECT_NEAR(s.transmittance, 0.0, 1e-12) << s0;
            // The substrate's wave is evanescent: it decays downward, it does not grow.
            EXPECT_GT(s.media.back().kz.imag(), 0.0);
        }
    }
    // Frustrated: a thin gap of index 1 between two glasses lets power through, and the balance
    // holds; a thick one (100 um) lets none through and overflows nothing.
    st.substrate = {1.5, 0.0};
    for (double gap : {50.0, 1e5}) {
        st.layers = {{"gap", gap, {1.0, 0.0}}};
        for (Wave w : {Wave::S, Wave::P}) {
            const StackSolution s = solve(st, 1.5, kLambda, 0.8, w);
            EXPECT_NEAR(s.reflectance + s.transmittance, 1.0, 1e-12) << gap;
            EXPECT_TRUE(std::isfinite(std::abs(s.r)));
            if (gap > 1e4) {
                EXPECT_LT(s.transmittance, 1e-300);
            } else {
                EXPECT_GT(s.transmittance, 0.01);
            }
        }
    }
}

TEST(FilmStack, OneAbsorbingFilmOnASubstrateGivesTheAiryFormula) {
    const double n0 = 1.44;
    const Complex film(1.82, 0.34);
    const Complex sub(0.883, 2.778);
    for (double d : {0.0, 12.0, 35.0, 80.0, 400.0}) {
        FilmStack st;
        st.layers = {{"barc", d, film}};
        st.substrate = sub;
        for (double s0 : sines()) {
            const Fresnel f01 = fresnel(n0, film, n0, s0);
            const Fresnel f12 = fresnel(film, sub, n0, s0);
            const Complex beta = 2.0 * kPi / kLambda * nCos(film, n0, s0) * d;
            const Complex e2 = std::exp(2.0 * kI * beta);
            const Complex e1 = std::exp(kI * beta);
            const Complex rs = (f01.rs + f12.rs * e2) / (1.0 + f01.rs * f12.rs * e2);
            const Complex ts = f01.ts * f12.ts * e1 / (1.0 + f01.rs * f12.rs * e2);
            const Complex rp = (f01.rp + f12.rp * e2) / (1.0 + f01.rp * f12.rp * e2);
            const Complex tp = f01.tp * f12.tp * e1 / (1.0 + f01.rp * f12.rp * e2);
            const StackSolution s = solve(st, n0, kLambda, s0, Wave::S);
            const StackSolution p = solve(st, n0, kLambda, s0, Wave::P);
            SCOPED_TRACE(testing::Message() << "d " << d << " sin " << s0);
            EXPECT_LT(std::abs(s.r - rs), 1e-12);
            EXPECT_LT(std::abs(s.t - ts), 1e-12);
            EXPECT_LT(std::abs(p.r - rp), 1e-12);
            EXPECT_LT(std::abs(p.t - tp), 1e-12);
        }
    }
}

// The absorbed power by Simpson's rule over each layer's depth, independent of the matrices'
// R and T: their sum must be one.
double integratedAbsorption(const StackSolution& s) {
    double total = 0.0;
    for (std::size_t m = 1; m + 1 < s.media.size(); ++m) {
        const double d = s.media[m].thickness;
        const int n = 4000;
        const double h = d / n;
        double sum = absorptionDensity(s, m, 0.0) + absorptionDensity(s, m, d);
        for (int i = 1; i < n; ++i) {
            sum += (i % 2 == 1 ? 4.0 : 2.0) * absorptionDensity(s, m, i * h);
        }
        total += sum * h / 3.0;
    }
    return total;
}

TEST(FilmStack, EnergyIsConservedInLosslessAndLossyStacks) {
    struct Case {
        const char* name;
        FilmStack stack;
        bool lossless;
    };
    const Case cases[] = {
        {"lossless",
         {{{"a", 70.0, {1.7, 0.0}}, {"b", 45.0, {2.1, 0.0}}, {"c", 90.0, {1.56, 0.0}}},
          "",
          {1.9, 0.0}},
         true},
        {"resist/barc/oxide",
         {{{"resist", 100.0, {1.7, 0.02}}, {"barc", 35.0, {1.82, 0.34}}}, "", {1.5608, 0.0}},
         false},
        {"resist/barc/silicon",
         {{{"resist", 100.0, {1.7, 0.02}}, {"barc", 35.0, {1.82, 0.34}}}, "", {0.883, 2.778}},
         false},
    };
    for (const Case& c : cases) {
        for (double s0 : {0.0, 0.3, 0.6, 0.85, 0.93}) {
            for (Wave w : {Wave::S, Wave::P}) {
                const StackSolution s = solve(c.stack, 1.44, kLambda, s0, w);
                SCOPED_TRACE(testing::Message()
                             << c.name << " sin " << s0 << " " << (w == Wave::S ? "s" : "p"));
                const double absorbed = integratedAbsorption(s);
                EXPECT_NEAR(s.reflectance + s.transmittance + absorbed, 1.0, 1e-10);
                EXPECT_NEAR(netFlux(s, 0, 0.0), 1.0 - s.reflectance, 1e-12);
                EXPECT_NEAR(netFlux(s, s.media.size() - 1, 0.0), s.transmittance, 1e-12);
                if (c.lossless) {
                    EXPECT_NEAR(s.absorptance, 0.0, 1e-12);
                } else {
                    EXPECT_GT(absorbed, 0.0);
                }
            }
        }
    }
}

TEST(FilmStack, ALayerOfTheAmbientsOwnIndexIsInvisible) {
    FilmStack bare;
    bare.layers = {{"resist", 100.0, {1.7, 0.02}}};
    bare.substrate = {0.883, 2.778};
    for (double d : {0.0, 17.0, 250.0}) {
        FilmStack covered = bare;
        covered.layers.insert(covered.layers.begin(), {"water", d, {1.44, 0.0}});
        for (double s0 : sines()) {
            for (Wave w : {Wave::S, Wave::P}) {
                const StackSolution a = solve(bare, 1.44, kLambda, s0, w);
                const StackSolution b = solve(covered, 1.44, kLambda, s0, w);
                // Only the reference plane moves down by d: r gains the round trip's phase.
                const Complex kz = a.media.front().kz;
                EXPECT_LT(std::abs(b.r - a.r * std::exp(2.0 * kI * kz * d)), 1e-12);
                EXPECT_NEAR(b.reflectance, a.reflectance, 1e-12);
                EXPECT_NEAR(b.transmittance, a.transmittance, 1e-12);
            }
        }
    }
}

// The field in a resist of thickness D on a substrate at normal incidence, closed form:
//   E(z) = t01 (exp(i k z) + r12 exp(i k (2D - z))) / (1 - r10 r12 exp(2 i k D)),
// k = 2 pi N_resist / lambda; r10 = -r01 the top interface seen from inside.
Complex standingWave(double n0, Complex resist, Complex substrate, double D, double z) {
    const Complex k = 2.0 * kPi / kLambda * resist;
    const Complex r01 = (n0 - resist) / (n0 + resist);
    const Complex t01 = 2.0 * n0 / (n0 + resist);
    const Complex r12 = (resist - substrate) / (resist + substrate);
    return t01 * (std::exp(kI * k * z) + r12 * std::exp(kI * k * (2.0 * D - z))) /
           (1.0 + r01 * r12 * std::exp(2.0 * kI * k * D));
}

TEST(FilmStack, StandingWavesInAResistOnSiliconMatchTheClosedForm) {
    const Complex silicon(0.883, 2.778);
    for (const Complex resist : {Complex(1.7, 0.0), Complex(1.7, 0.02)}) {
        FilmStack st;
        st.layers = {{"resist", 300.0, resist}};
        st.substrate = silicon;
        for (Wave w : {Wave::S, Wave::P}) {
            const StackSolution s = solve(st, 1.44, kLambda, 0.0, w);
            double worst = 0.0;
            for (int i = 0; i <= 600; ++i) {
                const double z = 0.5 * i;
                const LayerField f = electricField(s, 0, z);
                const Complex e = w == Wave::S ? f.ey : f.ex;
                const Complex closed = standingWave(1.44, resist, silicon, 300.0, z);
                worst =
                    std::max(worst, std::abs(std::norm(e) - std::norm(closed)) / std::norm(closed));
            }
            EXPECT_LT(worst, 1e-12) << resist;
        }
    }
    // Lossless resist: |E|^2 repeats with the period lambda / (2 n), and its contrast
    // (max - min) / (max + min) is 2 |r12| / (1 + |r12|^2).
    FilmStack st;
    st.layers = {{"resist", 300.0, {1.7, 0.0}}};
    st.substrate = silicon;
    const StackSolution s = solve(st, 1.44, kLambda, 0.0, Wave::S);
    const double period = kLambda / (2.0 * 1.7);
    double lo = 1e300;
    double hi = 0.0;
    for (int i = 0; i <= 20000; ++i) {
        const double z = 100.0 + period * i / 20000.0;
        const double a = std::norm(electricField(s, 0, z).ey);
        EXPECT_NEAR(a, std::norm(electricField(s, 0, z + period).ey), 1e-12 * a);
        lo = std::min(lo, a);
        hi = std::max(hi, a);
    }
    const double r12 = std::abs((Complex(1.7) - silicon) / (Complex(1.7) + silicon));
    EXPECT_NEAR((hi - lo) / (hi + lo), 2.0 * r12 / (1.0 + r12 * r12), 1e-7);
}

double contrastAtDepths(const StackSolution& s, double from, double to) {
    double lo = 1e300;
    double hi = 0.0;
    for (int i = 0; i <= 2000; ++i) {
        const double a = std::norm(electricField(s, 0, from + (to - from) * i / 2000.0).ey);
        lo = std::min(lo, a);
        hi = std::max(hi, a);
    }
    return (hi - lo) / (hi + lo);
}

TEST(FilmStack, AQuarterWaveMatchedBarcRemovesTheStandingWaves) {
    // On a lossless substrate the quarter-wave layer of index sqrt(n_resist n_substrate) reflects
    // nothing back into the resist: no standing wave at all.
    const double nr = 1.7;
    const double ns = 2.6;
    const double nb = std::sqrt(nr * ns);
    FilmStack st;
    st.layers = {{"resist", 300.0, {nr, 0.0}}, {"barc", kLambda / (4.0 * nb), {nb, 0.0}}};
    st.substrate = {ns, 0.0};
    const StackSolution matched = solve(st, nr, kLambda, 0.0, Wave::S);
    EXPECT_LT(std::abs(matched.r), 1e-14);
    EXPECT_LT(contrastAtDepths(matched, 0.0, 300.0), 1e-13);
    // The organic BARC (1.82 + 0.34i) on silicon: the contrast of the bare silicon, 0.965, drops
    // to 0.46 at the BARC's quarter wave (26.5 nm) and to 0.011 at its best thickness near 80 nm
    // (the three-quarter wave, where the reflectance into the resist is 3e-5).
    FilmStack bare;
    bare.layers = {{"resist", 300.0, {nr, 0.0}}};
    bare.substrate = {0.883, 2.778};
    const double bareContrast = contrastAtDepths(solve(bare, nr, kLambda, 0.0, Wave::S), 0, 300);
    EXPECT_GT(bareContrast, 0.96);
    FilmStack barc = bare;
    barc.layers.push_back({"barc", kLambda / (4.0 * 1.82), {1.82, 0.34}});
    EXPECT_LT(contrastAtDepths(solve(barc, nr, kLambda, 0.0, Wave::S), 0, 300), 0.47);
    double best = 1.0;
    double bestD = 0.0;
    for (double d = 1.0; d <= 120.0; d += 0.25) {
        barc.layers.back().thickness = d;
        const double r = solve(barc, nr, kLambda, 0.0, Wave::S).reflectance;
        if (r < best) {
            best = r;
            bestD = d;
        }
    }
    barc.layers.back().thickness = bestD;
    EXPECT_LT(contrastAtDepths(solve(barc, nr, kLambda, 0.0, Wave::S), 0, 300), 0.015) << bestD;
    EXPECT_NEAR(bestD, 3.0 * kLambda / (4.0 * 1.82), 2.0);
}

TEST(FilmStack, BadLayersAreRefusedAndNamedMaterialsAreKnown) {
    FilmStack st;
    st.layers = {{"resist", -1.0, {1.7, 0.0}}};
    EXPECT_THROW(solve(st, 1.44, kLambda, 0.0, Wave::S), std::invalid_argument);
    st.layers = {{"resist", 10.0, {1.7, -0.1}}};
    EXPECT_THROW(solve(st, 1.44, kLambda, 0.0, Wave::S), std::invalid_argument);
    st.layers = {};
    EXPECT_THROW(solve(st, 0.0, kLambda, 0.0, Wave::S), std::invalid_argument);
    for (const char* name : {"resist", "barc", "silicon", "sio2"}) {
        ASSERT_NE(findMaterial(name), nullptr) << name;
        EXPECT_GT(std::string(findMaterial(name)->source).size(), 10u);
    }
    EXPECT_EQ(findMaterial("unobtainium"), nullptr);
    EXPECT_NEAR(findMaterial("silicon")->index.imag(), 2.778, 0.0);
}

}  // namespace
}  // namespace aerial::stack

namespace aerial::stack {
namespace {

TEST(FilmStackSwing, TheSwingCurveOfALosslessResistHasItsClosedFormExtremesAndPeriod) {
    // Lossless resist on silicon: R(D) repeats every lambda / (2 n) and swings between
    // (r01 -/+ |r12|)^2 / (1 -/+ r01 |r12|)^2.
    FilmStack st;
    st.layers = {{"resist", 100.0, {1.7, 0.0}}};
    st.substrate = {0.883, 2.778};
    const double n0 = 1.44;
    const double period = kLambda / (2.0 * 1.7);
    const std::vector<SwingPoint> curve = swingCurve(st, n0, kLambda, 50.0, 50.0 + period, 0.01);
    const double r01 = std::abs((n0 - 1.7) / (n0 + 1.7));
    const double r12 = std::abs((Complex(1.7) - st.substrate) / (Complex(1.7) + st.substrate));
    double lo = 1.0;
    double hi = 0.0;
    for (const SwingPoint& p : curve) {
        lo = std::min(lo, p.reflectance);
        hi = std::max(hi, p.reflectance);
        EXPECT_NEAR(p.absorbed, 0.0, 1e-12);  // nothing absorbs in a lossless resist
    }
    EXPECT_NEAR(curve.front().reflectance, curve.back().reflectance, 1e-4);  // 0.01 nm short
    EXPECT_NEAR(hi, std::pow(r01 + r12, 2) / std::pow(1.0 + r01 * r12, 2), 1e-7);
    EXPECT_NEAR(lo, std::pow(r01 - r12, 2) / std::pow(1.0 - r01 * r12, 2), 1e-7);
    // Absorbing resist: what the resist absorbs plus the rest balances.
    st.layers.front().index = {1.7, 0.02};
    st.layers.push_back({"barc", 35.0, {1.82, 0.34}});
    for (const SwingPoint& p : swingCurve(st, n0, kLambda, 60.0, 140.0, 20.0)) {
        st.layers.front().thickness = p.thickness;
        const StackSolution s = solve(st, n0, kLambda, 0.0, Wave::S);
        EXPECT_NEAR(p.absorbed + layerAbsorptance(s, 1) + s.reflectance + s.transmittance, 1.0,
                    1e-12);
        EXPECT_GT(p.absorbed, 0.0);
    }
    EXPECT_THROW(swingCurve(st, n0, kLambda, 10.0, 5.0, 1.0), std::invalid_argument);
    EXPECT_THROW(swingCurve(st, n0, kLambda, 0.0, 5.0, 0.0), std::invalid_argument);
}

TEST(FilmStackSwing, ReflectanceOverAngleIsFresnelAndStartsAtNormalIncidence) {
    FilmStack st;
    st.substrate = {1.7, 0.0};
    const auto rows = reflectanceOverAngle(st, 1.44, kLambda, 1.35 / 1.44, 10);
    ASSERT_EQ(rows.size(), 11u);
    EXPECT_EQ(rows.front().sine, 0.0);
    EXPECT_NEAR(rows.back().sine, 1.35 / 1.44, 1e-15);
    EXPECT_NEAR(rows.front().rs, rows.front().rp, 1e-15);
    for (const AngleRow& r : rows) {
        const Fresnel f = fresnel(1.44, 1.7, 1.44, r.sine);
        EXPECT_NEAR(r.rs, std::norm(f.rs), 1e-14);
        EXPECT_NEAR(r.rp, std::norm(f.rp), 1e-14);
    }
}

}  // namespace
}  // namespace aerial::stack
