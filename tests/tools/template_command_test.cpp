// aerial template and the examples: valid, labelled tables that check finds nothing wrong with.
#include <gtest/gtest.h>

#include <filesystem>

#include "study/inputs/example_inputs.hpp"
#include "study/inputs/input_check.hpp"
#include "study/inputs/model_limits.hpp"
#include "support/command_capture.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

namespace fs = std::filesystem;
using testing::readBytes;
using testing::runAerial;
using testing::TempDir;

std::string exampleDir(const std::string& name) {
    return std::string(AERIAL_SOURCE_DIR) + "/examples/" + name;
}

void expectCrLfOnly(const std::string& text) {
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '\n') {
            ASSERT_TRUE(k > 0 && text[k - 1] == '\r') << "bare LF at byte " << k;
        }
    }
}

TEST(TemplateCommand, DefaultTemplateIsCrLfAndChecksClean) {
    const auto result = runAerial({"template"});
    ASSERT_EQ(result.status, 0) << result.err;
    expectCrLfOnly(result.out);
    TempDir dir;
    testing::writeBytes(dir.file("IN_FM.txt"), result.out);
    // The template is a realistic 193 nm case: it meets limits of the model (coarse pupil, high
    // NA, snapped source), which check must tell, but no trap of the format.
    const auto check = runAerial({"check", dir.file("IN_FM.txt")});
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_NE(check.out.find("rectangles: 1 (lines 26 to 26)"), std::string::npos) << check.out;
    const auto parsed = tools::checkInputTable(dir.file("IN_FM.txt"));
    ASSERT_TRUE(parsed.has_value());
    for (const tools::CheckWarning& w : parsed->warnings) {
        EXPECT_TRUE(tools::isModelLimit(w.code)) << w.code << ": " << w.message;
    }
}

TEST(TemplateCommand, EveryExampleIsOnDiskWithAReadmeAndChecksClean) {
    ASSERT_GE(tools::exampleInputs().size(), 5u);
    for (const tools::ExampleInput& example : tools::exampleInputs()) {
        SCOPED_TRACE(example.name);
        const auto written = runAerial({"template", "--example", example.name});
        ASSERT_EQ(written.status, 0) << written.err;
        expectCrLfOnly(written.out);
        // The files in examples/ are this output: regenerate them with template -e NAME -o.
        EXPECT_TRUE(readBytes(exampleDir(example.name) + "/IN_FM.txt") == written.out);
        EXPECT_TRUE(fs::is_regular_file(exampleDir(example.name) + "/README.md"));

        const auto check = tools::checkInputTable(exampleDir(example.name) + "/IN_FM.txt");
        ASSERT_TRUE(check.has_value());
        // Limits of the model are told, not avoided: the examples are realistic. A rectangle
        // drawn over another is meant in two of them (a line on a clear field, the
        // attenuated background with a hole cut into it).
        const bool overlapMeant = example.name == std::string("isolated-line") ||
                                  example.name == std::string("att-psm-contact");
        for (const tools::CheckWarning& w : check->warnings) {
            if (!tools::isModelLimit(w.code) && !(overlapMeant && w.code == "rectangles-overlap")) {
                ADD_FAILURE() << w.code << ": " << w.message;
            }
        }
        EXPECT_EQ(check->rectangles.size(), example.build().rectangles.size());
        EXPECT_GE(check->pupilRadius, 3.0) << "the pupil should span several samples";
    }
}

TEST(TemplateCommand, OutputFileIsNeverOverwrittenUnasked) {
    TempDir dir;
    const std::string path = dir.file("IN_FM.txt");
    testing::writeBytes(path, "precious");
    const auto refused = runAerial({"template", "-o", path});
    EXPECT_EQ(refused.status, 3) << "an output not written";
    EXPECT_NE(refused.err.find(path + ": exists already"), std::string::npos) << refused.err;
    EXPECT_EQ(readBytes(path), "precious");

    const auto forced = runAerial({"template", "-e", "elbow", "-o", path, "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(readBytes(path), readBytes(exampleDir("elbow") + "/IN_FM.txt"));

    const auto unknown = runAerial({"template", "-e", "no-such-example"});
    EXPECT_EQ(unknown.status, 2) << "a usage error";
    EXPECT_NE(unknown.err.find("no example named 'no-such-example' (examples: dense-lines"),
              std::string::npos)
        << unknown.err;
}

}  // namespace
}  // namespace aerial
