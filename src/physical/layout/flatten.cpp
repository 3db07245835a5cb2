/*
 * Turns a cell of a GDSII library and everything it references into a flat list of polygons in nm.
 * flattenCell first counts instances, which also walks the references for missing cells and
 * cycles, and only then lets a Flattener recurse through the hierarchy. The recursion composes one
 * affine transform per level, stays in database units until a point is final, and skips instances
 * whose extent misses the optional window. Paths pass through pathOutline, so they end up as
 * polygons like boundaries do. Choosing a cell, parsing a layer name and picking polygons by layer
 * are separate helpers around that core.
 */
#include "physical/layout/flatten.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numbers>
#include <stdexcept>

namespace aerial::layout {

namespace {

// p ↦ A·p + t, in database units of the top cell; `magnification` scales path widths.
struct Transform {
    // Row-major matrix, identity by default, so a plain Transform{} leaves the top cell where it
    // is.
    double a00 = 1.0, a01 = 0.0, a10 = 0.0, a11 = 1.0;
    double tx = 0.0, ty = 0.0;
    double magnification = 1.0;

    Point apply(double x, double y) const {
        return {a00 * x + a01 * y + tx, a10 * x + a11 * y + ty};
    }
    // The child is applied first, so its offset has to pass through this matrix as well: with a
    // magnification of 2 and an offset of 10 here, a child offset of 5 lands at 2 · 5 + 10 = 20.
    // The magnification is carried beside the matrix because path widths need the bare scale
    // without the rotation.
    Transform then(const Transform& child) const {  // this ∘ child
        Transform t;
        t.a00 = a00 * child.a00 + a01 * child.a10;
        t.a01 = a00 * child.a01 + a01 * child.a11;
        t.a10 = a10 * child.a00 + a11 * child.a10;
        t.a11 = a10 * child.a01 + a11 * child.a11;
        const Point o = apply(child.tx, child.ty);
        t.tx = o.x;
        t.ty = o.y;
        t.magnification = magnification * child.magnification;
        return t;
    }
};

// cos and sin of an angle in degrees, exact at multiples of 90°.
std::pair<double, double> cosSinDegrees(double degrees) {
    // fmod keeps the sign of its argument, so -90 stays -90 here and becomes 270 below, where it
    // meets the exact case.
    double a = std::fmod(degrees, 360.0);
    if (a < 0.0) {
        a += 360.0;
    }
    // The four right angles are answered from constants because the cosine of a rounded π/2 is
    // about 6e-17, not 0, and would tilt edges that should stay parallel to the axes.
    if (a == 0.0) {
        return {1.0, 0.0};
    }
    if (a == 90.0) {
        return {0.0, 1.0};
    }
    if (a == 180.0) {
        return {-1.0, 0.0};
    }
    if (a == 270.0) {
        return {0.0, -1.0};
    }
    const double r = a * (std::numbers::pi / 180.0);
    return {std::cos(r), std::sin(r)};
}

// The reference's own transformation, placed at (x, y): origin + R(angle)·m·reflect(p).
Transform referenceTransform(const GdsReference& ref, double x, double y) {
    const auto [c, s] = cosSinDegrees(ref.angle);
    const double m = ref.magnification;
    // The reflection negates y before the rotation, so it only touches the second column. With
    // angle 90, magnification 2 and reflect, the rows are (0, 2) and (2, 0), and (1, 3) goes to
    // (6, 2).
    const double r = ref.reflect ? -1.0 : 1.0;
    Transform t;
    t.a00 = m * c;
    t.a01 = -m * s * r;
    t.a10 = m * s;
    t.a11 = m * c * r;
    t.tx = x;
    t.ty = y;
    t.magnification = m;
    return t;
}

// The database unit in nm, with the rounding of its 8-byte real taken off (1e-9 m is 1 nm).
double nanometersPerUnit(const GdsLibrary& library) {
    // Twelve significant digits drop the noise in the last bits: 1.0000000000000002 prints as 1
    // and is read back as exactly 1. The result is taken only if it is within 1e-12 of the value,
    // relatively; a unit that really has more digits is kept as it is.
    const double nm = library.nanometersPerDatabaseUnit();
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.12g", nm);
    const double snapped = std::strtod(text, nullptr);
    return std::abs(snapped - nm) <= 1e-12 * std::abs(nm) ? snapped : nm;
}

// Returns a reference into the library's map, so the cell's address can serve as a cache key while
// the library is unchanged. A missing cell is reported at the byte offset of the reference that
// names it.
const GdsCell& cellOf(const GdsLibrary& library, const GdsReference& ref) {
    const auto found = library.cells.find(ref.cellName);
    if (found == library.cells.end()) {
        throw GdsError(ref.offset, ref.isArray ? "AREF" : "SREF",
                       "reference to missing cell \"" + ref.cellName + "\"");
    }
    return found->second;
}

// Bounds the recursion, and with it the stack. Both visit and Flattener::run test it: visit does
// not enter a finished cell again, so a longer route to that cell is only measured in run.
constexpr int kMaxDepth = 10000;
constexpr double kMaxCoordinateNm = 1e12;  // a kilometre

// Holds the state of one flattening: the polygons gathered so far and a cache of cell extents. The
// library and the options are kept by reference and must outlive it.
class Flattener {
  public:
    Flattener(const GdsLibrary& library, const FlattenOptions& options)
        : library_(library), options_(options), scale_(nanometersPerUnit(library)) {}

