// Helpers for the tests of the analysis commands: synthetic tables written by the engine's own
// table writer, and runs of the aerial command with its output caught.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "control/run_files.hpp"
#include "control/sim_state.hpp"
#include "output/result_table.hpp"
#include "support/file_bytes.hpp"
#include "support/state_reset.hpp"
#include "support/temp_dir.hpp"

namespace aerial::testing {

// Writes OUT_M.xls into `dir` with N x N samples of f(x, y), x = (j - N/2) * pitch along a line
// and y = (i - N/2) * pitch down the lines, exactly as a run would.
inline std::string writeIntensityTable(const TempDir& dir, int n, double pitch,
                                       const std::function<double(double, double)>& f) {
    clearSimState();
    SimState& s = simState();
    s.params.gridSize = n;
    s.params.pitch = pitch;
    s.pi = kPi;
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            s.II[j][i] = f((j - halfInt(n)) * pitch, (i - halfInt(n)) * pitch);
        }
    }
    runFiles().outputDirectory = dir.path().string();
    writeResultTable(kIntensityTable);
    runFiles() = RunFiles{};
    return dir.file(kIntensityFileName);
}

struct CommandResult {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string shellQuote(const std::string& text) {
    std::string out = "'";
    for (char ch : text) {
        out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    }
    return out + "'";
}

// Runs the aerial command built with the tests; `envPrefix` is e.g. "AERIAL_GNUPLOT=/none ".
inline CommandResult runAerial(const std::vector<std::string>& args,
                               const std::string& envPrefix = "") {
    TempDir capture;
    std::string command = envPrefix + shellQuote(AERIAL_COMMAND_PATH);
    for (const std::string& arg : args) {
        command += " " + shellQuote(arg);
    }
    command += " >" + shellQuote(capture.file("out")) + " 2>" + shellQuote(capture.file("err"));
    const int raw = std::system(command.c_str());
    CommandResult result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = readBytes(capture.file("out")).value_or("");
    result.err = readBytes(capture.file("err")).value_or("");
    return result;
}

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
