/*
 * Splits CSV text into rows of strings and checks that they have the shape of a sweep summary. The
 * header row is taken off first; the columns between dir and status become the axes, and each
 * later row must be as wide as the header. Cells stay text until number() converts one on request,
 * giving NaN where there is no usable value.
 */
#include "study/analysis/sweep_summary.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace aerial::tools {

std::vector<std::vector<std::string>> parseCsv(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    // Set once the current row has seen a character other than a line end. It tells a blank line,
    // which gives no row, from a line holding only "" , which gives a row with one empty field.
    bool any = false;
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        if (quoted) {
            // A doubled quote must be tested before a single one, or it would close the field. The
            // input "a ""b""" therefore becomes a "b" with its inner quotes kept.
            if (c == '"' && k + 1 < text.size() && text[k + 1] == '"') {
                field += '"';
                ++k;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
            continue;
        }
        if (c == '"') {
            quoted = true;
            any = true;
        } else if (c == ',') {
            row.push_back(std::move(field));
            // A moved-from string has an unspecified value, so it is cleared before the next field
            // is collected.
            field.clear();
            any = true;
        } else if (c == '\n' || c == '\r') {
            if (c == '\r' && k + 1 < text.size() && text[k + 1] == '\n') {
                ++k;
            }
            if (any || !field.empty()) {
                row.push_back(std::move(field));
                rows.push_back(std::move(row));
            }
            row.clear();
            field.clear();
            any = false;
        } else {
            field += c;
            any = true;
        }
    }
    if (any || !field.empty()) {
        row.push_back(std::move(field));
        rows.push_back(std::move(row));
    }
    return rows;
}

// A linear search that returns the first match when a name occurs twice.
std::size_t SweepSummary::column(const std::string& name) const {
    const auto found = std::find(header.begin(), header.end(), name);
    if (found == header.end()) {
        std::string names;
        for (const std::string& h : header) {
            names += (names.empty() ? "" : ", ") + h;
        }
        throw SummaryError("no column \"" + name + "\" (the columns are " + names + ")");
    }
    return static_cast<std::size_t>(found - header.begin());
}

bool SweepSummary::has(const std::string& name) const {
    return std::find(header.begin(), header.end(), name) != header.end();
}

// A bad r throws std::out_of_range through at(), but c is not checked: it must be below the row's
// width, as an index from column() is for rows built by parseSweepSummary.
double SweepSummary::number(std::size_t r, std::size_t c) const {
    const std::vector<std::string>& row = rows.at(r);
    const std::size_t status = column("status");
    if (row[status] != "ok" || row[c].empty()) {
        return std::nan("");
    }
    char* end = nullptr;
    const double value = std::strtod(row[c].c_str(), &end);
    // The whole cell has to be consumed, so 1.5nm gives NaN instead of 1.5.
    if (end == row[c].c_str() || *end != '\0') {
        return std::nan("");
    }
    return value;
}

SweepSummary parseSweepSummary(const std::string& text) {
    std::vector<std::vector<std::string>> rows = parseCsv(text);
    if (rows.empty()) {
        throw SummaryError("empty file, not a sweep summary");
    }
    SweepSummary s;
    s.header = std::move(rows.front());
    if (s.header.size() < 3 || s.header[0] != "run" || s.header[1] != "dir" || !s.has("status")) {
        throw SummaryError("line 1: not a sweep summary (expected run,dir,...,status,...)");
    }
    const std::size_t status = s.column("status");
    // status is at least 2 here, because the first two names are known to be run and dir, so the
    // range is valid. With run,dir,focus,dose,status the index is 4 and the axes are focus and
    // dose; with run,dir,status there are none.
    s.axes.assign(s.header.begin() + 2, s.header.begin() + static_cast<std::ptrdiff_t>(status));
    for (std::size_t r = 1; r < rows.size(); ++r) {
        if (rows[r].size() != s.header.size()) {
            throw SummaryError("line " + std::to_string(r + 1) + ": " +
                               std::to_string(rows[r].size()) + " fields where the header has " +
                               std::to_string(s.header.size()));
        }
        s.rows.push_back(std::move(rows[r]));
    }
    return s;
}

}  // namespace aerial::tools
