// Process windows: a synthetic focus × dose matrix with a parabolic Bossung whose window is
// worked out by hand, the command on it, MEEF, and the errors.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "study/analysis/process_window.hpp"
#include "study/analysis/sweep_summary.hpp"
#include "support/command_capture.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace aerial::testing {
namespace {

namespace fs = std::filesystem;
using tools::FocusExposureMatrix;
using tools::ProcessWindow;
using tools::WindowSettings;

// CD = 100 − k (E − 1) − a (f − f0)², k = 200, a = 0.0005, f0 = 20; target 100 ± 10 %.
// In tolerance:  1 − (10 + a u²) / k ≤ E ≤ 1 + (10 − a u²) / k,  u = f − f0.
// Over a focus interval centred on f0 of half length U (the best one: the lower edge is highest
// at u = 0, the upper lowest at |u| = U, and any other interval of the same length reaches
// further from f0): doses 1 − 10/k .. 1 + (10 − a U²)/k, so
//   EL(U) = (20 − a U²) / k / (1 − a U² / (2k)),
//   DOF(EL) = 2U with U² = (20 − EL·k) / (a (1 − EL/2)).
constexpr double kK = 200.0;
constexpr double kA = 0.0005;
constexpr double kF0 = 20.0;

double cdOf(double f, double e) { return 100.0 - kK * (e - 1.0) - kA * (f - kF0) * (f - kF0); }
double dofByHand(double el) { return 2.0 * std::sqrt((20.0 - el * kK) / (kA * (1.0 - el / 2.0))); }
double elByHand(double dof) {
    const double aU2 = kA * dof * dof / 4.0;
    return (20.0 - aU2) / kK / (1.0 - aU2 / (2.0 * kK));
}

FocusExposureMatrix syntheticMatrix() {
    FocusExposureMatrix m;
    for (int i = 0; i < 17; ++i) {
        m.focus.push_back(-300.0 + 40.0 * i);
    }
    for (int j = 0; j < 9; ++j) {
        m.dose.push_back(0.9 + 0.025 * j);
    }
    for (const double f : m.focus) {
        std::vector<double> row;
        for (const double e : m.dose) {
            row.push_back(cdOf(f, e));
        }
        m.cd.push_back(row);
    }
    return m;
}

std::string syntheticSummary() {
    const FocusExposureMatrix m = syntheticMatrix();
    std::string text =
        "run,dir,defocus,dose,status,cut,threshold,imax,imin,contrast,crossings,feature,left_edge,"
        "right_edge,cd,ils_left,ils_right,nils_left,nils_right,message\n";
    int run = 0;
    for (std::size_t i = 0; i < m.focus.size(); ++i) {
        for (std::size_t j = 0; j < m.dose.size(); ++j) {
            ++run;
            char line[256];
            std::snprintf(line, sizeof line,
                          "%d,run-%04d,%.17g,%.17g,ok,y=0,0.3,1,0,1,2,line,0,0,%.17g,,,,,\n", run,
                          static_cast<int>(i + 1), m.focus[i], m.dose[j], m.cd[i][j]);
            text += line;
        }
    }
    return text;
}

TEST(ProcessWindow, ParabolicBossungMatchesTheWindowWorkedOutByHand) {
    WindowSettings settings;
    settings.target = 100.0;
    settings.tolerance = 0.1;
    settings.fitDegree = 4;  // exact for the parabola, as a quadratic would be
    const ProcessWindow pw(syntheticMatrix(), settings);
    // The in-tolerance dose range at sampled foci, by hand from the two edges above.
    for (const double f : {-100.0, 20.0, 60.0, 140.0}) {
        const double u2 = (f - kF0) * (f - kF0);
        const tools::DoseRange r = pw.rangeAt(f);
        EXPECT_NEAR(r.low, 1.0 - (10.0 + kA * u2) / kK, 1e-12) << f;
        EXPECT_NEAR(r.high, 1.0 + (10.0 - kA * u2) / kK, 1e-12) << f;
    }
    // Cut by the sampled doses (0.9 .. 1.1) where the edge leaves them; none where CD < 90.
    EXPECT_DOUBLE_EQ(pw.rangeAt(-180.0).low, 0.9);
    EXPECT_TRUE(std::isnan(pw.rangeAt(300.0).low));

    for (const double el : {0.02, 0.05, 0.08}) {
        SCOPED_TRACE("EL " + std::to_string(el));
        const auto w = pw.atLatitude(el);
        ASSERT_TRUE(w);
        EXPECT_NEAR(w->dof(), dofByHand(el), 1e-6);
        EXPECT_NEAR(0.5 * (w->focusLow + w->focusHigh), kF0, 0.2);  // within one focus sample
        EXPECT_NEAR(w->latitude(), el, 1e-9);
        EXPECT_NEAR(w->doseLow, 0.95, 1e-6);
    }
    for (const double dof : {50.0, 200.0, 250.0}) {
        SCOPED_TRACE("DOF " + std::to_string(dof));
        const auto w = pw.atDepthOfFocus(dof);
        ASSERT_TRUE(w);
        EXPECT_NEAR(w->latitude(), elByHand(dof), 1e-7);
        EXPECT_NEAR(w->focusLow, kF0 - dof / 2.0, 1e-3);
    }
    EXPECT_FALSE(pw.atLatitude(0.2));         // more than the 10.5 % there is anywhere
    EXPECT_FALSE(pw.atDepthOfFocus(500.0));   // longer than the in-tolerance focus range
    EXPECT_NEAR(pw.doseToSize(kF0), 1.0, 1e-12);
    EXPECT_NEAR(pw.doseToSize(120.0), 1.0 - kA * 100.0 * 100.0 / kK, 1e-12);
}

TEST(ProcessWindow, StraightLinesThroughFocusAndPolynomialFits) {
    // A line through focus is reproduced exactly by any fit degree and by no fit.
    const std::vector<double> x = {-2, -1, 0, 1, 2, 3};
    std::vector<double> y;
    for (const double v : x) {
        y.push_back(3.0 - 0.5 * v + 0.25 * v * v);
    }
    const auto c = tools::fitPolynomial(x, y, 2, 0.5, 2.5);
    // In t = (x − 0.5) / 2.5: 3 − 0.5 x + 0.25 x² with x = 0.5 + 2.5 t.
    EXPECT_NEAR(c[0], 3.0 - 0.25 + 0.0625, 1e-12);
    EXPECT_NEAR(c[1], (-0.5 + 0.25) * 2.5, 1e-12);
    EXPECT_NEAR(c[2], 0.25 * 6.25, 1e-12);
    EXPECT_THROW(tools::fitPolynomial({1, 2}, {1, 2}, 2, 1.5, 0.5), tools::WindowError);
    EXPECT_NEAR(tools::leastSquaresSlope({1, 2, 3, 4}, {2.7, 4.4, 6.1, 7.8}), 1.7, 1e-12);

    WindowSettings settings;
    settings.target = 100.0;
    settings.fitDegree = 0;
    const ProcessWindow pw(syntheticMatrix(), settings);
    EXPECT_DOUBLE_EQ(pw.bossung(4, 20.0), cdOf(20.0, 1.0));  // a sample: exact
    EXPECT_NEAR(pw.bossung(4, 40.0), 0.5 * (cdOf(20.0, 1.0) + cdOf(60.0, 1.0)), 1e-12);
}

// Without a fit the window converges to the hand-worked one as the focus sampling gets finer.
TEST(ProcessWindow, StraightLinesConvergeWithFocusSampling) {
    double previousError = 1e9;
    for (const double step : {40.0, 10.0, 2.5}) {
        FocusExposureMatrix m = syntheticMatrix();
        m.focus.clear();
        m.cd.clear();
        for (double f = -300.0; f <= 340.0 + 1e-9; f += step) {
            m.focus.push_back(f);
            std::vector<double> row;
            for (const double e : m.dose) {
                row.push_back(cdOf(f, e));
            }
            m.cd.push_back(row);
        }
        WindowSettings settings;
        settings.target = 100.0;
        const auto w = ProcessWindow(m, settings).atLatitude(0.05);
        ASSERT_TRUE(w);
        const double error = std::abs(w->dof() - dofByHand(0.05));
        EXPECT_LT(error, previousError / 8.0) << "step " << step;  // second order: 16× per 4×
        previousError = error;
    }
    EXPECT_LT(previousError, 0.05);
}

TEST(WindowCommand, SyntheticMatrixEndToEnd) {
    TempDir dir;
    writeBytes(dir.file("summary.csv"), syntheticSummary());
    const CommandResult r = runAerial({"window", dir.file("summary.csv"), "--target", "100",
                                       "--tolerance", "10%", "--el", "5", "--dof", "200",
                                       "--fit-degree", "2", "--json", "-o", dir.file("plots")});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto field = [&](const std::string& name) {
        const std::size_t at = r.out.find("\"" + name + "\": ");
        EXPECT_NE(at, std::string::npos) << name << " in " << r.out;
        return at == std::string::npos ? std::nan("") : std::stod(r.out.substr(at + name.size() + 4));
    };
    EXPECT_NEAR(field("dof_at_el"), dofByHand(0.05), 1e-6);
    EXPECT_NEAR(field("el_percent_at_dof"), 100.0 * elByHand(200.0), 1e-5);
    EXPECT_NEAR(field("best_focus"), kF0, 0.2);
    EXPECT_NEAR(field("dose_to_size"), 1.0, 1e-3);
    for (const char* plot : {"window.png", "bossung.png"}) {
        EXPECT_GT(fs::file_size(dir.path() / "plots" / plot), 1000u) << plot;
    }
    const CommandResult text =
        runAerial({"window", dir.file("summary.csv"), "--target", "100", "--fit-degree", "4"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("DOF at EL 5 %: 286.446 (defocus -123.223 .. 163.223"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("  20: 0.95 .. 1.05\n"), std::string::npos) << text.out;
}

TEST(WindowCommand, MeefIsTheSlopeOfWaferCdAgainstMaskCd) {
    TempDir dir;
    // Two foci; wafer CD = 1.7 w − 30 at focus 0 and 2.5 w − 110 at focus 100; a failed run.
    std::string text =
        "run,dir,mask.lines.width,optics.defocus,status,cut,threshold,imax,imin,contrast,"
        "crossings,feature,left_edge,right_edge,cd,ils_left,ils_right,nils_left,nils_right,"
        "message\n";
    int run = 0;
    for (const double w : {90.0, 95.0, 100.0, 105.0, 110.0}) {
        for (const double f : {0.0, 100.0}) {
            const double cd = f == 0.0 ? 1.7 * w - 30.0 : 2.5 * w - 110.0;
            text += std::to_string(++run) + ",run," + std::to_string(w) + "," + std::to_string(f) +
                    ",ok,y=0,0.3,1,0,1,2,line,0,0," + std::to_string(cd) + ",,,,,\n";
        }
    }
    text += "11,run,120,0,failed,,,,,,,,,,,,,,,\"run failed, see log\"\n";
    writeBytes(dir.file("summary.csv"), text);
    const CommandResult r =
        runAerial({"window", dir.file("summary.csv"), "--meef", "mask.lines.width"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("MEEF 1.7 (5 points, optics.defocus 0.000000)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("MEEF 2.5 (5 points, optics.defocus 100.000000)"), std::string::npos)
        << r.out;
    // A bias column moves each edge: the mask CD changes by twice the bias, MEEF is half the
    // slope against it.
    std::string biased = text;
    biased.replace(biased.find("mask.lines.width"), 16, "mask.gds.bias");
    writeBytes(dir.file("bias.csv"), biased);
    const CommandResult b = runAerial({"window", dir.file("bias.csv"), "--meef", "mask.gds.bias"});
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_NE(b.out.find("MEEF: half the slope of cd against mask.gds.bias"), std::string::npos)
        << b.out;
    EXPECT_NE(b.out.find("MEEF 0.85 (5 points, optics.defocus 0.000000)"), std::string::npos)
        << b.out;
}

TEST(WindowCommand, Errors) {
    TempDir dir;
    writeBytes(dir.file("summary.csv"), syntheticSummary());
    writeBytes(dir.file("bad.csv"), "a,b,c\n1,2,3\n");
    writeBytes(dir.file("short.csv"), "run,dir,defocus,dose,status,cd\n1,r,0,1,ok\n");
    writeBytes(dir.file("focus-only.csv"), "run,dir,defocus,status,cd\n1,r,0,ok,90\n2,r,1,ok,91\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{"window", dir.file("summary.csv")}, 2, "--target is needed"},
        {{"window", dir.file("summary.csv"), "--target", "100", "--tolerance", "ten"}, 2,
         "--tolerance: \"ten\" is not a percentage"},
        {{"window", dir.file("summary.csv"), "--target", "100", "--el", "0"}, 2,
         "--el: \"0\" is not a percentage"},
        {{"window", dir.file("summary.csv"), "--target", "-1"}, 2, "--target must be a positive number"},
        {{"window", dir.file("none.csv"), "--target", "100"}, 2, "none.csv: no such file"},
        {{"window", dir.file("bad.csv"), "--target", "100"}, 2, "bad.csv: line 1: not a sweep summary"},
        {{"window", dir.file("short.csv"), "--target", "100"}, 2,
         "short.csv: line 2: 5 fields where the header has 6"},
        {{"window", dir.file("focus-only.csv"), "--target", "100"}, 2,
         "no dose column (dose or resist.dose)"},
        {{"window", dir.file("summary.csv"), "--target", "100", "--cd-column", "width"}, 2,
         "no column \"width\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const CommandResult r = runAerial(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST(SweepSummary, CsvFieldsAndColumns) {
    const auto rows = tools::parseCsv("a,\"b,c\",\"say \"\"hi\"\"\"\r\n,x,\n\n");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"a", "b,c", "say \"hi\""}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"", "x", ""}));
    const tools::SweepSummary s = tools::parseSweepSummary(
        "run,dir,defocus,dose,status,cd,message\n1,r1,0,1,ok,90,\n2,r2,0,2,failed,,boom\n");
    EXPECT_EQ(s.axes, (std::vector<std::string>{"defocus", "dose"}));
    EXPECT_EQ(s.number(0, s.column("cd")), 90.0);
    EXPECT_TRUE(std::isnan(s.number(1, s.column("cd"))));
}

}  // namespace
}  // namespace aerial::testing

namespace aerial::testing {
namespace {

// The isolated-line example through focus and dose with the real engine, the window of its
// summary; the figures are the ones docs/process-window.md states.
TEST(WindowCommand, IsolatedLineExampleAsDocumented) {
    TempDir dir;
    const CommandResult sweep =
        runAerial({"sweep", std::string(AERIAL_SOURCE_DIR) + "/examples/isolated-line/IN_FM.txt",
                   "--param", "defocus", "--values=-300:300:25", "--param", "dose", "--values",
                   "0.7:1.5:33", "--cut", "y=0", "--threshold", "0.3", "-o", dir.file("focus"),
                   "-q"});
    ASSERT_EQ(sweep.status, 0) << sweep.err;
    const CommandResult r = runAerial({"window", dir.file("focus/summary.csv"), "--target", "90",
                                       "--tolerance", "10%", "--el", "5", "--dof", "200"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* line : {"DOF at EL 5 %: 207.316 (defocus -103.658 .. 103.658",
                             "EL at DOF 200: 6.50775 %", "dose to size at best focus: 1.113"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
}

}  // namespace
}  // namespace aerial::testing
