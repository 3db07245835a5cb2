// The engine's fast stages against the literal ones: raw grids bit for bit, tables byte for byte,
// for inputs chosen to reach every path (odd and even N, skipped and evaluated zero lines,
// factors that are not finite, shifts outside the grid) and the usual ones.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "study/inputs/input_table.hpp"
#include "engine/model/run_data.hpp"
#include "engine/optics/pupil_transform.hpp"
#include "base/parallel/thread_pool.hpp"
#include "reference/optics.hpp"
#include "reference/random_rects.hpp"
#include "reference/run_comparison.hpp"
#include "support/file_bytes.hpp"
#include "support/run_data.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

using reference::randomRects;
using tools::InputTable;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// An ArF scanner-like setting: pupil radius ((pitch * na) * n) / wavelength samples.
InputTable setting(int n, double pitch, int rects, unsigned seed = 1,
                   reference::EdgeSteps steps = reference::EdgeSteps::WholeSamples) {
    // With N = 64 and pitch 20 the radius is 20 * 0.93 * 64 / 193, about 6.2 samples; pitch 81
    // gives about 25. With N = 100 and pitch 200 it is about 96, more than the 71 samples from the
    // centre to a corner, so the pupil covers the whole grid.
    InputTable content;
    content.params.gridSize = n;
    content.params.pitch = pitch;
    content.params.wavelength = 193.0;
    content.params.na = 0.93;
    content.params.sigma = 0.7;
    content.rectangles = tools::inputRectangles(randomRects(rects, n, seed, steps));
    return content;
}