    // `t` maps this cell's coordinates to the top cell's, still in database units. The recursion
    // has no cycle test of its own and relies on checkReferences having passed.
    void run(const GdsCell& cell, const Transform& t, int depth) {
        if (depth > kMaxDepth) {
            throw GdsError(cell.offset, "BGNSTR", "hierarchy deeper than 10000 levels");
        }
        for (const GdsBoundary& b : cell.boundaries) {
            if (!wanted(b.layer, b.datatype)) {
                continue;
            }
            Polygon outline;
            outline.reserve(b.points.size());
            for (const IntPoint& p : b.points) {
                outline.push_back(toNm(t.apply(p.x, p.y)));
            }
            add(b.layer, b.datatype, std::move(outline), b.offset);
        }
        for (const GdsPath& p : cell.paths) {
            if (!wanted(p.layer, p.datatype)) {
                continue;
            }
            std::vector<Point> line;
            for (const IntPoint& q : p.points) {
                const Point nm = toNm(t.apply(q.x, q.y));
                // Points that coincide after the transform are merged, because pathOutline divides
                // by the length of each segment and a zero length would give NaN.
                if (line.empty() || line.back().x != nm.x || line.back().y != nm.y) {
                    line.push_back(nm);
                }
            }
            if (line.size() < 2) {
                continue;  // magnified to a point
            }
            // A negative width skips the magnification: at 1 nm per unit and magnification 2, a
            // width of 100 becomes 200 nm but -100 becomes 100 nm. The explicit extensions of type
            // 4 use `unit` and are magnified in both cases.
            const double unit = scale_ * t.magnification;
            const double width = p.width < 0 ? -static_cast<double>(p.width) * scale_
                                             : static_cast<double>(p.width) * unit;
            double begin = 0.0;
            double end = 0.0;
            // Types other than 2 and 4 keep both extensions at 0; type 1 gets its round ends
            // through the flag passed to pathOutline.
            if (p.pathType == 2) {
                begin = end = 0.5 * width;
            } else if (p.pathType == 4) {
                begin = static_cast<double>(p.beginExtension) * unit;
                end = static_cast<double>(p.endExtension) * unit;
            }
            // Tested before the call because pathOutline returns an empty outline for such a
            // width, and add would store it as a polygon.
            if (width <= 0.0) {
                continue;  // a zero-width path has no area
            }
            add(p.layer, p.datatype,
                pathOutline(line, 0.5 * width, begin, end, p.pathType == 1,
                            options_.roundPathSegments),
                p.offset);
        }
        for (const GdsReference& ref : cell.references) {
            const GdsCell& child = cellOf(library_, ref);
            // A single reference has one row and one column, so both lattice terms are zero and
            // only the origin counts. A count of zero places nothing, and the divisions inside are
            // not reached.
            for (int r = 0; r < ref.rows; ++r) {
                for (int c = 0; c < ref.columns; ++c) {
                    // The end point lies a full `columns` steps from the origin, not on the last
                    // instance: origin 0, end 300 and 3 columns give 0, 100 and 200. Converting to
                    // double before subtracting avoids overflow of the 32-bit coordinates.
                    const double x =
                        ref.origin.x +
                        static_cast<double>(c) * (static_cast<double>(ref.columnEnd.x) - ref.origin.x) /
                            ref.columns +
                        static_cast<double>(r) * (static_cast<double>(ref.rowEnd.x) - ref.origin.x) /
                            ref.rows;
                    const double y =
                        ref.origin.y +
                        static_cast<double>(c) * (static_cast<double>(ref.columnEnd.y) - ref.origin.y) /
                            ref.columns +
                        static_cast<double>(r) * (static_cast<double>(ref.rowEnd.y) - ref.origin.y) /
                            ref.rows;
                    const Transform placed = t.then(referenceTransform(ref, x, y));
                    // Tested before descending, so one rejected instance drops the whole subtree
                    // below it.
                    if (!reachesWindow(child, placed)) {
                        continue;
                    }
                    run(child, placed, depth + 1);
                }
            }
        }
    }

