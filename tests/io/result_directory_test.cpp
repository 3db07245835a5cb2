// A result directory is whole or untouched: `aerial image -o DIR` writes its set beside DIR and
// puts it in place at the end, so a write failure (a file-size limit, a plot that cannot be drawn)
// leaves DIR exactly as it was — no new source.csv beside an old image.json — or leaves no DIR
// at all, and nothing beside it. A run that succeeds replaces the set and keeps what else DIR
// holds.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/command_capture.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// The scene with a resist, so the set holds every kind of file (tables, arrays, a plot).
std::string scene() {
    return std::string(AERIAL_SOURCE_DIR) + "/examples/line-end/lines.toml";
}

std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    if (!fs::exists(dir)) {
        return files;
    }
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.is_directory()) {
            files[e.path().filename().string()] = "(a directory)";
            continue;
        }
        files[e.path().filename().string()] = testing::readBytes(e.path().string()).value_or("?");
    }
    return files;
}

// Nothing but `out` (and what the case made) beside it: no staging directory left.
void expectNothingBeside(const fs::path& parent) {
    for (const auto& e : fs::directory_iterator(parent)) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "out" || name == "notes") << "left beside: " << name;
    }
}

testing::CommandResult image(const std::vector<std::string>& prefix, const fs::path& out,
                             const std::string& na, const std::string& sceneFile = scene()) {
    std::vector<std::string> args = prefix;
    std::string program = testing::aerialPath();
    if (!prefix.empty()) {
        program = args.front();
        args.erase(args.begin());
        args.push_back(testing::aerialPath());
    }
    for (const std::string& a : {std::string("image"), std::string("-q"), sceneFile,
                                 std::string("--set"), "optics.na=" + na, std::string("-o"),
                                 out.string()}) {
        args.push_back(a);
    }
    return testing::runCaptured(program, args, ".", 120s);
}

TEST(ResultDirectory, AFailedWriteLeavesTheDirectoryAsItWas) {
    struct Fault {
        const char* name;
        std::vector<std::string> prefix;  // what runs the command
        const char* says;
        std::string scene;
    };
    // 60 kB stops the set at its first large file; a gnuplot that fails stops the set of the
    // chemically amplified resist (whose profile.png is a gnuplot plot) after resist.npy,
    // contour.csv and contour.png (drawn without gnuplot).
    const std::vector<Fault> faults = {
        {"file-size limit", {"/usr/bin/prlimit", "--fsize=60000:unlimited"}, "File too large",
         scene()},
        {"plot fails", {"/usr/bin/env", "AERIAL_GNUPLOT=/bin/false"}, "gnuplot",
         std::string(AERIAL_SOURCE_DIR) + "/examples/scenes/stack-car.toml"},
    };
    for (const Fault& f : faults) {
        for (const bool old : {false, true}) {
            SCOPED_TRACE(std::string(f.name) + (old ? ", over an old set" : ", no directory"));
            TempDir dir;
            const fs::path out = dir.path() / "out";
            if (old) {
                ASSERT_EQ(image({}, out, "1.1", f.scene).status, 0);
            }
            const auto before = snapshot(out);
            const testing::CommandResult r = image(f.prefix, out, "1.2", f.scene);
            EXPECT_EQ(r.status, 3) << r.err;
            EXPECT_NE(r.err.find(f.says), std::string::npos) << r.err;
            // The message names DIR, not the staging directory, and says DIR was kept.
            EXPECT_NE(r.err.find(out.string() + " left as it was"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("/.out."), std::string::npos) << r.err;
            EXPECT_EQ(fs::exists(out), old);
            EXPECT_TRUE(snapshot(out) == before) << "the set changed";
            expectNothingBeside(dir.path());
        }
    }
}

TEST(ResultDirectory, ASuccessfulRunReplacesTheSetAndKeepsTheRest) {
    TempDir dir;
    const fs::path out = dir.path() / "out";
    ASSERT_EQ(image({}, out, "1.1").status, 0);
    testing::writeBytes((out / "notes.txt").string(), "mine\n");
    fs::create_directory(out / "mine");
    testing::writeBytes((out / "mine" / "a.txt").string(), "a\n");
    const auto before = snapshot(out);
    const testing::CommandResult r = image({}, out, "1.2");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto after = snapshot(out);
    EXPECT_EQ(after.size(), before.size());
    EXPECT_NE(after.at("image.json"), before.at("image.json"));
    EXPECT_NE(after.at("intensity.npy"), before.at("intensity.npy"));
    EXPECT_EQ(after.at("notes.txt"), "mine\n");
    EXPECT_EQ(testing::readBytes((out / "mine" / "a.txt").string()), "a\n");
    expectNothingBeside(dir.path());
}

TEST(ResultDirectory, RefusesWhatCannotBeReplacedWhole) {
    TempDir dir;
    fs::create_directory(dir.path() / "real");
    fs::create_symlink(dir.path() / "real", dir.path() / "link");
    testing::writeBytes((dir.path() / "file").string(), "x");
    struct Case {
        std::string output, workingDirectory, says;
    };
    const std::vector<Case> cases = {
        {".", dir.path().string(), "holds the current directory"},
        {"..", (dir.path() / "real").string(), "holds the current directory"},
        {(dir.path() / "link").string(), ".", "is a link"},
        {(dir.path() / "file").string(), ".", "is not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const auto r = testing::runAerial({"image", "-q", scene(), "-o", c.output},
                                          c.workingDirectory, 60s);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("aerial: "), r.err.rfind("aerial: ")) << "one error line: " << r.err;
    }
    EXPECT_TRUE(fs::is_empty(dir.path() / "real"));
}

}  // namespace
}  // namespace aerial
