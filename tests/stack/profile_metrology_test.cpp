// Metrology of the developed resist profile, end to end: `aerial sweep` over focus and dose of a
// chemically amplified resist runs the whole chain per dose, its rows are `aerial metrics` of
// the profile `aerial image` develops at that dose and height, `aerial window` builds on them,
// and the CDs at the top, middle and bottom heights are those of profile.json.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "study/analysis/sweep_summary.hpp"
#include "study/window/window_study.hpp"
#include "support/command_capture.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

using testing::CommandResult;
using testing::runAerial;
using testing::TempDir;

std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

double jsonNumberAfter(const std::string& json, const std::string& key) {
    const std::size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) {
        return NAN;
    }
    return std::stod(json.substr(at + key.size() + 3));
}

// A 90 nm resist line of a 180 nm pitch in resist / BARC / silicon, 16 slices, 2 nm pixels on
// a strip 4 pixels high: a developed profile in a tenth of a second.
std::string carScene(const TempDir& dir) {
    const std::string path = dir.file("car.toml");
    write(path, read(std::string(AERIAL_FIXTURE_DIR) + "/stack_car.toml"));
    return path;
}

// The CD `aerial metrics --height` measures on the resist.npy of `aerial image` with `set`.
double metricsCd(const TempDir& dir, const std::string& scene, const std::string& name,
                 const std::vector<std::string>& set, double height) {
    std::vector<std::string> image = {"image", scene, "-o", dir.file(name), "-q"};
    for (const std::string& s : set) {
        image.insert(image.end(), {"--set", s});
    }
    const CommandResult made = runAerial(image);
    EXPECT_EQ(made.status, 0) << made.err;
    const CommandResult m = runAerial({"metrics", dir.file(name + "/resist.npy"), "--cut", "y=0",
                                       "--height", std::to_string(height), "--json"});
    EXPECT_EQ(m.status, 0) << m.err;
    EXPECT_NE(m.out.find("\"edges\": \"linear\""), std::string::npos) << m.out;
    return jsonNumberAfter(m.out, "cd");
}

tools::SweepSummary summaryOf(const std::string& path) {
    return tools::parseSweepSummary(read(path));
}

double cdAt(const tools::SweepSummary& s, const std::string& column, const std::string& value,
            const std::string& other, const std::string& otherValue) {
    for (std::size_t r = 0; r < s.rows.size(); ++r) {
        if (s.rows[r][s.column(column)] == value && s.rows[r][s.column(other)] == otherValue) {
            return s.number(r, s.column("cd"));
        }
    }
    ADD_FAILURE() << "no row " << column << "=" << value << ", " << other << "=" << otherValue;
    return NAN;
}

