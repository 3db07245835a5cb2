// Helpers for the tests of the analysis commands: synthetic tables written by the engine's own
// table writer, the environment of the commands started, CSV fields.
#pragma once

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/output/result_table.hpp"
#include "support/command_capture.hpp"
#include "support/file_bytes.hpp"
#include "support/run_data.hpp"
#include "support/temp_dir.hpp"

namespace aerial::testing {

// Writes OUT_M.xls into `dir` with N x N samples of f(x, y), x = (j - N/2) * pitch along a line
// and y = (i - N/2) * pitch down the lines, exactly as a run would.
inline std::string writeIntensityTable(const TempDir& dir, int n, double pitch,
                                       const std::function<double(double, double)>& f) {
    RunData s;
    s.params.gridSize = n;
    s.params.pitch = pitch;
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            s.image[j][i] = f((j - halfInt(n)) * pitch, (i - halfInt(n)) * pitch);
        }
    }
    return s.writeTable(kIntensityTable, dir.path().string());
}

// Sets an environment variable for the lifetime of the object (the commands started meanwhile
// inherit it).
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// The lines of a CSV text as fields (no quoting is needed by the numbers and names here).
inline std::vector<std::vector<std::string>> csvRows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::string field;
        std::istringstream cells(line);
        while (std::getline(cells, field, ',')) {
            fields.push_back(field);
        }
        if (!line.empty() && line.back() == ',') {
            fields.push_back("");
        }
        rows.push_back(fields);
    }
    return rows;
}

// Header name -> field of one CSV row.
inline std::map<std::string, std::string> csvRecord(const std::vector<std::string>& header,
                                                    const std::vector<std::string>& row) {
    std::map<std::string, std::string> record;
    for (std::size_t k = 0; k < header.size() && k < row.size(); ++k) {
        record[header[k]] = row[k];
    }
    return record;
}

}  // namespace aerial::testing
