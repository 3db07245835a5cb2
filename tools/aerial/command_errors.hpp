// How the commands turn the libraries' exceptions into their failures, written once: what an
// output, a result table given on the command line and a measurement of it may throw.
#pragma once

#include <string>
#include <utility>

#include "aerial/command.hpp"
#include "study/analysis/image_metrics.hpp"
#include "study/analysis/result_table_reader.hpp"

namespace aerial::tools {

// Called inside a catch block while writing `output`: a file, a plot or a directory that could
// not be written becomes a CommandFailure of status kExitOutput; any other std::exception a
// failure naming its own problem. Rethrows a CommandFailure unchanged.
[[noreturn]] void throwOutputFailure(const std::string& output);

// The result table at `path`; a file that is missing, unreadable or not a result table is a
// usage failure naming it.
ResultTable readTableOrFail(const std::string& path);

// Runs `measure` on the table at `table`: a request it cannot meet (a cut outside the grid, a
// threshold <= 0) is a usage failure, as sweep refuses them; an image it cannot measure (no
// feature there, values that are not finite) a failure. Both name the table.
template <class Measure>
decltype(auto) measureOrFail(const std::string& table, Measure&& measure) {
    try {
        return std::forward<Measure>(measure)();
    } catch (const MetricsRequestError& e) {
        throw CommandFailure(table + ": " + e.what(), kExitUsage);
    } catch (const MetricsError& e) {
        throw CommandFailure(table + ": " + e.what());
    }
}

}  // namespace aerial::tools
