// `aerial stack` end to end: the real command on a real scene file.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <sstream>
#include <string>

#include "support/command_capture.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

using testing::runAerial;
using testing::TempDir;

// Runs the real `aerial` command on scene files in a temporary directory and checks its exit
// status, its messages and the files it writes. Each test has its own TempDir, puts a scene there
// with write, passes it to runAerial, then examines the captured text or the output files through
// read and jsonNumberAfter. The scene below, one absorbing film on a silicon substrate, is the
// common base; the image test appends tables to it, and the chemically amplified case loads a
// fixture instead. Successful runs are asserted to have status 0 before their output is used,
// while refused input must give status 2.
const char* kScene = R"([optics]
wavelength = 193.0
na = 1.35
immersion_index = 1.44
[mask]
period = [200.0, 200.0]
[[stack.layer]]
name = "resist"
thickness = 100.0
n = 1.70
k = 0.02
[stack.substrate]
material = "silicon"
)";

// The temporary stream closes at the end of the statement, so the text is flushed before a command
// opens the file.
void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened yields an empty string, so a missing output shows up as a failed
// search in the caller, or as an out_of_range exception where substr(1, 3) is taken.
std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Finds the first occurrence of the quoted key and parses what follows; the 3 skips two quotes and
// the colon, and stod skips blanks. A missing key gives NAN, which fails every EXPECT_NEAR,
// EXPECT_LT and EXPECT_GT it reaches.
double jsonNumberAfter(const std::string& json, const std::string& key) {
    const std::size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) {
        return NAN;
    }
    return std::stod(json.substr(at + key.size() + 3));
}

