// The GDSII reader and the flattening of its hierarchy: KLayout's own flattening of fixtures it
// wrote, placements worked out by hand, database units, and a table of malformed files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <numbers>
#include <sstream>

#include "physical/layout/flatten.hpp"
#include "physical/layout/gds_reader.hpp"
#include "physical/layout/geometry.hpp"
#include "layout/gds_bytes.hpp"

namespace aerial::testing {
namespace {

using layout::FlatPolygon;
using layout::GdsError;
using layout::LayerKey;
using layout::Point;
using layout::Polygon;
using layout::Rect;

// The trailing slash matters: tests append a bare file name such as "hierarchy.gds" directly to
// this string.
const std::string kFixtures = std::string(AERIAL_FIXTURE_DIR) + "/layout/";

// The outline without collinear points, counter-clockwise, starting at its lowest-leftmost
// vertex (coordinates compared after rounding to 1e-6 nm).
Polygon canonical(Polygon p) {
    // A negative signed area means the points run clockwise. Reversing them first lets outlines
    // from two writers be compared point by point, whichever direction each writer chose.
    if (layout::signedArea(p) < 0.0) {
        std::reverse(p.begin(), p.end());
    }
    bool removed = true;
    // Each erase changes which points are neighbours, so the scan starts again from index 0 and
    // ends only after a full pass removes nothing. At most one point goes per pass and the size is
    // tested before each one, so a triangle is never reduced further.
    while (removed && p.size() > 3) {
        removed = false;
        for (std::size_t k = 0; k < p.size(); ++k) {
            const Point& a = p[(k + p.size() - 1) % p.size()];
            const Point& b = p[k];
            const Point& c = p[(k + 1) % p.size()];
            // The cross product is |ab|·|bc|·sin of the turn at b, so dividing out the two lengths
            // makes the test independent of polygon size. For (0,0), (10,0), (20,0) it is 10·0 −
            // 0·10 = 0 against a limit of 1e-12·100, and the middle point goes. Because the
            // comparison is <=, a repeated point, where both sides are zero, is dropped too.
            const double cross = (b.x - a.x) * (c.y - b.y) - (b.y - a.y) * (c.x - b.x);
            const double scale = std::hypot(b.x - a.x, b.y - a.y) * std::hypot(c.x - b.x, c.y - b.y);
            if (std::abs(cross) <= 1e-12 * scale) {
                p.erase(p.begin() + static_cast<std::ptrdiff_t>(k));
                removed = true;
                break;
            }
        }
    }
    // Comparing y before x picks the lowest vertex and, among equals, the leftmost. Without the
    // rounding, noise in the last bits of y could make two equal outlines start at different
    // corners.
    const auto key = [](const Point& q) {
        return std::make_pair(std::round(q.y * 1e6), std::round(q.x * 1e6));
    };
    const auto first = std::min_element(p.begin(), p.end(), [&](const Point& a, const Point& b) {
        return key(a) < key(b);
    });
    // Rotation keeps the cyclic order, so the outline stays counter-clockwise and only its
    // starting point changes.
    std::rotate(p.begin(), first, p.end());
    return p;
}

// Parses one polygon per line as layer, datatype, then x,y pairs: "1,0,0,0,10,0,10,5" becomes
// layer 1/0 with the points (0,0), (10,0), (10,5). Blank lines and lines starting with # are
// skipped. A file that cannot be opened yields an empty list, which the callers' count assertions
// turn into a test failure.
std::vector<FlatPolygon> readReference(const std::string& path) {
    std::ifstream in(path);
    std::vector<FlatPolygon> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::stringstream fields(line);
        std::string cell;
        std::vector<double> v;
        while (std::getline(fields, cell, ',')) {
            v.push_back(std::stod(cell));
        }
        FlatPolygon p;
        p.layer = {static_cast<int>(v[0]), static_cast<int>(v[1])};
        // Coordinates start after the two layer fields. Testing k + 1 keeps both halves of a pair
        // inside the vector.
        for (std::size_t k = 2; k + 1 < v.size(); k += 2) {
            p.outline.push_back({v[k], v[k + 1]});
        }
        out.push_back(std::move(p));
    }
    return out;
}

// Puts two lists of the same polygons into the same order, so that the caller can pair them by
// index even if the two flattenings visited the hierarchy differently. It needs non-empty
// outlines, because the sort key reads the first point.
std::vector<Polygon> sortedCanonical(const std::vector<Polygon>& polygons) {
    std::vector<Polygon> out;
    for (const Polygon& p : polygons) {
        out.push_back(canonical(p));
    }
    std::sort(out.begin(), out.end(), [](const Polygon& a, const Polygon& b) {
        const auto key = [](const Polygon& p) {
            // The start vertex is rounded to 0.001 nm, coarser than the 1e-6 nm used inside
            // canonical, so tiny differences between the two sources do not reorder the lists. The
            // vertex count separates outlines that share a start vertex.
            return std::make_tuple(std::round(p[0].y * 1e3), std::round(p[0].x * 1e3), p.size());
        };
        return key(a) < key(b);
    });
    return out;
}

TEST(GdsFlatten, MatchesKLayoutOnRotatedMirroredMagnifiedAndArrayedReferences) {
    const layout::GdsLibrary library = layout::readGdsFile(kFixtures + "hierarchy.gds");
    EXPECT_EQ(layout::topCells(library), std::vector<std::string>{"TOP"});
    // An empty name asks for the library's single top cell. CellChoice below covers the case where
    // there are two.
    EXPECT_EQ(layout::resolveCell(library, ""), "TOP");
    const std::vector<FlatPolygon> mine = layout::flattenCell(library, "TOP");
    const std::vector<FlatPolygon> klayout = readReference(kFixtures + "hierarchy.csv");
    // 2 shapes × (4 placements + 3 × 2 array + 1 through MID) = 22 on layer 1; 3 paths; octagon.
    // KLayout rounds a path's outline to whole database units (1 nm here): the 45° mitre's
    // corners differ by up to that; the rest is exact.
    struct Expectation {
        LayerKey key;
        std::size_t count;
        double tolerance;
    };
    // Layer 4 is left out of this table because its round ends are approximated by polygons: the
    // number of vertices is up to each writer, so only areas can be compared there.
    for (const auto& [key, count, tolerance] : std::vector<Expectation>{
             {{1, 0}, 22, 1e-6}, {{2, 0}, 3, 1.0}, {{3, 0}, 1, 1e-6}}) {
        SCOPED_TRACE("layer " + std::to_string(key.layer));
        const auto a = sortedCanonical(layout::outlinesOn(mine, key));
        const auto b = sortedCanonical(layout::outlinesOn(klayout, key));
        // These must be ASSERTs: the loop below indexes both lists by k and would run past the
        // shorter one if the counts differed.
        ASSERT_EQ(a.size(), count);
        ASSERT_EQ(b.size(), count);
        for (std::size_t k = 0; k < a.size(); ++k) {
            ASSERT_EQ(a[k].size(), b[k].size()) << "polygon " << k;
            for (std::size_t j = 0; j < a[k].size(); ++j) {
                EXPECT_NEAR(a[k][j].x, b[k][j].x, tolerance) << "polygon " << k << " point " << j;
                EXPECT_NEAR(a[k][j].y, b[k][j].y, tolerance) << "polygon " << k << " point " << j;
            }
        }
    }
    // The round-ended path: a 500 nm centre line, 60 nm wide, half circles at both ends.
    const auto round = layout::outlinesOn(mine, {4, 0});
    ASSERT_EQ(round.size(), 1u);
    const double stadium = 500.0 * 60.0 + std::numbers::pi * 30.0 * 30.0;
    // canonical makes the area positive whichever way the outline ran. The exact area is 30000 +
    // 2827.4 = 32827.4 nm², and a polygon with straight chords only comes near it, so this allows
    // about 33 nm² and the KLayout outline below about 164 nm².
    EXPECT_NEAR(layout::signedArea(canonical(round[0])), stadium, 1e-3 * stadium);
    const auto theirs = layout::outlinesOn(klayout, {4, 0});
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_NEAR(layout::signedArea(canonical(theirs[0])), stadium, 5e-3 * stadium);
}

TEST(GdsFlatten, DatabaseUnitScalesToNanometres) {
    const layout::GdsLibrary library = layout::readGdsFile(kFixtures + "units.gds");
    // With this unit, a coordinate of -160 in the file stands for -40 nm and 240 for 60 nm, which
    // is the x range checked below.
    EXPECT_DOUBLE_EQ(library.metersPerDatabaseUnit, 0.25e-9);
    const auto polygons = layout::flattenCell(library, "TOP");
    ASSERT_EQ(polygons.size(), 1u);
    EXPECT_EQ(polygons[0].layer, (LayerKey{5, 2}));
    const Rect box = layout::boundingBox(polygons[0].outline);
    EXPECT_EQ(box.x1, -40.0);  // exactly: the unit's 8-byte real is taken as 0.25 nm
    EXPECT_EQ(box.x2, 60.0);
    EXPECT_EQ(box.y1, -20.0);
    EXPECT_EQ(box.y2, 40.0);
}

// The box (60, 60)–(100, 80) of cell UNIT placed by one reference; its flattened bounding
// boxes, worked out by hand.
TEST(GdsFlatten, PlacementsWorkedOutByHand) {
    using Placement = GdsBytes::Placement;
    struct Case {
        const char* name;
        bool array;
        Placement placement;
        // A Rect lists x1, x2, y1, y2, not corner by corner, so {1060, 1100, 60, 80} spans 40 nm
        // in x and 20 nm in y. The order of the entries has to match the sort applied to the
        // result below.
        std::vector<Rect> expected;  // sorted by (y1, x1)
    };
    // A Placement lists reflection, magnification and angle in degrees, and the reflection about
    // the x axis comes before the rotation. For 270° with magnification 0.5, the box x 60..100, y
    // 60..80 first turns into x 60..80, y -100..-60 and then halves to x 30..40, y -50..-30. In
    // the reflected array the second row is still 150 higher: -80 + 150 = 70 and -60 + 150 = 90.
    const std::vector<Case> cases = {
        {"plain at (1000, 0)", false, {}, {{1060, 1100, 60, 80}}},
        {"R90: (x, y) -> (-y, x)", false, {false, 1.0, 90.0}, {{-80, -60, 60, 100}}},
        {"R180", false, {false, 1.0, 180.0}, {{-100, -60, -80, -60}}},
        {"reflect: (x, y) -> (x, -y)", false, {true, 1.0, 0.0}, {{60, 100, -80, -60}}},
        {"reflect then R90: (x, y) -> (y, x)", false, {true, 1.0, 90.0}, {{60, 80, 60, 100}}},
        {"magnified 2", false, {false, 2.0, 0.0}, {{120, 200, 120, 160}}},
        {"magnified 0.5, R270: (x, y) -> (y, -x) / 2", false, {false, 0.5, 270.0},
         {{30, 40, -50, -30}}},
        {"2 x 2 array, lattice (200, 0), (0, 150)", true, {},
         {{60, 100, 60, 80}, {260, 300, 60, 80}, {60, 100, 210, 230}, {260, 300, 210, 230}}},
        {"2 x 2 array, reflected cells; the lattice itself is not reflected", true,
         {true, 1.0, 0.0},
         {{60, 100, -80, -60}, {260, 300, -80, -60}, {60, 100, 70, 90}, {260, 300, 70, 90}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GdsBytes gds;
        gds.begin().beginCell("UNIT").box(1, 60, 60, 100, 80).endCell().beginCell("TOP");
        if (c.array) {
            // The three points are the origin, the origin displaced by all columns, and the origin
            // displaced by all rows. The pitch is therefore 400 / 2 = 200 in x and 300 / 2 = 150
            // in y.
            gds.aref("UNIT", 2, 2, {{0, 0}, {400, 0}, {0, 300}}, c.placement);
        } else {
            // The case name is also input here: a name beginning with "plain" moves the reference
            // to x = 1000, and every other single reference sits at the origin. Renaming that case
            // would change its geometry.
            gds.sref("UNIT", std::string(c.name).rfind("plain", 0) == 0 ? 1000 : 0, 0,
                     c.placement);
        }
        gds.endCell().end();
        const auto polygons = layout::flattenCell(layout::readGdsLibrary(gds.str()), "TOP");
        std::vector<Rect> boxes;
        for (const FlatPolygon& p : polygons) {
            // Quarter turns have to keep edges exactly parallel to the axes. A cosine computed for
            // 90° is about 6e-17 rather than 0, which would tilt them slightly.
            EXPECT_TRUE(layout::isManhattan(p.outline));
            boxes.push_back(layout::boundingBox(p.outline));
        }
        // Sorting makes the check independent of the order in which flattening emits array
        // instances.
        std::sort(boxes.begin(), boxes.end(), [](const Rect& a, const Rect& b) {
            return std::make_pair(a.y1, a.x1) < std::make_pair(b.y1, b.x1);
        });
        ASSERT_EQ(boxes.size(), c.expected.size());
        for (std::size_t k = 0; k < boxes.size(); ++k) {
            EXPECT_EQ(boxes[k].x1, c.expected[k].x1) << k;  // exact: multiples of 90°
            EXPECT_EQ(boxes[k].x2, c.expected[k].x2) << k;
            EXPECT_EQ(boxes[k].y1, c.expected[k].y1) << k;
            EXPECT_EQ(boxes[k].y2, c.expected[k].y2) << k;
        }
    }
}

TEST(GdsFlatten, PathEndsAndWidths) {
    // A straight path from (0, 0) to (100, 0), 20 wide: the x range by path type.
    struct Case {
        int pathType;
        int width;
        int begin, end;
        double x1, x2, y1, y2;
    };
    const std::vector<Case> cases = {
        {0, 20, 0, 0, 0, 100, -10, 10},    // flush
        {2, 20, 0, 0, -10, 110, -10, 10},  // half the width at both ends
        {4, 20, 5, 30, -5, 130, -10, 10},  // own extensions
        {4, 20, -5, 0, 5, 100, -10, 10},   // a negative extension shortens
        {0, -20, 0, 0, 0, 200, -10, 10},   // absolute width: not magnified (the line is)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("path type " + std::to_string(c.pathType) + " width " + std::to_string(c.width));
        GdsBytes gds;
        gds.begin().beginCell("P");
        // The element is written record by record: PATH, LAYER, DATATYPE, then PATHTYPE and WIDTH.
        // The second argument is the GDSII data type of the payload: 0 for none, 2 for two-byte
        // and 3 for four-byte integers.
        gds.record(0x09, 0, "").record(0x0D, 2, GdsBytes::int2({1})).record(0x0E, 2, GdsBytes::int2({0}));
        gds.record(0x21, 2, GdsBytes::int2({c.pathType})).record(0x0F, 3, GdsBytes::int4({c.width}));
        if (c.pathType == 4) {
            // The begin and end extension records are written only for type 4, the one type in
            // this table that uses them.
            gds.record(0x30, 3, GdsBytes::int4({c.begin})).record(0x31, 3, GdsBytes::int4({c.end}));
        }
        gds.xy({{0, 0}, {100, 0}}).record(0x11, 0, "").endCell();
        // The absolute-width case is seen through a reference magnified 2×.
        gds.beginCell("TOP").sref("P", 0, 0, {false, c.width < 0 ? 2.0 : 1.0, 0.0}).endCell().end();
        const auto polygons = layout::flattenCell(layout::readGdsLibrary(gds.str()), "TOP");
        ASSERT_EQ(polygons.size(), 1u);
        const Rect box = layout::boundingBox(polygons[0].outline);
        EXPECT_DOUBLE_EQ(box.x1, c.x1);
        EXPECT_DOUBLE_EQ(box.x2, c.x2);
        EXPECT_DOUBLE_EQ(box.y1, c.y1);
        EXPECT_DOUBLE_EQ(box.y2, c.y2);
    }
}

struct MalformedCase {
    const char* name;
    std::string bytes;
    // Most cases record g.size() just before appending the offending record, so this is the
    // position of that record's first header byte.
    std::size_t offset;     // where the error is reported
    const char* record;     // the record named ("" for none)
    const char* problem;    // part of the message
};

std::vector<MalformedCase> malformedCases() {
    std::vector<MalformedCase> cases;
    // Gives each case its own stream with the library's opening records already written, so the
    // fault added afterwards is the first one the reader meets.
    const auto lib = [] { return GdsBytes().begin(); };
    {
        GdsBytes g = lib();
        const std::size_t at = g.size();
        // The header announces 0x0064 = 100 bytes including itself, but only 4 + 10 = 14 follow.
        // The explicit length 4 is needed because the literal begins with a zero byte, where a
        // plain C string would end.
        std::string bytes = g.str() + std::string("\x00\x64\x05\x02", 4) + std::string(10, '\0');
        cases.push_back({"record longer than the file", bytes, at, "BGNSTR", "runs past the end"});
    }
    {
        GdsBytes g = lib();
        // Only two of the four header bytes are there. The type was never read, so the expected
        // record name is empty.
        cases.push_back({"truncated record header", g.str() + std::string("\x00\x04", 2), g.size(),
                         "", "truncated record header"});
    }
    {
        GdsBytes g = lib();
        const std::size_t at = g.size();
        g.record(0x60, 0, "");
        cases.push_back({"unknown record type", g.str(), at, "type 0x60", "unknown record type 0x60"});
    }
    {
        GdsBytes g = lib();
        const std::size_t at = g.size();
        // The length field counts the header, so the smallest record has 4 bytes, and GDSII
        // records have even lengths. Here the type byte 0x04 is readable, so the error can still
        // name ENDLIB.
        cases.push_back({"odd record length", g.str() + std::string("\x00\x05\x04\x00\x00", 5), at,
                         "ENDLIB", "invalid record length 5"});
    }
    {
        GdsBytes g = lib();
        g.beginCell("TOP");
        const std::size_t at = g.size();
        // The expected offset is the start of the SREF element, not of the name record inside it.
        g.sref("NOPE", 0, 0).endCell().end();
        cases.push_back({"reference to a missing cell", g.str(), at, "SREF", "missing cell \"NOPE\""});
    }
    {
        GdsBytes g = lib();
        // TOP is needed to get as far as the cycle: A and B refer to each other, so without TOP
        // there would be no unreferenced cell for an empty name to resolve to. The offset expected
        // is that of the AREF in B, the reference that closes the loop.
        g.beginCell("TOP").sref("A", 0, 0).endCell();
        g.beginCell("A").box(1, 0, 0, 1, 1).sref("B", 0, 0).endCell();
        g.beginCell("B");
        const std::size_t at = g.size();
        g.aref("A", 2, 1, {{0, 0}, {10, 0}, {0, 0}}).endCell().end();
        cases.push_back({"cycle of references", g.str(), at, "AREF",
                         "cycle of references: \"A\" → \"B\" → \"A\""});
    }
    {
        GdsBytes g = lib();
        g.beginCell("TOP").record(0x08, 0, "").record(0x0D, 2, GdsBytes::int2({1}));
        g.record(0x0E, 2, GdsBytes::int2({0}));
        const std::size_t at = g.size();
        // The closing point repeats the first, so three stored points leave two distinct ones,
        // which enclose no area.
        g.xy({{0, 0}, {10, 0}, {0, 0}}).record(0x11, 0, "").endCell().end();
        cases.push_back({"polygon with two points", g.str(), at, "XY", "2 distinct points"});
    }
    {
        GdsBytes g = lib();
        g.beginCell("TOP").record(0x08, 0, "").record(0x0D, 2, GdsBytes::int2({1}));
        g.record(0x0E, 2, GdsBytes::int2({0}));
        const std::size_t at = g.size();
        // A point takes two four-byte integers, 8 bytes; three integers make 12 bytes, one and a
        // half points.
        g.record(0x10, 3, GdsBytes::int4({0, 0, 5})).record(0x11, 0, "").endCell().end();
        cases.push_back({"XY of half a point", g.str(), at, "XY", "payload of 12 bytes"});
    }
    {
        GdsBytes g = lib();
        g.beginCell("TOP").record(0x08, 0, "").record(0x0D, 2, GdsBytes::int2({1}));
        const std::size_t at = g.size();
        // The value 0 would be a valid datatype, but it is stored as a four-byte integer where a
        // two-byte one belongs. The reader must reject the form before it uses the value.
        g.record(0x0E, 3, GdsBytes::int4({0})).xy({{0, 0}, {1, 0}, {1, 1}, {0, 0}});
        g.record(0x11, 0, "").endCell().end();
        cases.push_back({"wrong data type", g.str(), at, "DATATYPE", "data type 3 where 2"});
    }
    {
        GdsBytes g = lib();
        g.beginCell("TOP").record(0x08, 0, "").record(0x0D, 2, GdsBytes::int2({1}));
        g.record(0x0E, 2, GdsBytes::int2({0})).xy({{0, 0}, {1, 0}, {1, 1}, {0, 0}});
        const std::size_t at = g.size();
        // The absence of ENDEL can only be noticed at the next record, so the error belongs to the
        // ENDSTR that arrives while the element is still open.
        g.endCell().end();
        cases.push_back({"ENDEL missing", g.str(), at, "ENDSTR", "ENDEL missing"});
    }
    {
        GdsBytes g = lib();
        g.beginCell("TOP").record(0x08, 0, "").record(0x0D, 2, GdsBytes::int2({1}));
        // The missing DATATYPE shows only when the element closes. The XY record takes 4 header
        // bytes plus 4 points of 8 bytes, 36 in all, and ENDEL begins right after it.
        const std::size_t at = g.size() + 4 + 4 * 8;  // after the XY of 4 points
        g.xy({{0, 0}, {1, 0}, {1, 1}, {0, 0}}).record(0x11, 0, "").endCell().end();
        cases.push_back({"BOUNDARY without DATATYPE", g.str(), at, "ENDEL", "without DATATYPE"});
    }
    {
        GdsBytes g = lib();
        g.beginCell("U").box(1, 0, 0, 1, 1).endCell().beginCell("TOP").record(0x0B, 0, "");
        g.record(0x12, 6, "U");
        const std::size_t at = g.size();
        // COLROW holds columns first, then rows: 0 × 3. A zero here would otherwise become the
        // divisor of the column pitch.
        g.record(0x13, 2, GdsBytes::int2({0, 3})).xy({{0, 0}, {0, 0}, {0, 0}}).record(0x11, 0, "");
        g.endCell().end();
        cases.push_back({"array of no columns", g.str(), at, "COLROW", "array of 0 × 3"});
    }
    {
        GdsBytes g = lib();
        g.beginCell("U").box(1, 0, 0, 1, 1).endCell().beginCell("TOP").record(0x0A, 0, "");
        g.record(0x12, 6, "U").record(0x1A, 1, GdsBytes::int2({0}));
        // Taken after SNAME and STRANS, so the offset points at the MAG record within the element
        // rather than at the SREF that opens it.
        const std::size_t at = g.size();
        g.record(0x1B, 5, GdsBytes::real8(-2.0)).xy({{0, 0}}).record(0x11, 0, "");
        g.endCell().end();
        cases.push_back({"negative magnification", g.str(), at, "MAG", "positive"});
    }
    {
        GdsBytes g = lib();
        g.beginCell("TOP").record(0x09, 0, "").record(0x0D, 2, GdsBytes::int2({1}));
        g.record(0x0E, 2, GdsBytes::int2({0}));
        const std::size_t at = g.size();
        g.record(0x21, 2, GdsBytes::int2({3})).xy({{0, 0}, {9, 0}}).record(0x11, 0, "");
        g.endCell().end();
        cases.push_back({"path type 3", g.str(), at, "PATHTYPE", "path type 3"});
    }
    {
        GdsBytes g = lib();
        g.beginCell("A").endCell();
        // Taken before the second beginCell, so the expected offset is where that whole cell
        // starts, although the record named is STRNAME.
        const std::size_t at = g.size();
        g.beginCell("A").endCell().end();
        cases.push_back({"two cells of one name", g.str(), at, "STRNAME", "second cell named"});
    }
    {
        GdsBytes g;
        // Written by hand instead of through lib(), because the point of the case is a header
        // without UNITS. The error comes at ENDLIB, when no later record can supply it.
        g.record(0x00, 2, GdsBytes::int2({600})).record(0x01, 2, GdsBytes::int2(std::vector<int>(12, 0)));
        const std::size_t at = g.size();
        g.end();
        cases.push_back({"no UNITS", g.str(), at, "ENDLIB", "without a UNITS record"});
    }
    {
        GdsBytes g = lib();
        g.beginCell("TOP").endCell();
        cases.push_back({"file ends before ENDLIB", g.str(), g.size(), "", "ends before ENDLIB"});
    }
    // The first two letters read as a length of 0x6865 = 26725, which is odd and far beyond these
    // 12 bytes. The expected message is nevertheless about the type, 0x6c for the third byte "l",
    // so the reader has to check the type before the length.
    cases.push_back({"not a stream file", "hello, world", 0, "type 0x6c", "unknown record type"});
    cases.push_back({"empty file", "", 0, "", "ends before ENDLIB"});
    return cases;
}

TEST(GdsReader, MalformedFilesNameTheOffsetAndTheRecord) {
    for (const MalformedCase& c : malformedCases()) {
        SCOPED_TRACE(c.name);
        try {
            const layout::GdsLibrary library = layout::readGdsLibrary(c.bytes);
            // Flattening belongs inside the try as well: whichever of the three calls detects a
            // fault, the error must carry the same offset and record.
            layout::flattenCell(library, layout::resolveCell(library, ""));
            ADD_FAILURE() << "no error";
        } catch (const GdsError& e) {
            EXPECT_EQ(e.offset(), c.offset) << e.what();
            EXPECT_EQ(e.record(), c.record) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << e.what();
            // rfind with start position 0 can match only at the beginning, so this requires the
            // message to open with the byte offset rather than merely contain it.
            EXPECT_EQ(std::string(e.what()).rfind("byte " + std::to_string(c.offset), 0), 0u)
                << e.what();
        }
    }
}

// Every prefix of a valid file and every single-byte change of it is read or refused with a
// GdsError; nothing else escapes (the sanitizer build watches the reads).
TEST(GdsReader, TruncatedAndCorruptedFilesNeverCrash) {
    GdsBytes g;
    g.begin().beginCell("U").box(1, 0, 0, 10, 10).endCell().beginCell("TOP");
    g.aref("U", 3, 2, {{0, 0}, {60, 0}, {0, 40}}, {true, 2.0, 90.0}).sref("U", 5, 5).endCell().end();
    const std::string valid = g.str();
    // Confirms that the unchanged file reads and flattens, so the refusals below come from the
    // cuts and changes alone.
    ASSERT_NO_THROW(layout::flattenCell(layout::readGdsLibrary(valid), "TOP"));
    std::size_t refused = 0;
    // The loop stops one byte short of the full file. Every prefix therefore lacks at least the
    // end of ENDLIB and must be refused by the reader itself, without flattening.
    for (std::size_t n = 0; n < valid.size(); ++n) {
        EXPECT_THROW(layout::readGdsLibrary(valid.substr(0, n)), GdsError) << n;
    }
    for (std::size_t at = 0; at < valid.size(); ++at) {
        for (const unsigned char value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
            std::string bytes = valid;
            bytes[at] = static_cast<char>(value);
            layout::FlattenOptions small;
            // A changed byte in the column or row count can ask for thousands of times more
            // instances. The limit turns such a file into a quick GdsError instead of a long run.
            small.maxInstances = 10000;
            try {
                const layout::GdsLibrary library = layout::readGdsLibrary(bytes);
                layout::flattenCell(library, layout::resolveCell(library, ""), small);
            } catch (const GdsError&) {
                ++refused;
            }
        }
    }
    // Five values are tried per byte, so the bound asks for more than one try in five to be
    // refused. Changes to coordinates, for example, can still give a valid file.
    EXPECT_GT(refused, valid.size());  // most changes are caught
}

TEST(GdsReader, RealsAndLayerNames) {
    for (const double value : {1.0, 0.5, 1e-9, 1e-3, 2.5e-10, -3.75, 360.0, 0.0}) {
        const std::string bytes = GdsBytes::real8(value);
        // The tolerance is relative, about the precision of a double. For 0.0 it becomes zero, so
        // that value must come back exactly.
        EXPECT_NEAR(layout::decodeGdsReal(reinterpret_cast<const unsigned char*>(bytes.data())),
                    value, std::abs(value) * 1e-15)
            << value;
    }
    // 1.0 is 0x41 0x10 0 ...: exponent 1, fraction 1/16.
    const unsigned char one[8] = {0x41, 0x10, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(layout::decodeGdsReal(one), 1.0);
    EXPECT_EQ(layout::parseLayerKey("12/3"), (LayerKey{12, 3}));
    EXPECT_EQ(layout::parseLayerKey("7"), (LayerKey{7, 0}));
    // A layer without a datatype means datatype 0, but "1/" with nothing after the slash is an
    // error. 70000 is more than 16 bits can hold.
    for (const char* bad : {"", "1/", "/2", "a/b", "1/2/3", "70000/0", "-1/0"}) {
        EXPECT_THROW(layout::parseLayerKey(bad), std::invalid_argument) << bad;
    }
    EXPECT_EQ(layout::gdsRecordName(0x10), "XY");
    EXPECT_EQ(layout::gdsRecordName(0x3B), "LIBSECUR");
    EXPECT_EQ(layout::gdsRecordName(0x3C), "");
}

TEST(GdsReader, CellChoice) {
    GdsBytes g;
    g.begin().beginCell("A").box(1, 0, 0, 1, 1).endCell().beginCell("B").endCell().end();
    const layout::GdsLibrary library = layout::readGdsLibrary(g.str());
    EXPECT_EQ(layout::topCells(library), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(layout::resolveCell(library, "B"), "B");
    try {
        layout::resolveCell(library, "");
        ADD_FAILURE() << "no error";
    } catch (const GdsError& e) {
        EXPECT_NE(std::string(e.what()).find("2 top cells (A, B)"), std::string::npos) << e.what();
    }
    // A name that is not there: the error lists the cells that are.
    for (const auto& call : {std::function<void()>([&] { layout::resolveCell(library, "C"); }),
                             std::function<void()>([&] { layout::checkReferences(library, "C"); })}) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const GdsError& e) {
            EXPECT_NE(std::string(e.what()).find("no cell named \"C\"; the library's cells: A, B"),
                      std::string::npos)
                << e.what();
        }
    }
    GdsBytes many;
    many.begin();
    // Names run from C100 to C124. Twenty of them, up to C119, are listed and the other 5 are only
    // counted, so C120 must not appear. Starting at 100 gives all names the same length, so none
    // is a prefix of another and a search cannot match the wrong one.
    for (int k = 0; k < 25; ++k) {
        std::string name = "C";
        name += std::to_string(100 + k);
        many.beginCell(name).endCell();
    }
    many.end();
    try {
        layout::resolveCell(layout::readGdsLibrary(many.str()), "X");
        ADD_FAILURE() << "no error";
    } catch (const GdsError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("C100, C101"), std::string::npos) << text;
        EXPECT_NE(text.find("C119, and 5 more"), std::string::npos) << text;
        EXPECT_EQ(text.find("C120"), std::string::npos) << text;
    }
}

TEST(GdsFlatten, HugeArraysAreRefusedNotFlattened) {
    GdsBytes g;
    g.begin().beginCell("U").box(1, 0, 0, 1, 1).endCell().beginCell("V");
    // 32767 is the largest value of a signed two-byte integer, the type COLROW stores. The lattice
    // spans 32767 units over as many columns, a pitch of 1.
    g.aref("U", 32767, 32767, {{0, 0}, {32767, 0}, {0, 32767}}).endCell().beginCell("TOP");
    g.aref("V", 32767, 32767, {{0, 0}, {32767, 0}, {0, 32767}}).endCell().end();
    const layout::GdsLibrary library = layout::readGdsLibrary(g.str());
    // A cell counts itself once plus everything below it. V is 1 + 32767² = 1073676290, and TOP is
    // 1 + 32767² times that, about 1.15e18. That many instances could never be visited one by one,
    // so the count has to come from multiplying array sizes.
    EXPECT_EQ(layout::instanceCount(library, "TOP"),
              1.0 + 32767.0 * 32767.0 * (1.0 + 32767.0 * 32767.0));
    EXPECT_EQ(layout::instanceCount(library, "V"), 1.0 + 32767.0 * 32767.0);
    EXPECT_EQ(layout::instanceCount(library, "U"), 1.0);
    layout::FlattenOptions options;
    // Both flattenings below exceed this limit by far, V alone by a factor of about ten thousand.
    options.maxInstances = 100000;
    EXPECT_THROW(layout::flattenCell(library, "TOP", options), GdsError);
    // The same rule when only a window is kept: the count is of what the hierarchy holds.
    options.within = layout::Rect{0, 1, 0, 1};
    EXPECT_THROW(layout::flattenCell(library, "V", options), GdsError);
}

// Magnifications multiply down the hierarchy: a product that overflows to infinity, or places a
// point a continent away, is refused rather than handed to the geometry.
TEST(GdsFlatten, PlacementsBeyondAnyWaferAreRefused) {
    struct Case {
        double magnification;
        int levels;
    };
    // 1e70 (near the largest an 8-byte real holds) five times over is past the doubles' range.
    for (const Case c : {Case{1e70, 5}, Case{1e5, 2}}) {
        SCOPED_TRACE(c.magnification);
        GdsBytes g;
        GdsPlacement p;
        p.magnification = c.magnification;
        // Cells A, B, C, ...: each places the one before it.
        const auto name = [](int level) { return std::string(1, static_cast<char>('A' + level)); };
        g.begin().beginCell(name(0)).box(1, 0, 0, 1000, 1000).endCell();
        for (int level = 1; level <= c.levels; ++level) {
            // Every level carries the same magnification, so the top cell sees cell A enlarged by
            // the magnification to the power of levels.
            g.beginCell(name(level)).sref(name(level - 1), 0, 0, p).endCell();
        }
        g.end();
        const layout::GdsLibrary library = layout::readGdsLibrary(g.str());
        try {
            (void)layout::flattenCell(library, name(c.levels), {});
            ADD_FAILURE() << "no error";
        } catch (const GdsError& e) {
            EXPECT_NE(std::string(e.what()).find("beyond 1e12 nm"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace aerial::testing

namespace aerial::testing {
namespace {

// Instances wholly outside the window are skipped; what the window holds is unchanged.
TEST(GdsFlatten, InstancesOutsideTheWindowAreSkipped) {
    const layout::GdsLibrary library = layout::readGdsFile(kFixtures + "hierarchy.gds");
    struct Case {
        Rect window;
        // Culling works on whole instances, and each holds 2 shapes on this layer: 3 instances
        // touched by the window give 6 polygons, 1 gives 2. Polygons that are kept are not cut, so
        // they may reach outside the window.
        std::size_t kept;  // flattened polygons on layer 1/0 (of 22)
    };
    const std::vector<Case> cases = {
        // The plain and the R90 placement at y = -1000, and the array's first instance at
        // (-1000, 0), whose extent touches the window's top side.
        {{-1000, -520, -1050, 0}, 6},
        {{-2000, 2000, -2000, 2000}, 22},
        {{5000, 6000, 5000, 6000}, 0},
        // Inside the array's instance (column 0, row 1) at (-1020, 150) only.
        {{-1000, -990, 160, 170}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.window.x1) + ", " + std::to_string(c.window.y1));
        layout::FlattenOptions all;
        all.only = LayerKey{1, 0};
        layout::FlattenOptions culled = all;
        culled.within = c.window;
        const auto full = layout::outlinesOn(layout::flattenCell(library, "TOP", all), {1, 0});
        const auto some = layout::outlinesOn(layout::flattenCell(library, "TOP", culled), {1, 0});
        EXPECT_EQ(some.size(), c.kept);
        // The two lists differ in length, so they are compared only after both have been cut to
        // the window. Equal piece counts and equal area there show that culling dropped nothing
        // the window needs.
        const layout::Decomposition a = layout::decomposeUnion(full, c.window);
        const layout::Decomposition b = layout::decomposeUnion(some, c.window);
        EXPECT_EQ(a.rects.size(), b.rects.size());
        EXPECT_EQ(a.polygons.size(), b.polygons.size());
        EXPECT_DOUBLE_EQ(layout::area(a), layout::area(b));
    }
}

}  // namespace
}  // namespace aerial::testing
