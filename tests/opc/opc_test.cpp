// Model-based OPC: outlines from fragment biases, a line end pulled back to where it is drawn, an
// isolated and a dense line biased apart, the width and space rules kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/parallel/thread_pool.hpp"
#include "hopkins/analytic_optics.hpp"
#include "physical/hopkins/kernel_set.hpp"
#include "physical/hopkins/tcc.hpp"
#include "physical/ilt/pixel_imager.hpp"
#include "physical/layout/geometry.hpp"
#include "study/opc/opc.hpp"

namespace aerial {
namespace {

using layout::Polygon;

Polygon box(double x1, double y1, double x2, double y2) {
    return {{x1, y1}, {x2, y1}, {x2, y2}, {x1, y2}};
}

// A 1280 nm window on 8 nm pixels, dry NA 0.93, annular 0.5-0.8: clear field 1.
struct Setup {
    static constexpr int kPixels = 160;
    static constexpr double kPixel = 8.0;
    hopkins::KernelSet kernels;
    std::unique_ptr<ilt::PixelImager> imager;
    opc::OpcWindow window{-640.0, -640.0, kPixel};

    Setup() {
        testing::Optics optics;
        optics.sigmaIn = 0.5;
        optics.sigmaOut = 0.8;
        const double period = kPixels * kPixel;
        const hopkins::Tcc tcc =
            hopkins::assembleTcc(testing::illumination(optics), period, period, 4);
        kernels = hopkins::decomposeTcc(tcc, hopkins::Truncation{0.995, 16, 1e-12});
        imager = std::make_unique<ilt::PixelImager>(kernels, kPixels, kPixels);
    }
};

const Setup& setup() {
    static const Setup s;
    return s;
}

TEST(Opc, OutlinesFollowTheBiases) {
    opc::OpcOptions options;
    const std::vector<Polygon> drawn = {box(0, 0, 400, 100),
                                        // an L: a concave corner
                                        {{0, 200}, {300, 200}, {300, 260}, {60, 260}, {60, 500},
                                         {0, 500}}};
    std::vector<opc::Fragment> fragments = opc::fragmentPolygons(drawn, options);
    std::vector<Polygon> same = opc::correctedOutlines(drawn, fragments);
    ASSERT_EQ(same.size(), 2u);
    EXPECT_DOUBLE_EQ(layout::signedArea(same[0]), 400.0 * 100.0);
    EXPECT_DOUBLE_EQ(layout::signedArea(same[1]), 300.0 * 60.0 + 60.0 * 240.0);
    // Line ends of the 100 nm wide bar are single fragments; long edges have corners and inner
    // pieces no longer than the fragment length.
    int lineEnds = 0;
    for (const opc::Fragment& f : fragments) {
        lineEnds += f.kind == opc::FragmentKind::LineEnd ? 1 : 0;
        EXPECT_LE(std::hypot(f.b.x - f.a.x, f.b.y - f.a.y), 120.0 + 1e-9);
    }
    EXPECT_EQ(lineEnds, 4);  // both ends of the bar, and of the L's two arms
    // A uniform bias b grows the bar to (400 + 2b) × (100 + 2b).
    for (opc::Fragment& f : fragments) {
        f.bias = f.polygon == 0 ? 5.0 : 0.0;
    }
    EXPECT_DOUBLE_EQ(layout::signedArea(opc::correctedOutlines(drawn, fragments)[0]),
                     410.0 * 110.0);
    // One inner fragment moved out makes a bump of its length times the bias.
    for (opc::Fragment& f : fragments) {
        f.bias = 0.0;
    }
    const auto inner = std::find_if(fragments.begin(), fragments.end(), [](const opc::Fragment& f) {
        return f.polygon == 0 && f.kind == opc::FragmentKind::Edge;
    });
    ASSERT_NE(inner, fragments.end());
    inner->bias = 7.0;
    const double length = std::hypot(inner->b.x - inner->a.x, inner->b.y - inner->a.y);
    EXPECT_NEAR(layout::signedArea(opc::correctedOutlines(drawn, fragments)[0]),
                40000.0 + 7.0 * length, 1e-9);
}

TEST(Opc, RefusesWhatItCannotCorrect) {
    const opc::OpcOptions options;
    EXPECT_THROW((void)opc::fragmentPolygons({{{0, 0}, {100, 0}, {50, 80}, {0, 80}}}, options),
                 std::invalid_argument);
    EXPECT_THROW((void)opc::correct({}, *setup().imager, setup().window, options, nullptr),
                 std::invalid_argument);
    opc::OpcOptions bad;
    bad.damping = std::nan("");
    EXPECT_THROW((void)opc::correct({box(0, 0, 100, 400)}, *setup().imager, setup().window, bad,
                                    nullptr),
                 std::invalid_argument);
}

double epeOfKind(const opc::OpcResult& r, opc::FragmentKind kind, bool after) {
    double worst = 0.0;
    for (const opc::Fragment& f : r.fragments) {
        if (f.kind == kind) {
            const double e = after ? f.epe : f.epeBefore;
            worst = std::abs(e) > std::abs(worst) ? e : worst;
        }
    }
    return worst;
}

// A 100 nm line's end prints short (the image rounds and pulls it back); OPC moves it out until
// the printed end is where it is drawn, to 1 nm.
TEST(Opc, PullsALineEndToWhereItIsDrawn) {
    opc::OpcOptions options;
    options.threshold = 0.3;
    options.iterations = 20;
    ThreadPool pool(4);
    const opc::OpcResult r = opc::correct({box(-50, -400, 50, 200)}, *setup().imager,
                                          setup().window, options, &pool);
    const double before = epeOfKind(r, opc::FragmentKind::LineEnd, false);
    const double after = epeOfKind(r, opc::FragmentKind::LineEnd, true);
    EXPECT_LT(before, -5.0) << "the drawn end should print short";
    EXPECT_LT(std::abs(after), 1.0) << "before " << before;
    EXPECT_LT(r.history.back().maxEpe, 0.5 * r.history.front().maxEpe);
    for (const opc::Fragment& f : r.fragments) {
        if (f.kind == opc::FragmentKind::LineEnd) {
            EXPECT_GT(f.bias, 0.0);
        }
    }
}

// The same 100 nm line alone and among neighbours at 250 nm pitch prints to different widths;
// OPC biases the middles of their long edges differently, each towards its own target.
TEST(Opc, BiasesAnIsolatedAndADenseLineApart) {
    opc::OpcOptions options;
    options.threshold = 0.3;
    options.iterations = 20;
    ThreadPool pool(4);
    auto middleBias = [&](const std::vector<Polygon>& lines, std::size_t which) {
        const opc::OpcResult r =
            opc::correct(lines, *setup().imager, setup().window, options, &pool);
        double bias = 0.0;
        double epe = 0.0;
        for (const opc::Fragment& f : r.fragments) {
            const double y = 0.5 * (f.a.y + f.b.y);
            if (f.polygon == which && f.kind == opc::FragmentKind::Edge && std::abs(y) < 40.0 &&
                std::abs(f.normal.x) > 0.5) {
                bias = f.bias;
                epe = std::max(epe, std::abs(f.epe));
            }
        }
        EXPECT_LT(epe, 1.0);
        return bias;
    };
    const double isolated = middleBias({box(-50, -500, 50, 500)}, 0);
    const double dense = middleBias({box(-300, -500, -200, 500), box(-50, -500, 50, 500),
                                     box(200, -500, 300, 500)},
                                    1);
    EXPECT_GT(std::abs(isolated - dense), 2.0) << isolated << " vs " << dense;
}

// Two lines 100 nm apart that print too thin at this threshold want to grow into the gap: they
// grow, and a space rule of 96 nm stops them there.
TEST(Opc, KeepsTheMinimumSpace) {
    opc::OpcOptions options;
    options.threshold = 0.45;
    options.minSpace = 96.0;
    options.iterations = 10;
    const opc::OpcResult r = opc::correct({box(-160, -300, -50, 300), box(50, -300, 160, 300)},
                                          *setup().imager, setup().window, options, nullptr);
    double gap = 1e9;
    for (const layout::Point& p : r.corrected[0]) {
        for (const layout::Point& q : r.corrected[1]) {
            if (std::abs(p.y) < 250 && std::abs(q.y) < 250 && std::abs(p.y - q.y) < 1e-6) {
                gap = std::min(gap, q.x - p.x);
            }
        }
    }
    EXPECT_GE(gap, 96.0 - 1e-9);
    EXPECT_LT(gap, 99.0) << "the lines did not grow into the gap at all";
    std::size_t held = 0;
    for (const opc::OpcIteration& it : r.history) {
        held += it.held;
    }
    EXPECT_GT(held, 0u) << "the gap rule never had to act: the case does not test it";
}

}  // namespace
}  // namespace aerial
