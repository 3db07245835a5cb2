// Reading the summary.csv that `aerial sweep` writes: the header is run, dir, one column per
// swept parameter, status, the metrics columns of `aerial metrics --csv`, message.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace aerial::tools {

class SummaryError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct SweepSummary {
    std::vector<std::string> header;
    std::vector<std::string> axes;  // the swept parameters' columns, in order
    std::vector<std::vector<std::string>> rows;

    // Index of a column; throws SummaryError naming the columns there are.
    std::size_t column(const std::string& name) const;
    bool has(const std::string& name) const;
    // The number in row `r`, column `c`; NaN for an empty field or a row whose status is not ok.
    double number(std::size_t r, std::size_t c) const;
};

// RFC 4180 fields (quotes doubled inside quoted fields), LF or CR LF line ends.
std::vector<std::vector<std::string>> parseCsv(const std::string& text);

// Throws SummaryError (with the line number) for a file that is not a sweep summary.
SweepSummary parseSweepSummary(const std::string& text);

}  // namespace aerial::tools