    // Moves the polygons out, so it is meant to be called once, after run.
    std::vector<FlatPolygon> take() { return std::move(polygons_); }

  private:
    // The extent of a cell's wanted geometry in its own database units, hierarchy included;
    // empty when it has none; unbounded (a huge box) when a path of absolute width is in it.
    struct Extent {
        bool empty = true;
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        void add(double x, double y) {
            if (empty) {
                x1 = x2 = x;
                y1 = y2 = y;
                empty = false;
                return;
            }
            x1 = std::min(x1, x);
            x2 = std::max(x2, x);
            y1 = std::min(y1, y);
            y2 = std::max(y2, y);
        }
    };

    // Computed once per cell and cached, since a cell may be placed many times. The returned
    // reference stays valid while further extents are added, because std::map does not move its
    // nodes; the recursion below depends on that.
    const Extent& extentOf(const GdsCell& cell) {
        const auto found = extents_.find(&cell);
        if (found != extents_.end()) {
            return found->second;
        }
        Extent e;
        for (const GdsBoundary& b : cell.boundaries) {
            if (wanted(b.layer, b.datatype)) {
                for (const IntPoint& p : b.points) {
                    e.add(p.x, p.y);
                }
            }
        }
        for (const GdsPath& p : cell.paths) {
            if (!wanted(p.layer, p.datatype)) {
                continue;
            }
            // One cached extent serves all placements, but an absolute width measures differently
            // in cell units under each magnification, so no finite padding would suit them all.
            if (p.width < 0) {
                const double huge = 1e300;
                e.add(-huge, -huge);
                e.add(huge, huge);
                continue;
            }
            // Half the width and the longest extension, on every side: more than enough.
            const double pad = 0.5 * p.width + std::max({std::abs(static_cast<double>(p.beginExtension)),
                                                         std::abs(static_cast<double>(p.endExtension)),
                                                         0.5 * p.width});
            for (const IntPoint& q : p.points) {
                e.add(q.x - pad, q.y - pad);
                e.add(q.x + pad, q.y + pad);
            }
        }
        for (const GdsReference& ref : cell.references) {
            const Extent& child = extentOf(cellOf(library_, ref));
            if (child.empty) {
                continue;
            }
            // The child's box at the four corner instances of the lattice.
            for (const int c : {0, ref.columns - 1}) {
                // The lattice is linear in column and row, so its corner instances bound the ones
                // between. With a single row or column the same instance is added twice, which
                // does not change the box.
                for (const int r : {0, ref.rows - 1}) {
                    const double x = ref.origin.x +
                                     c * (static_cast<double>(ref.columnEnd.x) - ref.origin.x) / ref.columns +
                                     r * (static_cast<double>(ref.rowEnd.x) - ref.origin.x) / ref.rows;
                    const double y = ref.origin.y +
                                     c * (static_cast<double>(ref.columnEnd.y) - ref.origin.y) / ref.columns +
                                     r * (static_cast<double>(ref.rowEnd.y) - ref.origin.y) / ref.rows;
                    const Transform placed = referenceTransform(ref, x, y);
                    // All four corners are needed because a rotation can make any of them the
                    // outermost. At angles that are not multiples of 90° the result can be larger
                    // than the geometry: a unit square turned by 45° gets a box about 1.41 wide.
                    for (const double cx : {child.x1, child.x2}) {
                        for (const double cy : {child.y1, child.y2}) {
                            const Point q = placed.apply(cx, cy);
                            e.add(q.x, q.y);
                        }
                    }
                }
            }
        }
        return extents_.emplace(&cell, e).first->second;
    }

