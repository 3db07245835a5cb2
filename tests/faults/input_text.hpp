// Input tables and table comparisons shared by the fault, hostile-input and soak tests.
#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "engine/control/run.hpp"
#include "study/inputs/input_table.hpp"
#include "engine/model/protocol.hpp"
#include "support/file_bytes.hpp"

namespace aerial::testing {

inline constexpr std::array<const char*, 3> kTableNames = {kTableFileNames[0], kTableFileNames[1],
                                                           kTableFileNames[2]};

// A small input that reaches every term of the model: N 16, defocus, aberrations, a clear and a
// phase rectangle.
inline tools::InputTable smallInput() {
    tools::InputTable t;
    t.params.gridSize = 16;
    t.params.pitch = 0.05;
    t.params.wavelength = 0.248;
    t.params.na = 0.6;
    t.params.sigma = 0.5;
    t.params.defocus = 0.1;
    std::ranges::copy(std::array<double, 6>{0.01, 0.0, 0.02, 0.0, 0.0, 0.0}, t.params.aberrX);
    std::ranges::copy(std::array<double, 6>{0.0, 0.01, 0.0, 0.0, 0.0, 0.0}, t.params.aberrY);
    t.rectangles = {{1.0, 0.0, -3.0, 3.0, -2.0, 2.0, ""}, {0.0, 0.5, 4.0, 6.0, -6.0, 6.0, ""}};
    return t;
}

// The three tables of one in-process run of `inputPath`, written into `outputDirectory`.
inline std::array<std::string, 3> referenceTables(const std::string& inputPath,
                                                  const std::string& outputDirectory) {
    const auto work = Workspace::create();
    const auto input = std::make_unique<RunInput>();
    const auto result = std::make_unique<RunResult>();
    runFromFiles(RunFiles::at(inputPath, outputDirectory), *work, *input, *result);
    std::array<std::string, 3> tables;
    for (std::size_t k = 0; k < kTableNames.size(); ++k) {
        tables[k] = readBytes(outputDirectory + "/" + kTableNames[k]).value_or("<missing>");
    }
    return tables;
}

inline std::string tableOf(const std::string& directory, const char* name) {
    return readBytes(directory + "/" + name).value_or("<missing>");
}

}  // namespace aerial::testing
