// [mask.gds] in the scene: the same pattern as rectangles and as GDS gives the same image; a
// hierarchy of turned, mirrored, magnified and arrayed references gives the image of its
// flattening; the window cuts polygons exactly; errors name the key and the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/parallel/thread_pool.hpp"
#include "physical/imaging/image.hpp"
#include "physical/imaging/layout_feature.hpp"
#include "physical/imaging/scene_file.hpp"

namespace aerial::testing {
namespace {

// Passed to parseScene as the directory in which the relative mask.gds.file names are looked up.
const std::string kFixtures = std::string(AERIAL_FIXTURE_DIR) + "/layout";

// Shared first part of each scene. It ends inside the [image] table, so whatever is appended must
// open with its own table header.
const std::string kOptics =
    "[optics]\nwavelength = 193\nna = 0.93\n"
    "[source]\nshape = \"annular\"\nsigma_in = 0.4\nsigma_out = 0.8\nsampling = 6\n"
    "[image]\npixel = 10\n";

// Runs the whole path from scene text to intensities, with the same optics each time, so two
// images can differ only through their masks. A parse error is thrown to the calling test.
imaging::AerialImage imageOf(const std::string& scene) {
    const imaging::SceneFile s = imaging::parseScene(kOptics + scene, "test.toml", kFixtures);
    imaging::ImagingOptions options;
    options.threads = 2;
    return imaging::computeImage(s.scene, options);
}

// Returns the largest intensity difference over all pixels. Grid mismatches are recorded as
// failures but do not stop the function, so the loop is limited to the shorter image to stay
// within both.
double maxDifference(const imaging::AerialImage& a, const imaging::AerialImage& b) {
    EXPECT_EQ(a.grid.nx, b.grid.nx);
    EXPECT_EQ(a.grid.ny, b.grid.ny);
    EXPECT_EQ(a.grid.x0, b.grid.x0);
    double worst = 0.0;
    for (std::size_t k = 0; k < std::min(a.intensity.size(), b.intensity.size()); ++k) {
        worst = std::max(worst, std::abs(a.intensity[k] - b.intensity[k]));
    }
    return worst;
}

TEST(GdsScene, SamePatternAsRectanglesAndAsGdsGivesTheSameImage) {
    struct Case {
        const char* name;
        std::string window;  // [mask.gds] window
        std::vector<std::array<double, 4>> rects;  // the same pattern in cell coordinates
        double bias = 0.0;                         // mask.gds.bias
    };
    // The rectangles are given relative to the window's centre. In the second case the line from
    // -400 to -30 moves to -550..-180 and is cut at -500, half the 1000 nm window. The bias moves
    // each side before the cut: with -6, the right end goes from -180 to -186 while the cut end
    // stays at -500.
    const std::vector<Case> cases = {
        {"window centred on the layout's origin", "[[-500, -300], [500, 300]]",
         {{-400, -30, -45, 45}, {30, 400, -45, 45}, {-40, 40, 160, 240}}},
        // Centre (150, 0): coordinates move by -150; the left line is cut at x = -350.
        {"window off centre, cutting a line", "[[-350, -300], [650, 300]]",
         {{-500, -180, -45, 45}, {-120, 250, -45, 45}, {-190, -110, 160, 240}}},
        {"grown by 8 nm a side", "[[-500, -300], [500, 300]]",
         {{-408, -22, -53, 53}, {22, 408, -53, 53}, {-48, 48, 152, 248}}, 8.0},
        // The cut end of the left line stays on the window's side.
        {"shrunk by 6 nm a side, cut by the window", "[[-350, -300], [650, 300]]",
         {{-500, -186, -39, 39}, {-114, 244, -39, 39}, {-184, -116, 166, 234}}, -6.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string rects = "[mask]\nperiod = [1000, 600]\nbackground = 1\n";
        for (const auto& r : c.rects) {
            rects += "[[mask.rect]]\nx = [" + std::to_string(r[0]) + ", " + std::to_string(r[1]) +
                     "]\ny = [" + std::to_string(r[2]) + ", " + std::to_string(r[3]) +
                     "]\nt = 0\n";
        }
        // No period is given here; the window's size, 1000 × 600, has to supply the one the
        // rectangle scene states explicitly. Both patterns are opaque, t = 0, on a clear
        // background of 1.
        const std::string gds = "[mask]\nbackground = 1\n[mask.gds]\nfile = \"rects.gds\"\n"
                                "layer = 1\nt = 0\nwindow = " + c.window +
                                "\nbias = " + std::to_string(c.bias) + "\n";
        const imaging::AerialImage a = imageOf(rects);
        const imaging::AerialImage b = imageOf(gds);
        EXPECT_LE(maxDifference(a, b), 1e-12);
        const double darkest = *std::min_element(b.intensity.begin(), b.intensity.end());
        EXPECT_LT(darkest, 0.3);  // the lines print: the comparison is not of two flat fields
    }
}

TEST(GdsScene, ReferencesGiveTheImageOfTheFlattenedGeometry) {
    // The key "file" comes last without a value, so that each scene can append its own file name
    // and share everything else.
    const std::string scene = "[mask]\nbackground = 0\n[mask.gds]\nlayer = 1\nt = 1\n"
                              "window = [[-700, -700], [700, 500]]\nfile = ";
    const imaging::AerialImage hierarchy = imageOf(scene + "\"references.gds\"\n");
    const imaging::AerialImage flat = imageOf(scene + "\"references_flat.gds\"\n");
    EXPECT_LE(maxDifference(hierarchy, flat), 1e-12);
    // Guards against comparing two dark images: on a background of 0, a file that contributed no
    // shapes would leave both fields black and equal.
    EXPECT_GT(*std::max_element(flat.intensity.begin(), flat.intensity.end()), 0.3);
}

TEST(GdsScene, SlantedPiecesGoThroughThePolygonTransform) {
    // The octagon of hierarchy.gds (layer 3/0): its pieces are trapezoids and rectangles whose
    // coefficients add up to the octagon's own transform.
    const imaging::SceneFile s = imaging::parseScene(
        kOptics + "[mask]\n[mask.gds]\nfile = \"hierarchy.gds\"\nlayer = 3\n"
                  "window = [[600, -100], [1100, 300]]\n",
        "test.toml", kFixtures);
    ASSERT_EQ(s.scene.mask.features.size(), 1u);
    // The features are held through their base type. The cast both checks that [mask.gds] produced
    // a LayoutFeature and gives access to its pieces.
    const auto* feature = dynamic_cast<const imaging::LayoutFeature*>(s.scene.mask.features[0].get());
    ASSERT_NE(feature, nullptr);
    // The octagon's slanted sides cannot be covered by rectangles alone, so some pieces must
    // remain polygons. If this list were empty, the coefficient below would not exercise their
    // transform.
    EXPECT_FALSE(feature->polygons().empty());
    EXPECT_FALSE(feature->footprint(s.scene.mask.period).has_value());
    // The octagon relative to the window centre (850, 100), area 240 × 240 − 4 × 70²/2.
    const double area = 240.0 * 240.0 - 2.0 * 70.0 * 70.0;
    EXPECT_NEAR(feature->indicatorCoefficient(0, 0, s.scene.mask.period).real(),
                area / (500.0 * 400.0), 1e-15);
}

TEST(GdsScene, ErrorsNameTheKey) {
    struct Case {
        std::string mask;
        const char* message;
    };
    // Each entry is otherwise complete, so the message checked is the one for its single mistake.
    // The last lies exactly on the limit: the window's smaller side is 40, a quarter of it is 10,
    // and a bias of -10 is not below that in size.
    const std::vector<Case> cases = {
        {"[mask.gds]\nlayer = 1\nwindow = [[0, 0], [10, 10]]\n", "mask.gds.file: missing"},
        {"[mask.gds]\nfile = \"rects.gds\"\nwindow = [[0, 0], [10, 10]]\n", "mask.gds.layer: missing"},
        {"[mask.gds]\nfile = \"rects.gds\"\nlayer = 1\n", "mask.gds.window: missing"},
        {"[mask.gds]\nfile = \"rects.gds\"\nlayer = 1\nwindow = [0, 0, 10, 10]\n",
         "mask.gds.window: expected [[x1, y1], [x2, y2]]"},
        {"[mask.gds]\nfile = \"rects.gds\"\nlayer = 1\nwindow = [[0, 0], [0, 10]]\n",
         "mask.gds.window: has no area"},
        {"period = [100, 100]\n[mask.gds]\nfile = \"rects.gds\"\nlayer = 1\n"
         "window = [[0, 0], [10, 10]]\n",
         "mask.gds.window: its size differs from mask.period"},
        {"[mask.gds]\nfile = \"rects.gds\"\nlayer = 7\nwindow = [[0, 0], [10, 10]]\n",
         "mask.gds.layer: cell TOP of rects.gds has nothing on layer 7/0"},
        {"[mask.gds]\nfile = \"none.gds\"\nlayer = 1\nwindow = [[0, 0], [10, 10]]\n",
         "none.gds: byte 0: no such file"},
        {"[mask.gds]\nfile = \"hierarchy.csv\"\nlayer = 1\nwindow = [[0, 0], [10, 10]]\n",
         "hierarchy.csv: byte 0 (type 0x6c): unknown record type 0x6c"},
        {"[mask.gds]\nfile = \"rects.gds\"\nlayer = 1\ncell = \"X\"\nwindow = [[0, 0], [1, 1]]\n",
         "no cell named \"X\""},
        {"[mask.gds]\nfile = \"rects.gds\"\nlayer = 1\nwindow = [[0, 0], [10, 10]]\nshape = 1\n",
         "mask.gds.shape: unknown key"},
        {"[mask.gds]\nfile = \"rects.gds\"\nlayer = 1\nwindow = [[0, 0], [100, 40]]\nbias = -10\n",
         "mask.gds.bias: must be finite and below a quarter of the window's smaller side"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            // The case text follows the [mask] header directly, which is why the entry beginning
            // with "period" sets mask.period.
            imaging::parseScene(kOptics + "[mask]\n" + c.mask, "test.toml", kFixtures);
            ADD_FAILURE() << "no error";
        } catch (const imaging::SceneError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            // Even an error raised by the GDS reader has to begin with the scene file's name, so a
            // user can see which scene led to it.
            EXPECT_EQ(std::string(e.what()).rfind("test.toml:", 0), 0u) << e.what();
        }
    }
}

}  // namespace
}  // namespace aerial::testing

namespace aerial::testing {
namespace {

// The mask spectrum on any number of threads: the same bits as on one, for a layout of slanted
// pieces and rectangles beside other features.
TEST(GdsScene, SpectrumIsTheSameBitsOnAnyNumberOfThreads) {
    std::vector<layout::Polygon> polygons;
    std::uint64_t state = 3;
    const auto uniform = [&state](double spread) {
        // A fixed seed and unsigned arithmetic, which wraps by definition, give the same points on
        // every run. The top 53 bits scaled by 2^-53 lie in [0, 1), so a spread of 800 gives
        // coordinates in [-400, 400), inside the window used below.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return spread * (static_cast<double>(state >> 11) * 0x1.0p-53 - 0.5);
    };
    polygons.push_back({});
    // Sixty random points joined in order make an outline that crosses itself many times, so its
    // union breaks into many slanted pieces, enough to divide among threads.
    for (int k = 0; k < 60; ++k) {
        polygons.back().push_back({uniform(800), uniform(800)});
    }
    polygons.push_back({{-300, -300}, {-100, -300}, {-100, -100}, {-300, -100}});
    imaging::Mask mask;
    mask.period = {1000, 1000};
    mask.background = 1.0;
    mask.features.push_back(std::make_shared<imaging::LayoutFeature>(
        layout::decomposeUnion(polygons, {-500, 500, -500, 500}), imaging::Complex(0.0, 0.0),
        "test"));
    mask.features.push_back(
        std::make_shared<imaging::RectFeature>(100, 200, 300, 420, imaging::Complex(0.3, 0.1)));
    // Computed without a pool, as the reference for all the thread counts below.
    const imaging::MaskSpectrum one = imaging::maskSpectrum(mask, -9, 9, -11, 11);
    for (const int threads : {1, 2, 3, 7, 16}) {
        SCOPED_TRACE(threads);
        ThreadPool pool(threads);
        const imaging::MaskSpectrum many = imaging::maskSpectrum(mask, -9, 9, -11, 11, &pool);
        ASSERT_EQ(many.values.size(), one.values.size());
        for (std::size_t k = 0; k < one.values.size(); ++k) {
            // Comparing bytes is stricter than ==, which treats 0.0 and -0.0 as equal.
            // Floating-point sums depend on the order of addition, so this holds only if the way
            // terms are grouped does not change with the number of threads.
            ASSERT_EQ(std::memcmp(&many.values[k], &one.values[k], sizeof(imaging::Complex)), 0)
                << k;
        }
    }
    // Guards against a spectrum of zeros, which would match itself on any number of threads.
    EXPECT_NE(one.at(3, 2), imaging::Complex(0.0, 0.0));
}

}  // namespace
}  // namespace aerial::testing
