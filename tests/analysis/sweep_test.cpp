// aerial sweep: the plan (values, edited inputs) and whole sweeps on a small grid.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <thread>

#include "analysis/analysis_support.hpp"
#include "study/analysis/input_table_edit.hpp"
#include "study/sweep/sweep_plan.hpp"
#include "study/support/child_process.hpp"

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

// Checks the plan without starting a run: value lists are parsed, axes are checked, and
// makeSweepPlan turns the axes into runs with edited inputs and into measurements that share a
// run. The expected inputs are built by plain string replacement on kInput, so a stray change to
// another byte shows up as a difference.
TEST(SweepPlan, ValuesAxesAndEditedInputs) {
    const auto values = tools::parseSweepValues("-0.2:0.2:5");
    ASSERT_EQ(values.size(), 5u);
    EXPECT_EQ(values.front().number, -0.2);
    EXPECT_EQ(values.back().number, 0.2);  // the end exactly, not A + 4 * step
    EXPECT_EQ(values.back().text, "0.2");
    // Inner values of a range are computed, so a rounding error is allowed here, while both ends
    // must match exactly. With -0.2:0.2:5 the step is 0.4 / 4 = 0.1, which puts the second value
    // at -0.1.
    EXPECT_NEAR(values[1].number, -0.1, 1e-15);
    // Blanks around an entry are dropped but its spelling is kept, plus sign and exponent
    // included. A nan entry is accepted in a list; the parallel sweep below depends on that to
    // make one run fail.
    const auto listed = tools::parseSweepValues("1e-3, +2 ,nan");
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].text, "1e-3");  // list entries are written as given
    EXPECT_EQ(listed[1].text, "+2");
    // A count of 1 is a valid range although its ends differ; a step formula dividing by COUNT - 1
    // must not be reached here.
    EXPECT_EQ(tools::parseSweepValues("3:7:1").size(), 1u);
    // The refused forms are a range without its count, a zero or non-numeric count, words, an
    // empty entry, an empty text and an infinite range end.
    for (const char* bad : {"1:2", "1:2:0", "1:2:x", "a,b", "1,,2", "", "1:inf:3"}) {
        EXPECT_THROW(tools::parseSweepValues(bad), tools::SweepError) << bad;
    }
    // pitch is a row of the input table and still no sweep axis. A dose of 0 must be refused
    // because thresholds are divided by the dose, and a negative threshold is refused as well.
    EXPECT_THROW(tools::makeSweepAxis("pitch", "1,2"), tools::SweepError);
    EXPECT_THROW(tools::makeSweepAxis("dose", "1,0"), tools::SweepError);
    EXPECT_THROW(tools::makeSweepAxis("threshold", "-0.3"), tools::SweepError);
    // Rows count from 0 over all lines of the table, the two heading lines included: gridSize is
    // row 2, defocus row 9, and aberrY6, the twentieth parameter, row 21.
    EXPECT_EQ(tools::makeSweepAxis("aberrY6", "1").row, 21);

    // Two run axes: every pair, the first axis slowest; only the swept cells change.
    const tools::SweepPlan plan =
        tools::makeSweepPlan(kInput, {tools::makeSweepAxis("defocus", "-0.1,0.1"),
                                      tools::makeSweepAxis("sigma", "0.3:0.7:3"),
                                      tools::makeSweepAxis("dose", "0.5,2")});
    // 2 defocus values times 3 sigma values give 6 runs. The two doses add none, since dose only
    // changes how a finished image is measured.
    ASSERT_EQ(plan.runs.size(), 6u);
    // Directory numbers start at 1 while the vector index starts at 0, so runs[1] is run-0002.
    EXPECT_EQ(plan.runs[1].directory, "run-0002");
    std::string expected = kInput;
    expected.replace(expected.find("defocus\tum\t0"), 12, "defocus\tum\t-0.1");
    // The last axis moves fastest, so runs[1] is defocus -0.1 with the middle sigma, 0.3 + 0.4 / 2
    // = 0.5. That is the value already in kInput, so this replacement changes nothing; it requires
    // the computed value to be written as 0.5, without rounding digits.
    expected.replace(expected.find("sigma\t\t0.5"), 10, "sigma\t\t0.5");
    EXPECT_EQ(plan.inputOf(plan.runs[1]), expected);
    const auto measurements = plan.measurementsOf(plan.runs[1], 0.3);
    ASSERT_EQ(measurements.size(), 2u);
    EXPECT_EQ(measurements[0].threshold, 0.3 / 0.5);  // threshold / dose
    EXPECT_EQ(measurements[1].threshold, 0.3 / 2);
    // Two axes on the same parameter would both write the same cell, so the plan refuses them.
    EXPECT_THROW(tools::makeSweepPlan(
                     kInput, {tools::makeSweepAxis("na", "1"), tools::makeSweepAxis("na", "2")}),
                 tools::SweepError);
}

