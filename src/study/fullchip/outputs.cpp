/*
 * Turns a list of hotspots into CSV and KLayout marker text, and polygons into GDS; the results go
 * back to the caller as strings or lists and no state is kept between calls. The text writers keep
 * the order they are given, so sortHotspots has to run first if the order matters. Contours with
 * holes go through withHolesJoined, which groups pieces, merges each group and cuts its holes
 * open. contoursGds does not do this itself: it only splits long outlines and rounds them to
 * database units, so the joining must come before it.
 */
#include "study/fullchip/outputs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>

#include <polyclipping/clipper.hpp>

#include "physical/layout/gds_library.hpp"
#include "physical/layout/gds_writer.hpp"

namespace aerial::fullchip {

namespace {

// A name that is not in the list gets names.size(), one past the last index, so unknown names sort
// after the known ones instead of failing.
int rank(const std::vector<std::string>& names, const std::string& name) {
    const auto it = std::find(names.begin(), names.end(), name);
    return static_cast<int>(it - names.begin());
}

// The order of kHotspotKinds is the sort order: pinch is 0, epe is 4, and an unknown kind is 5.
int kindRank(const std::string& kind) {
    const std::vector<std::string> kinds(std::begin(kHotspotKinds), std::end(kHotspotKinds));
    return rank(kinds, kind);
}

// The default keeps ten significant digits, so 123456.789 is written in full. A format passed in
// must take exactly one double, and output beyond 63 characters is cut by snprintf.
std::string number(double v, const char* format = "%.10g") {
    char buffer[64];
    (void)std::snprintf(buffer, sizeof buffer, format, v);
    return buffer;
}

std::string xmlText(const std::string& s) {
    std::string out;
    for (const char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                // XML 1.0 forbids most control characters even when escaped, so they are dropped.
                // The cast matters where char is signed: bytes of UTF-8 text above 0x7F would be
                // negative and be dropped as well.
                if (static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t') {
                    out += c;
                }
        }
    }
    return out;
}

// KLayout's category and cell names are plain words in the database; anything else is quoted by
// replacing it, so a corner named by a user cannot break the file's structure.
std::string word(const std::string& s) {
    std::string out;
    for (const char c : s) {
        // Different names can give the same word: "a-b" and "a b" both become "a_b". The cast is
        // needed because isalnum is undefined for negative values.
        out += (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_') ? c : '_';
    }
    return out.empty() ? "_" : out;
}

// Whatever is not one of the four kinds tested gets the epe text, so a new kind in kHotspotKinds
// needs its own line here.
const char* kindDescription(const std::string& kind) {
    if (kind == "pinch") return "printed width below the minimum, or a drawn shape printed in pieces";
    if (kind == "bridge") return "printed space below the minimum, or drawn shapes joined by the print";
    if (kind == "missing") return "a drawn shape that does not print";
    if (kind == "extra") return "a print where nothing is drawn";
    return "edge placement error above the tolerance";
}

// Appends one polygon, in nm, to `out` as one or more boundaries in database units. A long outline
// is halved recursively until each part has at most 8,000 points; rounding happens only at the
// bottom, so cutting works on the unrounded coordinates.
void addOutline(const layout::Polygon& p, double unit, std::pair<int, int> layer,
                std::vector<layout::GdsBoundary>& out) {
    if (p.size() > 8000) {
        // Cut across the longer side of the box; each half is cut again if need be.
        const layout::Rect b = layout::boundingBox(p);
        layout::Rect lo = b;
        layout::Rect hi = b;
        // Both halves take the same middle coordinate, so they meet along the cut without a gap or
        // an overlap. A box from (0, 0) to (1000, 400) is cut at x = 500 into two of 500 × 400.
        if (b.width() >= b.height()) {
            lo.x2 = hi.x1 = 0.5 * (b.x1 + b.x2);
        } else {
            lo.y2 = hi.y1 = 0.5 * (b.y1 + b.y2);
        }
        addOutline(layout::clipToRect(p, lo), unit, layer, out);
        addOutline(layout::clipToRect(p, hi), unit, layer, out);
        return;
    }
    layout::GdsBoundary g;
    g.layer = layer.first;
    g.datatype = layer.second;
    for (const layout::Point& q : p) {
        const layout::IntPoint v{static_cast<std::int32_t>(std::llround(q.x / unit)),
                                 static_cast<std::int32_t>(std::llround(q.y / unit))};
        // Points closer than a database unit can round to the same one: with unit 0.1, x = 12.31
        // and x = 12.33 both give 123. Repeats in a row are kept once.
        if (g.points.empty() || v.x != g.points.back().x || v.y != g.points.back().y) {
            g.points.push_back(v);
        }
    }
    // The same for the ring's ends: a last point equal to the first is removed, so the stored ring
    // is open whether or not the polygon came closed.
    while (g.points.size() > 1 && g.points.front().x == g.points.back().x &&
           g.points.front().y == g.points.back().y) {
        g.points.pop_back();
    }
    // An outline that rounding has shrunk to a point or a line encloses no area and is left out.
    if (g.points.size() >= 3) {
        out.push_back(std::move(g));
    }
}

using ClipperLib::cInt;
using ClipperLib::IntPoint;
using ClipperLib::Path;

// The hole joined to the ring it lies in by a cut line, as GDS (which has no holes) and KLayout
// write it: from the hole's lowest (then leftmost) vertex h straight down to the nearest point P
// of the ring, then P → h → around the hole → h → P and on along the ring. Holes are joined
// lowest first, so the line down from h meets only the ring or holes already joined to it.
void joinHole(Path& ring, const Path& hole) {
    // The same choice of vertex, lowest and then leftmost, as in the sort in mergeCluster; the two
    // must agree, or the holes are not joined in the order that the cut lines rely on.
    std::size_t low = 0;
    for (std::size_t i = 1; i < hole.size(); ++i) {
        if (hole[i].Y < hole[low].Y || (hole[i].Y == hole[low].Y && hole[i].X < hole[low].X)) {
            low = i;
        }
    }
    const IntPoint h = hole[low];
    // ring.size() stands for "no segment found yet"; otherwise best is the index of the segment's
    // first vertex.
    std::size_t best = ring.size();
    double bestY = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const IntPoint a = ring[i];
        const IntPoint b = ring[(i + 1) % ring.size()];
        // An end on the line counts as left of it, so two segments sharing a vertex there are not
        // both taken when the ring passes through. For h.X = 5, a segment from x = 5 to 8 crosses
        // and one from 3 to 5 does not. Segments lying along the line are let through to the
        // vertical case.
        if ((a.X <= h.X) == (b.X <= h.X) && !(a.X == h.X && b.X == h.X)) {
            continue;  // the segment does not cross the line x = h.x
        }
        double y = 0.0;
        if (a.X == b.X) {
            // The highest point of a vertical segment that is not above h. With h.Y = 6, a segment
            // from 2 to 9 gives 6 and one from 2 to 4 gives 4; one from 7 to 9 gives a.Y, which is
            // above h and is rejected below.
            y = static_cast<double>(std::min(a.Y, b.Y) <= h.Y ? std::min(std::max(a.Y, b.Y), h.Y)
                                                                : a.Y);
        } else {
            // The divisor cannot be zero, since equal X took the other branch. From (0, 0) to (10,
            // 20) with h.X = 5, t is 0.5 and y is 10.
            const double t = static_cast<double>(h.X - a.X) / static_cast<double>(b.X - a.X);
            y = static_cast<double>(a.Y) + t * static_cast<double>(b.Y - a.Y);
        }
        if (y <= static_cast<double>(h.Y) && y > bestY) {
            bestY = y;
            best = i;
        }
    }
    if (best == ring.size()) {
        return;  // not inside: cannot happen for a hole of the ring
    }
    // Rounding to the integer grid can move P off a sloping segment by up to half a unit, which is
    // half a picometre for the caller here.
    const IntPoint p{h.X, static_cast<cInt>(std::llround(bestY))};
    Path joined(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    joined.push_back(p);
    // The bound is inclusive so that h is written again at the end, closing the hole before the
    // way back to P. A ring of 4 points and a hole of 4 give 4 + 1 + 5 + 1 = 11 points.
    for (std::size_t k = 0; k <= hole.size(); ++k) {
        joined.push_back(hole[(low + k) % hole.size()]);
    }
    joined.push_back(p);
    joined.insert(joined.end(), ring.begin() + static_cast<std::ptrdiff_t>(best) + 1, ring.end());
    ring = std::move(joined);
}

// The union of the contour pieces of one cluster (database units; a ring's hole is a piece of
// its own, inside the ring's outline, so even-odd), each outline with its holes joined in.
// Clipper gives the union as plain outlines (a hole runs clockwise); each hole is then given to
// the smallest outline around it.
void mergeCluster(const ClipperLib::Paths& paths, std::vector<Path>& out) {
    ClipperLib::Clipper clipper;
    clipper.AddPaths(paths, ClipperLib::ptSubject, true);
    ClipperLib::Paths merged;
    // Under even-odd, a point inside both an outline and its hole's outline is covered twice and
    // so is outside, whichever way the input paths run.
    clipper.Execute(ClipperLib::ctUnion, merged, ClipperLib::pftEvenOdd, ClipperLib::pftEvenOdd);
    struct Box {
        cInt x1, y1, x2, y2;
        bool holds(const Box& b) const {
            return x1 <= b.x1 && y1 <= b.y1 && b.x2 <= x2 && b.y2 <= y2;
        }
    };
    auto boxOf = [](const Path& p) {
        Box b{p[0].X, p[0].Y, p[0].X, p[0].Y};
        for (const IntPoint& q : p) {
            b = {std::min(b.x1, q.X), std::min(b.y1, q.Y), std::max(b.x2, q.X), std::max(b.y2, q.Y)};
        }
        return b;
    };
    std::vector<std::size_t> outers;
    std::vector<std::size_t> holes;
    for (std::size_t i = 0; i < merged.size(); ++i) {
        // Orientation is true for outer outlines. The lists hold indices into `merged`, which
        // boxes, areas and holesOf share, so `merged` must not be reordered or resized from here
        // on.
        if (merged[i].size() >= 3) {
            (ClipperLib::Orientation(merged[i]) ? outers : holes).push_back(i);
        }
    }
    std::vector<Box> boxes(merged.size());
    std::vector<double> areas(merged.size());
    for (std::size_t i = 0; i < merged.size(); ++i) {
        if (merged[i].size() >= 3) {
            boxes[i] = boxOf(merged[i]);
            // Clipper's area is signed and negative for a clockwise path, hence the absolute
            // value.
            areas[i] = std::abs(ClipperLib::Area(merged[i]));
        }
    }
    std::vector<std::vector<std::size_t>> holesOf(merged.size());
    for (const std::size_t h : holes) {
        std::size_t best = merged.size();
        for (const std::size_t o : outers) {
            // The box test is a cheap filter before the point test. The smallest area wins for
            // nested shapes: with outlines of area 100 and 20 around a hole, the hole belongs to
            // the one of 20. PointInPolygon gives -1 on the boundary, so != 0 also accepts a hole
            // whose first vertex touches the outline.
            if (boxes[o].holds(boxes[h]) && (best == merged.size() || areas[o] < areas[best]) &&
                ClipperLib::PointInPolygon(merged[h][0], merged[o]) != 0) {
                best = o;
            }
        }
        if (best < merged.size()) {
            holesOf[best].push_back(h);
        }
    }
    for (const std::size_t o : outers) {
        // Only the outer path is moved out; the holes stay in `merged`, so the pointers collected
        // next remain valid.
        Path ring = std::move(merged[o]);
        std::vector<const Path*> inside;
        for (const std::size_t h : holesOf[o]) {
            inside.push_back(&merged[h]);
        }
        auto lowest = [](const Path* p) {
            return *std::min_element(p->begin(), p->end(), [](const IntPoint& a, const IntPoint& b) {
                return a.Y != b.Y ? a.Y < b.Y : a.X < b.X;
            });
        };
        std::sort(inside.begin(), inside.end(), [&](const Path* a, const Path* b) {
            const IntPoint pa = lowest(a);
            const IntPoint pb = lowest(b);
            return pa.Y != pb.Y ? pa.Y < pb.Y : pa.X < pb.X;
        });
        for (const Path* hole : inside) {
            joinHole(ring, *hole);
        }
        out.push_back(std::move(ring));
    }
}

}  // namespace

// Works in three steps: round the pieces to integers, group them by their boxes, then merge each
// group of two or more. Results come out group by group, in the order of each group's first piece.
std::vector<layout::Polygon> withHolesJoined(const std::vector<layout::Polygon>& pieces) {
    constexpr double kUnit = 1e-3;  // nm: Clipper's integers are picometres here
    const std::size_t n = pieces.size();
    ClipperLib::Paths paths(n);
    std::vector<layout::Rect> boxes(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (const layout::Point& q : pieces[i]) {
            // Merged outlines come back on this grid, so 12.3456 nm returns as 12.346 nm.
            paths[i].push_back({static_cast<cInt>(std::llround(q.x / kUnit)),
                                static_cast<cInt>(std::llround(q.y / kUnit))});
        }
        boxes[i] = layout::boundingBox(pieces[i]);
    }
    // Pieces whose boxes meet are merged together (a hole lies in its outline's box); the
    // others are kept as they are.
    std::vector<int> cluster(n, -1);
    int clusters = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (cluster[i] >= 0) {
            continue;
        }
        cluster[i] = clusters;
        // Flood fill: a group also takes in pieces that meet only through others, so if A meets B
        // and B meets C, all three are merged together. Boxes that merely touch count as meeting.
        // Each piece is compared with all n, so the time grows with n².
        std::vector<std::size_t> stack{i};
        while (!stack.empty()) {
            const std::size_t a = stack.back();
            stack.pop_back();
            for (std::size_t b = 0; b < n; ++b) {
                if (cluster[b] < 0 && boxes[a].x1 <= boxes[b].x2 && boxes[b].x1 <= boxes[a].x2 &&
                    boxes[a].y1 <= boxes[b].y2 && boxes[b].y1 <= boxes[a].y2) {
                    // Marked when pushed, not when popped, so no piece enters the stack twice.
                    cluster[b] = clusters;
                    stack.push_back(b);
                }
            }
        }
        ++clusters;
    }
    std::vector<ClipperLib::Paths> groups(static_cast<std::size_t>(clusters));
    for (std::size_t i = 0; i < n; ++i) {
        groups[static_cast<std::size_t>(cluster[i])].push_back(std::move(paths[i]));
    }
    std::vector<layout::Polygon> out;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (groups[g].size() == 1) {
            // Alone: the piece as it came.
            for (std::size_t i = 0; i < n; ++i) {
                if (cluster[i] == static_cast<int>(g)) {
                    // Taken from `pieces` and not from the integer path, so a lone outline keeps
                    // its exact coordinates.
                    out.push_back(pieces[i]);
                }
            }
            continue;
        }
        std::vector<Path> merged;
        mergeCluster(groups[g], merged);
        for (const Path& path : merged) {
            layout::Polygon p;
            p.reserve(path.size());
            for (const IntPoint& q : path) {
                p.push_back({static_cast<double>(q.X) * kUnit, static_cast<double>(q.Y) * kUnit});
            }
            out.push_back(std::move(p));
        }
    }
    return out;
}

