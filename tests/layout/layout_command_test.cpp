// aerial layout on real files: the listing, the drawing, and the errors.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "layout/gds_bytes.hpp"
#include "support/command_capture.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace aerial::testing {
namespace {

// The aerial command under an address-space limit of `bytes`. The sanitizers reserve terabytes
// of shadow memory, so their build runs it without the limit: the answer and the time are still
// checked there, the memory bound in the release build.
CommandResult underMemoryLimit(const std::string& bytes, std::vector<std::string> args,
                               const std::string& directory, std::chrono::milliseconds timeout) {
#ifdef AERIAL_SANITIZED
    (void)bytes;
    return runCaptured(aerialPath(), args, directory, timeout);
#else
    args.insert(args.begin(), {"--as=" + bytes, aerialPath()});
    return runCaptured("/usr/bin/prlimit", args, directory, timeout);
#endif
}

namespace fs = std::filesystem;
const std::string kHierarchy = std::string(AERIAL_FIXTURE_DIR) + "/layout/hierarchy.gds";

// Expected lines are looked up one by one as substrings, so neither their order nor the text
// around them is checked.
TEST(LayoutCommand, ListsCellsLayersAndExtentsAndDraws) {
    TempDir dir;
    // The window is x1,y1,x2,y2 in nm, here 480 wide and 1050 high. Its value starts with a minus
    // sign, so this run also needs the parser to take it as a value and not as an option.
    const CommandResult r = runAerial({"layout", kHierarchy, "--layer", "1/0", "--window",
                                       "-1000,-1050,-520,0", "-o", dir.file("top.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* line : {"database unit 1 nm", "TOP (top): 1 polygons, 4 paths, 6 references",
                             "UNIT: 2 polygons, 0 paths, 0 references",
                             "1/0: 22 polygons, x -1020 .. 707.8460969, y -1090 .. 585 nm",
                             "3/0: 1 polygons, x 730 .. 970, y 0 .. 240 nm",
                             // the plain placement at (-1000, -1000) and the one turned by 90°
                             // at (-500, -1000), whose L (x -590 .. -500) is cut at x = -520;
                             // the mirrored one at (0, -1000) lies right of the window
                             "window x -1000 .. -520, y -1050 .. 0 nm: 4 polygons (1 cut by the window)",
                             "drawn to"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    // file_size throws when the file is missing, so this also fails if no drawing was written. The
    // pixels themselves are not checked.
    EXPECT_GT(fs::file_size(dir.file("top.png")), 1000u);
}

TEST(LayoutCommand, Errors) {
    TempDir dir;
    GdsBytes g;
    g.begin().beginCell("TOP");
    const std::size_t at = g.size();
    g.sref("GONE", 0, 0).endCell().end();
    writeBytes(dir.file("broken.gds"), g.str());
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"layout", dir.file("broken.gds")}, 2,
         "broken.gds: byte " + std::to_string(at) + " (SREF): reference to missing cell \"GONE\""},
        {{"layout", dir.file("none.gds")}, 2, "none.gds: no such file"},
        {{"layout", kHierarchy, "--layer", "1:0"}, 2, "--layer: layer \"1:0\""},
        {{"layout", kHierarchy, "--layer", "9/9", "--list"}, 2, "nothing on layer 9/9"},
        {{"layout", kHierarchy, "--cell", "NOPE"}, 2,
         "no cell named \"NOPE\"; the library's cells: MID, TOP, UNIT"},
        {{"layout", kHierarchy, "--window", "0,0,10"}, 2, "is not x1,y1,x2,y2"},
        {{"layout", kHierarchy, "--window", "0,0,0,10"}, 2, "has no area"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const CommandResult r = runAerial(c.args, dir.path().string());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    }
}

}  // namespace
}  // namespace aerial::testing