struct Case {
    // Becomes the last part of the test's name, so it must be unique in the battery and hold only
    // characters that GoogleTest accepts there: letters, digits and underscores.
    const char* name;
    // A function rather than a finished table: the input is built inside the test that uses it,
    // and listing the cases stays cheap.
    std::function<InputTable()> make;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing parameter is shown as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<Case>& battery() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<Case> cases = {
        {"N1", [] { return setting(1, 100, 3); }},
        {"N2", [] { return setting(2, 100, 3); }},
        {"N3", [] { return setting(3, 100, 4); }},
        {"N7", [] { return setting(7, 60, 5); }},
        {"N8TiltXY",
         [] {
             InputTable s = setting(8, 40, 6);
             s.params.tiltX = 0.3;
             s.params.tiltY = -0.45;
             return s;
         }},
        {"N33Tilt",
         [] {
             InputTable s = setting(33, 20, 40);
             s.params.tiltX = -0.21;
             return s;
         }},
        {"N64SmallPupil", [] { return setting(64, 20, 100); }},
        {"N64LargePupil", [] { return setting(64, 81, 100); }},
        {"N100WholePupil", [] { return setting(100, 200, 50); }},
        {"N128SmallPupil1000RectsAberrated",
         [] {
             InputTable s = setting(128, 10, 1000, 7);
             s.params.defocus = 40;
             for (int k = 0; k < 6; ++k) {
                 // The twelve coefficients are all different (x: 3, 6, ... 18; y: -2, -1, ...
                 // -1/3), so a mixed-up order or axis changes the result.
                 s.params.aberrX[k] = 3.0 * (k + 1);
                 s.params.aberrY[k] = -2.0 / (k + 1);
             }
             return s;
         }},
        {"N128LargePupilTilt",
         [] {
             InputTable s = setting(128, 40, 30, 3);
             s.params.tiltY = 0.2;
             return s;
         }},
        {"LargeSigmaShiftsBeyondGrid",
         [] {
             InputTable s = setting(16, 100, 8);
             // By the shift formula worked out in HalfSampleShiftsRoundUp, i = 1 gives 0.5 * 40 *
             // 0.93 * 100 * 16 / 193, about 154 samples, on a grid of 16.
             s.params.sigma = 40.0;
             return s;
         }},
        {"SigmaZero",
         [] {
             InputTable s = setting(16, 100, 8);
             s.params.sigma = 0.0;
             return s;
         }},
        {"HalfSampleShiftsRoundUp",
         [] {
             // (((i * 0.5) * 2) * 0.5 * pitch * N) / wavelength = i * 2.5 for i = +-1.
             InputTable s = setting(20, 1, 8);
             // Each factor is exact in binary, so the shift is exactly 2.5 and not merely close to
             // it. Rounding half up gives 3 and -2 for i = +-1, rounding half to even gives 2 and
             // -2, so the two rules part here.
             s.params.wavelength = 4.0;
             s.params.na = 0.5;
             s.params.sigma = 2.0;
             return s;
         }},
        {"PupilRadiusExactlyTwo",
         [] {
             InputTable s = setting(16, 1, 8);
             // The radius is 1 * 0.5 * 16 / 4 = 2 without rounding. Samples at distance 2 lie
             // exactly on the rim, where < and <= give different pupils.
             s.params.wavelength = 4.0;
             s.params.na = 0.5;
             return s;
         }},
        {"NaZero",
         [] {
             InputTable s = setting(12, 100, 5);
             s.params.na = 0.0;
             return s;
         }},
        {"WavelengthZero",
         [] {
             InputTable s = setting(12, 100, 5);
             // The radius becomes 1116 / 0, which is infinite, while the zero tilt gives 0 / 0,
             // which is NaN: one input reaches both kinds of value that are not finite.
             s.params.wavelength = 0.0;
             return s;
         }},
        {"PitchZero",
         [] {
             InputTable s = setting(12, 100, 5);
             // The radius is 0 as in NaZero, but here na itself stays at 0.93.
             s.params.pitch = 0.0;
             return s;
         }},
        {"TiltOnIntegerFrequency",
         [] {
             // Fx = ((10 * 2) * 16) / 160 = 2 and Fy = -3: index n = -2 (and n = 3) meet a = 0.
             InputTable s = setting(16, 10, 6);
             s.params.wavelength = 160;
             s.params.na = 4.0;
             s.params.tiltX = 2.0;
             s.params.tiltY = -3.0;
             return s;
         }},
        {"NaNTransmittance",
         [] {
             InputTable s = setting(16, 100, 6);
             s.rectangles[2].transRe = kNaN;
             return s;
         }},
        {"InfiniteTransmittanceAndEdge",
         [] {
             InputTable s = setting(16, 100, 6);
             s.rectangles[1].transIm = -kInf;
             s.rectangles[3].x2 = kInf;  // clamped to halfInt
             return s;
         }},
        {"NaNEdgeAndTilt",
         [] {
             InputTable s = setting(16, 100, 6);
             s.rectangles[4].y1 = kNaN;  // passes the clamp
             s.params.tiltX = kNaN;
             return s;
         }},
        {"NaNNa",
         [] {
             InputTable s = setting(16, 100, 6);
             // Every ordered comparison with NaN is false, so a pupil test written as d <= radius
             // excludes all samples and one written as !(d > radius) includes them all. The fast
             // stages must fall on the same side as the literal ones.
             s.params.na = kNaN;
             return s;
         }},
        {"NaNDefocus",
         [] {
             InputTable s = setting(16, 100, 6);
             // 0 * NaN is NaN, not 0, so a zero sample may be skipped only while the phase factors
             // are finite.
             s.params.defocus = kNaN;
             return s;
         }},
        {"InfiniteAberrationY",
         [] {
             InputTable s = setting(16, 100, 6);
             // The cosine and sine of an infinite phase are NaN, so this reaches the same rule as
             // a NaN defocus, from an infinity and on one axis only.
             s.params.aberrY[3] = kInf;
             return s;
         }},
        {"HugeAberrationX",
         [] {
             InputTable s = setting(16, 100, 6);
             // Finite itself, but a factor of about 1800 takes it past the largest double, so the
             // overflow arises during the evaluation and not in the input.
             s.params.aberrX[5] = 1e305;
             return s;
         }},
        {"DefocusOnly",
         [] {
             InputTable s = setting(32, 30, 20);
             s.params.defocus = -150;
             return s;
         }},
        {"AberrationsXOnly",
         [] {
             InputTable s = setting(32, 30, 20);
             // The y coefficients stay zero, so the two axes need different phases and values
             // tabulated for one cannot serve the other.
             s.params.aberrX[0] = 10;
             s.params.aberrX[2] = -25;
             return s;
         }},
        {"ClearField",
         [] {
             InputTable s = setting(32, 30, 1);
             // The edges span 32 samples in both directions, the full width of the grid, with
             // transmittance 1 + 0i.
             s.rectangles[0] = {1.0, 0.0, -16, 16, -16, 16, ""};
             return s;
         }},
        {"DarkFieldNoRects", [] { return setting(32, 30, 0); }},
        {"NegativeRectCount",
         [] {
             InputTable s = setting(16, 30, 0);
             // The count is set apart from the list of rectangles, which is empty here.
             s.rectCount = -4;
             return s;
         }},
        {"GridSizeZero", [] { return setting(0, 30, 2); }},
        {"GridSizeNegative", [] { return setting(-5, 30, 2); }},
        {"SwappedEdgesAndNegativeZero",
         [] {
             InputTable s = setting(16, 100, 3);
             // Both edge pairs run backwards, 5 to -3 and 2 to -7. The next rectangle has no
             // extent in either direction. The negative zeros matter because 0.0 + -0.0 is 0.0:
             // adding a term and skipping it can differ in the sign bit alone.
             s.rectangles[0] = {-0.0, 0.5, 5, -3, 2, -7, ""};
             s.rectangles[1] = {0.25, -0.0, -0.0, 0.0, 4, 4, ""};
             return s;
         }},
        {"HugeAndSubnormalTransmittance",
         [] {
             InputTable s = setting(16, 100, 3);
             // 1e300 overflows to infinity when squared. 4e-320 lies below the smallest normal
             // double, about 2.2e-308, and would vanish if subnormals were flushed to zero.
             s.rectangles[0].transRe = 1e300;
             s.rectangles[1].transIm = 4e-320;
             return s;
         }},
        {"N48HundredthEdges",
         [] { return setting(48, 40, 200, 9, reference::EdgeSteps::Hundredths); }},
        {"FractionalEdges",
         [] {
             InputTable s = setting(24, 50, 4);
             // These edges are multiples of 1/8 and exact in binary, unlike most hundredths in the
             // case before.
             s.rectangles[0] = {0.7, 0.1, -3.25, 7.5, -0.125, 11.875, ""};
             return s;
         }},
    };
    return cases;
}

