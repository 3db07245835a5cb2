// aerial template and the examples: valid, labelled tables that check finds nothing wrong with.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>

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

// The path has no trailing slash, so callers add "/IN_FM.txt" or "/README.md" themselves. It
// points into the source tree, which lets the test compare the checked-in files with fresh output.
std::string exampleDir(const std::string& name) {
    return std::string(AERIAL_SOURCE_DIR) + "/examples/" + name;
}

// A failing ASSERT here returns from this helper alone; the calling test goes on with its
// remaining checks.
void expectCrLfOnly(const std::string& text) {
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '\n') {
            // k > 0 is tested first, so a text that starts with LF fails here instead of reading
            // before its first byte. The scan ends at the first bare LF, which keeps one wrong
            // file from printing thousands of failures.
            ASSERT_TRUE(k > 0 && text[k - 1] == '\r') << "bare LF at byte " << k;
        }
    }
}

// A multiset ignores the order of the warnings but keeps repeats: a code drawn twice does not
// equal an expected single one.
std::multiset<std::string> codesOf(const tools::InputCheck& check) {
    std::multiset<std::string> codes;
    for (const tools::CheckWarning& w : check.warnings) {
        codes.insert(w.code);
    }
    return codes;
}

// The template is a clean start: of the model's limits only the scalar model's at NA 0.93 is
// met, and check says so (status 1, that one warning).
TEST(TemplateCommand, DefaultTemplateIsCrLfAndDrawsOnlyTheNaNote) {
    const auto result = runAerial({"template"});
    ASSERT_EQ(result.status, 0) << result.err;
    expectCrLfOnly(result.out);
    TempDir dir;
    testing::writeBytes(dir.file("IN_FM.txt"), result.out);
    const auto check = runAerial({"check", dir.file("IN_FM.txt")});
    EXPECT_EQ(check.status, 1) << check.out;
    // One rectangle is both the first and the last, so check prints its line, 26, twice.
    EXPECT_NE(check.out.find("rectangles: 1 (lines 26 to 26)"), std::string::npos) << check.out;
    // The same file is read a second time through the library, because the command's text shows
    // the warnings' messages and not their codes.
    const auto parsed = tools::checkInputTable(dir.file("IN_FM.txt"));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(codesOf(*parsed), std::multiset<std::string>{"high-na-scalar"}) << check.out;
    EXPECT_GE(parsed->pupilRadius, tools::kMinPupilSamples);
}

// Each example draws the warnings examples/README.md names for it, and no other: the model's
// limits its realistic settings meet, and the overlaps that are meant.
TEST(TemplateCommand, EveryExampleIsOnDiskAndDrawsTheWarningsItsReadmeNames) {
    // The equal sizes asserted below, together with the lookup of each name inside the loop, keep
    // this map and the built-in examples in step: adding an example without an entry here fails
    // the test.
    const std::map<std::string, std::multiset<std::string>> intended = {
        {"dense-lines", {"pupil-coarse", "high-na-scalar"}},
        {"isolated-line",
         {"pupil-coarse", "high-na-scalar", "source-snapped", "rectangles-overlap"}},
        {"contact-holes", {"pupil-coarse", "high-na-scalar"}},
        {"elbow", {"pupil-coarse", "high-na-scalar", "source-snapped"}},
        {"att-psm-contact",
         {"pupil-coarse", "high-na-scalar", "source-snapped", "rectangles-overlap"}},
        {"binary-contact", {"pupil-coarse", "high-na-scalar", "source-snapped"}},
    };
    ASSERT_EQ(tools::exampleInputs().size(), intended.size());
    // A README that cannot be read becomes an empty text and then fails at the row lookup below,
    // with the example's name in the trace.
    const std::string readme = readBytes(std::string(AERIAL_SOURCE_DIR) + "/examples/README.md")
                                   .value_or("");
    for (const tools::ExampleInput& example : tools::exampleInputs()) {
        SCOPED_TRACE(example.name);
        const auto written = runAerial({"template", "--example", example.name});
        ASSERT_EQ(written.status, 0) << written.err;
        expectCrLfOnly(written.out);
        // The files in examples/ are this output: regenerate them with template -e NAME -o.
        EXPECT_TRUE(readBytes(exampleDir(example.name) + "/IN_FM.txt") == written.out);
        EXPECT_TRUE(fs::is_regular_file(exampleDir(example.name) + "/README.md"));

        // The table checked is the one on disk, not the output captured above.
        const auto check = tools::checkInputTable(exampleDir(example.name) + "/IN_FM.txt");
        ASSERT_TRUE(check.has_value());
        // Asserted before intended.at(), which would throw for an unknown name.
        ASSERT_TRUE(intended.count(example.name));
        EXPECT_EQ(codesOf(*check), intended.at(example.name));
        // The README's row for the example names each of them.
        const std::size_t row = readme.find("\n| " + std::string(example.name) + " |");
        ASSERT_NE(row, std::string::npos) << "no row in examples/README.md";
        // row is the position of the newline before the table row, so the line starts at row + 1.
        // With row 100 and the next newline at 160, substr(101, 59) takes bytes 101 to 159. On a
        // last line without a newline the count is huge and substr stops at the end of the text.
        const std::string line = readme.substr(row + 1, readme.find('\n', row + 1) - row - 1);
        for (const std::string& code : intended.at(example.name)) {
            // The backquotes are part of the search, so a code is not found inside a longer one.
            EXPECT_NE(line.find("`" + code + "`"), std::string::npos) << code << ": " << line;
        }
        EXPECT_EQ(check->rectangles.size(), example.build().rectangles.size());
        EXPECT_GE(check->pupilRadius, 3.0) << "the pupil should span several samples";
    }
}

// Three cases in order: an existing file is refused and keeps its bytes, --force replaces it, and
// an unknown example name is a usage error.
TEST(TemplateCommand, OutputFileIsNeverOverwrittenUnasked) {
    TempDir dir;
    const std::string path = dir.file("IN_FM.txt");
    testing::writeBytes(path, "precious");
    const auto refused = runAerial({"template", "-o", path});
    EXPECT_EQ(refused.status, 3) << "an output not written";
    EXPECT_NE(refused.err.find(path + ": exists already"), std::string::npos) << refused.err;
    EXPECT_EQ(readBytes(path), "precious");

    // This writes over the file the refusal has just left alone, so the comparison below also
    // shows that none of the old text remains.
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