// Checks replaceCell on a table with mixed line ends, a short line, an empty line and a last line
// without a line end. The edits build on each other, so each expected text also contains the
// earlier changes.
TEST(SweepPlan, CellEditsKeepEveryOtherByte) {
    InputTableText t("a\tb\tc\td\r\nshort\r\nx\ty\tz\n\nlast\tv\tw");
    ASSERT_TRUE(t.replaceCell(0, 2, "12.5"));
    EXPECT_EQ(t.bytes(), "a\tb\t12.5\td\r\nshort\r\nx\ty\tz\n\nlast\tv\tw");
    // The line "short" has only column 0. Reaching column 2 takes two tabs, which gives "short",
    // an empty cell, then 7.
    ASSERT_TRUE(t.replaceCell(1, 2, "7"));  // tabs added before the CR LF
    EXPECT_EQ(t.bytes(), "a\tb\t12.5\td\r\nshort\t\t7\r\nx\ty\tz\n\nlast\tv\tw");
    ASSERT_TRUE(t.replaceCell(2, 2, ""));
    ASSERT_TRUE(t.replaceCell(4, 2, "-1"));  // the last line, without a line end
    EXPECT_EQ(t.bytes(), "a\tb\t12.5\td\r\nshort\t\t7\r\nx\ty\t\n\nlast\tv\t-1");
    // The text has five lines, rows 0 to 4. A row past the end is reported with false; no line is
    // added for it.
    EXPECT_FALSE(t.replaceCell(5, 2, "1"));
    EXPECT_EQ(t.cellText(1, 2), "7");
    // The value sits in column 2 as "1.", a carriage return, then "5". The carriage return is
    // skipped instead of ending the number, so the result is 1.5 and not 1.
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
    // Four defocus values make four runs; the two thresholds are measured on each image, which
    // gives eight rows. The part shared by both sweeps is kept here so that they differ only in
    // job count, output directory and --quiet.
    const std::vector<std::string> common = {
        "sweep",   dir.file("IN_FM.txt"), "--param",  "defocus", "--values", "-0.2,nan,0,0.2",
        "--param", "threshold",           "--values", "0.3,0.5", "--cut",    "y=0"};
    std::vector<std::string> parallel = common;
    parallel.insert(parallel.end(), {"-j", "4", "-o", sweepDir(dir, "j4")});
    std::vector<std::string> serial = common;
    serial.insert(serial.end(), {"-j", "1", "-o", sweepDir(dir, "j1"), "--quiet"});

    const CommandResult r4 = runAerial(parallel);
    const CommandResult r1 = runAerial(serial);
    // Status 1 stands for a sweep that went through to its end with at least one failed run.
    // Refused requests give 2 in the tests further down.
    EXPECT_EQ(r4.status, 1);
    EXPECT_EQ(r1.status, 1);
    // The grid is 16 by 16, so a fully spoilt image has 256 NaN cells. The report names the run,
    // the swept value and the file, so the run can be found without opening the summary.
    EXPECT_NE(r4.err.find("run-0002 (defocus=nan): run-0002/OUT_M.xls: 256 of 256 cells are NaN"),
              std::string::npos)
        << r4.err;
    EXPECT_NE(r4.err.find("sweep [##############################] 4/4 runs, 1 failed"),
              std::string::npos)
        << r4.err;
    EXPECT_NE(r4.err.find("1 of 4 runs failed"), std::string::npos);
    // The plan's warnings before the first run: the input's own, then those of some runs only.
    EXPECT_NE(r4.err.find("IN_FM.txt:6: warning: na 0.85 is above 0.6"), std::string::npos)
        << r4.err;
    EXPECT_NE(r4.err.find("aerial: sweep: warning in 2 of 4 runs, first run-0001 "
                          "(defocus=-0.2): defocus -0.2 at na 0.85"),
              std::string::npos)
        << r4.err;
    // find gives the largest possible value for a text that is absent, so this order check is only
    // meaningful together with the two expectations above that both texts are there.
    EXPECT_LT(r4.err.find("warning in 2 of 4 runs"), r4.err.find("run-0002 (defocus=nan): run"))
        << "before the first run's report";

    const std::string summary = readBytes(dir.file("j4/summary.csv")).value_or("");
    // readBytes gives an optional, so a missing j1 summary compares unequal. A missing j4 summary
    // becomes an empty text and is caught by the row count below.
    EXPECT_EQ(summary, readBytes(dir.file("j1/summary.csv")));
    const auto rows = csvRows(summary);
    // One header row, then 4 runs times 2 thresholds.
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
        // The failed run still has its rows, one per threshold, with the measured column left
        // empty. It has no metrics to compare, so the rest of the loop is skipped.
        if (row["defocus"] == "nan") {
            EXPECT_EQ(row["status"], "failed");
            EXPECT_EQ(row["imax"], "");
            continue;
        }
        EXPECT_EQ(row["status"], "ok");
        // The run's input: the original with the defocus cell alone replaced.
        const std::string runDir = dir.file("j4/" + row["dir"]);
        std::string expected = kInput;
        // The summary holds the defocus text exactly as it was put into the run's input, so it can
        // be pasted into kInput to rebuild that file byte for byte.
        expected.replace(expected.find("defocus\tum\t0"), 12, "defocus\tum\t" + row["defocus"]);
        EXPECT_EQ(readBytes(runDir + "/IN_FM.txt"), expected);

        TempDir alone;
        writeBytes(alone.file("IN_FM.txt"), expected);
        // The same input is computed again by a plain run in its own directory, so the sweep's
        // image and numbers are held against a result that the sweep had no part in.
        ASSERT_EQ(runAerial({"run", alone.path().string(), "--quiet"}).status, 0);
        EXPECT_EQ(readBytes(alone.file("OUT_M.xls")), readBytes(runDir + "/OUT_M.xls"));
        const CommandResult metrics = runAerial({"metrics", alone.file("OUT_M.xls"), "--cut", "y=0",
                                                 "--threshold", row["base_threshold"], "--csv"});
        ASSERT_EQ(metrics.status, 0) << metrics.err;
        const auto m = csvRows(metrics.out);
        ASSERT_EQ(m.size(), 2u);
        // Every column that metrics prints must appear in the summary row with the same text,
        // digits included. Only the table column is left out, because it names the measured file,
        // which lies in another directory here.
        for (const auto& [column, value] : csvRecord(m[0], m[1])) {
            if (column != "table") {
                EXPECT_EQ(row[column], value) << column;
            }
        }
    }
}

