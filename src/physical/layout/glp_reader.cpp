/*
 * Turns the text of a .glp clip into a library holding one cell, and picks the reader for a layout
 * path by its file extension. parseGlp walks the text line by line, splits each line into fields
 * and dispatches on the first one; shape lines become boundaries collected in a local cell, which
 * joins the library only once the loop is over. Numbers go through one checked conversion, so a
 * bad value surfaces as a GdsError carrying its line. Layer names are numbered in the result
 * itself, as shapes arrive. readLayoutFile keeps only the library of that result and drops the
 * names.
 */
#include "physical/layout/glp_reader.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace aerial::layout {

namespace {

// Cuts the line at runs of whitespace, so leading, trailing and doubled blanks give no empty
// fields, and the carriage return of a CRLF line end disappears too. The views point into the
// caller's text and are valid only as long as it is.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])) != 0) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])) == 0) {
            ++i;
        }
        if (i > start) {
            out.push_back(line.substr(start, i - start));
        }
    }
    return out;
}

// Converts a whole field or throws. from_chars takes no leading plus sign, so one is stepped over;
// comparing ptr with end refuses trailing characters, as in "12.5", where parsing stops at the
// point. The range is symmetric: -2147483648 is refused, so negating a result cannot overflow.
std::int32_t coordinate(std::string_view text, const char* what, const std::string& shape,
                        std::size_t line) {
    long long value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data() + (text.starts_with('+') ? 1 : 0), end, value);
    if (ec != std::errc() || ptr != end || value > std::numeric_limits<std::int32_t>::max() ||
        value < -std::numeric_limits<std::int32_t>::max()) {
        throw GdsError(shape + ": " + what + " \"" + std::string(text) +
                           "\" is not an integer of at most 2147483647 in magnitude",
                       line);
    }
    return static_cast<std::int32_t>(value);
}

// Returns the 1-based number of a layer, appending the name on first sight. With M1 then V1 read,
// a later M1 finds index 0 and gives 1 again. Numbers stay valid because names are only ever
// appended.
int layerNumber(GlpLayout& out, std::string_view name) {
    const auto it = std::find(out.layerNames.begin(), out.layerNames.end(), name);
    if (it != out.layerNames.end()) {
        return static_cast<int>(it - out.layerNames.begin()) + 1;
    }
    out.layerNames.emplace_back(name);
    return static_cast<int>(out.layerNames.size());
}

}  // namespace

