// The scene file: what it reads, what it refuses (with file, line and key), --set, and the
// writer's text read back to the same scene.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <string>
#include <vector>

#include "io/npy/npy.hpp"
#include "io/png/png_grey.hpp"
#include "physical/imaging/mask.hpp"
#include "physical/imaging/scene_file.hpp"
#include "support/temp_dir.hpp"

namespace aerial::imaging {
namespace {

// Shared by the first two tests. The three features have different transmittances, and the reader
// refuses such features when they overlap, so anything added or moved here must stay clear of the
// rest. In y the lines cover -10..20 and 70..100 (width 30, centred on 5 and 85), the rectangle
// covers 25..65, and the holes at 30..50 keep to x = 60..100, beside the rectangle's -20..20. The
// pitches must also fit the period a whole number of times: 160 / 80 = 2 for the lines, 320 / 160
// and 160 / 80 for the holes.
const char* kScene = R"([optics]
wavelength = 193
na = 1.35
immersion_index = 1.44
defocus = -40
polarization = "te"
zernike = { Z9 = 0.02, Z5 = -0.01 }
axis_polynomial = { x = [0, 1.5], y = [0.5] }

[source]
shape = "quasar"
sigma_in = 0.6
sigma_out = 0.9
opening_angle = 30
rotation = 10
sampling = 12

[mask]
period = [320, 160]
background = [0.2, -0.1]

[[mask.rect]]
x = [-20, 20]
y = [25, 65]
t = 1

[[mask.lines]]
pitch = 80
width = 30
orientation = "horizontal"
offset = 5
t = [0, 1]

[[mask.holes]]
pitch = [160, 80]
size = [40, 20]
offset = [80, 40]
t = 0.5

[image]
pixel = 4
)";

TEST(SceneFile, ReadsEveryName) {
    const SceneFile f = parseScene(kScene, "s.toml");
    const Scene& s = f.scene;
    EXPECT_EQ(s.optics.na, 1.35);
    EXPECT_EQ(s.optics.immersionIndex, 1.44);
    EXPECT_EQ(s.optics.defocus, -40);
    EXPECT_EQ(s.optics.polarization, Polarization::TE);
    // The array counts from 0 and the names from 1, so Z9 sits at index 8 and Z5 at index 4,
    // whatever their order in the inline table.
    EXPECT_EQ(s.optics.zernike[8], 0.02);
    EXPECT_EQ(s.optics.zernike[4], -0.01);
    EXPECT_EQ(s.optics.axisX[1], 1.5);
    EXPECT_EQ(s.optics.axisY[0], 0.5);
    EXPECT_EQ(s.source.shape, SourceShape::Quasar);
    EXPECT_EQ(s.source.openingAngle, 30);
    EXPECT_EQ(s.source.rotation, 10);
    EXPECT_EQ(s.source.sampling, 12);
    EXPECT_EQ(s.mask.period.x, 320);
    EXPECT_EQ(s.mask.background, Complex(0.2, -0.1));
    // Fatal on a mismatch, because the next line indexes into the list.
    ASSERT_EQ(s.mask.features.size(), 3u);
    // Entry 1 is the lines table; its t = [0, 1] is a real and an imaginary part, so the value is
    // i.
    EXPECT_EQ(s.mask.features[1]->transmittance(), Complex(0, 1));
    EXPECT_EQ(*s.image.pixel, 4.0);
    // The drawn rectangle makes the 320 x 160 nm cell a clip, below the ambit 10 x 193 / 1.35.
    ASSERT_EQ(f.warnings.size(), 1u);
    // rfind with position 0 can only match at the very start, so a result of 0 means "begins with
    // this text". The ambit is 1429.6 nm, printed as 1430.
    EXPECT_EQ(f.warnings[0].rfind("mask: the window 320 x 160 nm is smaller than the optical "
                                  "ambit 1430 nm (10 lambda/NA)",
                                  0),
              0u)
        << f.warnings[0];
}

// The masks are compared through their spectra because the features are held by pointer: comparing
// the two lists would compare addresses, not shapes.
TEST(SceneFile, WrittenSceneReadsBackTheSame) {
    const Scene a = parseScene(kScene, "s.toml").scene;
    const Scene b = parseScene(formatScene(a), "written").scene;
    EXPECT_EQ(a.optics.zernike, b.optics.zernike);
    EXPECT_EQ(a.optics.axisX, b.optics.axisX);
    EXPECT_EQ(a.optics.polarization, b.optics.polarization);
    EXPECT_EQ(a.source.sigmaOut, b.source.sigmaOut);
    const MaskSpectrum sa = maskSpectrum(a.mask, -6, 6, -6, 6);
    const MaskSpectrum sb = maskSpectrum(b.mask, -6, 6, -6, 6);
    // Exact equality is meant: the writer must print numbers that read back to the same doubles,
    // so that both spectra come from the same arithmetic.
    EXPECT_EQ(sa.values, sb.values);
    // A rectangle given with its edges reversed (as the engine allows) keeps its spectrum.
    Scene r;
    r.mask.period = {100, 100};
    // This scene is built in memory because the reader refuses a rect table whose x runs from high
    // to low. The writer therefore can't just repeat these edges; it has to find a form that the
    // reader accepts and that has the same spectrum, which is why the comparison below allows
    // 1e-15.
    r.mask.features.push_back(std::make_shared<RectFeature>(20, -10, -5, 30, Complex(1, 0.5)));
    const Scene back = parseScene(formatScene(r), "written").scene;
    const MaskSpectrum ra = maskSpectrum(r.mask, -4, 4, -4, 4);
    const MaskSpectrum rb = maskSpectrum(back.mask, -4, 4, -4, 4);
    for (std::size_t i = 0; i < ra.values.size(); ++i) {
        EXPECT_LT(std::abs(ra.values[i] - rb.values[i]), 1e-15);
    }
}

// Every value a scene holds, a against b (the mask by its spectrum).
void expectSameScene(const Scene& a, const Scene& b, const std::string& name) {
    // Adds the scene's name to any failure reported below, since many scenes pass through this one
    // function.
    SCOPED_TRACE(name);
    EXPECT_EQ(a.optics.wavelength, b.optics.wavelength);
    EXPECT_EQ(a.optics.na, b.optics.na);
    EXPECT_EQ(a.optics.immersionIndex, b.optics.immersionIndex);
    EXPECT_EQ(a.optics.defocus, b.optics.defocus);
    EXPECT_EQ(a.optics.reduction, b.optics.reduction);
    EXPECT_EQ(a.optics.polarization, b.optics.polarization);
    EXPECT_EQ(a.optics.zernike, b.optics.zernike);
    EXPECT_EQ(a.optics.axisX, b.optics.axisX);
    EXPECT_EQ(a.optics.axisY, b.optics.axisY);
    const SourceSettings& sa = a.source;
    const SourceSettings& sb = b.source;
    EXPECT_EQ(sa.shape, sb.shape);
    EXPECT_EQ(sa.sampling, sb.sampling);
    EXPECT_EQ(sa.accuracy, sb.accuracy);
    // Only the fields that belong to the shape are compared. The others can't be expected to
    // survive a round trip, as the reader refuses a key that the shape does not use, such as sigma
    // in an annular source.
    if (sa.shape == SourceShape::Conventional) {
        EXPECT_EQ(sa.sigma, sb.sigma);
    } else if (sa.shape == SourceShape::Pixels) {
        EXPECT_EQ(sa.map.rows, sb.map.rows);
        EXPECT_EQ(sa.map.columns, sb.map.columns);
        EXPECT_EQ(sa.map.values, sb.map.values);
    } else {
        EXPECT_EQ(sa.sigmaIn, sb.sigmaIn);
        EXPECT_EQ(sa.sigmaOut, sb.sigmaOut);
        // What is left here are the shapes made of poles, for which the angles matter; a full ring
        // has none to compare.
        if (sa.shape != SourceShape::Annular) {
            EXPECT_EQ(sa.openingAngle, sb.openingAngle);
            EXPECT_EQ(sa.rotation, sb.rotation);
        }
    }
    EXPECT_EQ(a.mask.period.x, b.mask.period.x);
    EXPECT_EQ(a.mask.period.y, b.mask.period.y);
    EXPECT_EQ(a.mask.background, b.mask.background);
    EXPECT_EQ(a.mask.overlap, b.mask.overlap);
    // Both bounds are included, so this compares 17 x 17 = 289 diffraction orders, bit for bit.
    EXPECT_EQ(maskSpectrum(a.mask, -8, 8, -8, 8).values, maskSpectrum(b.mask, -8, 8, -8, 8).values);
    EXPECT_EQ(a.image.pixel, b.image.pixel);
    EXPECT_EQ(a.image.size, b.image.size);
    // ASSERT leaves this function at once, which keeps the block below from reading an empty
    // optional on one side. It does not end the calling test, which goes on with its next check.
    // The same guard precedes the car and stack blocks.
    ASSERT_EQ(a.resist.has_value(), b.resist.has_value());
    if (a.resist) {
        EXPECT_EQ(a.resist->threshold, b.resist->threshold);
        EXPECT_EQ(a.resist->diffusion, b.resist->diffusion);
        EXPECT_EQ(a.resist->dose, b.resist->dose);
    }
    ASSERT_EQ(a.car.has_value(), b.car.has_value());
    if (a.car) {
        const CarSettings& ca = *a.car;
        const CarSettings& cb = *b.car;
        // The two arrays must list the same fields in the same order, since they are compared by
        // position and a failure reports only that position: "car parameter 3" is acidDiffusion,
        // "car parameter 11" is mth. A new field has to be added to both, or it goes unchecked.
        const double va[] = {ca.exposure, ca.dillC, ca.quencher, ca.acidDiffusion,
                             ca.quencherDiffusion, ca.bakeTime, ca.neutralisation,
                             ca.amplification, ca.rmax, ca.rmin, ca.mackN, ca.mth,
                             ca.developTime, ca.thickness, ca.height};
        const double vb[] = {cb.exposure, cb.dillC, cb.quencher, cb.acidDiffusion,
                             cb.quencherDiffusion, cb.bakeTime, cb.neutralisation,
                             cb.amplification, cb.rmax, cb.rmin, cb.mackN, cb.mth,
                             cb.developTime, cb.thickness, cb.height};
        for (std::size_t i = 0; i < std::size(va); ++i) {
            EXPECT_EQ(va[i], vb[i]) << "car parameter " << i;
        }
        // Compared apart from the arrays of doubles because it is a count of steps.
        EXPECT_EQ(ca.bakeSteps, cb.bakeSteps);
    }
    ASSERT_EQ(a.stack.has_value(), b.stack.has_value());
    if (a.stack) {
        EXPECT_EQ(a.stack->depths(), b.stack->depths());
        EXPECT_EQ(a.stack->keepsSlices(), b.stack->keepsSlices());
        // Fatal on a mismatch, because the loop indexes both lists with one counter.
        ASSERT_EQ(a.stack->films.layers.size(), b.stack->films.layers.size());
        for (std::size_t i = 0; i < a.stack->films.layers.size(); ++i) {
            EXPECT_EQ(a.stack->films.layers[i].name, b.stack->films.layers[i].name);
            EXPECT_EQ(a.stack->films.layers[i].thickness, b.stack->films.layers[i].thickness);
            EXPECT_EQ(a.stack->films.layers[i].index, b.stack->films.layers[i].index);
        }
        EXPECT_EQ(a.stack->films.substrate, b.stack->films.substrate);
        EXPECT_EQ(a.stack->films.substrateName, b.stack->films.substrateName);
    }
}

// All scenes are first gathered in one list, from the example folders and from texts below that
// use keys the examples may lack, and then one loop puts every entry through the same round trip.
// To cover a new key, add an entry to the list.
TEST(SceneFile, EveryExampleAndEveryResistReadsBackTheSameFromItsWrittenForm) {
    // read -> write -> read keeps every value, and writing again gives the same text. A scene
    // that names files (a layout, a picture) is read back from its own directory, where its
    // relative paths point.
    struct Named {
        std::string name;
        SceneFile file;
        // The directory against which file names in the written text are resolved when it is read
        // back. The default will do for scenes that name no file, or name it by an absolute path.
        std::string directory = ".";
        std::string mustHave;  // a line the written text holds
    };
    std::vector<Named> scenes;
    const std::filesystem::path source(AERIAL_SOURCE_DIR);
    // The iterator does not descend into subfolders, so a scene is picked up only when it lies
    // directly in one of these two.
    for (const char* folder : {"examples/scenes", "examples/line-end"}) {
        for (const auto& entry : std::filesystem::directory_iterator(source / folder)) {
            if (entry.path().extension() == ".toml") {
                scenes.push_back({entry.path().filename().string(),
                                  readScene(entry.path().string()),
                                  entry.path().parent_path().string(), "[mask]"});
            }
        }
    }
    // Without this floor, a moved or emptied examples folder would leave the test passing with
    // next to nothing checked.
    ASSERT_GE(scenes.size(), 10u);
    // A layout with every key of [mask.gds], and pictures of both kinds, by relative and by
    // absolute paths.
    const std::string lineEnd = (source / "examples/line-end").string();
    // The directory is given twice: to the parser, to find the layout now, and to the entry, to
    // find it again from the written text. The last string requires the relative name to be
    // written as it was given, not expanded to a full path. The window, 1200 x 1200 nm, is off
    // centre in x (-500 to 700), so a lost origin would show.
    scenes.push_back({"gds, every key", parseScene(R"(
[optics]
na = 0.9
[mask]
background = [0.2, 0.1]
[mask.gds]
file = "line-end.gds"
cell = "TOP"
layer = 2
datatype = 0
window = [[-500, -600], [700, 600]]
t = [0.9, -0.2]
bias = 3.5
)", "gds.toml", lineEnd), lineEnd, "file = \"line-end.gds\""});
    // Has to stay alive until the loop at the end, where the written scenes read these pictures a
    // second time.
    testing::TempDir pictures;
    std::filesystem::create_directories(pictures.path() / "masks");
    // Three rows of four values. The npy shape is given as {3, 4} but the PNG call takes 4, 3; as
    // the picture is not square, a mix-up of the two would change it. If the PNG rounds the greys,
    // that does no harm, because both readings take the same file.
    const std::vector<double> values = {0, 1, 1, 0.5, 0.25, 0, 1, 0, 0, 1, 0.75, 1};
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before a scene reads it. Binary mode keeps line-end translation from altering the bytes.
    std::ofstream(pictures.file("masks/m.npy"), std::ios::binary) << npy::encode(values.data(), {3, 4});
    std::ofstream(pictures.file("masks/m.png"), std::ios::binary) << png::encodeGrey(values, 4, 3);
    // Ends inside an open string: whoever appends to it supplies the path, the closing quote and
    // the pixel key.
    const std::string pictureScene = "[optics]\nna = 0.9\n[mask]\n[mask.image]\nfile = \"";
    scenes.push_back({"npy picture, relative",
                      parseScene(pictureScene + "masks/m.npy\"\npixel = [20.0, 30.0]\n",
                                 "npy.toml", pictures.path().string()),
                      pictures.path().string(), "file = \"masks/m.npy\""});
    // Read and read back without the pictures' directory, so it passes only if the absolute path
    // is used and written as it stands.
    scenes.push_back({"png picture, absolute",
                      parseScene(pictureScene + pictures.file("masks/m.png") + "\"\npixel = 25\n",
                                 "png.toml"),
                      ".", "file = \"" + pictures.file("masks/m.png") + "\""});
    // A minimal valid mask, one line per 200 nm period. It ends with a newline so that further
    // tables can be appended directly.
    const std::string grating = R"(
[optics]
na = 0.9
[mask]
period = [200.0, 200.0]
[[mask.lines]]
pitch = 200.0
width = 90.0
t = 1.0
)";
    scenes.push_back({"gaussian resist", parseScene(grating + R"(
[resist]
threshold = 0.27
diffusion = 7.5
dose = 1.1
)", "gaussian.toml"), ".", "[resist]"});
    // The quotes inside the layer's name check that the writer escapes strings; unescaped, they
    // would end the string early and the written text would not parse.
    scenes.push_back({"car, every key, a stack at one depth", parseScene(grating + R"(
[resist]
model = "car"
dose = 0.9
exposure = 25.0
dill_c = 0.04
quencher = 0.15
acid_diffusion = 12.0
quencher_diffusion = 4.0
bake_time = 90.0
neutralisation = 3.0
amplification = 0.07
bake_steps = 13
rmax = 80.0
rmin = 0.1
mack_n = 4.0
mth = 0.4
develop_time = 45.0
thickness = 90.0
height = 0.3
[stack]
depth = 33.5
[[stack.layer]]
name = "resist \"A\""
thickness = 90.0
material = "resist"
[stack.substrate]
material = "silicon"
)", "car.toml"), ".", "model = \"car\""});
    // The other way to describe a stack: a number of slices with averaging in place of one depth,
    // indices given as numbers in place of material names, and a layer without a name.
    scenes.push_back({"a stack's average", parseScene(grating + R"(
[stack]
slices = 5
average = true
[[stack.layer]]
thickness = 80.0
n = 1.7
[stack.substrate]
n = 1.5
)", "average.toml"), ".", "average = true"});
    for (const Named& n : scenes) {
        SCOPED_TRACE(n.name);
        const std::string text = formatScene(n.file.scene);
        // This phrase in the output would mean that the writer had given up on some part of the
        // scene.
        EXPECT_EQ(text.find("not expressible"), std::string::npos) << text;
        EXPECT_NE(text.find(n.mustHave), std::string::npos) << text;
        // Files named in the text are looked up from the entry's own directory; "written" is only
        // the name that error messages would carry.
        const SceneFile back = parseScene(text, "written", n.directory);
        expectSameScene(n.file.scene, back.scene, n.name);
        // A second writing must repeat the first exactly. This also catches differences that show
        // in the text but are not among the values compared above.
        EXPECT_EQ(formatScene(back.scene), text);
    }
}

// The line in a message is that of the offending key. A fault that belongs to no single key, such
// as a missing table or two overlapping features, is reported with the file name alone.
TEST(SceneFile, BadScenesNameFileLineAndKey) {
    struct Case {
        const char* text;
        const char* message;  // the error starts with this
    };
    const Case cases[] = {
        {"[optics]\nwavelenght = 193\n[mask]\nperiod = [1, 1]\n",
         "s.toml:2: optics.wavelenght: unknown key"},
        {"[optics]\nna = \"high\"\n[mask]\nperiod = [1, 1]\n",
         "s.toml:2: optics.na: expected a number, found a string"},
        {"[optics]\nna = 1.35\n[mask]\nperiod = [1, 1]\n",
         "s.toml:2: optics.na: na 1.350000 is above immersion_index 1.000000"},
        {"[mask]\nperiod = [100, -5]\n", "s.toml:2: mask.period: negative or zero size"},
        {"[mask]\nperiod = [100, 100]\n[[mask.rect]]\nx = [10, -10]\ny = [0, 5]\n",
         "s.toml:4: mask.rect.0.x: negative or zero size"},
        {"[mask]\nperiod = [100, 100]\n[[mask.holes]]\npitch = [50, 50]\nsize = [-1, 5]\n",
         "s.toml:5: mask.holes.0.size: must be in (0, pitch]"},
        {"[source]\nshape = \"annular\"\nsigma_in = 0.8\nsigma_out = 0.8\n[mask]\nperiod = [1, "
         "1]\n",
         "s.toml:4: source.sigma_out: the source is empty"},
        {"[source]\nshape = \"annular\"\nsigma = 0.5\n[mask]\nperiod = [1, 1]\n",
         "s.toml:3: source.sigma: unknown key"},
        {"[source]\nshape = \"round\"\n[mask]\nperiod = [1, 1]\n",
         "s.toml:2: source.shape: 'round' is not one of"},
        {"[optics]\nzernike = { Z38 = 0.1 }\n[mask]\nperiod = [1, 1]\n",
         "s.toml:2: optics.zernike.Z38: unknown key"},
        {"[mask]\nperiod = [100, 100]\n[[mask.lines]]\npitch = 30\nwidth = 10\n",
         "s.toml:4: mask.lines.0.pitch: the period 100.000000 nm across the lines is not a whole "
         "number"},
        {"[image]\npixel = 2\nsize = [10, 10]\n[mask]\nperiod = [1, 1]\n",
         "s.toml:3: image.size: give pixel or size, not both"},
        // One pixel limit, checked where the key is read, with the reason.
        {"[image]\nsize = [16384, 16384]\n[mask]\nperiod = [1, 1]\n",
         "s.toml:2: image.size: 16384 x 16384 = 268435456 pixels, more than the 67000000"},
        {"[image]\nsize = [0, 5]\n[mask]\nperiod = [1, 1]\n",
         "s.toml:2: image.size: each count must be at least 1"},
        {"[optics]\nna = 0.9\n", "s.toml: mask: missing table [mask]"},
        {"[optics\nna = 0.9\n", "s.toml:1: "},
        {"[mask]\nperiod = [1, 1]\n[develop]\nmodel = 1\n", "s.toml:3: develop: unknown key"},
        {"[mask]\nperiod = [200, 200]\n[[mask.rect]]\nx = [-50, 50]\ny = [-50, 50]\n"
         "[[mask.lines]]\npitch = 100\nwidth = 20\nt = 0.5\n",
         "s.toml: mask: rect 1 (t = 1) and lines 1 (t = 0.5) overlap: a mask has one "
         "transmittance at each point"},
    };
    for (const Case& c : cases) {
        try {
            (void)parseScene(c.text, "s.toml");
            // Reached only if nothing was thrown. The failure is not fatal, so the remaining cases
            // still run.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const SceneError& e) {
            // Only the beginning has to match, so a case can stop where the wording no longer
            // matters; the broken table header, for one, checks just the file and line.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u)
                << "got: " << e.what() << "\nwanted: " << c.message;
        }
    }
}

// Overlapping openings of one transmittance are their union, as the layout path takes it: the
// spectrum equals that of the same region drawn as disjoint rectangles (closed forms, 1e-15),
// across the cell's edge too, and the written scene reads back to the same spectrum.
TEST(SceneFile, OverlappingOpeningsAreTheirUnion) {
    struct Case {
        const char* name;
        const char* overlapping;
        const char* disjoint;
    };
    // In the first case the upright bar loses its middle 40 x 40, leaving y = -60..-20 and 20..60.
    // In the second, lines centred on 0 and 100 cover -15..15 and 85..115: the small rectangle
    // vanishes inside the first, and 40..130 leaves 40..85 and 115..130, the latter drawn one 200
    // nm period back as -85..-70. In the third, holes over -20..20 and 0..40 join into -20..40,
    // which is 60 wide and centred on 10.
    const Case cases[] = {
        {"two crossing rectangles",
         "[[mask.rect]]\nx = [-50, 50]\ny = [-20, 20]\n"
         "[[mask.rect]]\nx = [-20, 20]\ny = [-60, 60]\n",
         "[[mask.rect]]\nx = [-50, 50]\ny = [-20, 20]\n"
         "[[mask.rect]]\nx = [-20, 20]\ny = [-60, -20]\n"
         "[[mask.rect]]\nx = [-20, 20]\ny = [20, 60]\n"},
        {"a rectangle inside a line and one over the cell's edge",
         "[[mask.lines]]\npitch = 100\nwidth = 30\n"
         "[[mask.rect]]\nx = [-10, 10]\ny = [0, 40]\n"
         "[[mask.rect]]\nx = [40, 130]\ny = [-5, 5]\n",
         "[[mask.lines]]\npitch = 100\nwidth = 30\n"
         "[[mask.rect]]\nx = [40, 85]\ny = [-5, 5]\n"
         "[[mask.rect]]\nx = [-85, -70]\ny = [-5, 5]\n"},
        {"holes on holes",
         "[[mask.holes]]\npitch = [100, 100]\nsize = [40, 40]\n"
         "[[mask.holes]]\npitch = [100, 100]\nsize = [40, 40]\noffset = [20, 0]\n",
         "[[mask.holes]]\npitch = [100, 100]\nsize = [60, 40]\noffset = [10, 0]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With a background of 0.1 an opening of t = 1 adds 0.9, so an overlap counted twice would
        // shift the spectrum far beyond the tolerance.
        const std::string head = "[mask]\nperiod = [200, 200]\nbackground = 0.1\n";
        const SceneFile a = parseScene(head + c.overlapping, "a.toml");
        const SceneFile b = parseScene(head + c.disjoint, "b.toml");
        const SceneFile back = parseScene(formatScene(a.scene), "written");
        const MaskSpectrum sa = maskSpectrum(a.scene.mask, -8, 8, -8, 8);
        const MaskSpectrum sb = maskSpectrum(b.scene.mask, -8, 8, -8, 8);
        const MaskSpectrum sw = maskSpectrum(back.scene.mask, -8, 8, -8, 8);
        for (std::size_t i = 0; i < sa.values.size(); ++i) {
            // The two masks are sums over different pieces, so they agree to rounding and not bit
            // for bit. ASSERT stops at the first order that differs instead of reporting hundreds.
            ASSERT_LT(std::abs(sa.values[i] - sb.values[i]), 1e-15) << i;
            ASSERT_LT(std::abs(sw.values[i] - sb.values[i]), 1e-15) << i;
        }
        // The union is the mask, not a fault: no warning names the overlap.
        for (const std::string& w : a.warnings) {
            EXPECT_EQ(w.find("overlap"), std::string::npos) << w;
        }
    }
}

// Values no real system has are warned about, with the figure that tells why: a wavelength in
// um, a source reaching past the pupil (the share beyond sigma 1 named).
TEST(SceneFile, ImplausibleValuesAreWarnedAbout) {
    const char* annular = "shape = \"annular\"\nsigma_in = 0.6\nsigma_out = 0.9\n";
    const char* conventional = "shape = \"conventional\"\nsigma = 0.5\n";
    // The percentages are shares of the source's area beyond sigma 1. For the ring from 0.6 to
    // 1.2: (1.44 - 1) / (1.44 - 0.36) = 0.407, so 41 %. For the disc of 1.5: 1 - 1 / 2.25 = 0.556,
    // so 56 %. A value of exactly 1 is still inside and draws no warning.
    const struct {
        const char* name;
        const char* source;
        std::vector<SceneOverride> set;
        const char* says;  // empty: no warning
    } cases[] = {
        {"as written", annular, {}, ""},
        {"wavelength in um",
         annular,
         {parseOverride("optics.wavelength=0.193")},
         "optics: wavelength 0.193 nm is outside 10 .. 1000 nm, where optical lithography works "
         "(13.5 nm EUV to 436 nm g-line); lengths are in nm: for 0.193 um write 193"},
        {"EUV is fine", annular, {parseOverride("optics.wavelength=13.5")}, ""},
        {"sigma_out 1.2",
         annular,
         {parseOverride("source.sigma_out=1.2")},
         "source: sigma_out 1.2 is above 1: 41 % of the source lies outside the pupil"},
        {"sigma_out 1 is the pupil's edge", annular, {parseOverride("source.sigma_out=1")}, ""},
        {"conventional sigma 1.5",
         conventional,
         {parseOverride("source.sigma=1.5")},
         "source: sigma 1.5 is above 1: 56 % of the source lies outside the pupil"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 2400 nm period is deliberately above the ambit, 10 x 193 / 0.9 = 2144 nm. A smaller
        // cell would add the window warning and upset the counts below.
        const std::string text = std::string("[optics]\nwavelength = 193\nna = 0.9\n[source]\n") +
                                 c.source +
                                 "[mask]\nperiod = [2400, 2400]\n[[mask.rect]]\nx = [-50, 50]\n"
                                 "y = [-50, 50]\n";
        const SceneFile f = parseScene(text, "s.toml", ".", c.set);
        if (std::string(c.says).empty()) {
            // The message is evaluated only when the check fails, that is when there is a first
            // warning to print.
            EXPECT_TRUE(f.warnings.empty()) << f.warnings.front();
        } else {
            ASSERT_EQ(f.warnings.size(), 1u);
            EXPECT_EQ(f.warnings[0].rfind(c.says, 0), 0u) << f.warnings[0];
        }
    }
}

// overlap = "add" keeps the engine's sum rule: the zero order counts the 40 x 40 overlap twice,
// (0.9 (100 x 40 + 40 x 120) / 200^2) + 0.1, and it survives writing.
TEST(SceneFile, OverlapAddKeepsTheSumRule) {
    const std::string text =
        "[mask]\nperiod = [200, 200]\nbackground = 0.1\noverlap = \"add\"\n"
        "[[mask.rect]]\nx = [-50, 50]\ny = [-20, 20]\n"
        "[[mask.rect]]\nx = [-20, 20]\ny = [-60, 60]\n";
    const SceneFile f = parseScene(text, "a.toml");
    // Under the sum rule an overlap is accepted but still pointed out, whereas under the default
    // rule openings of one transmittance merge without a word.
    ASSERT_EQ(f.warnings.size(), 1u);
    EXPECT_NE(f.warnings[0].find("rect 1 and rect 2 overlap"), std::string::npos);
    // The zero order is the mask's mean transmittance. The sum gives 0.1 + 0.9 x 8800 / 40000 =
    // 0.298; a union would count the shared 1600 nm² once and give 0.262, so the check tells the
    // two rules apart.
    const double sum = 0.1 + 0.9 * (100.0 * 40 + 40.0 * 120) / (200.0 * 200);
    EXPECT_NEAR(maskSpectrum(f.scene.mask, 0, 0, 0, 0).values[0].real(), sum, 1e-15);
    const SceneFile back = parseScene(formatScene(f.scene), "written");
    EXPECT_NEAR(maskSpectrum(back.scene.mask, 0, 0, 0, 0).values[0].real(), sum, 1e-15);
    EXPECT_THROW((void)parseScene("[mask]\nperiod = [1, 1]\noverlap = \"max\"\n", "b.toml"),
                 SceneError);
}

// A clip drawn with rect (or gds) features in a window below 10 lambda / NA is warned of, with
// the ambit; lines and holes that fill the period mean it, and an engine input's field (the
// sum rule) is the engine's periodic field.
TEST(SceneFile, AWindowBelowTheOpticalAmbitIsWarnedOf) {
    struct Case {
        const char* mask;
        bool warned;
    };
    // The ambit is 10 x 193 / 0.93 = 2075 nm, the wavelength being the default, since the text
    // sets only na. A period of 2100 therefore passes, and the 480 x 2100 case shows that one
    // short side is enough for the warning.
    const Case cases[] = {
        {"period = [480, 480]\n[[mask.rect]]\nx = [-30, 30]\ny = [-240, 240]\n", true},
        {"period = [2100, 2100]\n[[mask.rect]]\nx = [-30, 30]\ny = [-240, 240]\n", false},
        {"period = [480, 2100]\n[[mask.rect]]\nx = [-30, 30]\ny = [-240, 240]\n", true},
        {"period = [90, 90]\n[[mask.lines]]\npitch = 90\nwidth = 45\n", false},
        {"period = [480, 480]\noverlap = \"add\"\n[[mask.rect]]\nx = [-30, 30]\n"
         "y = [-240, 240]\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        const SceneFile f = parseScene(std::string("[optics]\nna = 0.93\n[mask]\n") + c.mask, "s");
        // Only the first warning is looked at, and only for the ambit, so warnings of another kind
        // do not count as a hit.
        const bool warned =
            !f.warnings.empty() && f.warnings[0].find("optical ambit 2075 nm") != std::string::npos;
        EXPECT_EQ(warned, c.warned);
    }
}

TEST(SceneFile, OverridesApplyBeforeTheChecks) {
    const std::string base =
        "[optics]\nna = 0.93\n[mask]\nperiod = [200, 200]\n[[mask.rect]]\n"
        "x = [-10, 10]\ny = [-10, 10]\n";
    // Overrides can also set what the text leaves out: base has no [source] table, no polarization
    // and no t in its rectangle.
    const Scene s =
        parseScene(base, "s.toml", ".",
                   {parseOverride("optics.na=0.8"), parseOverride("source.shape=\"annular\""),
                    parseOverride("mask.rect.0.t=[0, 1]"), parseOverride("optics.polarization=tm")})
            .scene;
    EXPECT_EQ(s.optics.na, 0.8);
    EXPECT_EQ(s.source.shape, SourceShape::Annular);
    EXPECT_EQ(s.mask.features[0]->transmittance(), Complex(0, 1));
    EXPECT_EQ(s.optics.polarization, Polarization::TM);  // a bare word is taken as a string
    try {
        (void)parseScene(base, "s.toml", ".", {parseOverride("optics.na=1.5")});
        ADD_FAILURE();
    } catch (const SceneError& e) {
        // A value from --set has no line in the file, so the message names the option where the
        // line number would stand.
        EXPECT_EQ(std::string(e.what()).rfind("s.toml: --set optics.na: na 1.500000 is above", 0),
                  0u)
            << e.what();
    }
    // An index past the end is refused and does not create an entry: base has one rectangle, so
    // only index 0 exists.
    EXPECT_THROW(parseScene(base, "s.toml", ".", {parseOverride("mask.rect.3.t=1")}), SceneError);
    // Without an equals sign there is no value, and the text is refused before any scene is
    // involved.
    EXPECT_THROW(parseOverride("optics.na"), SceneError);
    // Without an index, an array of tables has the value set in every entry (a bias of all the
    // lines at once); an index still picks one.
    const std::string two = base + "t = 1\n[[mask.rect]]\nx = [40, 60]\ny = [-10, 10]\nt = 1\n";
    const Scene all = parseScene(two, "s.toml", ".", {parseOverride("mask.rect.t=0.25")}).scene;
    ASSERT_EQ(all.mask.features.size(), 2u);
    EXPECT_EQ(all.mask.features[0]->transmittance(), Complex(0.25, 0));
    EXPECT_EQ(all.mask.features[1]->transmittance(), Complex(0.25, 0));
    const Scene one = parseScene(two, "s.toml", ".", {parseOverride("mask.rect.1.t=0.25")}).scene;
    EXPECT_EQ(one.mask.features[0]->transmittance(), Complex(1, 0));
    EXPECT_EQ(one.mask.features[1]->transmittance(), Complex(0.25, 0));
    // optics.na is a number, so a path cannot go on below it.
    EXPECT_THROW(parseScene(two, "s.toml", ".", {parseOverride("optics.na.x=1")}), SceneError);
}

// The scene is read from disk with the map named by its bare file name, which can be found only by
// looking beside the scene file.
TEST(SceneFile, PixelSourceMapIsReadRelativeToTheScene) {
    testing::TempDir dir;
    {
        // The inner blocks close the streams, so both files are completely written before
        // readScene opens them.
        std::ofstream map(dir.file("src.csv"));
        map << "# two poles\n0,0,0,0\n1,0,0,2\n0,0,0,0\n";
    }
    {
        std::ofstream scene(dir.file("s.toml"));
        scene << "[source]\nshape = \"pixels\"\nfile = \"src.csv\"\n[mask]\nperiod = [100, 100]\n";
    }
    const Scene s = readScene(dir.file("s.toml")).scene;
    EXPECT_EQ(s.source.map.rows, 3);
    EXPECT_EQ(s.source.map.columns, 4);
    // Values are stored row after row: row 1, column 3 of a map with 4 columns is 1 x 4 + 3 = 7.
    // The poles lie in the middle of three rows, so this index does not depend on which end the
    // rows are counted from.
    EXPECT_EQ(s.source.map.values[7], 2.0);
    {
        // Opening the file again empties it, so the map is replaced and the scene file stays as it
        // was.
        std::ofstream map(dir.file("src.csv"));
        map << "1,0\n1,x\n";
    }
    try {
        (void)readScene(dir.file("s.toml"));
        ADD_FAILURE();
    } catch (const SceneError& e) {
        // The error must name the map and its line, not the scene that refers to it. It is
        // searched for anywhere in the message, since the temporary directory's path may come
        // first.
        EXPECT_NE(std::string(e.what()).find("src.csv:2: 'x' is not a number"), std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace aerial::imaging