// Kinds and corners compare by their place in the lists, not by alphabet; a corner missing from
// `corners` goes last within its kind. The sort is stable, so hotspots equal in all keys keep
// their given order.
void sortHotspots(std::vector<Hotspot>& hotspots, const std::vector<std::string>& corners) {
    std::stable_sort(hotspots.begin(), hotspots.end(), [&](const Hotspot& a, const Hotspot& b) {
        const int ka = kindRank(a.kind);
        const int kb = kindRank(b.kind);
        if (ka != kb) {
            return ka < kb;
        }
        const int ca = rank(corners, a.corner);
        const int cb = rank(corners, b.corner);
        if (ca != cb) {
            return ca < cb;
        }
        return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
}

// Passing the corner through word() leaves no comma or quote in it, so the field needs no quoting;
// the kind is written as it is. Sizes have six significant digits: an area of 1234567 nm² reads
// 1.23457e+06.
std::string hotspotsCsv(const std::vector<Hotspot>& hotspots) {
    std::string s = "kind,corner,x_nm,y_nm,x1_nm,y1_nm,x2_nm,y2_nm,size\n";
    for (const Hotspot& h : hotspots) {
        s += h.kind + "," + word(h.corner) + "," + number(h.x) + "," + number(h.y) + "," +
             number(h.box.x1) + "," + number(h.box.y1) + "," + number(h.box.x2) + "," +
             number(h.box.y2) + "," + number(h.size, "%.6g") + "\n";
    }
    return s;
}

std::string hotspotsLyrdb(const std::vector<Hotspot>& hotspots,
                          const std::vector<std::string>& corners, const std::string& cell,
                          const std::string& layoutFile) {
    // The one form of the cell name used for the top cell, the cell list and each item, which must
    // match for the items to be found under it.
    const std::string top = word(cell);
    std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<report-database>\n";
    s += " <description>aerial fullchip: litho hotspots</description>\n";
    s += " <original-file>" + xmlText(layoutFile) + "</original-file>\n";
    s += " <generator>aerial fullchip</generator>\n";
    s += " <top-cell>" + top + "</top-cell>\n <tags>\n </tags>\n <categories>\n";
    // Categories are declared for each kind and corner, even those without hotspots, before the
    // items that refer to them.
    for (const char* kind : kHotspotKinds) {
        s += "  <category>\n   <name>" + std::string(kind) + "</name>\n   <description>" +
             xmlText(kindDescription(kind)) + "</description>\n   <categories>\n";
        for (const std::string& c : corners) {
            s += "    <category>\n     <name>" + word(c) + "</name>\n     <description>corner " +
                 xmlText(c) + "</description>\n     <categories>\n     </categories>\n"
                 "    </category>\n";
        }
        s += "   </categories>\n  </category>\n";
    }
    s += " </categories>\n <cells>\n  <cell>\n   <name>" + top +
         "</name>\n   <variant/>\n   <references>\n   </references>\n  </cell>\n </cells>\n"
         " <items>\n";
    for (const Hotspot& h : hotspots) {
        const double u = 1e-3;  // nm → µm
        // The path of kind and corner joined by a dot has to name a category declared above. The
        // corner therefore goes through the same word(), which also removes dots that would read
        // as another level, and it must be one of `corners`.
        s += "  <item>\n   <tags/>\n   <category>" + h.kind + "." + word(h.corner) +
             "</category>\n   <cell>" + top +
             "</cell>\n   <visited>false</visited>\n   <multiplicity>1</multiplicity>\n"
             "   <image/>\n   <values>\n";
        // A box from 1500 to 1620 nm is written as 1.5 to 1.62.
        s += "    <value>box: (" + number(h.box.x1 * u) + "," + number(h.box.y1 * u) + ";" +
             number(h.box.x2 * u) + "," + number(h.box.y2 * u) + ")</value>\n";
        s += "    <value>text: '" + h.kind + " at (" + number(h.x * u) + ", " + number(h.y * u) +
             ") um, size " + number(h.size, "%.4g") + "'</value>\n";
        s += "   </values>\n  </item>\n";
    }
    return s + " </items>\n</report-database>\n";
}

std::string contoursGds(const std::vector<layout::Polygon>& drawnPolygons,
                        const std::vector<layout::Polygon>& contours, const std::string& cell,
                        std::pair<int, int> drawn, std::pair<int, int> printed) {
    // Both sets are scanned before anything is rounded, because they share one unit and must stay
    // aligned in the file.
    double largest = 0.0;
    for (const auto* set : {&drawnPolygons, &contours}) {
        for (const layout::Polygon& p : *set) {
            for (const layout::Point& q : p) {
                largest = std::max({largest, std::abs(q.x), std::abs(q.y)});
            }
        }
    }
    // Points are stored as 32-bit integers, at most 2147483647. At the limit, 2e8 nm / 0.1 is 2e9,
    // which still fits; beyond it the coarser unit gives up a digit for range.
    const double unit = largest <= 2e8 ? 0.1 : 1.0;  // nm per database unit
    layout::GdsLibrary library;
    library.name = "AERIAL_FULLCHIP";
    library.metersPerDatabaseUnit = unit * 1e-9;
    // With unit 0.1 a database unit is 1e-10 m and 1e-4 µm; both scales derive from `unit`, so
    // they cannot disagree with the rounding in addOutline.
    library.userUnitsPerDatabaseUnit = unit * 1e-3;  // user unit: µm
    layout::GdsCell& c = library.cells[cell];
    c.name = cell;
    for (const layout::Polygon& p : drawnPolygons) {
        addOutline(p, unit, drawn, c.boundaries);
    }
    for (const layout::Polygon& p : contours) {
        addOutline(p, unit, printed, c.boundaries);
    }
    return layout::writeGdsLibrary(library);
}

}  // namespace aerial::fullchip
