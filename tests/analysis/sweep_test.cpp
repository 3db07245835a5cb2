// aerial sweep: the plan (values, edited inputs) and whole sweeps on a small grid.
#include <gtest/gtest.h>

#include <filesystem>

#include "analysis/analysis_support.hpp"
#include "analysis/input_table_edit.hpp"
#include "analysis/sweep_plan.hpp"

namespace aerial::testing {
namespace {

namespace fs = std::filesystem;
using tools::InputTableText;

// N = 16: a dark line 0.16 wide on a clear field; defocus on line 10.
const std::string kInput = withCrLf(
    "small sweep input\n"
    "parameter\tunit\tvalue\n"
    "gridSize\t\t16\npitch\tum\t0.04\nwavelength\tum\t0.193\nna\t\t0.85\nsigma\t\t0.5\n"
    "tiltX\t\t0\ntiltY\t\t0\ndefocus\tum\t0\n"
    "aberrX1\t\t0\naberrX2\t\t0\naberrX3\t\t0\naberrX4\t\t0\naberrX5\t\t0\naberrX6\t\t0\n"
    "aberrY1\t\t0\naberrY2\t\t0\naberrY3\t\t0\naberrY4\t\t0\naberrY5\t\t0\naberrY6\t\t0\n"
    "rectCount\t\t2\n\nrect\ttransRe\ttransIm\tx1\tx2\ty1\ty2\n"
    "clear\t1\t0\t-8\t8\t-8\t8\nline\t-1\t0\t-2\t2\t-8\t8\n");

TEST(SweepPlan, ValuesAxesAndEditedInputs) {
    const auto values = tools::parseSweepValues("-0.2:0.2:5");
    ASSERT_EQ(values.size(), 5u);
    EXPECT_EQ(values.front().number, -0.2);
    EXPECT_EQ(values.back().number, 0.2);  // the end exactly, not A + 4 * step
    EXPECT_EQ(values.back().text, "0.2");
    EXPECT_NEAR(values[1].number, -0.1, 1e-15);
    const auto listed = tools::parseSweepValues("1e-3, +2 ,nan");
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].text, "1e-3");  // list entries are written as given
    EXPECT_EQ(listed[1].text, "+2");
    EXPECT_EQ(tools::parseSweepValues("3:7:1").size(), 1u);
    for (const char* bad : {"1:2", "1:2:0", "1:2:x", "a,b", "1,,2", "", "1:inf:3"}) {
        EXPECT_THROW(tools::parseSweepValues(bad), tools::SweepError) << bad;
    }
    EXPECT_THROW(tools::makeSweepAxis("pitch", "1,2"), tools::SweepError);
    EXPECT_THROW(tools::makeSweepAxis("dose", "1,0"), tools::SweepError);
    EXPECT_THROW(tools::makeSweepAxis("threshold", "-0.3"), tools::SweepError);
    EXPECT_EQ(tools::makeSweepAxis("aberrY6", "1").row, 21);

    // Two run axes: every pair, the first axis slowest; only the swept cells change.
    const tools::SweepPlan plan =
        tools::makeSweepPlan(kInput, {tools::makeSweepAxis("defocus", "-0.1,0.1"),
                                      tools::makeSweepAxis("sigma", "0.3:0.7:3"),
                                      tools::makeSweepAxis("dose", "0.5,2")});
    ASSERT_EQ(plan.runs.size(), 6u);
    EXPECT_EQ(plan.runs[1].directory, "run-0002");
    std::string expected = kInput;
    expected.replace(expected.find("defocus\tum\t0"), 12, "defocus\tum\t-0.1");
    expected.replace(expected.find("sigma\t\t0.5"), 10, "sigma\t\t0.5");
    EXPECT_EQ(plan.runs[1].input, expected);
    const auto measurements = plan.measurementsOf(plan.runs[1], 0.3);
    ASSERT_EQ(measurements.size(), 2u);
    EXPECT_EQ(measurements[0].threshold, 0.3 / 0.5);  // threshold / dose
    EXPECT_EQ(measurements[1].threshold, 0.3 / 2);
    EXPECT_THROW(tools::makeSweepPlan(
                     kInput, {tools::makeSweepAxis("na", "1"), tools::makeSweepAxis("na", "2")}),
                 tools::SweepError);
}

