// The [stack] tables of a scene: the syntax of the issue exactly, named materials, the user's
// values over them, and one-line errors naming the key.
#include <gtest/gtest.h>

#include <string>

#include "physical/imaging/scene_file.hpp"

namespace aerial::imaging {
namespace {

// The text ends inside the [mask] table, so whatever a test appends has to open with a table
// header of its own; a bare key there would be read as a mask key.
const std::string kHead = R"(
[optics]
wavelength = 193.0
na = 1.35
immersion_index = 1.44
[mask]
period = [200.0, 200.0]
)";

const std::string kStack = R"(
[[stack.layer]]      # top-down; the first layer is the resist the image is taken in
name = "resist"
thickness = 100.0    # nm
n = 1.70
k = 0.02
[[stack.layer]]
name = "barc"
thickness = 35.0
n = 1.82
k = 0.34
[stack.substrate]
n = 0.883            # or material = "silicon"
k = 2.778
)";

TEST(StackScene, TheIssuesSyntaxReadsAsWritten) {
    const Scene s = parseScene(kHead + kStack, "s.toml").scene;
    ASSERT_TRUE(s.stack.has_value());
    const stack::FilmStack& f = s.stack->films;
    ASSERT_EQ(f.layers.size(), 2u);
    EXPECT_EQ(f.layers[0].name, "resist");
    EXPECT_EQ(f.layers[0].thickness, 100.0);
    EXPECT_EQ(f.layers[0].index, stack::Complex(1.70, 0.02));
    EXPECT_EQ(f.layers[1].index, stack::Complex(1.82, 0.34));
    EXPECT_EQ(f.substrate, stack::Complex(0.883, 2.778));
    // No depth, no slices: the thickness average of the default slices, at sub-layer centres.
    const std::vector<double> z = s.stack->depths();
    ASSERT_EQ(z.size(), static_cast<std::size_t>(kDefaultStackSlices));
    // The resist is cut into equal sub-layers of 100 / N nm and the first centre lies half a
    // sub-layer down, at 100 / (2 N); with N = 4 that would be 12.5 nm.
    EXPECT_DOUBLE_EQ(z.front(), 100.0 / (2 * kDefaultStackSlices));
    EXPECT_FALSE(s.stack->keepsSlices());
    // Written and read back: the same stack.
    const Scene back = parseScene(formatScene(s), "written").scene;
    ASSERT_TRUE(back.stack.has_value());
    EXPECT_EQ(back.stack->films.layers[1].name, "barc");
    EXPECT_EQ(back.stack->films.layers[1].index, f.layers[1].index);
    EXPECT_EQ(back.stack->films.substrate, f.substrate);
    // Compared without a tolerance, so the written text must carry enough digits for each number
    // to read back as the same double.
    EXPECT_EQ(back.stack->depths(), z);
}

TEST(StackScene, MaterialsByNameAndTheUsersValuesOverThem) {
    const Scene s = parseScene(kHead + R"(
[stack]
slices = 4
[[stack.layer]]
material = "resist"
thickness = 90.0
[[stack.layer]]
material = "barc"
thickness = 80.0
k = 0.30
[stack.substrate]
material = "silicon"
)",
                               "m.toml")
                        .scene;
    const stack::FilmStack& f = s.stack->films;
    // The layer gives no name key, so it takes the name of its material.
    EXPECT_EQ(f.layers[0].name, "resist");
    // The expected value is looked up in the material table, so it follows a change of the
    // tabulated index; the name must exist there, as the result is dereferenced directly.
    EXPECT_EQ(f.layers[0].index, stack::findMaterial("resist")->index);
    // Only k is given in the scene: n = 1.82 still comes from the table entry, and 0.30 replaces
    // the tabulated k alone.
    EXPECT_EQ(f.layers[1].index, stack::Complex(1.82, 0.30));  // the user's k wins
    EXPECT_EQ(f.substrate, stack::findMaterial("silicon")->index);
    EXPECT_EQ(f.substrateName, "silicon");
    // A slice count with neither a depth nor average = true keeps the slices apart, while the
    // stack without these keys in the test above is averaged.
    EXPECT_TRUE(s.stack->keepsSlices());
    EXPECT_EQ(s.stack->depths().size(), 4u);
    const Scene back = parseScene(formatScene(s), "written").scene;
    EXPECT_EQ(back.stack->depths(), s.stack->depths());
    EXPECT_TRUE(back.stack->keepsSlices());
}

TEST(StackScene, BadStacksAreOneLineErrorsNamingTheKey) {
    // The text follows kHead; the message is a fragment to be found somewhere in the error, not
    // the whole of it.
    struct Case {
        std::string text;
        std::string message;
    };
    const std::string layer = "[[stack.layer]]\nthickness = 100.0\nn = 1.7\n";
    const std::string sub = "[stack.substrate]\nmaterial = \"silicon\"\n";
    // Keys of [stack] stand before the layer, since after a [[stack.layer]] header they would
    // belong to that layer. The layer is 100 nm thick, so a depth of 150 falls outside the resist,
    // while 50 lies within it and is refused only because slices is given too.
    const Case cases[] = {
        {sub, "stack.layer: expected one or more"},
        {layer, "stack.substrate: missing table"},
        {"[[stack.layer]]\nn = 1.7\n" + sub, "stack.layer.0.thickness: missing"},
        {"[[stack.layer]]\nthickness = -5.0\nn = 1.7\n" + sub,
         "stack.layer.0.thickness: must be positive"},
        {"[[stack.layer]]\nthickness = 5.0\nn = 1.7\nk = -0.1\n" + sub,
         "stack.layer.0.k: must not be negative"},
        {"[[stack.layer]]\nthickness = 5.0\n" + sub, "stack.layer.0.n: missing"},
        {"[[stack.layer]]\nthickness = 5.0\nmaterial = \"gold\"\n" + sub,
         "'gold' is not a known material"},
        {layer + "[stack.substrate]\nn = 0.0\n", "stack.substrate.n: must be positive"},
        {"[stack]\ndepth = 150.0\n" + layer + sub, "stack.depth: must be within the resist"},
        {"[stack]\ndepth = 50.0\nslices = 4\n" + layer + sub, "not both"},
        {"[stack]\nslices = 0\n" + layer + sub, "stack.slices: must be in 1 .. 1024"},
        {"[stack]\ncolour = 1\n" + layer + sub, "stack.colour: unknown key"},
    };
    for (const Case& c : cases) {
        try {
            parseScene(kHead + c.text, "bad.toml");
            // A non-fatal failure, so one wrongly accepted text does not hide the results of the
            // cases after it.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const SceneError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
            // Searching backwards from position 0 can match only at the start, so the message has
            // to begin with the file name handed to parseScene.
            EXPECT_EQ(what.rfind("bad.toml", 0), 0u) << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        }
    }
    // A named material is tabulated at 193 nm only.
    try {
        // kHead cannot be used here: it already sets 193 nm, and TOML forbids a second [optics]
        // table. The layer gives its n as a number, which leaves the silicon substrate as the only
        // named material.
        parseScene("[optics]\nwavelength = 248.0\n[mask]\nperiod = [200.0, 200.0]\n" + layer + sub,
                   "krf.toml");
        ADD_FAILURE() << "silicon at 248 nm accepted";
    } catch (const SceneError& e) {
        EXPECT_NE(std::string(e.what()).find("tabulated at 193 nm only"), std::string::npos);
    }
}

}  // namespace
}  // namespace aerial::imaging
