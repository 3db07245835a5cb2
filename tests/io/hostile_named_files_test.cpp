// Every file an input names goes through the one guarded open: the scene itself, the GDS layout,
// the pixel source and the mask picture a scene names, the layout `aerial layout` reads. Whatever stands at the name (a
// FIFO without a writer, /dev/zero, a directory, a link to one of them, a sparse file far beyond
// the size read), the command answers at once with one line naming the file and the problem and
// the usage status, instead of blocking for ever or reading until memory runs out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <filesystem>
#include <string>
#include <vector>

#include "io/npy/npy.hpp"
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

const std::string kPictureScene = std::string(kOptics) +
                                  "[source]\nshape = \"conventional\"\nsigma = 0.5\n"
                                  "[mask.image]\nfile = \"mask.npy\"\npixel = 10\n";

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
        {"[mask.image] file", "mask.npy", kPictureScene, {}},
        {"aerial layout's GDS file", "layout.gds", "", {"layout", "@layout.gds", "-o", "@out.png"}},
        // Refused before KLayout starts: it spent 49 s on a 4 GiB sparse file.
        {"aerial layout's OASIS file", "layout.oas", "", {"layout", "@layout.oas", "-o", "@out.png"}},
    };
    return all;
}

// Runs `args` ({} for: image DIR/scene.toml -o DIR/out; "@NAME" for DIR/NAME) and checks the
// answer: at once, the usage status, one line naming `file` and saying `says`, no output.
void expectRefused(const TempDir& dir, std::vector<std::string> args, const std::string& file,
                   const std::string& says) {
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
    EXPECT_NE(result.err.find(file), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(says), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_FALSE(fs::exists(dir.file("out"))) << result.err;
}

TEST(HostileNamedFiles, EveryNamedFileIsRefusedAtOnceWithItsReason) {
    for (const Place& place : places()) {
        for (const Hostile& hostile : kHostile) {
            SCOPED_TRACE(std::string(place.name) + ": " + hostile.name);
            TempDir dir;
            hostile.make(dir.file(place.file));
            if (!place.scene.empty()) {
                writeBytes(dir.file("scene.toml"), place.scene);
            }
            expectRefused(dir, place.arguments, place.file, hostile.says);
        }
    }
}

// A .npy header declaring `shape` (a tuple's text) of `descr` values, and `data` after it.
std::string npyWith(const std::string& descr, const std::string& shape, const std::string& data) {
    std::string header =
        "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
    while ((10 + header.size() + 1) % 64 != 0) {
        header += ' ';
    }
    header += '\n';
    std::string out = "\x93NUMPY";
    out += '\x01';
    out += '\0';
    out += static_cast<char>(header.size() & 0xff);
    out += static_cast<char>(header.size() >> 8);
    return out + header + data;
}

// A 4 x 4 picture of 0.5 with `bad` at one pixel.
std::string pictureWith(double bad) {
    std::vector<double> v(16, 0.5);
    v[5] = bad;
    return npy::encode(v.data(), {4, 4});
}

// What a mask picture can hold that is not a picture: each refused with the reason, naming the
// file, before any imaging and without reading more than the file holds.
TEST(HostileNamedFiles, AMaskPictureThatIsNotOneIsRefusedWithItsReason) {
    const std::vector<double> good(16, 0.5);
    const std::string whole = npy::encode(good.data(), {4, 4});
    struct Case {
        const char* name;
        const char* file;
        std::string bytes;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"Empty", "mask.npy", "", "not a .npy file"},
        {"HeaderCutShort", "mask.npy", whole.substr(0, 20), "header is cut short"},
        {"ValuesCutShort", "mask.npy", whole.substr(0, whole.size() - 8), "holds"},
        {"NaN", "mask.npy", pictureWith(std::numeric_limits<double>::quiet_NaN()), "not finite"},
        {"Inf", "mask.npy", pictureWith(std::numeric_limits<double>::infinity()), "not finite"},
        {"MinusInf", "mask.npy", pictureWith(-std::numeric_limits<double>::infinity()),
         "not finite"},
        {"OneDimensional", "mask.npy", npy::encode(good.data(), {16}), "shape (ny, nx)"},
        {"ThreeDimensional", "mask.npy", npy::encode(good.data(), {2, 2, 4}), "shape (ny, nx)"},
        {"EmptyRows", "mask.npy", npyWith("<f8", "(0, 4)", ""), "shape (ny, nx)"},
        {"Complex", "mask.npy",
         npyWith("<c16", "(2, 4)", std::string(reinterpret_cast<const char*>(good.data()), 128)),
         "shape (ny, nx)"},
        {"Float32", "mask.npy", npyWith("<f4", "(4, 4)", std::string(64, '\0')), "<f4"},
        // 60000 x 60000 float64 (27 GiB) declared, 128 bytes present: refused by its size, not
        // by allocating what the header claims.
        {"HugeShapeDeclared", "mask.npy",
         npyWith("<f8", "(60000, 60000)", whole.substr(whole.size() - 128)), "holds"},
        {"TooWide", "mask.npy", npyWith("<f8", "(1, 70000)", std::string(560000, '\0')),
         "shape (ny, nx)"},
        {"ShapeOverflows", "mask.npy",
         npyWith("<f8", "(4294967296, 4294967296, 4294967296)", ""), "shape"},
        {"PngCutShort", "mask.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16),
         "not a PNG file"},
        {"NotAPng", "mask.png", "P5 4 4 255\n", "not a PNG file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeBytes(dir.file(c.file), c.bytes);
        std::string scene = kPictureScene;
        scene.replace(scene.find("mask.npy"), 8, c.file);
        writeBytes(dir.file("scene.toml"), scene);
        expectRefused(dir, {}, c.file, c.says);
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
