// run, check and sweep refuse an input that is no regular file with one line naming it, at once: a
// FIFO without a writer or a device would otherwise hold them for ever (or until memory runs out).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "study/inputs/input_table.hpp"
#include "support/command_capture.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::runAerial;
using testing::TempDir;

struct NotAFile {
    const char* name;
    std::string what;  // the kind the message names
    void (*make)(const std::string& path);
};

const NotAFile kKinds[] = {
    {"Fifo", "a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
    {"LinkToDevZero", "a device",
     [](const std::string& path) { fs::create_symlink("/dev/zero", path); }},
    {"LinkToDevNull", "a device",
     [](const std::string& path) { fs::create_symlink("/dev/null", path); }},
};

TEST(NonRegularInput, RunCheckAndSweepRefuseItInOneLine) {
    for (const NotAFile& kind : kKinds) {
        for (const char* command : {"run", "check", "sweep"}) {
            TempDir dir;
            const std::string input = dir.file("IN_FM.txt");
            kind.make(input);
            const auto start = std::chrono::steady_clock::now();
            // run takes the directory of IN_FM.txt, check and sweep the file.
            std::vector<std::string> args = {
                command, std::string(command) == "run" ? dir.path().string() : input};
            if (std::string(command) == "sweep") {
                args.insert(args.end(), {"--param", "na", "--values", "0.5,0.6", "--cut", "y=0",
                                         "--threshold", "0.3", "-o", dir.file("sweep")});
            }
            const auto result = runAerial(args, ".", 10s);
            EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << command << " " << kind.name;
            EXPECT_EQ(result.status, 2) << command << " " << kind.name;
            EXPECT_EQ(result.err,
                      "aerial: " + input + ": not a regular file (" + kind.what + "): not read\n")
                << command << " " << kind.name;
            EXPECT_FALSE(fs::exists(dir.file("OUT_M.xls"))) << command << " " << kind.name;
            EXPECT_FALSE(fs::exists(dir.file("sweep"))) << command << " " << kind.name;
        }
    }
}

TEST(NonRegularInput, CheckStillReadsAPipeOnItsStandardInput) {
    TempDir dir;
    tools::InputTable table;
    table.params.gridSize = 16;
    table.rectangles.push_back({1.0, 0.0, -2.0, 2.0, -2.0, 2.0, ""});
    testing::writeBytes(dir.file("table.txt"), tools::formatInputTable(table));
    const auto result = testing::runCaptured(
        "/bin/sh", {"-c", "cat table.txt | \"$0\" check -", testing::aerialPath()},
        dir.path().string(), 20s);
    EXPECT_LE(result.status, 1) << result.err;  // read (1: the table draws warnings)
    EXPECT_NE(result.out.find("gridSize"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace aerial
