#include "study/fullchip/outputs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "physical/layout/gds_library.hpp"
#include "physical/layout/gds_writer.hpp"

namespace aerial::fullchip {

namespace {

int rank(const std::vector<std::string>& names, const std::string& name) {
    const auto it = std::find(names.begin(), names.end(), name);
    return static_cast<int>(it - names.begin());
}

int kindRank(const std::string& kind) {
    const std::vector<std::string> kinds(std::begin(kHotspotKinds), std::end(kHotspotKinds));
    return rank(kinds, kind);
}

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
        out += (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_') ? c : '_';
    }
    return out.empty() ? "_" : out;
}

const char* kindDescription(const std::string& kind) {
    if (kind == "pinch") return "printed width below the minimum, or a drawn shape printed in pieces";
    if (kind == "bridge") return "printed space below the minimum, or drawn shapes joined by the print";
    if (kind == "missing") return "a drawn shape that does not print";
    if (kind == "extra") return "a print where nothing is drawn";
    return "edge placement error above the tolerance";
}

void addOutline(const layout::Polygon& p, double unit, std::pair<int, int> layer,
                std::vector<layout::GdsBoundary>& out) {
    if (p.size() > 8000) {
        // Cut across the longer side of the box; each half is cut again if need be.
        const layout::Rect b = layout::boundingBox(p);
        layout::Rect lo = b;
        layout::Rect hi = b;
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
        if (g.points.empty() || v.x != g.points.back().x || v.y != g.points.back().y) {
            g.points.push_back(v);
        }
    }
    while (g.points.size() > 1 && g.points.front().x == g.points.back().x &&
           g.points.front().y == g.points.back().y) {
        g.points.pop_back();
    }
    if (g.points.size() >= 3) {
        out.push_back(std::move(g));
    }
}

}  // namespace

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
    const std::string top = word(cell);
    std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<report-database>\n";
    s += " <description>aerial fullchip: litho hotspots</description>\n";
    s += " <original-file>" + xmlText(layoutFile) + "</original-file>\n";
    s += " <generator>aerial fullchip</generator>\n";
    s += " <top-cell>" + top + "</top-cell>\n <tags>\n </tags>\n <categories>\n";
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
        s += "  <item>\n   <tags/>\n   <category>" + h.kind + "." + word(h.corner) +
             "</category>\n   <cell>" + top +
             "</cell>\n   <visited>false</visited>\n   <multiplicity>1</multiplicity>\n"
             "   <image/>\n   <values>\n";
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
    double largest = 0.0;
    for (const auto* set : {&drawnPolygons, &contours}) {
        for (const layout::Polygon& p : *set) {
            for (const layout::Point& q : p) {
                largest = std::max({largest, std::abs(q.x), std::abs(q.y)});
            }
        }
    }
    const double unit = largest <= 2e8 ? 0.1 : 1.0;  // nm per database unit
    layout::GdsLibrary library;
    library.name = "AERIAL_FULLCHIP";
    library.metersPerDatabaseUnit = unit * 1e-9;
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
