// The measurements of one cut as text, JSON or CSV, shared by `aerial metrics` and the sweep
// summary so that both print the same numbers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "study/analysis/image_metrics.hpp"

namespace aerial::tools {

// Shortest text that reads back as the same double; "" for NaN, "inf"/"-inf" for infinities.
std::string exactNumber(double value);

// Column names and values of one measurement, in the order of the CSV columns. Fields that do not
// apply (no feature) are empty.
std::vector<std::string> metricsCsvHeader();
std::vector<std::string> metricsCsvFields(const Profile& profile, const ProfileMetrics& m);

// "a,b,c" with fields quoted where needed.
std::string csvLine(const std::vector<std::string>& fields);

// The fields of one line that csvLine wrote (without its line end); quotes undone.
std::vector<std::string> parseCsvLine(std::string_view line);

std::string metricsText(const std::string& tablePath, const Profile& profile,
                        const ProfileMetrics& m);
std::string metricsJson(const std::string& tablePath, const Profile& profile,
                        const ProfileMetrics& m);

}  // namespace aerial::tools
