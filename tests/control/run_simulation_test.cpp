/*
 * Checks whole simulation runs by comparing the bytes of the three tables they write. Paths and
 * simulation data are state shared by the whole process, so a test first clears that state, then
 * runInProcess() points the paths at a fixture and a temporary directory, runs, and collects the
 * tables. What a run leaves behind stays in place for the next step, and two tests build on that.
 * The last test compares a separate engine process with an in-process run.
 */
#include "control/run_simulation.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "control/run_files.hpp"
#include "control/sim_state.hpp"
#include "optics/mask_spectrum.hpp"
#include "output/result_table.hpp"
#include "support/engine_driver.hpp"
#include "support/file_bytes.hpp"
#include "support/state_reset.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

using testing::readBytes;
using testing::TempDir;

// The order fixes the indices of Tables::table: 0 amplitude, 1 phase, 2 intensity.
const char* const kTables[] = {"OUT_MR.xls", "OUT_MI.xls", "OUT_M.xls"};

std::string fixture(const std::string& name) {
    return std::string(AERIAL_FIXTURE_DIR) + "/" + name + "/IN_FM.txt";
}

// Runs in-process on `input` and returns the three tables.
struct Tables {
    std::string table[3];
    bool operator==(const Tables&) const = default;
};

Tables runInProcess(const std::string& input, const TempDir& out) {
    runFiles().inputPath = input;
    runFiles().outputDirectory = out.path().string();
    runSimulation();
    // Puts the default paths back so that no later run inherits this test's directory; the tables
    // are read through `out`, which does not depend on them.
    runFiles() = RunFiles{};
    Tables t;
    for (int k = 0; k < 3; ++k) {
        t.table[k] = readBytes(out.file(kTables[k])).value_or("<missing>");
    }
    return t;
}

TEST(RunSimulation, SpectrumTablesHoldTheSpectrumNotTheImageField) {
    TempDir out;
    testing::clearSimState();
    const Tables tables = runInProcess(fixture("contact_hole_16"), out);
    // Recompute the spectrum alone and write its tables again: they must be the same bytes.
    computeMaskSpectrum();
    // A second directory keeps the first run's files from passing as the rewritten ones.
    TempDir again;
    runFiles().outputDirectory = again.path().string();
    writeResultTable(kAmplitudeTable);
    writeResultTable(kPhaseTable);
    runFiles() = RunFiles{};
    EXPECT_EQ(readBytes(again.file("OUT_MR.xls")), tables.table[0]);
    EXPECT_EQ(readBytes(again.file("OUT_MI.xls")), tables.table[1]);
    EXPECT_EQ(simState().pi, kPi);
}

TEST(RunSimulation, LeftoversOfALargerRunAreNeverRead) {
    TempDir out;
    testing::clearSimState();
    const Tables fresh = runInProcess(fixture("contact_hole_16"), out);
    testing::clearSimState();
    runInProcess(fixture("line_space_64"), out);  // more rectangles, larger grid
    // No clearSimState() from here on: the smaller run must start on grids full of 12345.0 and
    // still match the fresh one.
    testing::fillGrids(12345.0);
    EXPECT_EQ(runInProcess(fixture("contact_hole_16"), out), fresh);
}

TEST(RunSimulation, EmptyInputStillWritesAllTables) {
    TempDir out;
    testing::clearSimState();
    const Tables t = runInProcess(out.file("missing.txt"), out);
    for (const std::string& table : t.table) {
        // Must be an ASSERT: substr(24) throws on a shorter string, such as the 9 characters of
        // "<missing>".
        ASSERT_EQ(table.size(), 24u + 7u);  // title, CR LF, TAB, CR LF, CR LF
        EXPECT_EQ(table.substr(24), "\r\n\t\r\n\r\n");
    }
    EXPECT_FALSE(runOutcome().inputOpened);
}

// The engine process, with a 1 MiB stack, gives the same tables as the library in-process.
TEST(RunSimulation, EngineOnSmallStackMatchesInProcessRun) {
    TempDir engineDir;
    testing::writeBytes(engineDir.file("IN_FM.txt"), readBytes(fixture("line_space_64")).value());
    // ulimit counts in KiB, so 1024 is 1 MiB; if the limit cannot be set, the shell exits before
    // the engine starts.
    testing::EngineDriver engine(engineDir, "ulimit -s 1024 || exit 3;");
    ASSERT_TRUE(engine.run(std::chrono::minutes(5)));

    TempDir out;
    testing::clearSimState();
    const Tables expected = runInProcess(fixture("line_space_64"), out);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(readBytes(engineDir.file(kTables[k])), expected.table[k]) << kTables[k];
    }
    engine.writeFlag("Z");
    // A timeout yields an empty optional, which does not equal 0 and so fails too.
    EXPECT_EQ(engine.process().waitFor(std::chrono::seconds(5)), 0);
}

}  // namespace
}  // namespace aerial