TEST(StackCommand, PrintsTheNormalReflectanceOfTheAiryFormulaAndWritesTheSwingCurve) {
    TempDir dir;
    write(dir.file("s.toml"), kScene);
    const auto json = runAerial({"stack", dir.file("s.toml"), "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    // The first key is the normal reflectance.
    EXPECT_EQ(json.out.find("\"normal_reflectance\""), json.out.find('"'));
    using C = std::complex<double>;
    // A positive imaginary part means absorption under the exp(+ikz) sign used below; n1 must
    // match the n and k of the scene's resist layer.
    const C n1(1.70, 0.02);
    const C n2(0.883, 2.778);
    const C r01 = (1.44 - n1) / (1.44 + n1);
    const C r12 = (n1 - n2) / (n1 + n2);
    // Round trip through the 100 nm film, down and back, hence the 2i. Its magnitude is exp(-4π ·
    // 0.02 · 100 / 193), about 0.88.
    const C e = std::exp(C(0.0, 2.0) * (2.0 * 3.14159265358979323846 / 193.0) * n1 * 100.0);
    const double airy = std::norm((r01 + r12 * e) / (1.0 + r01 * r12 * e));
    EXPECT_NEAR(jsonNumberAfter(json.out, "normal_reflectance"), airy, 1e-12);

    const auto text = runAerial({"stack", dir.file("s.toml"), "-o", dir.file("out"), "--from", "50",
                                 "--to", "150", "--step", "1"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("normal reflectance"), std::string::npos);
    EXPECT_NE(text.out.find("R_s"), std::string::npos);
    const std::string csv = read(dir.file("out/swing.csv"));
    EXPECT_EQ(csv.rfind("thickness_nm,reflectance,absorbed_in_resist\n", 0), 0u);
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 102);  // header + 50 .. 150 by 1
    EXPECT_EQ(read(dir.file("out/swing.png")).substr(1, 3), "PNG");
    EXPECT_NE(read(dir.file("out/angles.csv")).find("angle_deg,sin,R_s,R_p"), std::string::npos);
    // At the scene's own thickness the swing curve gives the normal reflectance again.
    const std::size_t row = csv.find("\n100,");
    ASSERT_NE(row, std::string::npos);
    const std::size_t comma = csv.find(',', row + 1);
    EXPECT_NEAR(std::stod(csv.substr(comma + 1)), airy, 1e-12);
}

TEST(StackCommand, AScenewithoutAStackOrABadOneIsAUsageError) {
    TempDir dir;
    write(dir.file("bare.toml"), "[mask]\nperiod = [100.0, 100.0]\n");
    auto r = runAerial({"stack", dir.file("bare.toml")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no film stack"), std::string::npos) << r.err;
    // The whole error must be a single line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    r = runAerial({"stack", dir.file("missing.toml")});
    EXPECT_EQ(r.status, 2);
    write(dir.file("s.toml"), kScene);
    r = runAerial({"stack", dir.file("s.toml"), "--set", "stack.layer.0.k=-1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("stack.layer.0.k"), std::string::npos) << r.err;
    r = runAerial({"stack", dir.file("s.toml"), "--from", "90", "--to", "10"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("swing range"), std::string::npos) << r.err;
}

TEST(StackCommand, AnImageWithSlicesKeptHasADepthAxisAndSocsTakesTheAverageNotTheSlices) {
    TempDir dir;
    // The appended [stack] table comes after its own subtables in the base scene, which TOML
    // allows as long as [stack] itself is defined once.
    write(dir.file("s.toml"), std::string(kScene) + R"(
[stack]
slices = 3
[source]
sampling = 6
[[mask.lines]]
pitch = 200.0
width = 90.0
t = 0.0
[image]
size = [20, 4]
)");
    const auto r = runAerial({"image", dir.file("s.toml"), "-o", dir.file("out"), "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string npy = read(dir.file("out/intensity.npy"));
    EXPECT_NE(npy.find("'shape': (3, 4, 20)"), std::string::npos) << npy.substr(0, 80);
    // The npy header is padded so that the data start on a multiple of 64 bytes, which leaves the
    // file size and the data size equal modulo 64. Here the data are 240 doubles, 1920 bytes, so
    // both sides are 0.
    EXPECT_EQ(npy.size() % 64, (3 * 4 * 20 * 8) % 64);
    const std::string json = read(dir.file("out/image.json"));
    // Depths are the midpoints of three equal slices of the 100 nm resist: 100/3 · 0.5, 1.5 and
    // 2.5.
    EXPECT_NE(json.find("\"image\": \"slices\", \"depths\": [16.666666666666668, 50, "
                        "83.33333333333333]"),
              std::string::npos)
        << json;
    const auto socs =
        runAerial({"image", dir.file("s.toml"), "-o", dir.file("socs"), "-q", "--method", "socs"});
    EXPECT_EQ(socs.status, 2);
    EXPECT_NE(socs.err.find("the socs method images one depth or the thickness average"),
              std::string::npos)
        << socs.err;
    // The thickness average by kernels: the stack in the kernels, the image of the same shape.
    const auto averaged = runAerial({"image", dir.file("s.toml"), "-o", dir.file("socs-average"),
                                     "-q", "--method", "socs", "--set", "stack.average=true"});
    // The scene still asks for 3 slices, but averaging folds them into one plane, so the depth
    // axis disappears from the shape.
    ASSERT_EQ(averaged.status, 0) << averaged.err;
    EXPECT_NE(read(dir.file("socs-average/intensity.npy")).find("'shape': (4, 20)"),
              std::string::npos);
}

TEST(StackCommand, AChemicallyAmplifiedResistDevelopsAProfileWithCdsAndASidewall) {
    TempDir dir;
    const std::string scene = read(std::string(AERIAL_FIXTURE_DIR) + "/stack_car.toml");
    write(dir.file("car.toml"), scene);
    const auto r = runAerial({"image", dir.file("car.toml"), "-o", dir.file("out"), "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string profile = read(dir.file("out/profile.json"));
    EXPECT_NE(profile.find("\"feature\": \"line\""), std::string::npos) << profile;
    const double top = jsonNumberAfter(profile, "cd_top");
    const double middle = jsonNumberAfter(profile, "cd_middle");
    const double bottom = jsonNumberAfter(profile, "cd_bottom");
    const double wall = jsonNumberAfter(profile, "sidewall_deg");
    // A 90 nm line of a 180 nm pitch: the developed line is near its size at the middle and
    // wider at the bottom, where less light arrives through the absorbing resist.
    EXPECT_GT(middle, 60.0);
    EXPECT_LT(middle, 120.0);
    EXPECT_LT(top, middle);
    EXPECT_LT(middle, bottom);
    EXPECT_GT(wall, 60.0);
    // Below 90 degrees because the line widens towards its base, in agreement with the order of
    // the three CDs.
    EXPECT_LT(wall, 90.0);
    EXPECT_EQ(read(dir.file("out/profile.png")).substr(1, 3), "PNG");
    EXPECT_NE(read(dir.file("out/profile.csv")).find("x_nm,resist_height_nm"), std::string::npos);
    // Bad chemistry is refused by key.
    const auto bad = runAerial(
        {"image", dir.file("car.toml"), "-o", dir.file("bad"), "-q", "--set", "resist.mack_n=1.0"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("resist.mack_n"), std::string::npos) << bad.err;
    const auto gaussianKey = runAerial({"image", dir.file("car.toml"), "-o", dir.file("bad"), "-q",
                                        "--set", "resist.diffusion=3.0"});
    EXPECT_EQ(gaussianKey.status, 2);
    EXPECT_NE(gaussianKey.err.find("unknown key"), std::string::npos) << gaussianKey.err;
}

}  // namespace
}  // namespace aerial