namespace aerial::testing {
namespace {

TEST(LayoutCommand, DrawsIntoTheWorkingDirectoryByDefault) {
    TempDir dir;
    // With neither -o nor --window, the name comes from the input file and the top cell, and the
    // window is the extent of layer 3/0, 240 nm square, so no polygon is cut.
    const CommandResult r = runAerial({"layout", kHierarchy, "--layer", "3/0"}, dir.path().string());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GT(fs::file_size(dir.path() / "hierarchy-TOP.png"), 1000u);
    EXPECT_NE(r.out.find("window x 730 .. 970, y 0 .. 240 nm: 1 polygons (0 cut by the window)"),
              std::string::npos)
        << r.out;
}

// A few bytes that describe 2^30 instances: one rule for the commands, refused by count before
// any is placed, whether the whole cell is drawn or a window of it imaged (the image took 22 s
// to cull them one by one and then accepted what the listing refused).
TEST(LayoutCommand, HugeArraysAreRefusedAlikeByEveryCommand) {
    TempDir dir;
    GdsBytes g;
    g.begin().beginCell("U").box(1, 0, 0, 10, 10).endCell().beginCell("TOP");
    g.aref("U", 32767, 32767, {{0, 0}, {655340, 0}, {0, 655340}}).endCell().end();
    writeBytes(dir.file("array.gds"), g.str());
    writeBytes(dir.file("scene.toml"),
               "[optics]\nwavelength = 193\nna = 0.9\n[mask]\nbackground = 1\n[mask.gds]\n"
               "file = \"array.gds\"\nlayer = 1\nt = 0\nwindow = [[0, 0], [400, 400]]\n");
    const std::string message =
        "cell \"TOP\" holds 1073676290 cell instances, more than 20000000: the layout is too "
        "large to flatten";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"layout", dir.file("array.gds"), "--list"},
          std::vector<std::string>{"image", dir.file("scene.toml"), "-o", dir.file("out")}}) {
        SCOPED_TRACE(args.front());
        const CommandResult r = runAerial(args, dir.path().string());
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace aerial::testing

namespace aerial::testing {
namespace {

// The layouts that broke the decomposition into pieces, imaged under a 1.5 GB address-space
// limit: refused within a second naming the element, or imaged. Before: 3.0 GB and past 60 s
// for 2,000 random vertices, 11 GB for 8,000, past 60 s for 3,000 random hexagons.
TEST(LayoutCommand, ExplodingUnionsAreBoundedInTimeAndMemory) {
    TempDir dir;
    std::uint64_t state = 7;
    const auto coordinate = [&state](int spread) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<int>((state >> 33) % static_cast<std::uint64_t>(2 * spread + 1)) - spread;
    };
    const auto randomPolygon = [&](int vertices, int cx, int cy, int spread) {
        std::vector<std::pair<int, int>> points;
        for (int k = 0; k < vertices; ++k) {
            points.emplace_back(cx + coordinate(spread), cy + coordinate(spread));
        }
        return points;
    };
    struct Case {
        const char* name;
        std::string gds;
        int status;
        std::string message;
    };
    std::vector<Case> cases;
    {
        GdsBytes g;
        g.begin().beginCell("TOP").box(1, -10, -10, 10, 10);
        const std::size_t at = g.size();
        g.boundary(1, 0, randomPolygon(8000, 0, 0, 600)).endCell().end();
        cases.push_back({"8000 random vertices", g.str(), 2,
                         "byte " + std::to_string(at) +
                             ": the union of layer 1/0 in the window is too costly: edges cross "
                             "more than 1000000 times, most of all by the polygon of this "
                             "element (8000 points)"});
    }
    {
        GdsBytes g;
        g.begin().beginCell("TOP");
        for (int k = 0; k < 3000; ++k) {
            g.boundary(1, 0, randomPolygon(6, coordinate(600), coordinate(600), 600));
        }
        g.endCell().end();
        cases.push_back({"3000 large random hexagons", g.str(), 2,
                         "the union of layer 1/0 in the window is too costly: edges cross"});
    }
    {
        GdsBytes g;
        g.begin().beginCell("TOP").boundary(1, 0, randomPolygon(250, 0, 0, 600)).endCell().end();
        cases.push_back({"250 random vertices", g.str(), 0, "240 x 240 pixels"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(dir.file("layout.gds"), c.gds);
        // A low NA: few orders, so that the imaging itself stays quick.
        writeBytes(dir.file("scene.toml"),
                   "[optics]\nwavelength = 193\nna = 0.3\n[source]\nshape = \"conventional\"\n"
                   "sigma = 0.5\nsampling = 4\n[mask]\nbackground = 1\n[mask.gds]\n"
                   "file = \"layout.gds\"\nlayer = 1\nt = 0\nwindow = [[-600, -600], [600, 600]]\n"
                   "[image]\npixel = 5\n");
        const auto start = std::chrono::steady_clock::now();
        const CommandResult r = underMemoryLimit(
            "1500000000", {"image", "-q", dir.file("scene.toml"), "-o", dir.file("out")},
            dir.path().string(), 30s);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        RecordProperty(c.name, std::to_string(seconds) + " s");
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.message), std::string::npos)
            << r.out << r.err;
        std::filesystem::remove_all(dir.file("out"));
    }
}

}  // namespace
}  // namespace aerial::testing

namespace aerial::testing {
namespace {

// A sparse file of 900 MB (below the size cap) whose records stop after 98 bytes: parsed as a
// stream, the error comes at once in a few MB, under a 400 MB address-space limit; read whole,
// the file was 900 MB of memory before the first record was looked at.
TEST(LayoutCommand, ALargeFileIsParsedAsAStream) {
    TempDir dir;
    GdsBytes g;
    g.begin().beginCell("TOP");
    const std::size_t at = g.size();
    writeBytes(dir.file("sparse.gds"), g.str());
    std::filesystem::resize_file(dir.file("sparse.gds"), 900u << 20);
    const auto start = std::chrono::steady_clock::now();
    const CommandResult r = underMemoryLimit(
        "400000000", {"layout", dir.file("sparse.gds"), "--list"}, dir.path().string(), 20s);
    RecordProperty("seconds", std::to_string(std::chrono::duration<double>(
                                                 std::chrono::steady_clock::now() - start)
                                                 .count()));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("byte " + std::to_string(at) + " (HEADER): invalid record length 0"),
              std::string::npos)
        << r.err;
}

}  // namespace
}  // namespace aerial::testing