TEST(SweepPlan, CellEditsKeepEveryOtherByte) {
    InputTableText t("a\tb\tc\td\r\nshort\r\nx\ty\tz\n\nlast\tv\tw");
    ASSERT_TRUE(t.replaceCell(0, 2, "12.5"));
    EXPECT_EQ(t.bytes(), "a\tb\t12.5\td\r\nshort\r\nx\ty\tz\n\nlast\tv\tw");
    ASSERT_TRUE(t.replaceCell(1, 2, "7"));  // tabs added before the CR LF
    EXPECT_EQ(t.bytes(), "a\tb\t12.5\td\r\nshort\t\t7\r\nx\ty\tz\n\nlast\tv\tw");
    ASSERT_TRUE(t.replaceCell(2, 2, ""));
    ASSERT_TRUE(t.replaceCell(4, 2, "-1"));  // the last line, without a line end
    EXPECT_EQ(t.bytes(), "a\tb\t12.5\td\r\nshort\t\t7\r\nx\ty\t\n\nlast\tv\t-1");
    EXPECT_FALSE(t.replaceCell(5, 2, "1"));
    EXPECT_EQ(t.cellText(1, 2), "7");
    EXPECT_EQ(InputTableText("p\t\t1.\r5\n").realParameter(0), 1.5);  // the engine's reading
}

std::string sweepDir(const TempDir& dir, const char* name) {
    return dir.file(name);
}

// One value makes the image NaN: reported, marked failed, the other runs complete; -j 1 and -j 4
// give the same bytes; each row is what `aerial run` and `aerial metrics` give for its input.
TEST(SweepCommand, RunsInParallelReportsFailuresAndMatchesRunPlusMetrics) {
    TempDir dir;
    writeBytes(dir.file("IN_FM.txt"), kInput);
    const std::vector<std::string> common = {
        "sweep",   dir.file("IN_FM.txt"), "--param",  "defocus", "--values", "-0.2,nan,0,0.2",
        "--param", "threshold",           "--values", "0.3,0.5", "--cut",    "y=0"};
    std::vector<std::string> parallel = common;
    parallel.insert(parallel.end(), {"-j", "4", "-o", sweepDir(dir, "j4")});
    std::vector<std::string> serial = common;
    serial.insert(serial.end(), {"-j", "1", "-o", sweepDir(dir, "j1"), "--quiet"});

    const CommandResult r4 = runAerial(parallel);
    const CommandResult r1 = runAerial(serial);
    EXPECT_EQ(r4.status, 1);
    EXPECT_EQ(r1.status, 1);
    EXPECT_NE(r4.err.find("run-0002 (defocus=nan): run-0002/OUT_M.xls: 256 of 256 cells are NaN"),
              std::string::npos)
        << r4.err;
    EXPECT_NE(r4.err.find("sweep [##############################] 4/4 runs, 1 failed"),
              std::string::npos)
        << r4.err;
    EXPECT_NE(r4.err.find("1 of 4 runs failed"), std::string::npos);

    const std::string summary = readBytes(dir.file("j4/summary.csv")).value_or("");
    EXPECT_EQ(summary, readBytes(dir.file("j1/summary.csv")));
    const auto rows = csvRows(summary);
    ASSERT_EQ(rows.size(), 1u + 4 * 2);
    for (int run = 1; run <= 4; ++run) {
        const std::string name = "run-000" + std::to_string(run);
        ASSERT_TRUE(fs::is_directory(dir.file("j4/" + name)));
        EXPECT_EQ(readBytes(dir.file("j4/" + name + "/OUT_M.xls")),
                  readBytes(dir.file("j1/" + name + "/OUT_M.xls")));
    }
    EXPECT_FALSE(fs::exists(dir.file("j4/run-0005")));

    const std::vector<std::string>& header = rows[0];
    for (std::size_t k = 1; k < rows.size(); ++k) {
        auto row = csvRecord(header, rows[k]);
        SCOPED_TRACE(row["dir"] + " threshold " + row["base_threshold"]);
        if (row["defocus"] == "nan") {
            EXPECT_EQ(row["status"], "failed");
            EXPECT_EQ(row["imax"], "");
            continue;
        }
        EXPECT_EQ(row["status"], "ok");
        // The run's input: the original with the defocus cell alone replaced.
        const std::string runDir = dir.file("j4/" + row["dir"]);
        std::string expected = kInput;
        expected.replace(expected.find("defocus\tum\t0"), 12, "defocus\tum\t" + row["defocus"]);
        EXPECT_EQ(readBytes(runDir + "/IN_FM.txt"), expected);

        TempDir alone;
        writeBytes(alone.file("IN_FM.txt"), expected);
        ASSERT_EQ(runAerial({"run", alone.path().string(), "--quiet"}).status, 0);
        EXPECT_EQ(readBytes(alone.file("OUT_M.xls")), readBytes(runDir + "/OUT_M.xls"));
        const CommandResult metrics = runAerial({"metrics", alone.file("OUT_M.xls"), "--cut", "y=0",
                                                 "--threshold", row["base_threshold"], "--csv"});
        ASSERT_EQ(metrics.status, 0) << metrics.err;
        const auto m = csvRows(metrics.out);
        ASSERT_EQ(m.size(), 2u);
        for (const auto& [column, value] : csvRecord(m[0], m[1])) {
            if (column != "table") {
                EXPECT_EQ(row[column], value) << column;
            }
        }
    }
}

