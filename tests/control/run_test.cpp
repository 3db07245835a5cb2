#include "engine/control/run.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "study/inputs/input_table.hpp"
#include "engine/model/protocol.hpp"
#include "engine/optics/mask_spectrum.hpp"
#include "engine/output/result_table.hpp"
#include "base/parallel/thread_pool.hpp"
#include "reference/random_rects.hpp"
#include "support/engine_driver.hpp"
#include "support/file_bytes.hpp"
#include "support/run_data.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

using testing::readBytes;
using testing::RunData;
using testing::TempDir;

std::string fixture(const std::string& name) {
    return std::string(AERIAL_FIXTURE_DIR) + "/" + name + "/IN_FM.txt";
}

struct Tables {
    std::string table[3];
    bool operator==(const Tables&) const = default;
};

// Runs `input` through files with `data` and returns the three tables written.
Tables runInProcess(const std::string& input, const TempDir& out, RunData& data,
                    ThreadPool* pool = nullptr) {
    runFromFiles(RunFiles::at(input, out.path().string()), data.work, data.input, data.result,
                 pool);
    Tables t;
    for (int k = 0; k < 3; ++k) {
        t.table[k] = readBytes(out.file(kTableFileNames[k])).value_or("<missing>");
    }
    return t;
}

Tables rendered(const RunData& data) {
    Tables t;
    for (int k = 0; k < 3; ++k) {
        t.table[k] = data.table(*kResultTables[k]);
    }
    return t;
}

TEST(Run, SpectrumTablesHoldTheSpectrumNotAnImageField) {
    TempDir out;
    RunData data;
    const Tables tables = runInProcess(fixture("contact_hole_16"), out, data);
    // The spectrum alone, computed again into fresh storage, renders the same bytes.
    RunData again;
    computeMaskSpectrum(data.input, *again.work.spectrum, again.spectrum);
    again.params = data.params;
    EXPECT_EQ(again.table(kAmplitudeTable), tables.table[0]);
    EXPECT_EQ(again.table(kPhaseTable), tables.table[1]);
}

// One input, workspace and result reused run after run, as the engine's job loop does.
TEST(Run, LeftoversOfALargerRunAreNeverRead) {
    TempDir out;
    RunData fresh;
    const Tables expected = runInProcess(fixture("contact_hole_16"), out, fresh);
    RunData reused;
    runInProcess(fixture("line_space_64"), out, reused);  // more rectangles, larger grid
    reused.fillGrids(12345.0);
    EXPECT_EQ(runInProcess(fixture("contact_hole_16"), out, reused), expected);
}

TEST(Run, EmptyInputStillWritesAllTables) {
    TempDir out;
    RunData data;
    const RunOutcome outcome =
        runFromFiles(RunFiles::at(out.file("missing.txt"), out.path().string()), data.work,
                     data.input, data.result);
    EXPECT_FALSE(outcome.inputOpened);
    EXPECT_EQ(outcome.tablesNotWritten, 0);
    for (const char* name : kTableFileNames) {
        const std::string table = readBytes(out.file(name)).value_or("");
        ASSERT_EQ(table.size(), 24u + 7u) << name;  // title, CR LF, TAB, CR LF, CR LF
        EXPECT_EQ(table.substr(24), "\r\n\t\r\n\r\n");
    }
}

TEST(Run, TableThatCannotBeWrittenIsCountedAndTheRunGoesOn) {
    TempDir out;
    std::filesystem::create_directory(out.path() / kPhaseFileName);  // a directory in its place
    RunData data;
    const RunOutcome outcome =
        runFromFiles(RunFiles::at(fixture("contact_hole_16"), out.path().string()), data.work,
                     data.input, data.result);
    EXPECT_TRUE(outcome.inputOpened);
    EXPECT_EQ(outcome.tablesNotWritten, 1);
    EXPECT_EQ(outcome.lastTableNotWritten, out.file(kPhaseFileName));
    EXPECT_EQ(readBytes(out.file(kIntensityFileName)), data.table(kIntensityTable));
}

// Inputs that reach every branch of the stages: fixtures, masks with whole and with fractional
// edges, NaN in the phase tables.
std::vector<std::string> variedInputs() {
    std::vector<std::string> inputs;
    for (const char* name : {"contact_hole_16", "line_space_64", "tiny_clear_field"}) {
        inputs.push_back(readBytes(fixture(name)).value());
    }
    const struct {
        int n;
        int rects;
        reference::EdgeSteps steps;
        double aberration;
    } cases[] = {
        {128, 300, reference::EdgeSteps::WholeSamples, 0.0},
        {61, 200, reference::EdgeSteps::Hundredths, 0.02},
        {33, 40, reference::EdgeSteps::Hundredths, std::nan("")},
    };
    for (const auto& c : cases) {
        tools::InputTable table;
        table.params.gridSize = c.n;
        table.params.pitch = 0.02;
        table.params.wavelength = 0.193;
        table.params.na = 0.85;
        table.params.sigma = 0.6;
        table.params.defocus = 0.05;
        table.params.aberrX[2] = c.aberration;
        table.params.aberrY[1] = 0.01;
        table.rectangles = tools::inputRectangles(reference::randomRects(c.rects, c.n, 7, c.steps));
        inputs.push_back(tools::formatInputTable(table));
    }
    return inputs;
}