class EngineMatchesReference : public ::testing::TestWithParam<Case> {};

TEST_P(EngineMatchesReference, GridsAndTables) {
    const InputTable content = GetParam().make();
    testing::TempDir dir;
    const std::string input = dir.file("IN_FM.txt");
    testing::writeBytes(input, tools::formatInputTable(content));
    std::filesystem::create_directory(dir.path() / "engine");
    std::filesystem::create_directory(dir.path() / "reference");

    // Run once, outside the loop: the literal result is the common yardstick for both thread
    // settings.
    const auto literal = reference::recordRun(reference::Stages::Reference, input,
                                              (dir.path() / "reference").string());
    // The engine on one thread and on several.
    ThreadPool pool(4);
    // The cast gives both list elements one type; with a bare nullptr the type of the braced list
    // could not be deduced.
    for (ThreadPool* threads : {static_cast<ThreadPool*>(nullptr), &pool}) {
        SCOPED_TRACE(threads == nullptr ? "one thread" : "four threads");
        const auto engine = reference::recordRun(reference::Stages::Engine, input,
                                                 (dir.path() / "engine").string(), threads);
        // Checked first, since a record with another N would make the comparison of the grids
        // meaningless.
        ASSERT_EQ(engine->gridSize, content.params.gridSize);
        const auto difference = reference::firstDifference(*engine, *literal);
        // The message is evaluated only on failure, so an empty difference is not dereferenced.
        EXPECT_FALSE(difference.has_value())
            << difference->where << ": engine " << difference->engineValue << ", reference "
            << difference->referenceValue;
    }
}