TEST(SweepCommand, DoseNeedsNoRunAndPlotsBossungCurves) {
    TempDir dir;
    writeBytes(dir.file("IN_FM.txt"), kInput);
    const CommandResult dose =
        runAerial({"sweep", dir.file("IN_FM.txt"), "--param", "dose", "--values", "0.8,1,1.25",
                   "--threshold", "0.4", "--cut", "y=0", "-o", dir.file("dose"), "-q"});
    ASSERT_EQ(dose.status, 0) << dose.err;
    EXPECT_TRUE(fs::exists(dir.file("dose/run-0001/OUT_M.xls")));
    EXPECT_FALSE(fs::exists(dir.file("dose/run-0002")));  // one run for all doses
    const auto rows = csvRows(readBytes(dir.file("dose/summary.csv")).value_or(""));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(csvRecord(rows[0], rows[1])["threshold"], "0.5");  // 0.4 / 0.8
    EXPECT_EQ(csvRecord(rows[0], rows[3])["threshold"], "0.32");
    // More dose, lower threshold: a narrower dark line.
    EXPECT_GT(std::stod(csvRecord(rows[0], rows[1])["cd"]),
              std::stod(csvRecord(rows[0], rows[3])["cd"]));

    const CommandResult bossung =
        runAerial({"sweep", dir.file("IN_FM.txt"), "--param", "defocus", "--values=-0.2:0.2:3",
                   "--param", "dose", "--values", "0.8,1.25", "--threshold", "0.4", "--cut", "y=0",
                   "-o", dir.file("focus"), "--plot", "-q"});
    ASSERT_EQ(bossung.status, 0) << bossung.err;
    for (const char* image : {"focus/bossung.png", "focus/profiles.png"}) {
        EXPECT_EQ(readBytes(dir.file(image)).value_or("").substr(0, 8), "\x89PNG\r\n\x1a\n")
            << image;
    }
}

TEST(SweepCommand, RefusesBadRequests) {
    TempDir dir;
    writeBytes(dir.file("IN_FM.txt"), kInput);
    fs::create_directories(dir.file("full"));
    writeBytes(dir.file("full/keep.txt"), "x");
    const std::string in = dir.file("IN_FM.txt");
    const std::string out = dir.file("out");
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{in, "--param", "pitch", "--values", "1", "--cut", "y=0", "--threshold", "0.3", "-o", out},
         "unknown parameter 'pitch'"},
        {{in, "--param", "na", "--param", "sigma", "--values", "1", "--cut", "y=0", "--threshold",
          "0.3", "-o", out},
         "one --values for every --param"},
        {{in, "--param", "na", "--values", "1", "--cut", "y=0", "-o", out},
         "--threshold is needed"},
        {{in, "--param", "na", "--values", "1:2", "--cut", "y=0", "--threshold", "0.3", "-o", out},
         "are not A:B:COUNT"},
        {{in, "--param", "na", "--values", "1", "--cut", "y=0", "--threshold", "0.3", "-o",
          dir.file("full")},
         "directory is not empty"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"sweep"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CommandResult r = runAerial(args);
        SCOPED_TRACE(c.message);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(readBytes(dir.file("full/keep.txt")), "x");
}

}  // namespace
}  // namespace aerial::testing
