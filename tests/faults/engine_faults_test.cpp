// The engine beside a misbehaving controller or file system: each fault must leave it polling,
// answering and writing correct tables afterwards. A named pipe in place of IN_FM.txt holds a run
// open for exactly as long as a test needs, however fast the engine computes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "faults/input_text.hpp"
#include "support/engine_driver.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EngineDriver;
using testing::kTableNames;
using testing::readBytes;
using testing::smallInput;
using testing::tableOf;
using testing::TempDir;
using testing::writeBytes;
using tools::formatInputTable;

// The writing end of a named pipe that stands in for IN_FM.txt.
class InputPipe {
  public:
    explicit InputPipe(std::string path) : path_(std::move(path)) {
        if (mkfifo(path_.c_str(), 0600) != 0) {
            throw std::runtime_error("cannot create " + path_);
        }
    }
    ~InputPipe() { close(); }
    InputPipe(const InputPipe&) = delete;
    InputPipe& operator=(const InputPipe&) = delete;

    // True once the engine has opened the pipe for reading, i.e. a run has begun.
    bool waitForReader(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd_ >= 0) {
                ::fcntl(fd_, F_SETFL, 0);
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    void write(const std::string& bytes) {
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // End of file for the reader: the run goes on.
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    // Puts a regular file with `bytes` where the pipe was.
    void replaceWithFile(const std::string& bytes) {
        close();
        fs::remove(path_);
        writeBytes(path_, bytes);
    }

  private:
    std::string path_;
    int fd_ = -1;
};

bool waitForFile(const std::string& path, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::is_regular_file(path)) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The next run once "2" stands (EngineDriver::run first waits up to 10 s for a "0").
bool runAgain(EngineDriver& engine) {
    engine.writeFlag("1");
    return engine.waitForFlag("2", 20s);
}

void expectEndsOnRequest(EngineDriver& engine) {
    engine.writeFlag("Z");
    EXPECT_EQ(engine.process().waitFor(5s), 0);
}

TEST(EngineFaultsTest, FlagDeletedWhilePollingIsNoCode) {
    TempDir dir;
    writeBytes(dir.file("IN_FM.txt"), formatInputTable(smallInput()));
    EngineDriver engine(dir);
    ASSERT_TRUE(engine.waitForFlag("0"));
    fs::remove(engine.flagPath());

    std::this_thread::sleep_for(2500ms);  // two polls or more of a missing file
    EXPECT_TRUE(engine.process().running());
    EXPECT_FALSE(fs::exists(engine.flagPath())) << "a failed poll must not write anything";

    engine.writeFlag("1");
    ASSERT_TRUE(engine.waitForFlag("2", 20s));
    EXPECT_NE(tableOf(dir.path(), kIntensityFileName), "<missing>");
    expectEndsOnRequest(engine);
}

TEST(EngineFaultsTest, UnwritableFlagDelaysTheAnswerUntilWritable) {
    TempDir dir;
    InputPipe input(dir.file("IN_FM.txt"));
    EngineDriver engine(dir);
    ASSERT_TRUE(engine.waitForFlag("0"));
    engine.writeFlag("1");
    ASSERT_TRUE(input.waitForReader(10s));

    // While the run waits for its input, a directory takes the place of flag.txt.
    fs::remove(engine.flagPath());
    fs::create_directory(engine.flagPath());
    input.write(formatInputTable(smallInput()));
    input.close();
    ASSERT_TRUE(waitForFile(dir.file(kIntensityFileName), 20s));

    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(engine.process().running());
    EXPECT_TRUE(fs::is_directory(engine.flagPath()));

    fs::remove(engine.flagPath());
    EXPECT_TRUE(engine.waitForFlag("2", 2s)) << "the answer must follow once flag.txt is writable";
    expectEndsOnRequest(engine);
}

TEST(EngineFaultsTest, MissingInputGivesTheEmptyTables) {
    TempDir dir;
    writeBytes(dir.file("IN_FM.txt"), formatInputTable(smallInput()));
    EngineDriver engine(dir);
    ASSERT_TRUE(engine.run(20s));  // leaves a state with N = 16 behind

    fs::remove(dir.file("IN_FM.txt"));
    ASSERT_TRUE(runAgain(engine));
    // Every field reads as 0, so N = 0: the title, a line holding one tab, an empty line.
    const std::array<std::string, 3> titles = {
        "\x83\x74\x81\x5B\x83\x8A\x83\x47\x95\xCF\x8A\xB7\x8C\xE3\x82\xCC\x94\x67\x93\xAE\x90\x55"
        "\x95\x9D",
        "\x83\x74\x81\x5B\x83\x8A\x83\x47\x95\xCF\x8A\xB7\x8C\xE3\x82\xCC\x8C\xF5\x82\xCC\x88\xCA"
        "\x91\x8A",
        "\x93\x8A\x89\x65\x91\x9C\x8C\xF5\x8B\xAD\x93\x78\x95\xAA\x95\x7A\x49\x49\x5B\x69\x5D\x5B"
        "\x6A\x5D"};
    for (std::size_t k = 0; k < kTableNames.size(); ++k) {
        EXPECT_EQ(tableOf(dir.path(), kTableNames[k]), titles[k] + "\r\n\t\r\n\r\n")
            << kTableNames[k];
    }
    expectEndsOnRequest(engine);
}

TEST(EngineFaultsTest, UnwritableTableLeavesTheOthersAndTheNextRunWorks) {
    TempDir dir;
    TempDir reference;
    writeBytes(dir.file("IN_FM.txt"), formatInputTable(smallInput()));
    const auto expected = testing::referenceTables(dir.file("IN_FM.txt"), reference.path());

    fs::create_directory(dir.file(kPhaseFileName));
    EngineDriver engine(dir);
    ASSERT_TRUE(engine.run(20s));
    EXPECT_EQ(tableOf(dir.path(), kAmplitudeFileName), expected[0]);
    EXPECT_TRUE(fs::is_directory(dir.file(kPhaseFileName)));
    EXPECT_EQ(tableOf(dir.path(), kIntensityFileName), expected[2]);

    fs::remove(dir.file(kPhaseFileName));
    fs::remove(dir.file(kAmplitudeFileName));
    fs::remove(dir.file(kIntensityFileName));
    ASSERT_TRUE(runAgain(engine));
    for (std::size_t k = 0; k < kTableNames.size(); ++k) {
        EXPECT_EQ(tableOf(dir.path(), kTableNames[k]), expected[k]) << kTableNames[k];
    }
    expectEndsOnRequest(engine);
}

TEST(EngineFaultsTest, KilledDuringARunStartsCleanAgain) {
    TempDir dir;
    TempDir fresh;
    tools::InputTable second = smallInput();
    second.gridSize = 24;
    second.tiltX = 0.1;
    second.rectangles = {{0.5, -0.5, -8.0, 2.0, -1.0, 9.0, ""}};
    const std::string secondText = formatInputTable(second);

    // The same second input in a process that has seen nothing else, started now to save time.
    writeBytes(fresh.file("IN_FM.txt"), secondText);
    EngineDriver freshEngine(fresh);

    writeBytes(dir.file("IN_FM.txt"), formatInputTable(smallInput()));
    {
        EngineDriver engine(dir);
        ASSERT_TRUE(engine.run(20s));
        fs::remove(dir.file("IN_FM.txt"));
        InputPipe input(dir.file("IN_FM.txt"));
        engine.writeFlag("1");
        ASSERT_TRUE(input.waitForReader(10s));
        input.write(secondText.substr(0, secondText.size() / 2));
        engine.process().kill();  // in the middle of reading its input
        input.replaceWithFile(secondText);
    }
    ASSERT_EQ(readBytes(dir.file("flag.txt")), "1");
    const std::string staleIntensity = tableOf(dir.path(), kIntensityFileName);

    EngineDriver engine(dir);
    ASSERT_TRUE(engine.waitForFlag("0"));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(engine.readFlag(), "0") << "a \"1\" left from before the start must not run";
    EXPECT_EQ(tableOf(dir.path(), kIntensityFileName), staleIntensity);

    ASSERT_TRUE(engine.run(20s));
    ASSERT_TRUE(freshEngine.run(20s));
    for (const char* name : kTableNames) {
        EXPECT_EQ(tableOf(dir.path(), name), tableOf(fresh.path(), name)) << name;
    }
    expectEndsOnRequest(engine);
    expectEndsOnRequest(freshEngine);
}

TEST(EngineFaultsTest, RunRequestDuringARunIsLost) {
    TempDir dir;
    InputPipe input(dir.file("IN_FM.txt"));
    EngineDriver engine(dir);
    ASSERT_TRUE(engine.waitForFlag("0"));
    engine.writeFlag("1");
    ASSERT_TRUE(input.waitForReader(10s));

    engine.writeFlag("1");                // the controller asks again while the run goes on
    std::this_thread::sleep_for(1500ms);  // longer than a poll period
    const std::string text = formatInputTable(smallInput());
    input.write(text);
    input.replaceWithFile(text);  // a second run would now find a complete input
    ASSERT_TRUE(engine.waitForFlag("2", 20s));

    for (const char* name : kTableNames) {
        fs::remove(dir.file(name));
    }
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(engine.readFlag(), "2");
    for (const char* name : kTableNames) {
        EXPECT_FALSE(fs::exists(dir.file(name))) << name << " written by a second run";
    }
    expectEndsOnRequest(engine);
}

}  // namespace
}  // namespace aerial