// Under a limit on the address space, -j 300 once failed runs with std::bad_alloc and then
// ended by std::terminate (each thread reserves its stack and an allocator arena). The lanes
// are now sized to the memory: every run is done, and stderr says -j was lowered and to what.
TEST(SweepCommand, ALargeJobCountUnderAMemoryLimitRunsEveryRun) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's shadow memory cannot be mapped under an address-space "
                    "limit";
#endif
    TempDir dir;
    writeBytes(dir.file("IN_FM.txt"), kInput);
    const std::string out = sweepDir(dir, "limited");
    const CommandResult r = runCaptured(
        "/usr/bin/prlimit",
        {"--as=1500000000", AERIAL_COMMAND_PATH, "sweep", dir.file("IN_FM.txt"), "--param",
         "defocus", "--values=-0.2:0.2:120", "--threshold", "0.3", "--cut", "y=0", "-j", "300",
         "--keep", "none", "-q", "-o", out},
        ".", std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("sweep: -j 120 lowered to "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("bad_alloc"), std::string::npos) << r.err;
    const std::string summary = readBytes(out + "/summary.csv").value_or("");
    std::size_t ok = 0;
    for (std::size_t at = summary.find(",ok,"); at != std::string::npos;
         at = summary.find(",ok,", at + 1)) {
        ++ok;
    }
    EXPECT_EQ(ok, 120u) << summary.substr(0, 2000);
}

// When one run needs more memory than is left even for a single lane, each run fails with one
// line saying it ran out of memory and the sweep ends with the failed-runs status, rather than
// std::terminate or a bare "std::bad_alloc". -j's help says the lanes are lowered to memory.
TEST(SweepCommand, ARunThatRunsOutOfMemoryFailsAloneWithItsReason) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's shadow memory cannot be mapped under an address-space "
                    "limit";
