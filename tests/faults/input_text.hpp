// Input tables and table comparisons shared by the fault, hostile-input and soak tests.
#pragma once

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "control/run_files.hpp"
#include "control/run_simulation.hpp"
#include "support/file_bytes.hpp"

namespace aerial::testing {

inline constexpr std::array<const char*, 3> kTableNames = {kAmplitudeFileName, kPhaseFileName,
                                                           kIntensityFileName};

struct InputRect {
    double transRe, transIm, x1, x2, y1, y2;
};

struct InputSpec {
    int gridSize = 16;
    double pitch = 0.05;
    double wavelength = 0.248;
    double na = 0.6;
    double sigma = 0.5;
    double tiltX = 0.0;
    double tiltY = 0.0;
    double defocus = 0.1;
    std::array<double, 6> aberrX{0.01, 0.0, 0.02, 0.0, 0.0, 0.0};
    std::array<double, 6> aberrY{0.0, 0.01, 0.0, 0.0, 0.0, 0.0};
    std::vector<InputRect> rects{{1.0, 0.0, -3.0, 3.0, -2.0, 2.0}, {0.0, 0.5, 4.0, 6.0, -6.0, 6.0}};
    int missingRects = 0;  // added to rectCount without lines: those rectangles read as zeros
};

// The table as a controller writes it: labels in column 1, values in column 2, CR LF line ends.
inline std::string inputText(const InputSpec& in) {
    std::string text = "aerial input\r\n\r\n";
    auto param = [&text](const char* label, double value) {
        char cell[64];
        std::snprintf(cell, sizeof cell, "%.17g", value);
        text += std::string("\t") + label + "\t" + cell + "\r\n";
    };
    text += "\tgridSize\t" + std::to_string(in.gridSize) + "\r\n";
    param("pitch", in.pitch);
    param("wavelength", in.wavelength);
    param("na", in.na);
    param("sigma", in.sigma);
    param("tiltX", in.tiltX);
    param("tiltY", in.tiltY);
    param("defocus", in.defocus);
    for (double c : in.aberrX) {
        param("aberrX", c);
    }
    for (double c : in.aberrY) {
        param("aberrY", c);
    }
    text += "\trectCount\t" + std::to_string(static_cast<int>(in.rects.size()) + in.missingRects) +
            "\r\n\r\n";
    text += "\ttransRe\ttransIm\tx1\tx2\ty1\ty2\r\n";
    for (const InputRect& r : in.rects) {
        char line[256];
        std::snprintf(line, sizeof line, "\t%.17g\t%.17g\t%.17g\t%.17g\t%.17g\t%.17g\r\n",
                      r.transRe, r.transIm, r.x1, r.x2, r.y1, r.y2);
        text += line;
    }
    return text;
}

// The three tables of one in-process run of `inputPath`, written into `outputDirectory`.
inline std::array<std::string, 3> referenceTables(const std::string& inputPath,
                                                  const std::string& outputDirectory) {
    const RunFiles saved = runFiles();
    runFiles().inputPath = inputPath;
    runFiles().outputDirectory = outputDirectory;
    runSimulation();
    runFiles() = saved;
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