TEST(ProfileMetrology, EachDoseOfTheWindowIsTheProfileDevelopedAtThatDose) {
    TempDir dir;
    const std::string scene = carScene(dir);
    // The scene's height (0.5) and another, set for every run.
    struct Case {
        double height;
        std::vector<std::string> set;
    };
    const std::vector<Case> cases = {{0.5, {}}, {0.3, {"resist.height=0.3"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE("height " + std::to_string(c.height));
        const std::string tag = std::to_string(static_cast<int>(c.height * 10));
        std::vector<std::string> sweep = {"sweep", scene, "--param", "optics.defocus",
                                          "--values=-40,0,40", "--param", "resist.dose",
                                          "--values", "0.9,1,1.1", "--cut", "y=0", "-q"};
        for (const std::string& s : c.set) {
            sweep.insert(sweep.end(), {"--set", s});
        }
        std::vector<std::string> three = sweep;
        three.insert(three.end(), {"-o", dir.file("three" + tag), "-j", "3"});
        std::vector<std::string> one = sweep;
        one.insert(one.end(), {"-o", dir.file("one" + tag), "-j", "1"});
        const CommandResult a = runAerial(three);
        ASSERT_EQ(a.status, 0) << a.err;
        const CommandResult b = runAerial(one);
        ASSERT_EQ(b.status, 0) << b.err;
        EXPECT_EQ(read(dir.file("three" + tag + "/summary.csv")),
                  read(dir.file("one" + tag + "/summary.csv")));
        const tools::SweepSummary s = summaryOf(dir.file("three" + tag + "/summary.csv"));
        ASSERT_EQ(s.rows.size(), 9u);
        for (std::size_t r = 0; r < s.rows.size(); ++r) {
            EXPECT_EQ(s.rows[r][s.column("status")], "ok");
            EXPECT_EQ(s.rows[r][s.column("edges")], "linear");
            EXPECT_DOUBLE_EQ(std::stod(s.rows[r][s.column("threshold")]), 1.0 - c.height);
        }
        // At best focus every dose is the image developed at that dose: the chain run again,
        // not a threshold scaled (the developed depth is not linear in dose).
        std::vector<double> cds;
        for (const char* dose : {"0.9", "1", "1.1"}) {
            SCOPED_TRACE(std::string("dose ") + dose);
            const double row = cdAt(s, "resist.dose", dose, "optics.defocus", "0");
            std::vector<std::string> set = c.set;
            set.push_back(std::string("resist.dose=") + dose);
            const double measured =
                metricsCd(dir, scene, "image" + tag + "-" + dose, set, c.height);
            EXPECT_NEAR(row, measured, 1e-9);
            cds.push_back(row);
        }
        // More dose clears more: the resist line narrows.
        EXPECT_GT(cds[0], cds[1]);
        EXPECT_GT(cds[1], cds[2]);

        // The window of that summary, through the core of `aerial window`: its CD at the
        // nominal point is the one `aerial metrics` measured, and the nominal point is inside
        // a window of ±10 % about it.
        tools::WindowRequest request;
        request.summary = "summary.csv";
        request.target = cds[1];
        const tools::WindowStudy w = tools::studyWindow(s, request);
        const tools::FocusExposureMatrix& fem = w.matrix();
        ASSERT_EQ(fem.focus, (std::vector<double>{-40, 0, 40}));
        ASSERT_EQ(fem.dose, (std::vector<double>{0.9, 1, 1.1}));
        EXPECT_NEAR(fem.cd[1][1], cds[1], 1e-9);
        ASSERT_TRUE(w.atEl.has_value());
        EXPECT_GT(w.atEl->dof(), 0.0);
        EXPECT_NEAR(w.doseToSize, 1.0, 0.02);
        // And the command says the same.
        const CommandResult window = runAerial(
            {"window", dir.file("three" + tag + "/summary.csv"), "--target",
             std::to_string(cds[1]), "--json"});
        ASSERT_EQ(window.status, 0) << window.err;
        EXPECT_NEAR(jsonNumberAfter(window.out, "dose_to_size"), w.doseToSize, 1e-6);
    }
    // Every run keeps the profile of each dose, named in its image.json.
    const std::string json = read(dir.file("three5/run-0002/image.json"));
    for (const char* name : {"resist-dose-0.9.npy", "resist-dose-1.npy", "resist-dose-1.1.npy"}) {
        EXPECT_NE(json.find(name), std::string::npos) << json;
        EXPECT_EQ(read(dir.file(std::string("three5/run-0002/") + name)).substr(1, 5), "NUMPY");
    }
    EXPECT_NE(json.find("\"model\": \"car\""), std::string::npos) << json;
    // A kept dose measures again as its row (run-0002 is best focus).
    const CommandResult again =
        runAerial({"metrics", dir.file("three5/run-0002/resist-dose-1.1.npy"), "--cut", "y=0",
                   "--height", "0.5", "--json"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NEAR(jsonNumberAfter(again.out, "cd"),
                cdAt(summaryOf(dir.file("three5/summary.csv")), "resist.dose", "1.1",
                     "optics.defocus", "0"),
                1e-9);
}

TEST(ProfileMetrology, TheTopMiddleAndBottomHeightsGiveTheProfilesCds) {
    TempDir dir;
    const std::string scene = carScene(dir);
    const CommandResult image = runAerial({"image", scene, "-o", dir.file("image"), "-q"});
    ASSERT_EQ(image.status, 0) << image.err;
    const std::string profile = read(dir.file("image/profile.json"));
    const CommandResult sweep =
        runAerial({"sweep", scene, "--param", "optics.defocus", "--values=-30,0", "--param",
                   "resist.height", "--values", "0.9,0.5,0.1", "--cut", "y=0", "-o",
                   dir.file("sweep"), "-q"});
    ASSERT_EQ(sweep.status, 0) << sweep.err;
    const tools::SweepSummary s = summaryOf(dir.file("sweep/summary.csv"));
    ASSERT_EQ(s.rows.size(), 6u);
    struct Height {
        const char* value;
        const char* key;
    };
    for (const Height& h : {Height{"0.9", "cd_top"}, Height{"0.5", "cd_middle"},
                            Height{"0.1", "cd_bottom"}}) {
        SCOPED_TRACE(h.key);
        const double expected = jsonNumberAfter(profile, h.key);
        ASSERT_TRUE(std::isfinite(expected)) << profile;
        EXPECT_NEAR(cdAt(s, "resist.height", h.value, "optics.defocus", "0"), expected, 1e-9);
        const CommandResult m =
            runAerial({"metrics", dir.file("image/resist.npy"), "--cut", "y=0", "--height",
                       h.value, "--json"});
        ASSERT_EQ(m.status, 0) << m.err;
        EXPECT_NEAR(jsonNumberAfter(m.out, "cd"), expected, 1e-9);
    }
    // The line is narrower at the top than at the bottom, through focus too.
    EXPECT_LT(cdAt(s, "resist.height", "0.9", "optics.defocus", "-30"),
              cdAt(s, "resist.height", "0.1", "optics.defocus", "-30"));
    // The developed profile measured at a threshold is measured on straight lines between its
    // samples too (its steps would ring in the trigonometric interpolant): 1 − 0.5 is 0.5.
    const CommandResult atThreshold = runAerial(
        {"metrics", dir.file("image/resist.npy"), "--cut", "y=0", "--threshold", "0.5", "--json"});
    ASSERT_EQ(atThreshold.status, 0) << atThreshold.err;
    EXPECT_NE(atThreshold.out.find("\"edges\": \"linear\""), std::string::npos) << atThreshold.out;
    EXPECT_NEAR(jsonNumberAfter(atThreshold.out, "cd"), jsonNumberAfter(profile, "cd_middle"),
                1e-9);
}

TEST(ProfileMetrology, HeightsAndThresholdsAreRefusedWhereTheyMeanNothing) {
    TempDir dir;
    const std::string car = carScene(dir);
    const std::string gaussian = dir.file("gaussian.toml");
    std::string text = read(car);
    text = text.substr(0, text.find("[resist]")) + "[resist]\nthreshold = 0.3\ndiffusion = 5\n";
    write(gaussian, text);
    const std::string plain = dir.file("plain.toml");
    write(plain, text.substr(0, text.find("[resist]")));
    ASSERT_EQ(runAerial({"image", gaussian, "-o", dir.file("g"), "-q"}).status, 0);
    ASSERT_EQ(runAerial({"image", car, "-o", dir.file("c"), "-q"}).status, 0);
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::string out = dir.file("out");
    const std::vector<Case> cases = {
        {{"sweep", car, "--param", "resist.threshold", "--values", "0.4", "--cut", "y=0", "-o",
          out},
         "sweep resist.height"},
        {{"sweep", car, "--param", "threshold", "--values", "0.4", "--cut", "y=0", "-o", out},
         "sweep resist.height"},
        {{"sweep", gaussian, "--param", "resist.height", "--values", "0.5", "--cut", "y=0", "-o",
          out},
         "prints at a threshold"},
        {{"sweep", plain, "--param", "resist.height", "--values", "0.5", "--threshold", "0.3",
          "--cut", "y=0", "-o", out},
         "has no [resist]"},
        {{"sweep", car, "--param", "resist.height", "--values", "0.5,1", "--cut", "y=0", "-o",
          out},
         "'1' is not a height in 0 .. 1"},
        {{"sweep", car, "--param", "resist.height", "--values=-0.1", "--cut", "y=0", "-o", out},
         "'-0.1' is not a height"},
        {{"sweep", car, "--param", "resist.height", "--values", "0.5", "--param",
          "resist.threshold", "--values", "0.5", "--cut", "y=0", "-o", out},
         "under one name each"},
        {{"metrics", dir.file("g/resist.npy"), "--cut", "y=0", "--height", "0.5"},
         "--height measures a developed resist profile"},
        {{"metrics", dir.file("c/contour.csv"), "--cut", "y=0", "--height", "0.5"},
         "--height measures a developed resist profile"},
        {{"metrics", dir.file("c/resist.npy"), "--cut", "y=0", "--height", "1"},
         "is not in 0 .. 1"},
        {{"metrics", dir.file("c/resist.npy"), "--cut", "y=0"}, "give --threshold"},
        {{"metrics", dir.file("c/resist.npy"), "--cut", "y=0", "--height", "0.5", "--threshold",
          "0.5"},
         "excludes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = c.args;
        args.push_back("-q");
        if (args.front() == "metrics") {
            args.pop_back();
        }
        const CommandResult r = runAerial(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(std::ifstream(out + "/summary.csv").good());
    }
}

}  // namespace
}  // namespace aerial