// The N x N blocks of the spectrum and the image bit for bit (what lies beyond them is what an
// earlier, larger run left).
bool sameBits(const RunResult& a, const RunResult& b, int n) {
    const auto rowBytes = static_cast<std::size_t>(n) * sizeof(double);
    for (int r = 0; r < n; ++r) {
        if (std::memcmp(a.spectrum.re[r].data(), b.spectrum.re[r].data(), rowBytes) != 0 ||
            std::memcmp(a.spectrum.im[r].data(), b.spectrum.im[r].data(), rowBytes) != 0 ||
            std::memcmp(a.intensity.values[r].data(), b.intensity.values[r].data(), rowBytes) !=
                0) {
            return false;
        }
    }
    return true;
}

// The same bits and bytes whatever the number of threads. Each pool's workspace is used for
// every input in turn, so what one run leaves in it must not reach the next.
TEST(Run, ResultsDoNotDependOnTheThreadCount) {
    const std::vector<std::string> inputs = variedInputs();
    ThreadPool pools[] = {ThreadPool(2), ThreadPool(3), ThreadPool(8)};
    std::vector<std::unique_ptr<RunData>> reused;
    for (ThreadPool& pool : pools) {
        reused.push_back(std::make_unique<RunData>(pool.size()));
    }
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        SCOPED_TRACE("input " + std::to_string(k));
        const auto input = parseInputTable(inputs[k]);
        RunData serial;
        runOnce(*input, serial.work, serial.result);
        serial.params = input->params;
        for (std::size_t t = 0; t < std::size(pools); ++t) {
            ThreadPool& pool = pools[t];
            SCOPED_TRACE("threads " + std::to_string(pool.size()));
            RunData& threaded = *reused[t];
            runOnce(*input, threaded.work, threaded.result, &pool);
            threaded.params = input->params;
            EXPECT_TRUE(sameBits(threaded.result, serial.result, input->params.gridSize));
            EXPECT_EQ(rendered(threaded), rendered(serial));
            // The tables rendered in parts on the pool are the same bytes.
            renderTables(input->params, threaded.result, threaded.work, &pool);
            const Tables serialTables = rendered(serial);
            for (int t = 0; t < 3; ++t) {
                EXPECT_EQ(threaded.work.tableText[t], serialTables.table[t]) << kTableFileNames[t];
            }
        }
    }
}

// Two runs of different inputs step by step side by side on two threads that share one pool
// (whichever comes second runs its parts on its own thread): each gets its own tables, as when
// run alone.
TEST(Run, InterleavedRunsOnTwoThreadsKeepTheirOwnResults) {
    const std::vector<std::string> inputs = variedInputs();
    const std::string* pair[2] = {&inputs[3], &inputs[4]};
    Tables expected[2];
    for (int t = 0; t < 2; ++t) {
        RunData alone;
        const auto input = parseInputTable(*pair[t]);
        runOnce(*input, alone.work, alone.result);
        alone.params = input->params;
        expected[t] = rendered(alone);
    }
    ThreadPool shared(4);
    constexpr int kRounds = 6;
    std::barrier step(2);
    Tables got[2][kRounds];
    auto worker = [&](int t) {
        RunData data(shared.size());
        for (int round = 0; round < kRounds; ++round) {
            step.arrive_and_wait();  // both runs start each round together
            parseInputTable(*pair[t], data.work.input->cells, data.input);
            runOnce(data.input, data.work, data.result, &shared);
            got[t][round] = rendered(data);
        }
    };
    std::thread first(worker, 0);
    std::thread second(worker, 1);
    first.join();
    second.join();
    for (int t = 0; t < 2; ++t) {
        for (int round = 0; round < kRounds; ++round) {
            EXPECT_EQ(got[t][round], expected[t]) << "run " << t << " round " << round;
        }
    }
}

// The engine process, with a 1 MiB stack, gives the same tables as the library in-process.
TEST(Run, EngineOnSmallStackMatchesInProcessRun) {
    TempDir engineDir;
    testing::writeBytes(engineDir.file(kInputFileName),
                        readBytes(fixture("line_space_64")).value());
    testing::EngineDriver engine(engineDir, "ulimit -s 1024 || exit 3;");
    ASSERT_TRUE(engine.run(std::chrono::minutes(5)));

    TempDir out;
    RunData data;
    const Tables expected = runInProcess(fixture("line_space_64"), out, data);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(readBytes(engineDir.file(kTableFileNames[k])), expected.table[k])
            << kTableFileNames[k];
    }
    engine.writeFlag("Z");
    EXPECT_EQ(engine.process().waitFor(std::chrono::seconds(5)), 0);
}

}  // namespace
}  // namespace aerial
