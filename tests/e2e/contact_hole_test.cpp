// A realistic run end to end: the engine driven through flag.txt against the same input run in
// this process, and the physics of the image the run produces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "engine/control/run.hpp"
#include "study/inputs/input_table.hpp"
#include "engine/model/protocol.hpp"
#include "support/engine_driver.hpp"
#include "support/file_bytes.hpp"
#include "support/run_data.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

using namespace std::chrono_literals;

// A 200 nm square contact hole in a chrome mask, ArF light (193 nm), NA 0.93, sigma 0.5, on a
// 64 x 64 grid of 20 nm samples (1.28 um field), written with CR LF as a Windows controller does.
std::string contactHole() {
    tools::InputTable table;
    table.params.gridSize = 64;
    table.params.pitch = 20.0;
    table.params.wavelength = 193.0;
    table.params.na = 0.93;
    table.params.sigma = 0.5;
    table.rectangles = {{1.0, 0.0, -5, 5, -5, 5, ""}};
    return tools::formatInputTable(table);
}

TEST(ContactHoleEndToEnd, EngineTablesEqualAnInProcessRunAndTheImageIsPlausible) {
    const char* const tables[] = {kAmplitudeFileName, kPhaseFileName, kIntensityFileName};

    testing::TempDir engineDir;
    testing::writeBytes(engineDir.file(kInputFileName), contactHole());
    testing::EngineDriver engine(engineDir);
    ASSERT_TRUE(engine.run(120s));
    engine.writeFlag("Z");
    EXPECT_EQ(engine.process().waitFor(10s), 0);

    testing::TempDir localDir;
    testing::RunData s;
    runFromFiles(RunFiles::at(engineDir.file(kInputFileName), localDir.path().string()), s.work,
                 s.input, s.result);

    for (const char* name : tables) {
        SCOPED_TRACE(name);
        const auto fromEngine = testing::readBytes(engineDir.file(name));
        const auto inProcess = testing::readBytes(localDir.file(name));
        ASSERT_TRUE(fromEngine.has_value());
        ASSERT_TRUE(inProcess.has_value());
        EXPECT_GT(fromEngine->size(), 64u * 64u * 9u);  // 64 lines of 64 numbers
        const auto firstDifference = std::mismatch(fromEngine->begin(), fromEngine->end(),
                                                   inProcess->begin(), inProcess->end())
                                         .first -
                                     fromEngine->begin();
        EXPECT_TRUE(*fromEngine == *inProcess)
            << "sizes " << fromEngine->size() << " and " << inProcess->size()
            << ", first difference at byte " << firstDifference;
    }

    // The image of the in-process run, centred on the hole at [32][32].
    const int n = 64;
    const int centre = 32;
    const double peak = s.image[centre][centre];
    double sum = 0.0;
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
            const double v = s.image[r][c];
            ASSERT_TRUE(std::isfinite(v) && v >= 0.0) << r << "," << c;
            ASSERT_LE(v, peak) << "brightest at the hole's centre; " << r << "," << c;
            sum += v;
            // Square hole, real even spectrum, a source lattice symmetric in i, j and under
            // their exchange: the image is mirror-symmetric in x and y and in the diagonal.
            if (r > 0 && c > 0) {
                ASSERT_NEAR(v, s.image[n - r][c], 1e-12 * peak) << r << "," << c;
                ASSERT_NEAR(v, s.image[r][n - c], 1e-12 * peak) << r << "," << c;
                ASSERT_NEAR(v, s.image[c][r], 1e-12 * peak) << r << "," << c;
            }
            // Two lambda / NA (about 415 nm) from the centre the light is gone (measured 0.08 %
            // of the peak beyond 400 nm).
            if (std::hypot(r - centre, c - centre) * 20.0 >= 415.0) {
                ASSERT_LT(v, 0.01 * peak) << r << "," << c;
            }
        }
    }
    // Blurred, not sharp: the intensity falls steadily from the centre to beyond the hole's edge
    // (5 samples) instead of staying flat inside it.
    for (int k = 1; k <= 8; ++k) {
        EXPECT_LT(s.image[centre + k][centre], s.image[centre + k - 1][centre]) << k;
    }
    // Energy: the pupil can only remove light, so the mean intensity is at most the clear area
    // fraction 100 / 4096; the NA 0.93 pupil collects most of the hole's diffraction (its first
    // spectral zero, 1 / 200 nm, is close to the cut-off na / wavelength = 1 / 207.5 nm): measured
    // 76 % of it.
    const double areaFraction = 100.0 / (n * n);
    EXPECT_LE(sum / (n * n), areaFraction);
    EXPECT_GT(sum / (n * n), 0.5 * areaFraction);
}

}  // namespace
}  // namespace aerial
