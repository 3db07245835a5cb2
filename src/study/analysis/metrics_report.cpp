/*
 * Turns one measured profile into a CSV row, a readable text block or a JSON report, and reads CSV
 * rows back into fields. The three outputs take their values from the same Profile and
 * ProfileMetrics and differ in precision: the text rounds to six significant digits, the CSV keeps
 * full precision. When the metrics hold no tone, the feature part is left blank in the CSV,
 * replaced by a remark in the text and null in the JSON. The CSV header and the row builder depend
 * on each other by position, so they must change together.
 */
#include "study/analysis/metrics_report.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "io/json/json.hpp"

namespace aerial::tools {

namespace {

std::string readable(double value) {
    if (std::isnan(value)) {
        return "n/a";
    }
    char buffer[64];
    (void)std::snprintf(buffer, sizeof buffer, "%.6g", value);  // at most 13 chars, fits
    return buffer;
}

// Profile stores the axis it runs along; the cut is named by the other one, so a profile along x
// is reported as y = value.
char fixedAxis(const Profile& p) {
    return p.alongAxis == 'x' ? 'y' : 'x';
}

}  // namespace

std::string exactNumber(double value) {
    if (std::isnan(value)) {
        return "";
    }
    // The shortest form of a double takes at most 24 characters, so 64 always suffice and the
    // error code needs no test. Unlike printf, to_chars ignores the locale, so no decimal comma
    // can get into a CSV field.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// metricsCsvFields relies on this order and on the count: six general columns, eight for the
// feature, and "edges" last.
std::vector<std::string> metricsCsvHeader() {
    return {"cut",       "threshold", "imax",      "imin",       "contrast",
            "crossings", "feature",   "left_edge", "right_edge", "cd",
            "ils_left",  "ils_right", "nils_left", "nils_right", "edges"};
}

std::vector<std::string> metricsCsvFields(const Profile& p, const ProfileMetrics& m) {
    std::vector<std::string> f = {std::string(1, fixedAxis(p)) + "=" + exactNumber(p.cutPosition),
                                  exactNumber(m.threshold),
                                  exactNumber(m.imax),
                                  exactNumber(m.imin),
                                  exactNumber(m.contrast),
                                  std::to_string(m.crossings.size())};
    // The eight values follow the header from "feature" to "nils_right"; swapping two here would
    // mislabel them without an error.
    if (m.tone) {
        for (const std::string& field :
             {std::string(featureToneName(*m.tone)), exactNumber(m.left.position),
              exactNumber(m.right.position), exactNumber(m.cd), exactNumber(m.left.logSlope),
              exactNumber(m.right.logSlope), exactNumber(m.left.nils), exactNumber(m.right.nils)}) {
            f.push_back(field);
        }
    } else {
        // Pads the 6 fields so far to 15 - 1 = 14 with empty strings, so that the edge method
        // still lands in the last column. A column added after "edges" would break this count.
        f.resize(metricsCsvHeader().size() - 1);
    }
    f.emplace_back(edgeMethodName(m.method));
    return f;
}

std::string csvLine(const std::vector<std::string>& fields) {
    std::string line;
    for (std::size_t k = 0; k < fields.size(); ++k) {
        if (k > 0) {
            line += ',';
        }
        const std::string& field = fields[k];
        // Only a comma, a quote or a line break forces quoting; other fields are written as they
        // are, spaces included.
        if (field.find_first_of(",\"\n\r") == std::string::npos) {
            line += field;
            continue;
        }
        line += '"';
        // A quote inside a quoted field is doubled: a"b,c is written as "a""b,c", which
        // parseCsvLine turns back into a"b,c.
        for (char ch : field) {
            if (ch == '"') {
                line += '"';
            }
            line += ch;
        }
        line += '"';
    }
    return line + "\n";
}

std::vector<std::string> parseCsvLine(std::string_view line) {
    // Starts with one field because n commas separate n + 1 fields; an empty line therefore gives
    // one empty field, not none.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t k = 0; k < line.size(); ++k) {
        const char ch = line[k];
        if (quoted) {
            // The doubled quote has to be tested before the single one, or the first of the pair
            // would end the quoted part. The extra ++k skips its partner.
            if (ch == '"' && k + 1 < line.size() && line[k + 1] == '"') {
                fields.back() += '"';
                ++k;
            } else if (ch == '"') {
                quoted = false;
            } else {
                fields.back() += ch;
            }
        } else if (ch == '"') {
            // The quote only switches the mode and is not stored; until the closing one, commas
            // and line breaks are plain text.
            quoted = true;
        } else if (ch == ',') {
            fields.emplace_back();
        } else {
            fields.back() += ch;
        }
    }
    return fields;
}

std::string metricsText(const std::string& tablePath, const Profile& p, const ProfileMetrics& m) {
    const char along = p.alongAxis;
    std::string out;
    out += "table      " + tablePath + "\n";
    out += "cut        " + std::string(1, fixedAxis(p)) + " = " + readable(p.cutPosition) +
           " (grid line " + std::to_string(p.cutIndex) + "), profile along " + along + ", " +
           std::to_string(p.value.size()) + " samples\n";
    out += "threshold  " + readable(m.threshold) + "\n";
    out += std::string("edges      ") +
           (m.method == EdgeMethod::Exact
                ? "exact (on the trigonometric interpolant of the samples)"
                : "linear (between samples)" + (m.methodNote.empty() ? "" : ": " + m.methodNote)) +
           "\n";
    out += "Imax       " + readable(m.imax) + "\n";
    out += "Imin       " + readable(m.imin) + "\n";
    out += "contrast   " + readable(m.contrast) + "\n";
    // The label is one character shorter than the others because each crossing, and " none" too,
    // brings its own leading space.
    out += "crossings ";
    for (const Crossing& c : m.crossings) {
        out += std::string(" ") + along + "=" + readable(c.position) +
               (c.rising ? " (up)" : " (down)");
    }
    out += m.crossings.empty() ? " none\n" : "\n";
    // left, right and cd describe a feature only when a tone is set, so the text ends here without
    // one.
    if (!m.tone) {
        out += "feature    none bounded by two crossings\n";
        return out;
    }
    out += std::string("feature    ") + featureToneName(*m.tone) +
           (*m.tone == FeatureTone::Line ? " (dark: intensity below the threshold)"
                                         : " (bright: intensity above the threshold)") +
           "\n";
    out += "CD         " + readable(m.cd) + "\n";
    out += "edge       position      dI/d" + std::string(1, along) +
           "          ILS (1/length)  NILS\n";
    // The column widths match the heading above, whose padding has to change with them.
    for (const auto& [name, e] : {std::pair{"left ", m.left}, std::pair{"right", m.right}}) {
        char line[160];
        // Five short texts of readable(): at most about 80 chars, fits.
        (void)std::snprintf(line, sizeof line, "%s      %-13s %-14s %-15s %s\n", name,
                            readable(e.position).c_str(), readable(e.slope).c_str(),
                            readable(e.logSlope).c_str(), readable(e.nils).c_str());
        out += line;
    }
    return out;
}

std::string metricsJson(const std::string& tablePath, const Profile& p, const ProfileMetrics& m) {
    json::Json out;
    out["table"] = tablePath;
    out["cut"] = {{"axis", std::string(1, fixedAxis(p))},
                  {"position", json::number(p.cutPosition)},
                  {"index", p.cutIndex},
                  {"along", std::string(1, p.alongAxis)},
                  {"samples", p.value.size()}};
    out["threshold"] = json::number(m.threshold);
    out["edges"] = edgeMethodName(m.method);
    out["imax"] = json::number(m.imax);
    out["imin"] = json::number(m.imin);
    out["contrast"] = json::number(m.contrast);
    json::Json crossings = json::Json::array();
    for (const auto& c : m.crossings) {
        crossings.push_back(
            {{"position", json::number(c.position)}, {"direction", c.rising ? "up" : "down"}});
    }
    out["crossings"] = crossings;
    // The key stays present with a null value, so a reader of the report can tell "no feature"
    // without looking for a missing key.
    if (!m.tone) {
        out["feature"] = nullptr;
        return json::report(out);
    }
    const auto edge = [](const Edge& e) {
        return json::Json{{"position", json::number(e.position)},
                          {"slope", json::number(e.slope)},
                          {"ils", json::number(e.logSlope)},
                          {"nils", json::number(e.nils)}};
    };
    out["feature"] = {{"tone", featureToneName(*m.tone)},
                      {"cd", json::number(m.cd)},
                      {"left", edge(m.left)},
                      {"right", edge(m.right)}};
    return json::report(out);
}

}  // namespace aerial::tools