    // Compares in nm, the window's unit. Boxes that only touch the window count as reaching it.
    bool reachesWindow(const GdsCell& cell, const Transform& t) {
        if (!options_.within) {
            return true;
        }
        const Extent& e = extentOf(cell);
        // A cell without wanted geometry is skipped here, but only when a window is set; otherwise
        // run walks through it and adds nothing.
        if (e.empty) {
            return false;
        }
        Extent placed;
        for (const double x : {e.x1, e.x2}) {
            for (const double y : {e.y1, e.y2}) {
                const Point q = toNm(t.apply(x, y));
                placed.add(q.x, q.y);
            }
        }
        const Rect& w = *options_.within;
        return placed.x2 >= w.x1 && placed.x1 <= w.x2 && placed.y2 >= w.y1 && placed.y1 <= w.y2;
    }

    // Keyed by cell address. An entry depends on the layer filter, which is the same for the life
    // of the Flattener.
    std::map<const GdsCell*, Extent> extents_;
    // Used by both run and extentOf, so that an extent covers the same layers that run will emit.
    bool wanted(int layer, int datatype) const {
        return !options_.only || (options_.only->layer == layer && options_.only->datatype == datatype);
    }
    Point toNm(Point p) const { return {p.x * scale_, p.y * scale_}; }
    void add(int layer, int datatype, Polygon outline, std::size_t offset) {
        // Tested before the push, so exactly maxPolygons polygons are accepted and the next one
        // throws.
        if (polygons_.size() >= options_.maxPolygons) {
            throw GdsError(offset, "", "more than " + std::to_string(options_.maxPolygons) +
                                           " polygons: the layout is too large to flatten");
        }
        // Magnifications multiply down the hierarchy; a product that overflows, or lands beyond
        // any wafer, is a broken file, and would make the geometry's arithmetic meaningless.
        for (const Point& p : outline) {
            // Written as a negated "within range" so that NaN, for which comparisons are false, is
            // refused along with infinity and large values.
            if (!(std::abs(p.x) <= kMaxCoordinateNm && std::abs(p.y) <= kMaxCoordinateNm)) {
                throw GdsError(offset, "",
                               "a point lies beyond 1e12 nm of the origin once placed and "
                               "magnified: the layout is broken");
            }
        }
        polygons_.push_back({{layer, datatype}, std::move(outline), offset});
    }