#endif
    TempDir dir;
    // 512 x 512 pixels and 16 slices of a film stack: about 70 MB a run.
    writeBytes(dir.file("scene.toml"),
               "[optics]\nwavelength = 193\nna = 1.35\nimmersion_index = 1.44\n"
               "[source]\nshape = \"annular\"\nsigma_in = 0.6\nsigma_out = 0.9\n"
               "[mask]\nperiod = [512, 512]\nbackground = 1\n"
               "[[mask.lines]]\npitch = 128\nwidth = 64\nt = 0\n[image]\npixel = 1\n"
               "[stack]\nslices = 16\n[[stack.layer]]\nmaterial = \"resist\"\nthickness = 100\n"
               "[stack.substrate]\nmaterial = \"silicon\"\n");
    const std::string out = sweepDir(dir, "starved");
    const CommandResult r = runCaptured(
        "/usr/bin/prlimit",
        {"--as=40000000", AERIAL_COMMAND_PATH, "sweep", dir.file("scene.toml"), "--param",
         "optics.defocus", "--values=-50:50:3", "--threshold", "0.3", "--cut", "y=0", "-j", "3",
         "--keep", "none", "-q", "-o", out},
        ".", std::chrono::seconds(60));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.find("bad_alloc"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
    const auto rows = csvRows(readBytes(out + "/summary.csv").value_or(""));
    ASSERT_EQ(rows.size(), 4u) << r.err;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        auto row = csvRecord(rows[0], rows[i]);
        EXPECT_EQ(row["status"], "failed");
        EXPECT_NE(row["message"].find("out of memory"), std::string::npos) << row["message"];
    }
    EXPECT_NE(r.err.find("3 of 3 runs failed"), std::string::npos) << r.err;

    const CommandResult help = runAerial({"sweep", "--help"});
    EXPECT_NE(help.out.find("lowered"), std::string::npos) << help.out;
}

// Sweeps dose alone, then defocus with dose. The first shows that several doses are read from one
// image by dividing the threshold, the second that both plots come out as PNG files.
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
    // The base threshold 0.4 is divided by each dose: 0.4 / 0.8 = 0.5 in the first data row, and
    // 0.4 / 1.25 = 0.32 in the third.
    EXPECT_EQ(csvRecord(rows[0], rows[1])["threshold"], "0.5");  // 0.4 / 0.8
    EXPECT_EQ(csvRecord(rows[0], rows[3])["threshold"], "0.32");
    // More dose, lower threshold: a narrower dark line.
    EXPECT_GT(std::stod(csvRecord(rows[0], rows[1])["cd"]),
              std::stod(csvRecord(rows[0], rows[3])["cd"]));

    // Three defocus values make three runs, each measured at two doses.
    const CommandResult bossung =
        runAerial({"sweep", dir.file("IN_FM.txt"), "--param", "defocus", "--values=-0.2:0.2:3",
                   "--param", "dose", "--values", "0.8,1.25", "--threshold", "0.4", "--cut", "y=0",
                   "-o", dir.file("focus"), "--plot", "-q"});
    ASSERT_EQ(bossung.status, 0) << bossung.err;
    for (const char* image : {"focus/bossung.png", "focus/profiles.png"}) {
        // The first 8 bytes are the PNG signature. An absent file becomes an empty text and fails
        // the comparison instead of throwing.
        EXPECT_EQ(readBytes(dir.file(image)).value_or("").substr(0, 8), "\x89PNG\r\n\x1a\n")
            << image;
    }
}