INSTANTIATE_TEST_SUITE_P(Battery, EngineMatchesReference, ::testing::ValuesIn(battery()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

// The stages called alone, on fields a run would not produce: random values, zeros, NaN and
// infinities anywhere, lines longer than a grid row.
double randomSample(std::mt19937& random) {
    // Each of the four special values has a chance of 1 in 20; the remaining 16 in 20 give an
    // ordinary number between -3 and 3.
    const int kind = std::uniform_int_distribution<int>(0, 19)(random);
    switch (kind) {
        case 0:
            return 0.0;
        case 1:
            return -0.0;
        case 2:
            return kNaN;
        case 3:
            return -kInf;
        default:
            return std::uniform_real_distribution<double>(-3.0, 3.0)(random);
    }
}

void setTransformParams(OpticalParams& p, int n, unsigned seed) {
    // Clears what an earlier call may have left, so the fields not set below have their defaults.
    p = OpticalParams{};
    p.gridSize = n;
    p.pitch = 25.0;
    p.wavelength = 193.0;
    p.na = 0.85;
    p.defocus = 30.0 + seed;
    for (int k = 0; k < 6; ++k) {
        // Seed 5 gives x = -2, -1.5, ... 0.5 and y = -0.25 * k. An even seed makes both axes
        // equal, so shared and separate phases are both reached. The subtraction is done in
        // double, so the unsigned seed cannot wrap around.
        p.aberrX[k] = 0.5 * k - seed % 3;
        p.aberrY[k] = (seed % 2 == 0) ? p.aberrX[k] : -0.25 * k;
    }
}

TEST(PupilTransform1DAlone, MatchesReferenceBitForBit) {
    std::mt19937 random(11);
    for (int n : {1, 2, 5, 64, 128, 300, 1024}) {
        // The value 7 is neither X nor Y; both versions must treat it the same way.
        for (AxisSet axis : {AxisSet::X, AxisSet::Y, static_cast<AxisSet>(7)}) {
            OpticalParams p;
            setTransformParams(p, n, static_cast<unsigned>(n));
            // Four samples follow the line proper. They are compared as well, so a write past n by
            // only one of the two versions shows up.
            std::vector<double> re(n + 4), im(n + 4);
            for (int k = 0; k < n + 4; ++k) {
                re[k] = (k < n && k % 3 == 0) ? randomSample(random) : 0.5 * k;
                im[k] = k < n ? randomSample(random) : -1.0;
            }
            if (n >= 64) {
                // On long lines a NaN is placed for certain instead of being left to the 1 in 20
                // chance.
                re[n / 2] = kNaN;
            }
            // Copied before the call because the transform overwrites its input.
            std::vector<double> refRe = re, refIm = im;
            pupilTransform1D(p, re.data(), im.data(), axis);
            reference::pupilTransform1D(p, refRe.data(), refIm.data(), axis);
            for (int k = 0; k < n + 4; ++k) {
                // Plain == would accept 0.0 for -0.0 and would reject NaN against NaN.
                ASSERT_TRUE(reference::sameBits(re[k], refRe[k]) &&
                            reference::sameBits(im[k], refIm[k]))
                    << "n " << n << " sample " << k << ": " << re[k] << "," << im[k] << " vs "
                    << refRe[k] << "," << refIm[k];
            }
        }
    }
}

TEST(PupilTransform2DAlone, MatchesReferenceBitForBit) {
    std::mt19937 random(5);
    struct Field {
        int n;
        double zeroFraction;  // share of rows left zero
        bool withNaN;
        double na;
    } fields[] = {{1, 0.0, false, 0.85}, {2, 0.5, false, 0.85}, {9, 0.6, false, 0.85},
                  {16, 0.8, true, 0.85}, {31, 0.0, true, 0.85}, {40, 0.9, false, 0.0},
                  {64, 0.7, false, 0.85}};
    for (const Field& f : fields) {
        testing::RunData s;
        setTransformParams(s.params, f.n, static_cast<unsigned>(f.n));
        s.params.na = f.na;
        // Must come before the loop, which then overwrites only the n x n block; the rest of the
        // storage keeps 3.25 as a marker.
        s.fillGrids(3.25);
        for (int r = 0; r < f.n; ++r) {
            const bool zeroRow =
                std::uniform_real_distribution<double>(0, 1)(random) < f.zeroFraction;
            for (int c = 0; c < f.n; ++c) {
                // For n = 16 these are columns 4 to 12, for n = 2 only column 1. The columns
                // outside stay zero in each row, so the field has zero columns as well as zero
                // rows.
                const bool inside = !zeroRow && std::abs(c - f.n / 2) <= f.n / 4;
                // Zeros of both signs alternate outside the band, so a test for zero lines has to
                // accept -0.0 too.
                s.spectrum.re[r][c] = inside ? std::uniform_real_distribution<double>(-1, 1)(random)
                                             : (c % 2 ? 0.0 : -0.0);
                s.spectrum.im[r][c] = inside ? randomSample(random) : 0.0;
                // Only NaN is replaced; -infinity stays, so even these fields may hold values that
                // are not finite.
                if (!f.withNaN && std::isnan(s.spectrum.im[r][c])) {
                    s.spectrum.im[r][c] = 1.5;
                }
            }
        }
        const FieldGrid inRe = s.spectrum.re;
        const FieldGrid inIm = s.spectrum.im;
        s.transform2D();
        const FieldGrid outRe = s.spectrum.re;
        const FieldGrid outIm = s.spectrum.im;
        // The reference works in the same storage, so the input is put back first, markers beyond
        // n included.
        s.spectrum.re = inRe;
        s.spectrum.im = inIm;
        reference::pupilTransform2D(s.params, s.spectrum.re, s.spectrum.im);
        // The whole storage is compared, not just n x n: an engine write outside the block would
        // replace a 3.25 and be found.
        for (int r = 0; r < kGridMax; ++r) {
            for (int c = 0; c < kGridMax; ++c) {
                ASSERT_TRUE(reference::sameBits(outRe[r][c], s.spectrum.re[r][c]) &&
                            reference::sameBits(outIm[r][c], s.spectrum.im[r][c]))
                    << "n " << f.n << " [" << r << "][" << c << "]: " << outRe[r][c] << ","
                    << outIm[r][c] << " vs " << s.spectrum.re[r][c] << "," << s.spectrum.im[r][c];
            }
        }
    }
}

}  // namespace
}  // namespace aerial