    const GdsLibrary& library_;
    const FlattenOptions& options_;
    // Nanometres per database unit, applied after the transform.
    double scale_;
    std::vector<FlatPolygon> polygons_;
};

// Depth-first walk; `state` 1 while a cell is on the current chain, 2 once all below it is done.
void visit(const GdsLibrary& library, const GdsCell& cell, std::map<std::string, int>& state,
           std::vector<std::string>& chain) {
    if (chain.size() > static_cast<std::size_t>(kMaxDepth)) {
        throw GdsError(cell.offset, "BGNSTR", "hierarchy deeper than 10000 levels");
    }
    state[cell.name] = 1;
    chain.push_back(cell.name);
    for (const GdsReference& ref : cell.references) {
        const GdsCell& child = cellOf(library, ref);
        // operator[] creates a missing entry as 0, which stands for a cell not yet visited.
        const int s = state[child.name];
        if (s == 1) {
            std::string cycle;
            // Leaves out the cells that lead to the cycle: with the chain A, B, C and a reference
            // from C to B, the message reads B → C → B.
            bool on = false;
            for (const std::string& name : chain) {
                on = on || name == child.name;
                if (on) {
                    cycle += "\"" + name + "\" → ";
                }
            }
            throw GdsError(ref.offset, ref.isArray ? "AREF" : "SREF",
                           "cycle of references: " + cycle + "\"" + child.name + "\"");
        }
        // A finished cell is not entered again, so shared cells are walked once however many
        // references lead to them.
        if (s == 0) {
            visit(library, child, state, chain);
        }
    }
    chain.pop_back();
    state[cell.name] = 2;
}

// "no cell named X; the library's cells: A, B, ..." (the first 20 in name order, then a count).
std::string noSuchCell(const GdsLibrary& library, const std::string& cell) {
    std::string text = "no cell named \"" + cell + "\"";
    if (library.cells.empty()) {
        return text + "; the library has no cells";
    }
    constexpr std::size_t kListed = 20;
    text += "; the library's cells: ";
    std::size_t k = 0;
    for (const auto& entry : library.cells) {
        // With 23 cells the text ends in "and 3 more"; with exactly 20 the loop ends first and no
        // count is added.
        if (k == kListed) {
            text += ", and " + std::to_string(library.cells.size() - kListed) + " more";
            break;
        }
        text += (k++ == 0 ? "" : ", ") + entry.first;
    }
    return text;
}

}  // namespace

std::vector<std::string> topCells(const GdsLibrary& library) {
    std::set<std::string> referenced;
    for (const auto& [name, cell] : library.cells) {
        for (const GdsReference& ref : cell.references) {
            // A reference to itself does not disqualify a cell, so it can still be chosen as the
            // top cell and checkReferences then reports the cycle.
            if (ref.cellName != name) {
                referenced.insert(ref.cellName);
            }
        }
    }
    std::vector<std::string> tops;
    for (const auto& [name, cell] : library.cells) {
        if (referenced.count(name) == 0) {
            tops.push_back(name);
        }
    }
    return tops;
}

std::string resolveCell(const GdsLibrary& library, const std::string& cell) {
    // A cell given by name need not be a top cell; it only has to exist.
    if (!cell.empty()) {
        if (library.cells.count(cell) == 0) {
            throw GdsError(0, "", noSuchCell(library, cell));
        }
        return cell;
    }
    const std::vector<std::string> tops = topCells(library);
    if (tops.size() == 1) {
        return tops.front();
    }
    if (tops.empty()) {
        throw GdsError(0, "", library.cells.empty() ? "the library has no cells"
                                                    : "no top cell: every cell is referenced");
    }
    std::string names;
    for (const std::string& name : tops) {
        names += (names.empty() ? "" : ", ") + name;
    }
    throw GdsError(0, "", std::to_string(tops.size()) + " top cells (" + names +
                              "): name the cell to use");
}

// Covers only what is reachable from `cell`; a broken reference elsewhere in the library does not
// stop its use.
void checkReferences(const GdsLibrary& library, const std::string& cell) {
    const auto found = library.cells.find(cell);
    if (found == library.cells.end()) {
        throw GdsError(0, "", noSuchCell(library, cell));
    }
    std::map<std::string, int> state;
    std::vector<std::string> chain;
    visit(library, found->second, state, chain);
}

double instanceCount(const GdsLibrary& library, const std::string& cell) {
    checkReferences(library, cell);
    std::map<const GdsCell*, double> counts;
    // Below every cell its children are done first (the references hold no cycle).
    const auto count = [&](const auto& self, const GdsCell& c) -> double {
        // Without this cache a cell would be counted again along each route to it, and the number
        // of routes can grow exponentially with depth.
        if (const auto found = counts.find(&c); found != counts.end()) {
            return found->second;
        }
        // Starts at 1 for the cell itself. If B references C twice and the top cell holds a 10 by
        // 10 array of B, then C counts 1, B counts 3 and the top cell 1 + 100 · 3 = 301.
        double total = 1.0;
        for (const GdsReference& ref : c.references) {
            total += static_cast<double>(ref.columns) * ref.rows * self(self, cellOf(library, ref));
        }
        return counts.emplace(&c, total).first->second;
    };
    return count(count, library.cells.at(cell));
}

std::vector<FlatPolygon> flattenCell(const GdsLibrary& library, const std::string& cell,
                                     const FlattenOptions& options) {
    // One rule for every caller, whatever part of the layout it keeps: the instances the
    // hierarchy holds, counted before any is placed (a few bytes can describe 2^60 of them).
    const double instances = instanceCount(library, cell);
    if (instances > static_cast<double>(options.maxInstances)) {
        // Below 1e15 the count is printed as a whole number; above that it is shortened, so 2^60
        // appears as 1.15e+18 and the text fits the buffer.
        char text[32];
        (void)std::snprintf(text, sizeof text, instances < 1e15 ? "%.0f" : "%.3g", instances);
        throw GdsError(library.cells.at(cell).offset, "BGNSTR",
                       "cell \"" + cell + "\" holds " + text + " cell instances, more than " +
                           std::to_string(options.maxInstances) +
                           ": the layout is too large to flatten");
    }
    Flattener flattener(library, options);
    // The top cell starts with the identity at depth 0 and is not itself tested against the
    // window; only its references are.
    flattener.run(library.cells.at(cell), Transform{}, 0);
    return flattener.take();
}

std::set<LayerKey> layersOf(const std::vector<FlatPolygon>& polygons) {
    std::set<LayerKey> layers;
    for (const FlatPolygon& p : polygons) {
        layers.insert(p.layer);
    }
    return layers;
}

// Copies the outlines in the order they were flattened; the result is empty when the layer has
// none.
std::vector<Polygon> outlinesOn(const std::vector<FlatPolygon>& polygons, LayerKey layer) {
    std::vector<Polygon> out;
    for (const FlatPolygon& p : polygons) {
        if (p.layer == layer) {
            out.push_back(p.outline);
        }
    }
    return out;
}

LayerKey parseLayerKey(const std::string& text) {
    const std::size_t slash = text.find('/');
    const auto number = [&](const std::string& part) {
        // Five digits at most, so stoi below cannot overflow. Signs and spaces are refused, and so
        // is a second slash: "1/2/3" leaves "2/3" as the datatype part.
        if (part.empty() || part.size() > 5 || part.find_first_not_of("0123456789") != std::string::npos) {
            throw std::invalid_argument("layer \"" + text + "\": expected LAYER/DATATYPE, e.g. 1/0");
        }
        const int value = std::stoi(part);
        if (value > 65535) {
            throw std::invalid_argument("layer \"" + text + "\": numbers go up to 65535");
        }
        return value;
    };
    // A bare number means datatype 0: "7" is read as 7/0.
    if (slash == std::string::npos) {
        return {number(text), 0};
    }
    return {number(text.substr(0, slash)), number(text.substr(slash + 1))};
}

// Builds the left and right sides from start to finish, then joins them into one ring: left
// forward, end cap, right backward, start cap. Consecutive points must differ, since directions
// are found by dividing by the segment length.
Polygon pathOutline(const std::vector<Point>& points, double halfWidth, double beginExtension,
                    double endExtension, bool round, int roundSegments) {
    const std::size_t n = points.size();
    Polygon outline;
    // The negated comparison also turns away a NaN half width.
    if (n < 2 || !(halfWidth > 0.0)) {
        return outline;
    }
    std::vector<Point> dir(n - 1);
    for (std::size_t k = 0; k + 1 < n; ++k) {
        const double dx = points[k + 1].x - points[k].x;
        const double dy = points[k + 1].y - points[k].y;
        const double length = std::hypot(dx, dy);
        dir[k] = {dx / length, dy / length};
    }
    // The direction turned by 90° counter-clockwise, so a positive offset along it lies to the
    // left of the path.
    const auto normal = [&](std::size_t k) { return Point{-dir[k].y, dir[k].x}; };
    std::vector<Point> left;
    std::vector<Point> right;
    const auto side = [&](const Point& p, const Point& nrm, double h) {
        return Point{p.x + h * nrm.x, p.y + h * nrm.y};
    };
    const Point start = {points[0].x - beginExtension * dir[0].x,
                         points[0].y - beginExtension * dir[0].y};
    const Point finish = {points[n - 1].x + endExtension * dir[n - 2].x,
                          points[n - 1].y + endExtension * dir[n - 2].y};
    left.push_back(side(start, normal(0), halfWidth));
    right.push_back(side(start, normal(0), -halfWidth));
    for (std::size_t k = 1; k + 1 < n; ++k) {
        const Point n0 = normal(k - 1);
        const Point n1 = normal(k);
        // The cosine of the turn: 1 for straight on, 0 for a right angle, and near -1 for a
        // reversal, where the mitre's divisor would vanish.
        const double cosine = n0.x * n1.x + n0.y * n1.y;
        if (1.0 + cosine < 1e-9) {  // the path turns back on itself: square off both sides
            left.push_back(side(points[k], n0, halfWidth));
            left.push_back(side(points[k], n1, halfWidth));
            right.push_back(side(points[k], n0, -halfWidth));
            right.push_back(side(points[k], n1, -halfWidth));
            continue;
        }
        // The mitre: where the two offset lines meet, (n0 + n1) / (1 + n0·n1) times the offset.
        const Point miter = {(n0.x + n1.x) / (1.0 + cosine), (n0.y + n1.y) / (1.0 + cosine)};
        // With half width 5 and a turn from east to north at (100, 0), the mitre is (-1, 1),
        // giving (95, 5) on the left and (105, -5) on the right.
        left.push_back(side(points[k], miter, halfWidth));
        right.push_back(side(points[k], miter, -halfWidth));
    }
    left.push_back(side(finish, normal(n - 2), halfWidth));
    right.push_back(side(finish, normal(n - 2), -halfWidth));

    const auto arc = [&](const Point& centre, double fromAngle) {
        // From fromAngle clockwise through half a turn, the end points left out.
        for (int j = 1; j < roundSegments; ++j) {
            // The end points are already the corners of the two sides. With 32 segments this adds
            // 31 points; with 1 it adds none and the end stays flat.
            const double a = fromAngle - std::numbers::pi * j / roundSegments;
            outline.push_back({centre.x + halfWidth * std::cos(a), centre.y + halfWidth * std::sin(a)});
        }
    };
    // The end cap starts at the left normal and turns clockwise through the heading: for a path
    // going east, from 90° through 0° to -90°. The start cap begins half a turn further on, at the
    // right side, and passes behind the first point.
    const double endAngle = std::atan2(normal(n - 2).y, normal(n - 2).x);
    const double startAngle = std::atan2(normal(0).y, normal(0).x);
    outline.insert(outline.end(), left.begin(), left.end());
    if (round) {
        arc(finish, endAngle);
    }
    // Taken in reverse so that the ring continues from the finish back to the start. The first
    // point is not repeated at the end.
    outline.insert(outline.end(), right.rbegin(), right.rend());
    if (round) {
        arc(start, startAngle + std::numbers::pi);
    }
    return outline;
}

}  // namespace aerial::layout
