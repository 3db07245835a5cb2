// A scene parsed once: typed values set on it give the scene the text overrides give, and a
// layout it names is read once for all the scenes of a sweep.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "physical/imaging/scene_file.hpp"

namespace aerial::testing {
namespace {

std::string lineEndScene() {
    std::ifstream in(std::string(AERIAL_SOURCE_DIR) + "/examples/line-end/lines.toml");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SceneSource, TypedValuesGiveTheScenesOfTextOverrides) {
    const std::string dir = std::string(AERIAL_SOURCE_DIR) + "/examples/line-end";
    const std::string text = lineEndScene();
    const imaging::SceneSource source(text, "lines.toml", dir, {{"image.pixel", "20"}});
    const struct {
        imaging::SceneValue typed;
        std::string text;
    } cases[] = {
        {{"optics.defocus", 80.5}, "80.5"},
        {{"source.sampling", std::int64_t{6}}, "6"},
        {{"resist.dose", 1.25}, "1.25"},
        {{"mask.gds.bias", -2.0}, "-2.0"},
    };
    for (const auto& c : cases) {
        const imaging::SceneFile typed = source.scene({c.typed});
        const imaging::SceneFile texted = imaging::parseScene(
            text, "lines.toml", dir, {{"image.pixel", "20"}, {c.typed.key, c.text}});
        EXPECT_EQ(imaging::formatScene(typed.scene), imaging::formatScene(texted.scene))
            << c.typed.key;
        EXPECT_EQ(typed.warnings, texted.warnings) << c.typed.key;
    }
    // Defocus and dose leave the layout as it is: read once; a bias reshapes it: once more.
    EXPECT_EQ(source.layoutReads(), 2u);
}

TEST(SceneSource, ARefusedValueIsNamedAsGivenAndTheLayoutIsStillReadOnce) {
    const std::string dir = std::string(AERIAL_SOURCE_DIR) + "/examples/line-end";
    const imaging::SceneSource source(lineEndScene(), "lines.toml", dir);
    for (int k = 0; k < 20; ++k) {
        (void)source.scene({{"optics.defocus", 10.0 * k}});
    }
    EXPECT_EQ(source.layoutReads(), 1u);
    try {
        (void)source.scene({{"source.sampling", 2.5}});
        ADD_FAILURE() << "a fractional sampling accepted";
    } catch (const imaging::SceneError& e) {
        EXPECT_NE(std::string(e.what()).find("--set source.sampling"), std::string::npos)
            << e.what();
    }
}

TEST(SceneSource, AnOverrideWithAControlCharacterIsRefused) {
    const std::vector<std::string> values = {"optics.na=1.2\nimmersion_index=1.0",
                                             "optics.na=1.2\r",
                                             std::string("source.shape=a\0b", 16)};
    for (const std::string& text : values) {
        EXPECT_THROW((void)imaging::parseOverride(text), imaging::SceneError) << text;
    }
    EXPECT_EQ(imaging::parseOverride("optics.na=1.2").value, "1.2");
}

}  // namespace
}  // namespace aerial::testing