GlpLayout parseGlp(std::string_view text, const std::string& fallbackCell) {
    GlpLayout out;
    out.library.name = "glp";
    // 1 nm database units unless EQUIV says otherwise.
    out.library.metersPerDatabaseUnit = 1e-9;
    out.library.userUnitsPerDatabaseUnit = 1e-3;
    std::string cellName;
    GdsCell cell;
    std::size_t lineNumber = 0;
    std::size_t pos = 0;
    bool ended = false;
    while (pos < text.size() && !ended) {
        std::size_t eol = text.find('\n', pos);
        // A last line without a newline runs to the end of the text; pos then lands one past the
        // size, which ends the loop.
        if (eol == std::string_view::npos) {
            eol = text.size();
        }
        const std::string_view line = text.substr(pos, eol - pos);
        pos = eol + 1;
        ++lineNumber;
        const std::vector<std::string_view> f = fields(line);
        if (f.empty()) {
            continue;
        }
        if (f[0] == "ENDMSG") {
            ended = true;
        } else if (f[0] == "EQUIV" && f.size() >= 4) {
            // EQUIV a b MICRON: b database units make a microns.
            const std::int32_t microns = coordinate(f[1], "length", "EQUIV", lineNumber);
            const std::int32_t units = coordinate(f[2], "unit count", "EQUIV", lineNumber);
            if (microns <= 0 || units <= 0 || f[3] != "MICRON") {
                throw GdsError("EQUIV: expected EQUIV <microns> <units> MICRON with positive "
                               "numbers",
                               lineNumber);
            }
            // The product starts with a double, so nothing is lost to integer division: EQUIV 1
            // 2000 MICRON gives 1e-6 * 1 / 2000 = 5e-10 m.
            out.library.metersPerDatabaseUnit = 1e-6 * microns / units;
        } else if (f[0] == "CELL" && f.size() >= 2) {
            if (!cellName.empty()) {
                throw GdsError("CELL: a second cell (" + std::string(f[1]) +
                                   "); a .glp clip holds one",
                               lineNumber);
            }
            cellName = std::string(f[1]);
        } else if ((f[0] == "RECT" || f[0] == "PGON") && f.size() >= 7) {
            const std::string shape(f[0]);
            GdsBoundary b;
            b.layer = layerNumber(out, f[2]);
            // The offset holds the line number here, which points back to the shape's source line.
            b.offset = lineNumber;
            if (shape == "RECT") {
                if (f.size() != 7) {
                    throw GdsError("RECT: expected RECT N LAYER x y width height, got " +
                                       std::to_string(f.size()) + " fields",
                                   lineNumber);
                }
                // The sums are formed in 64 bits, so they cannot wrap before the range check: x =
                // 2147483000 with width 1000 gives 2147484000 and is refused. Only the upper limit
                // needs testing, as a positive size moves the corner up from an x or y already in
                // range.
                const std::int64_t x = coordinate(f[3], "x", shape, lineNumber);
                const std::int64_t y = coordinate(f[4], "y", shape, lineNumber);
                const std::int64_t w = coordinate(f[5], "width", shape, lineNumber);
                const std::int64_t h = coordinate(f[6], "height", shape, lineNumber);
                if (w <= 0 || h <= 0) {
                    throw GdsError("RECT: the width and height must be positive", lineNumber);
                }
                constexpr std::int64_t top = std::numeric_limits<std::int32_t>::max();
                if (x + w > top || y + h > top) {
                    throw GdsError("RECT: the far corner passes 2147483647", lineNumber);
                }
                const auto x2 = static_cast<std::int32_t>(x + w);
                const auto y2 = static_cast<std::int32_t>(y + h);
                const auto x1 = static_cast<std::int32_t>(x);
                const auto y1 = static_cast<std::int32_t>(y);
                b.points = {{x1, y1}, {x2, y1}, {x2, y2}, {x1, y2}};
            } else {
                // The first three fields are the keyword, the second field and the layer; the rest
                // must pair up as x and y.
                if ((f.size() - 3) % 2 != 0) {
                    throw GdsError("PGON: an odd number of coordinates (" +
                                       std::to_string(f.size() - 3) + ")",
                                   lineNumber);
                }
                for (std::size_t k = 3; k + 1 < f.size(); k += 2) {
                    const IntPoint p{coordinate(f[k], "x", shape, lineNumber),
                                     coordinate(f[k + 1], "y", shape, lineNumber)};
                    // A repeated point (or a closing copy of the first) adds nothing.
                    if (!b.points.empty() && b.points.back().x == p.x && b.points.back().y == p.y) {
                        continue;
                    }
                    b.points.push_back(p);
                }
                // Neighbouring repeats are already gone, so the point before the closing copy
                // differs from it and one pop is enough. The count is tested afterwards: the
                // outline A B A shrinks to A B and is refused.
                if (b.points.size() > 1 && b.points.front().x == b.points.back().x &&
                    b.points.front().y == b.points.back().y) {
                    b.points.pop_back();
                }
                if (b.points.size() < 3) {
                    throw GdsError("PGON: fewer than 3 distinct points", lineNumber);
                }
            }
            cell.boundaries.push_back(std::move(b));
        }
    }
    // The name is settled after the loop because the CELL line may follow the shapes or be absent.
    // The cell is added even when it holds no shapes.
    cell.name = cellName.empty() ? fallbackCell : cellName;
    out.library.cells.emplace(cell.name, std::move(cell));
    return out;
}

bool isGlpPath(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    // The lambda takes unsigned char because tolower is undefined for negative char values.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".glp";
}

GdsLibrary readLayoutFile(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == ".oas") {
        // The commands' layout arguments convert OASIS through KLayout; this reader has no
        // way to start a program.
        throw GdsError(0, "", "an OASIS layout: here GDSII or .glp is read (convert it to "
                              "GDSII with KLayout)");
    }
    // Anything that is neither .oas nor .glp goes to the GDSII reader, a path without an extension
    // included. For a .glp file the stem names the cell when no CELL line does: clips/a.glp gives
    // "a".
    if (!isGlpPath(path)) {
        return readGdsFile(path);
    }
    return parseGlp(readLayoutBytes(path), std::filesystem::path(path).stem().string()).library;
}

}  // namespace aerial::layout
