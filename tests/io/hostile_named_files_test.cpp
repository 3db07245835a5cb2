// Every file an input names goes through the one guarded open: the scene itself, the GDS layout and
// the pixel source a scene names, the layout `aerial layout` reads. Whatever stands at the name (a
// FIFO without a writer, /dev/zero, a directory, a link to one of them, a sparse file far beyond
// the size read), the command answers at once with one line naming the file and the problem and
// the usage status, instead of blocking for ever or reading until memory runs out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/command_capture.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::runAerial;
using testing::TempDir;
using testing::writeBytes;

struct Hostile {
    const char* name;
    const char* says;  // what the message must say of it
    void (*make)(const std::string& path);
};

void sparse(const std::string& path) {
    writeBytes(path, "");
    ASSERT_EQ(::truncate(path.c_str(), 4LL << 30), 0);  // 4 GiB, no block written
}

const Hostile kHostile[] = {
    {"Fifo", "not a regular file (a FIFO)",
     [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    {"LinkToFifo", "not a regular file (a FIFO)",
     [](const std::string& p) {
         ASSERT_EQ(::mkfifo((p + ".fifo").c_str(), 0600), 0);
         fs::create_symlink(p + ".fifo", p);
     }},
    {"LinkToDevZero", "not a regular file (a device)",
     [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
    {"Directory", "is a directory", [](const std::string& p) { fs::create_directory(p); }},
    {"LinkToDirectory", "is a directory",
     [](const std::string& p) {
         fs::create_directory(p + ".dir");
         fs::create_symlink(p + ".dir", p);
     }},
    {"SparseFile", "bytes, more than the", sparse},
    {"LinkToSparseFile", "bytes, more than the",
     [](const std::string& p) {
         sparse(p + ".big");
         fs::create_symlink(p + ".big", p);
     }},
};

const char* const kOptics =
    "[optics]\nwavelength = 193\nna = 0.93\n[image]\npixel = 10\n";
const char* const kLines =
    "[mask]\nperiod = [200, 200]\nbackground = 1\n"
    "[[mask.lines]]\npitch = 200\nwidth = 100\nt = 0\n";

// Where a hostile file can stand, and the command that meets it.
struct Place {
    const char* name;
    const char* file;  // the hostile file's name in the directory
    std::string scene;  // the scene written beside it ("" for none)
    std::vector<std::string> arguments;  // {} for: image DIR/scene.toml -o DIR/out
};

const std::vector<Place>& places() {
    static const std::vector<Place> all = {
        {"the scene file", "scene.toml", "", {}},
        {"[mask.gds] file", "layout.gds",
         std::string(kOptics) +
             "[source]\nshape = \"conventional\"\nsigma = 0.5\n"
             "[mask.gds]\nfile = \"layout.gds\"\nlayer = 1\nwindow = [[0, 0], [200, 200]]\n",
         {}},
        {"[source] pixel map", "source.csv",
         std::string(kOptics) + "[source]\nshape = \"pixels\"\nfile = \"source.csv\"\n" + kLines,
         {}},
        {"aerial layout's GDS file", "layout.gds", "", {"layout", "@layout.gds", "-o", "@out.png"}},
    };
    return all;
}

TEST(HostileNamedFiles, EveryNamedFileIsRefusedAtOnceWithItsReason) {
    for (const Place& place : places()) {
        for (const Hostile& hostile : kHostile) {
            SCOPED_TRACE(std::string(place.name) + ": " + hostile.name);
            TempDir dir;
            const std::string target = dir.file(place.file);
            hostile.make(target);
            if (!place.scene.empty()) {
                writeBytes(dir.file("scene.toml"), place.scene);
            }
            std::vector<std::string> args = place.arguments;
            if (args.empty()) {
                args = {"image", "-q", dir.file("scene.toml"), "-o", dir.file("out")};
            }
            for (std::string& a : args) {
                if (!a.empty() && a[0] == '@') {
                    a = dir.file(a.substr(1));
                }
            }
            const auto start = std::chrono::steady_clock::now();
            // A hang ends at the timeout; reading the hostile file before refusing it takes far
            // longer than the bound, which leaves room for a loaded or sanitized build.
            const auto result = runAerial(args, ".", 20s);
            EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
            EXPECT_EQ(result.status, 2) << result.err;
            EXPECT_NE(result.err.find(place.file), std::string::npos) << result.err;
            EXPECT_NE(result.err.find(hostile.says), std::string::npos) << result.err;
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
            EXPECT_FALSE(fs::exists(dir.file("out"))) << result.err;
        }
    }
}

// Under a file-size limit the command once died by SIGXFSZ mid-write (status 153), leaving a
// temporary file in the output directory. Now the write fails, the command says why with the
// output status, and no temporary file is left.
TEST(HostileNamedFiles, AFileSizeLimitIsAReportedWriteError) {
    TempDir dir;
    const std::string out = dir.file("out");
    const auto result = testing::runCaptured(
        "/usr/bin/prlimit",
        {"--fsize=20000:unlimited", AERIAL_COMMAND_PATH, "image", "-q",
         std::string(AERIAL_SOURCE_DIR) + "/examples/scenes/grating-conventional.toml", "-o", out},
        ".", 60s);
    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_NE(result.err.find("File too large"), std::string::npos) << result.err;
    // The result directory is written whole or not at all (result_directory_test): nothing.
    EXPECT_FALSE(fs::exists(out));
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
        EXPECT_NE(entry.path().filename().string().rfind(".out.", 0), 0u) << entry.path();
    }
}

}  // namespace
}  // namespace aerial
