// aerial opc end to end: a GDS written here, corrected by the real command, read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>
#include <fstream>
#include <sstream>
#include <string>

#include "physical/layout/gds_reader.hpp"
#include "physical/layout/gds_writer.hpp"
#include "support/command_capture.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

// The optical settings that both tests pass to the command.
const std::string kScene =
    std::string(AERIAL_SOURCE_DIR) + "/examples/scenes/isolated-line-focus.toml";

std::string readAll(const std::string& path) {
    // Binary mode keeps the GDS bytes unchanged. A file that cannot be opened gives an empty
    // string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// An axis-parallel rectangle on datatype 0, given by its four corners without repeating the first.
// Coordinates are database units.
layout::GdsBoundary rect(int layer, int x1, int y1, int x2, int y2) {
    return {layer, 0, {{x1, y1}, {x2, y1}, {x2, y2}, {x1, y2}}, 0};
}

// Cell BLOCK: two lines ending in the window's middle on 3/0 (10 database units per nm), and a
// trapezium on 4/0.
void writeLayout(const std::string& path) {
    layout::GdsLibrary lib;
    // One database unit is 0.1 nm. The user unit follows as 1e-10 / 1e-4 = 1e-6 m, one micrometre.
    lib.metersPerDatabaseUnit = 1e-10;
    lib.userUnitsPerDatabaseUnit = 1e-4;
    layout::GdsCell cell;
    cell.name = "BLOCK";
    cell.boundaries.push_back(rect(3, -1500, -4000, -500, 1500));
    cell.boundaries.push_back(rect(3, 1500, -4000, 2500, 2500));
    // The edge from (200, 800) back to (0, 0) is slanted, which is what the refusal test on layer
    // 4/0 needs.
    cell.boundaries.push_back({4, 0, {{0, 0}, {1000, 0}, {1000, 800}, {200, 800}}, 0});
    lib.cells["BLOCK"] = cell;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the command opens it.
    std::ofstream(path, std::ios::binary) << layout::writeGdsLibrary(lib);
}

TEST(OpcCommand, CorrectsALayerAndWritesItBack) {
    testing::TempDir dir;
    writeLayout(dir.file("in.gds"));
    const auto r = testing::runAerial({"opc", dir.file("in.gds"), "--scene", kScene, "--layer",
                                       "3/0", "--pixel", "8", "--threshold", "0.3", "-o",
                                       dir.file("out.gds"), "--threads", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("aerial opc: iteration 1"), std::string::npos) << r.err;
    const layout::GdsLibrary out = layout::readGdsLibrary(readAll(dir.file("out.gds")));
    ASSERT_EQ(out.cells.count("BLOCK"), 1u);
    EXPECT_DOUBLE_EQ(out.metersPerDatabaseUnit, 1e-10);
    const layout::GdsCell& cell = out.cells.at("BLOCK");
    // Only the two lines of 3/0 are in the result; the trapezium on 4/0 is not carried over.
    ASSERT_EQ(cell.boundaries.size(), 2u);
    for (const layout::GdsBoundary& b : cell.boundaries) {
        EXPECT_EQ(b.layer, 3);
        // An uncorrected rectangle would still have four points.
        EXPECT_GT(b.points.size(), 4u) << "the corrected outline has jogs";
    }
    // One CSV row per fragment, each line end's error smaller after than before.
    const std::string csv = readAll(dir.file("out.gds.csv"));
    std::istringstream lines(csv);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line.rfind("fragment,polygon,kind", 0), 0u);
    int ends = 0;
    while (std::getline(lines, line)) {
        if (line.find(",line-end,") == std::string::npos) {
            continue;
        }
        std::vector<std::string> fields;
        std::stringstream f(line);
        std::string field;
        while (std::getline(f, field, ',')) {
            fields.push_back(field);
        }
        // Fatal, because fields 8 and 9, the errors before and after, are read next. Their signs
        // may differ, so magnitudes are compared.
        ASSERT_EQ(fields.size(), 11u) << line;
        EXPECT_LT(std::abs(std::stod(fields[9])), std::abs(std::stod(fields[8]))) << line;
        ++ends;
    }
    // Two lines with two ends each. The count also keeps the loop from passing without having seen
    // a line end.
    EXPECT_EQ(ends, 4);
}

TEST(OpcCommand, RefusesWhatItCannotCorrectBeforeAnyWork) {
    testing::TempDir dir;
    writeLayout(dir.file("in.gds"));
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // Each case adds arguments that fail for a different reason: shape, empty layer, unknown cell,
    // malformed layer.
    const std::vector<Case> cases = {
        {{"--layer", "4/0"}, "not rectilinear"},
        {{"--layer", "9/0"}, "nothing on layer 9/0"},
        {{"--layer", "3/0", "--cell", "NOPE"}, "NOPE"},
        {{"--layer", "x"}, "--layer x"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"opc", dir.file("in.gds"), "--scene", kScene, "-o",
                                         dir.file("out.gds")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = testing::runAerial(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // The cases share one output path, so a single check at the end covers them all.
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.gds")));
}

}  // namespace
}  // namespace aerial
