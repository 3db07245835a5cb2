// A scene parsed once: typed values set on it give the scene the text overrides give, and a
// layout it names is read once for all the scenes of a sweep.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "physical/imaging/scene_document.hpp"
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

// A document built in memory, as the Python module builds one from a dict, is the scene of the
// same text; values set as nodes are the --set texts' values, and a source over the document
// gives the scenes of a source over the text.
TEST(SceneSource, ADocumentBuiltInMemoryIsTheSceneOfItsText) {
    const std::string text =
        "[optics]\nwavelength = 193.0\nna = 0.93\n[source]\nshape = \"annular\"\n"
        "sigma_in = 0.4\nsigma_out = 0.8\n[mask]\nperiod = [256, 256]\nbackground = 1.0\n"
        "[[mask.lines]]\npitch = 256\nwidth = 128\nt = [0.0, 0.0]\n"
        "[[mask.lines]]\npitch = 256\nwidth = 64\nt = 0.0\n[image]\npixel = 8\n";
    toml::table doc{
        {"optics", toml::table{{"wavelength", 193.0}, {"na", 0.93}}},
        {"source", toml::table{{"shape", "annular"}, {"sigma_in", 0.4}, {"sigma_out", 0.8}}},
        {"mask",
         toml::table{
             {"period", toml::array{256, 256}},
             {"background", 1.0},
             {"lines",
              toml::array{toml::table{{"pitch", 256}, {"width", 128}, {"t", toml::array{0.0, 0.0}}},
                          toml::table{{"pitch", 256}, {"width", 64}, {"t", 0.0}}}}}},
        {"image", toml::table{{"pixel", 8}}}};
    const std::string plain = imaging::formatScene(imaging::parseScene(text, "scene").scene);
    EXPECT_EQ(imaging::formatScene(imaging::readSceneDocument(doc, "scene", ".", {}).scene), plain);

    const struct {
        std::string key;
        toml::table holder;  // the value as "v"
        std::string text;
    } cases[] = {
        {"optics.defocus", toml::table{{"v", 40}}, "40"},
        {"optics.zernike", toml::table{{"v", toml::table{{"Z9", 0.05}}}}, "{Z9 = 0.05}"},
        {"mask.lines.width", toml::table{{"v", 100.0}}, "100.0"},  // every entry
        {"mask.lines.1.pitch", toml::table{{"v", 128}}, "128"},
        {"mask.background", toml::table{{"v", toml::array{0.9, 0.1}}}, "[0.9, 0.1]"},
        {"mask.period", toml::table{{"v", toml::array{512, 512}}}, "[512, 512]"},
        {"source.shape", toml::table{{"v", "quasar"}}, "quasar"},  // not TOML: a string
    };
    for (const auto& c : cases) {
        toml::table set = doc;
        imaging::setSceneKey(set, c.key, *c.holder.get("v"), "scene");
        const std::string typed =
            imaging::formatScene(imaging::readSceneDocument(set, "scene", ".", {c.key}).scene);
        EXPECT_EQ(typed, imaging::formatScene(
                             imaging::parseScene(text, "scene", ".", {{c.key, c.text}}).scene))
            << c.key;
        EXPECT_NE(typed, plain) << c.key;
        const imaging::SceneSource source = imaging::sceneSourceOf(set, "scene", ".", {c.key});
        EXPECT_EQ(
            imaging::formatScene(source.scene({{"optics.defocus", 25.0}}).scene),
            imaging::formatScene(imaging::parseScene(text, "scene", ".",
                                                     {{c.key, c.text}, {"optics.defocus", "25.0"}})
                                     .scene))
            << c.key;
    }
    // A node built in memory has no line: the message names the key alone; a key set is named
    // as given by --set.
    toml::table bad = doc;
    imaging::setSceneKey(bad, "optics.na", toml::value<double>(1.5), "scene");
    for (const auto& [keys, start] :
         {std::pair<std::set<std::string>, std::string>{{}, "scene: optics.na: "},
          {{"optics.na"}, "scene: --set optics.na: "}}) {
        try {
            (void)imaging::readSceneDocument(bad, "scene", ".", keys);
            ADD_FAILURE() << "na 1.5 accepted in air";
        } catch (const imaging::SceneError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(start, 0), 0u) << e.what();
        }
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
