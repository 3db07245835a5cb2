// The real engine in a temporary directory, driven through flag.txt like a controller.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/engine_driver.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

using testing::EngineDriver;
using testing::readBytes;
using testing::TempDir;
using testing::withCrLf;
using namespace std::chrono_literals;

const std::string kFixture = std::string(AERIAL_FIXTURE_DIR) + "/tiny_clear_field/IN_FM.txt";

void copyFixture(const TempDir& dir) {
    testing::writeBytes(dir.file("IN_FM.txt"), readBytes(kFixture).value());
}

bool anyTableExists(const TempDir& dir) {
    for (const char* name : {"OUT_MR.xls", "OUT_MI.xls", "OUT_M.xls"}) {
        if (std::filesystem::exists(dir.path() / name)) {
            return true;
        }
    }
    return false;
}

// Expected tables of the fixture, derived by hand. N = 2 (halfInt 1), pitch 0.5, wavelength 1,
// one rectangle covering the grid, transmittance 1, na 0.5, sigma 0.
// - Spectrum: the centre [1][1] is ((1 - -1) / 2)^2 = 1. Off the centre S = -2 sin(kPi) / -2kPi
//   is about +1e-15 and C = 0, so those amplitudes print as 0.000000, and Re > 0 with Im = +0
//   gives phase atan(0) = 0 everywhere.
// - Image: pupilRadius = ((0.5 * 0.5) * 2) / 1 = 0.5 admits [1][1] alone; all 13 shifts are 0.
//   The y pass maps row 1 (0, 1) to (0.5, 0.5) (the term at x = 0 has phase exactly 0, the other
//   sample is 0), the x pass maps each column (0, 0.5) to (0.25, 0.25): II = 13 * 0.0625 / 13.
const std::string kSpectrumAxis = "\t-1.000000\t0.000000\t\n";
const std::string kExpectedAmplitude = withCrLf(
    "\x83\x74\x81\x5B\x83\x8A\x83\x47\x95\xCF\x8A\xB7\x8C\xE3\x82\xCC\x94\x67\x93\xAE\x90\x55"
    "\x95\x9D\n" +
    kSpectrumAxis + "-1.000000\t0.000000\t0.000000\t\n0.000000\t0.000000\t1.000000\t\n\n");
const std::string kExpectedPhase = withCrLf(
    "\x83\x74\x81\x5B\x83\x8A\x83\x47\x95\xCF\x8A\xB7\x8C\xE3\x82\xCC\x8C\xF5\x82\xCC\x88\xCA"
    "\x91\x8A\n" +
    kSpectrumAxis + "-1.000000\t0.000000\t0.000000\t\n0.000000\t0.000000\t0.000000\t\n\n");
const std::string kExpectedIntensity = withCrLf(
    "\x93\x8A\x89\x65\x91\x9C\x8C\xF5\x8B\xAD\x93\x78\x95\xAA\x95\x7A\x49\x49\x5B\x69\x5D\x5B"
    "\x6A\x5D\n"
    "\t-0.500000\t0.000000\t\n-0.500000\t0.062500\t0.062500\t\n"
    "0.000000\t0.062500\t0.062500\t\n\n");

TEST(JobLoopEndToEnd, RunRequestWritesTablesThenTwo) {
    TempDir dir;
    copyFixture(dir);
    EngineDriver engine(dir);
    ASSERT_TRUE(engine.waitForFlag("0"));
    engine.writeFlag("1\r\nanything after the first byte");
    ASSERT_TRUE(engine.waitForFlag("2", 30s));
    EXPECT_EQ(readBytes(dir.file("OUT_MR.xls")), kExpectedAmplitude);
    EXPECT_EQ(readBytes(dir.file("OUT_MI.xls")), kExpectedPhase);
    EXPECT_EQ(readBytes(dir.file("OUT_M.xls")), kExpectedIntensity);

    // "2" is left alone; a second "1" makes a second run that replaces the tables.
    std::filesystem::remove(dir.path() / "OUT_M.xls");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(engine.readFlag(), "2");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "OUT_M.xls"));
    engine.writeFlag("1");
    ASSERT_TRUE(engine.waitForFlag("2", 30s));
    EXPECT_EQ(readBytes(dir.file("OUT_M.xls")), kExpectedIntensity);
}

TEST(JobLoopEndToEnd, PendingRunRequestBeforeStartIsLost) {
    TempDir dir;
    copyFixture(dir);
    testing::writeBytes(dir.file("flag.txt"), "1");
    EngineDriver engine(dir);
    ASSERT_TRUE(engine.waitForFlag("0"));
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(engine.readFlag(), "0");
    EXPECT_FALSE(anyTableExists(dir));
}

TEST(JobLoopEndToEnd, ResetIsAnsweredWithZero) {
    TempDir dir;
    EngineDriver engine(dir);
    ASSERT_TRUE(engine.waitForFlag("0"));
    engine.writeFlag("3");
    EXPECT_TRUE(engine.waitForFlag("0", 5s));
    EXPECT_FALSE(anyTableExists(dir));
}

TEST(JobLoopEndToEnd, OtherFirstBytesDoNothing) {
    TempDir dir;
    copyFixture(dir);
    EngineDriver engine(dir);
    ASSERT_TRUE(engine.waitForFlag("0"));
    for (const std::string bytes : {"z", "", " 1", "\x80", "\xff", "2", "0"}) {
        engine.writeFlag(bytes);
        std::this_thread::sleep_for(1300ms);  // more than one poll
        EXPECT_EQ(engine.readFlag(), bytes) << "first byte " << static_cast<int>(bytes[0]);
    }
    EXPECT_FALSE(anyTableExists(dir));
    EXPECT_TRUE(engine.process().running());
}

TEST(JobLoopEndToEnd, EndRequestExitsWithZeroAndLeavesZ) {
    TempDir dir;
    // Arguments are ignored and nothing is printed.
    EngineDriver engine(dir, "exec >stdout.txt 2>stderr.txt; set -- --help -x;");
    ASSERT_TRUE(engine.waitForFlag("0"));
    engine.writeFlag("Z");
    const auto status = engine.process().waitFor(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(engine.readFlag(), "Z");
    EXPECT_EQ(readBytes(dir.file("stdout.txt")), "");
    EXPECT_EQ(readBytes(dir.file("stderr.txt")), "");
}

}  // namespace
}  // namespace aerial