// The profiles through focus: for a symmetric image the -z curve equals the +z one, so the
// negative values are dashed and drawn after the solid ones, on top, and both show. The script
// gnuplot is given is kept by a wrapper that then runs gnuplot itself.
TEST(SweepCommand, ProfilesThroughFocusDashTheNegativeValues) {
    TempDir dir;
    writeBytes(dir.file("IN_FM.txt"), kInput);
    // The wrapper appends, so the scripts of all plots of this sweep collect in one file. exec
    // hands gnuplot's own exit status back to the sweep.
    writeBytes(dir.file("gnuplot.sh"),
               "#!/bin/sh\ncat \"$1\" >> '" + dir.file("scripts.gp") + "'\nexec gnuplot \"$1\"\n");
    // writeBytes only stores the text; the script needs the execute permission before the sweep
    // can start it.
    fs::permissions(dir.file("gnuplot.sh"), fs::perms::owner_all);
    const ScopedEnv gnuplot("AERIAL_GNUPLOT", dir.file("gnuplot.sh"));
    const CommandResult r = runAerial({"sweep", dir.file("IN_FM.txt"), "--param", "defocus",
                                       "--values", "0.2,-0.2,0,-0.1,0.1", "--threshold", "0.4",
                                       "--cut", "y=0", "-o", dir.file("focus"), "--plot", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readBytes(dir.file("focus/profiles.png")).value_or("").substr(0, 4), "\x89PNG");
    const std::string scripts = readBytes(dir.file("scripts.gp")).value_or("");
    const std::size_t title = scripts.find("Image profiles through defocus");
    ASSERT_NE(title, std::string::npos) << scripts;
    // The search starts at the title because the file may hold the script of another plot, whose
    // plot command must not be picked up.
    const std::size_t plot = scripts.find("\nplot ", title);
    ASSERT_NE(plot, std::string::npos);
    // The whole plot command is expected on one line. The + 1 skips the line break that the search
    // text begins with.
    const std::string line = scripts.substr(plot + 1, scripts.find('\n', plot + 1) - plot - 1);
    std::vector<std::pair<std::string, bool>> curves;  // label, dashed
    // Cuts the command into one clause per curve. A clause runs from $curve to the next ",
    // $curve"; for the last one end is npos, which makes substr take the rest. The ++at moves past
    // the match just handled, otherwise the same curve would be found forever.
    for (std::size_t at = 0; (at = line.find("$curve", at)) != std::string::npos; ++at) {
        const std::size_t end = line.find(", $curve", at);
        const std::string clause = line.substr(at, end == std::string::npos ? end : end - at);
        const std::size_t label = clause.find("title \"defocus ");
        ASSERT_NE(label, std::string::npos) << clause;
        // The 7 is the length of the word title, a blank and the opening quote, so the label
        // starts at "defocus" and ends before the closing quote. " dt 2 " in the clause is what
        // marks the curve as dashed.
        curves.emplace_back(clause.substr(label + 7, clause.find('"', label + 7) - label - 7),
                            clause.find(" dt 2 ") != std::string::npos);
    }
    // The values were given as 0.2, -0.2, 0, -0.1, 0.1. Within the solid and the dashed group that
    // order is kept, not sorted, and 0 counts as solid.
    const std::vector<std::pair<std::string, bool>> expected = {{"defocus 0.2", false},
                                                                {"defocus 0", false},
                                                                {"defocus 0.1", false},
                                                                {"defocus -0.2", true},
                                                                {"defocus -0.1", true}};
    EXPECT_EQ(curves, expected) << line;
}

// Each request has a single mistake, so the message found belongs to it. A refused request must
// create no output directory and leave an existing one as it was.
TEST(SweepCommand, RefusesBadRequests) {
    TempDir dir;
    writeBytes(dir.file("IN_FM.txt"), kInput);
    // A directory with a file in it stands for earlier work; the last case gives it as the output
    // without --force or --resume.
    fs::create_directories(dir.file("full"));
    writeBytes(dir.file("full/keep.txt"), "x");
    const std::string in = dir.file("IN_FM.txt");
    const std::string out = dir.file("out");
    // args is the command line after the word sweep; message is a part of the expected error text.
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

// A sweep killed mid-way leaves summary.csv as a prefix of the full one; --resume runs only
// what is missing (the kept runs' directories are not touched) and, with another -j, ends with
// the bytes of an uninterrupted sweep.
TEST(SweepCommand, KilledThenResumedGivesTheSameSummary) {
    TempDir dir;
    writeBytes(dir.file("IN_FM.txt"), kInput);
    // The two sweeps to be compared may differ only in directory and job count, because --resume
    // accepts the same plan only. The values stay at index 4, which the refused request at the end
    // of this test overwrites.
    const auto sweep = [&](const char* out, const char* jobs) {
        return std::vector<std::string>{"sweep",
                                        dir.file("IN_FM.txt"),
                                        "--param",
                                        "defocus",
                                        "--values=-0.3:0.3:120",
                                        "--param",
                                        "threshold",
                                        "--values",
                                        "0.3,0.5",
                                        "--cut",
                                        "y=0",
                                        "-j",
                                        jobs,
                                        "-o",
                                        dir.file(out),
                                        "-q"};
    };
    const CommandResult whole = runAerial(sweep("whole", "1"));
    ASSERT_EQ(whole.status, 0) << whole.err;
    const std::string full = readBytes(dir.file("whole/summary.csv")).value_or("");
    ASSERT_EQ(csvRows(full).size(), 1u + 120 * 2);

    std::vector<std::string> args = sweep("cut", "1");
    // The child runs beside the test, which watches summary.csv grow and kills it part way. One
    // job and 120 runs leave time to catch it unfinished.
    tools::ChildProcess killed(aerialPath(), args, ".");
    std::string partial;
    for (int wait = 0; wait < 20000; ++wait) {  // bounded: 20 s at most
        partial = readBytes(dir.file("cut/summary.csv")).value_or("");
        // Waits for the header and 20 rows, which is 10 runs at 2 thresholds each.
        if (csvRows(partial).size() >= 1 + 2 * 10) {
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    killed.kill();
    std::this_thread::sleep_for(300ms);  // the one worker it had started ends on its own
    // Read again because the sweep may have added rows between the last look and the kill. The
    // number of kept runs must come from what is really left on disk.
    partial = readBytes(dir.file("cut/summary.csv")).value_or("");
    const std::size_t kept = (csvRows(partial).size() - 1) / 2;
    ASSERT_GE(kept, 10u);
    ASSERT_LT(kept, 120u) << "the sweep ended before the kill: nothing to resume";
    EXPECT_EQ(full.substr(0, partial.size()), partial) << "a prefix, in plan order";

    // A file the sweep knows nothing of: if run-0001 were cleared and made again, it would be
    // gone.
    writeBytes(dir.file("cut/run-0001/marker"), "kept");
    args = sweep("cut", "4");
    args.push_back("--resume");
    const CommandResult resumed = runAerial(args);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(readBytes(dir.file("cut/summary.csv")), full);
    EXPECT_TRUE(fs::exists(dir.file("cut/run-0001/marker"))) << "a measured run is not rerun";
    // The last run cannot have been made before the kill, since fewer than 120 runs were kept, so
    // this compares an image made by the resumed sweep.
    EXPECT_EQ(readBytes(dir.file("cut/run-0120/OUT_M.xls")),
              readBytes(dir.file("whole/run-0120/OUT_M.xls")));

    // --resume on another plan's directory is refused, not mixed.
    std::vector<std::string> other = sweep("cut", "1");
    // Same range with 7 values instead of 120: the rows already in summary.csv belong to other
    // defocus values.
    other[4] = "--values=-0.3:0.3:7";
    other.push_back("--resume");
    const CommandResult mixed = runAerial(other);
    EXPECT_EQ(mixed.status, 2) << mixed.err;
    EXPECT_NE(mixed.err.find("--resume continues the same sweep only"), std::string::npos)
        << mixed.err;
}

// The plan is checked whole before anything is written: an over-large sweep (today's
// --values 0:100:1000000 would write for hours), a cut outside the field, a disk too small.
TEST(SweepCommand, ThePlanIsCheckedBeforeTheFirstRun) {
    TempDir dir;
    writeBytes(dir.file("IN_FM.txt"), kInput);
    const std::string out = dir.file("out");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {{"--param", "defocus", "--values", "0:100:1000000", "--cut", "y=0", "--threshold", "0.3"},
         2,
         "the plan makes 1000000 runs, more than --max-runs 1000 (give --max-runs to allow more)"},
        {{"--param", "defocus", "--values", "0:1:30", "--param", "sigma", "--values", "0.1:0.9:40",
          "--cut", "y=0", "--threshold", "0.3", "--max-runs", "1000"},
         2,
         "the plan makes 1200 runs, more than --max-runs 1000"},
        {{"--param", "defocus", "--values", "0:100:2000000", "--cut", "y=0", "--threshold", "0.3",
          "--max-runs", "3000000"},
         2,
         "2000000 values on one axis, more than the 1000000 a sweep takes"},
        {{"--param", "defocus", "--values", "0,1", "--cut", "y=0.5", "--threshold", "0.3"},
         2,
         "cut y=0.5 lies outside the grid, which spans -0.32 to 0.28"},
        {{"--param", "defocus", "--values", "0,1", "--cut", "y=0", "--threshold", "0.3", "-j",
          "-5"},
         2,
         "sweep: -j -5: give 0 (the core count) or a positive count of runs at a time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = {"sweep", dir.file("IN_FM.txt"), "-o", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CommandResult r = runAerial(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out)) << "nothing written";
    }

    // A million runs of N = 128 with the tables kept need about 490 GB: refused unless the disk
    // really has that much (then the case says nothing).
    std::string big = kInput;
    big.replace(big.find("gridSize\t\t16"), 12, "gridSize\t\t128");
    writeBytes(dir.file("big.txt"), big);
    if (fs::space(dir.path()).available < 600e9) {
        const CommandResult r = runAerial({"sweep", dir.file("big.txt"), "-o", out, "--param",
                                           "defocus", "--values", "0:100:1000000", "--cut", "y=0",
                                           "--threshold", "0.3", "--max-runs", "1000000"});
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("1000000 runs need about 50"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("--keep none keeps only summary.csv"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out));
    }
}

// --force starts again: run directories of the earlier sweep that this one does not make go,
// links planted in the directory are replaced, and what they point to is left untouched.
TEST(SweepCommand, ForceNeverWritesThroughALinkAndClearsStaleRuns) {
    TempDir dir;
    writeBytes(dir.file("IN_FM.txt"), kInput);
    fs::create_directories(dir.file("outside"));
    // The file has the name the sweep gives a run's input, so writing run-0001/IN_FM.txt through
    // the directory link below would overwrite it.
    writeBytes(dir.file("outside/IN_FM.txt"), "precious input");
    writeBytes(dir.file("outside/notes.csv"), "precious notes");
    fs::create_directories(dir.file("out/run-0009"));
    writeBytes(dir.file("out/run-0009/OUT_M.xls"), "stale");
    fs::create_directory_symlink(dir.file("outside"), dir.file("out/run-0001"));
    fs::create_symlink(dir.file("outside/notes.csv"), dir.file("out/summary.csv"));
    const CommandResult r =
        runAerial({"sweep", dir.file("IN_FM.txt"), "--param", "defocus", "--values", "0,0.1",
                   "--cut", "y=0", "--threshold", "0.3", "-o", dir.file("out"), "--force", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readBytes(dir.file("outside/IN_FM.txt")), "precious input");
    EXPECT_EQ(readBytes(dir.file("outside/notes.csv")), "precious notes");
    // Had the link been followed, the image of run-0001 would have landed here.
    EXPECT_FALSE(fs::exists(dir.file("outside/OUT_M.xls")));
    EXPECT_FALSE(fs::is_symlink(dir.file("out/run-0001")));
    EXPECT_FALSE(fs::is_symlink(dir.file("out/summary.csv")));
    EXPECT_TRUE(fs::is_regular_file(dir.file("out/run-0001/OUT_M.xls")));
    // This sweep makes two runs only, so run-0009 would otherwise look like one of its results.
    EXPECT_FALSE(fs::exists(dir.file("out/run-0009"))) << "a run of the earlier sweep";
}

// --keep none leaves summary.csv alone; --plot where no run has a feature says so, draws the
// profiles and succeeds; a control byte in a message reaches no terminal.
TEST(SweepCommand, KeepNoneAndPlotsWithoutFeatures) {
    TempDir dir;
    writeBytes(dir.file("IN_FM.txt"), kInput);
    const CommandResult none = runAerial({"sweep", dir.file("IN_FM.txt"), "--param", "defocus",
                                          "--values", "0,0.1,0.2", "--cut", "y=0", "--threshold",
                                          "0.3", "-o", dir.file("none"), "--keep", "none", "-q"});
    ASSERT_EQ(none.status, 0) << none.err;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.file("none"))) {
        names.push_back(entry.path().filename().string());
    }
    // The list must match exactly, so neither run directories nor leftover working files may
    // remain.
    EXPECT_EQ(names, std::vector<std::string>{"summary.csv"});
    EXPECT_EQ(csvRows(readBytes(dir.file("none/summary.csv")).value_or("")).size(), 4u);

    // A threshold of 5 crosses the image nowhere, so no line width exists to plot. The profiles
    // need no feature and are still drawn.
    const CommandResult dark =
        runAerial({"sweep", dir.file("IN_FM.txt"), "--param", "defocus", "--values", "0,0.1",
                   "--cut", "y=0", "--threshold", "5", "-o", dir.file("dark"), "--plot", "-q"});
    EXPECT_EQ(dark.status, 0) << dark.err;
    EXPECT_NE(dark.err.find("no run has a feature bounded by the threshold: no Bossung curves"),
              std::string::npos)
        << dark.err;
    EXPECT_FALSE(fs::exists(dir.file("dark/bossung.png")));
    EXPECT_EQ(readBytes(dir.file("dark/profiles.png")).value_or("").substr(0, 4), "\x89PNG");

    // A label cell holding an escape sequence and a cell without a number in the swept input.
    std::string hostile = kInput;
    hostile.replace(hostile.find("sigma\t\t0.5"), 10, "sigma\t\tx\x1b]0;owned\x07");
    writeBytes(dir.file("hostile.txt"), hostile);
    const CommandResult h =
        runAerial({"sweep", dir.file("hostile.txt"), "--param", "defocus", "--values", "0,0.1",
                   "--cut", "y=0", "--threshold", "0.3", "-o", dir.file("hostile")});
    // The raw ESC and BEL bytes must not appear, but the cell's text must still be readable in the
    // message, with both bytes spelled out as \x1b and \x07.
    EXPECT_EQ(h.err.find('\x1b'), std::string::npos) << h.err;
    EXPECT_EQ(h.err.find('\x07'), std::string::npos) << h.err;
    EXPECT_NE(h.err.find("\\x1b]0;owned\\x07"), std::string::npos) << h.err;
}

// The contact array through focus (--feature space, dose 1.2): the hole measured at best focus
// is the one measured at every focus, and where it no longer prints the row says so; left to
// itself, the auto rule jumps to the ghost that grows between the holes at x = 0.
TEST(SweepCommand, TracksOneContactThroughFocus) {
    TempDir dir;
    const std::string input = std::string(AERIAL_SOURCE_DIR) + "/examples/contact-holes/IN_FM.txt";
    const std::vector<std::string> common = {
        "sweep",   input,   "--param",  "defocus",   "--values=-160,-80,0,80,160",
        "--param", "dose",  "--values", "1.2",       "--threshold",
        "0.12",    "--cut", "y=-80",    "--feature", "space",
        "-q"};
    // The empty text means that --at is left out and the sweep picks the hole itself; -80 names
    // the hole. The two passes write to the directories focus and focus-80.
    for (const char* at : {"", "-80"}) {
        SCOPED_TRACE(std::string("--at ") + at);
        std::vector<std::string> args = common;
        const std::string out = dir.file(std::string("focus") + at);
        args.insert(args.end(), {"-o", out});
        if (*at) {
            args.insert(args.end(), {"--at", at});
        }
        const CommandResult r = runAerial(args);
        // Rows without a feature are expected below, and they do not make the sweep fail.
        ASSERT_EQ(r.status, 0) << r.err;
        const auto rows = csvRows(readBytes(out + "/summary.csv").value_or(""));
        ASSERT_EQ(rows.size(), 6u);
        // Holds the middle of the last hole measured in this pass. It starts empty for each pass,
        // so the first measured focus has nothing to be compared with.
        std::optional<double> centre;
        for (std::size_t k = 1; k < rows.size(); ++k) {
            auto row = csvRecord(rows[0], rows[k]);
            SCOPED_TRACE("defocus " + row["defocus"]);
            const double z = std::stod(row["defocus"]);
            // At -160 and 160 the hole no longer prints; the three values between them must be
            // measured.
            if (std::fabs(z) > 100) {
                EXPECT_EQ(row["status"], "no-feature");
                EXPECT_NE(row["message"].find("threshold bounds no space at x="), std::string::npos)
                    << row["message"];
                continue;
            }
            ASSERT_EQ(row["status"], "ok") << row["message"];
            const double middle =
                0.5 * (std::stod(row["left_edge"]) + std::stod(row["right_edge"]));
            // Without --at, either of the holes at -80 and 80 may be picked, hence the absolute
            // value; the comparison with centre then ties the later rows to that choice.
            EXPECT_NEAR(std::fabs(middle), 80.0, 1.0) << "a hole, not the ghost at 0";
            if (*at) {
                EXPECT_NEAR(middle, -80.0, 1.0);
            }
            if (centre) {
                EXPECT_NEAR(middle, *centre, 1.0) << "the same hole at every focus";
            }
            centre = middle;
        }
    }
    // What the tracking avoids: out of focus the feature nearest the centre is the ghost.
    const CommandResult ghost =
        runAerial({"metrics", dir.file("focus/run-0001/OUT_M.xls"), "--cut", "y=-80", "--threshold",
                   "0.1", "--feature", "space", "--csv"});
    ASSERT_EQ(ghost.status, 0) << ghost.err;
    const auto m = csvRows(ghost.out);
    auto record = csvRecord(m[0], m[1]);
    EXPECT_NEAR(0.5 * (std::stod(record["left_edge"]) + std::stod(record["right_edge"])), 0.0, 1.0);
    EXPECT_LT(std::stod(record["cd"]), 60.0) << "narrower than the hole (77 nm in focus)";
}

// Each warning of the runs' inputs is said once with its count, before any run, and --no-warn
// silences one code while the others stay; no checking directory is left behind.
TEST(SweepCommand, PlanWarningsOnceEachAndSilencedByCode) {
    TempDir dir;
    writeBytes(dir.file("IN_FM.txt"), kInput);
    const auto sweep = [&](const std::string& out, std::vector<std::string> extra) {
        std::vector<std::string> args = {"sweep", dir.file("IN_FM.txt"), "-o", dir.file(out),
                                         "--param", "sigma", "--values", "0.5,1.2,1.5", "--cut",
                                         "y=0", "--threshold", "0.3"};
        args.insert(args.end(), extra.begin(), extra.end());
        return runAerial(args);
    };
    const CommandResult loud = sweep("loud", {});
    ASSERT_EQ(loud.status, 0) << loud.err;
    const std::string line = "aerial: sweep: warning in 2 of 3 runs, first run-0002 (sigma=1.2)";
    const std::size_t at = loud.err.find(line);
    ASSERT_NE(at, std::string::npos) << loud.err;
    EXPECT_EQ(loud.err.find(line, at + 1), std::string::npos) << "said once";
    const CommandResult quiet = sweep("quiet", {"--no-warn", "sigma-above-one"});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err.find("warning in 2 of 3 runs"), std::string::npos) << quiet.err;
    EXPECT_EQ(readBytes(dir.file("loud/summary.csv")), readBytes(dir.file("quiet/summary.csv")));
}

}  // namespace
}  // namespace aerial::testing
