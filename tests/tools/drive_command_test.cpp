// aerial drive: a whole conversation with a spawned engine, a timeout with no engine, and input
// tables that an engine never sees half written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <thread>
#include <vector>

#include "study/inputs/input_table.hpp"
#include "support/command_capture.hpp"
#include "support/engine_driver.hpp"
#include "support/file_bytes.hpp"
#include "study/support/handshake.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readBytes;
using testing::runAerial;
using testing::TempDir;
using testing::writeBytes;
using tools::InputTable;

// The tables an engine run leaves in its directory. They are compared one by one with those of a
// plain run, so a table missing from this list would go unchecked.
const char* const kTables[] = {"OUT_MR.xls", "OUT_MI.xls", "OUT_M.xls"};

// One rectangle on a 32 x 32 grid. The after-answer tests depend on that size: their expected
// message asks for 32 x 32 = 1024 cells.
InputTable smallInput() {
    InputTable t;
    t.params.gridSize = 32;
    t.params.pitch = 20.0;
    t.rectangles.push_back({1.0, 0.0, -6.0, 6.0, -3.0, 3.0, "opening"});
    return t;
}

// Every rectangle row the file can hold, so that the last ones matter.
InputTable largeInput() {
    InputTable t;
    t.params.gridSize = 32;
    t.params.pitch = 20.0;
    // Tiles are laid out 31 to a row, one unit apart: i % 31 gives the column and the integer
    // division i / 31 the row. The last one, i = 975, is column 14 of row 31, so x = -2 and y =
    // 15. At 0.75 by 0.5 the tiles never touch, and the first two values repeat only every 35
    // tiles, so a lost or shifted row alters the input.
    for (int i = 0; i < 976; ++i) {
        const double x = -16.0 + (i % 31);
        const double y = -16.0 + (i / 31);
        t.rectangles.push_back({0.01 * (i % 7), 0.001 * (i % 5), x, x + 0.75, y, y + 0.5,
                                "tile " + std::to_string(i + 1)});
    }
    return t;
}

// The tables that aerial run makes of the same input, for comparison.
void expectTablesAsRunMakesThem(const TempDir& dir, const std::string& input) {
    // The reference run gets a directory of its own, so it cannot overwrite the tables being
    // checked.
    TempDir reference;
    writeBytes(reference.file("IN_FM.txt"), input);
    const auto run = runAerial({"run", "-q", reference.path().string()});
    // A failed ASSERT here leaves only this helper; the calling test goes on with its next
    // statement.
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* table : kTables) {
        const auto expected = readBytes(reference.file(table));
        // An empty optional equals another empty one, so without this check a table missing on
        // both sides would count as a match.
        ASSERT_TRUE(expected.has_value());
        // Compared inside EXPECT_TRUE so that a mismatch prints the table's name and not the whole
        // content of both files.
        EXPECT_TRUE(readBytes(dir.file(table)) == expected) << table;
    }
}

TEST(DriveCommand, SpawnResetRunAndStopEndToEnd) {
    TempDir dir;
    TempDir source;
    // Kept as a string because the copy in the directory must match it byte for byte later on.
    const std::string input = tools::formatInputTable(smallInput());
    writeBytes(source.file("table.txt"), input);
    // A "2" left from an earlier engine must not pass for the new engine's first "0".
    writeBytes(dir.file("flag.txt"), "2");

    const auto start = std::chrono::steady_clock::now();
    const auto result =
        runAerial({"drive", "--spawn", "--reset", "--input", source.file("table.txt"), "--timeout",
                   "60", dir.path().string()},
                  ".", 120s);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // The elapsed time changes from run to run, so the match stops just before the number.
    EXPECT_NE(result.out.find(dir.path().string() + ": reset answered in "), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(dir.path().string() + ": run finished in "), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(dir.path().string() + ": engine ended with status 0 after "),
              std::string::npos)
        << result.out;
    // Half of the 60 s given to --timeout: a step that sat out its whole timeout would show here
    // even if the command then succeeded.
    EXPECT_LT(seconds.count(), 30.0);
    // With --spawn the command also ends the engine it started, so the last byte in the flag is
    // "Z" and not the "2" of a finished run.
    EXPECT_EQ(readBytes(dir.file("flag.txt")), "Z");
    EXPECT_EQ(readBytes(dir.file("IN_FM.txt")), input);
    expectTablesAsRunMakesThem(dir, input);
    // The input is copied in and the tables are replaced during the run; no intermediate file may
    // outlive it.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
            << "temporary file left: " << entry.path();
    }
}

TEST(DriveCommand, RunsAndStopsAnEngineStartedByAnother) {
    TempDir dir;
    testing::EngineDriver engine(dir);
    // The engine announces itself with "0". Waiting for it keeps engine start-up out of what the
    // drive command is tested on.
    ASSERT_TRUE(engine.waitForFlag("0"));
    const std::string input = tools::formatInputTable(smallInput());
    writeBytes(dir.file("table.txt"), input);
    // The input lies in the driven directory under another name, so it still has to be copied to
    // IN_FM.txt before the run is requested.
    const auto run = runAerial({"drive", "-q", dir.path().string(), "-i", dir.file("table.txt")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    // Without --spawn the engine is left running, and its "2" stays in the flag for the next
    // request.
    EXPECT_EQ(readBytes(dir.file("flag.txt")), "2");
    expectTablesAsRunMakesThem(dir, input);

    const auto stop = runAerial({"drive", "--stop", dir.path().string()});
    ASSERT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.out, dir.path().string() + ": end requested\n");
    // The stop command reports only that the end was requested, so the engine's exit is awaited
    // separately, with status 0 expected.
    EXPECT_EQ(engine.process().waitFor(10s), 0);

    // Once ended, the engine leaves "Z": a further request fails early, not at the timeout.
    const auto start = std::chrono::steady_clock::now();
    // No input is named here: IN_FM.txt is still there from the first drive, so the only thing
    // left to fail is the handshake.
    const auto late = runAerial({"drive", dir.path().string()});
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(late.status, 1);
    EXPECT_EQ(late.err, "aerial: the engine in " + dir.path().string() +
                            " has been asked to end (flag.txt holds Z)\n");
    EXPECT_LT(seconds.count(), 10.0);
    // Asking an ended engine to stop is not an error, so --stop can be repeated.
    const auto again = runAerial({"drive", "--stop", dir.path().string()});
    EXPECT_EQ(again.status, 0) << again.err;
}

TEST(DriveCommand, NoEngineTimesOutWithItsMessage) {
    TempDir dir;
    // The input has to exist, or the command would fail with status 2 for the missing file before
    // it waited for any engine.
    writeBytes(dir.file("IN_FM.txt"), tools::formatInputTable(smallInput()));
    const auto start = std::chrono::steady_clock::now();
    const auto result = runAerial({"drive", "--timeout", "0.5", dir.path().string()});
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "aerial: no engine answered in " + dir.path().string() + " within 0.5 s\n");
    EXPECT_LT(seconds.count(), 5.0);

    // A stale "2" with no engine behind it: the run request goes unanswered.
    writeBytes(dir.file("flag.txt"), "2");
    // The old "2" looks like an engine ready for work, so the controller goes on to write its
    // request.
    const auto stale = runAerial({"drive", "-t", "0.5", dir.path().string()});
    EXPECT_EQ(stale.status, 1);
    // The "1" still in the flag shows that the request was made and that nobody took it up.
    EXPECT_EQ(readBytes(dir.file("flag.txt")), "1");
}

TEST(DriveCommand, TimeoutNamesTheTableTheEngineWaitsFor) {
    TempDir dir;
    writeBytes(dir.file("IN_FM.txt"), tools::formatInputTable(smallInput()));
    testing::EngineDriver engine(dir);
    ASSERT_TRUE(engine.waitForFlag("0"));
    // Created only after the engine has answered "0", so the obstacle is met while it replaces its
    // tables and not while it starts.
    fs::create_directory(dir.file("OUT_MI.xls"));  // cannot be replaced by a file
    const auto result = runAerial({"drive", "--timeout", "3", dir.path().string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "aerial: no engine answered in " + dir.path().string() +
                              " within 3 s: the engine waits to replace OUT_MI.xls (open in "
                              "another program, read-only, or not a file)\n");
    fs::remove(dir.file("OUT_MI.xls"));
    // The controller has given up, but the engine is still retrying. With the directory gone it
    // completes the pending request and writes "2" without being asked again.
    EXPECT_TRUE(engine.waitForFlag("2", 3s));
    // The drive command timed out and did not end the engine, so the test writes the "Z" itself.
    engine.writeFlag("Z");
    EXPECT_EQ(engine.process().waitFor(5s), 0);
}

TEST(DriveCommand, FailuresBeforeAnyHandshakeNameTheirFile) {
    TempDir dir;
    // Status 2 marks an input or argument that is refused; status 1, in the tests around this one,
    // marks an engine that does not answer or has ended.
    const auto noInput = runAerial({"drive", dir.path().string(), "-i", dir.file("none.txt")});
    EXPECT_EQ(noInput.status, 2);
    EXPECT_EQ(noInput.err, "aerial: " + dir.file("none.txt") + ": no such file\n");

    // A relative --input is the current directory's, not DIR's: the error names both.
    TempDir elsewhere;
    // The driven directory does hold an IN_FM.txt, so a lookup relative to DIR would succeed. The
    // failure below proves that the current directory is used.
    writeBytes(dir.file("IN_FM.txt"), tools::formatInputTable(smallInput()));
    const auto relative = runAerial({"drive", dir.path().string(), "--input", "IN_FM.txt"},
                                    elsewhere.path().string());
    EXPECT_EQ(relative.status, 2);
    EXPECT_EQ(relative.err, "aerial: IN_FM.txt: no such file (--input is read relative to the "
                            "current directory: " +
                                elsewhere.file("IN_FM.txt") + ", not to " + dir.path().string() +
                                ")\n");
    const auto help = runAerial({"drive", "--help"});
    EXPECT_NE(help.out.find("a relative FILE is read from the current directory, not DIR"),
              std::string::npos)
        << help.out;
    // Removed so that the next call, which names no input, finds no table in the directory either.
    fs::remove(dir.file("IN_FM.txt"));

    const auto noTable = runAerial({"drive", dir.path().string()});
    EXPECT_EQ(noTable.status, 2);
    EXPECT_EQ(noTable.err, "aerial: " + dir.file("IN_FM.txt") + ": no such file\n");

    const auto noDir = runAerial({"drive", dir.file("none")});
    EXPECT_EQ(noDir.status, 2);
    EXPECT_EQ(noDir.err, "aerial: " + dir.file("none") + ": no such directory\n");

    // The table is put back so that the engine is the only thing that can fail in the last case.
    writeBytes(dir.file("IN_FM.txt"), tools::formatInputTable(smallInput()));
    // /bin/true exits at once without touching the flag. The controller has to notice that its
    // engine is gone and report that, not a missing answer.
    const auto quitter = runAerial(
        {"drive", "--spawn", "--engine", "/bin/true", "--timeout", "20", dir.path().string()});
    EXPECT_EQ(quitter.status, 1);
    EXPECT_NE(quitter.err.find("the engine in " + dir.path().string() + " ended"),
              std::string::npos)
        << quitter.err;
}

// A sparse file of 1 GiB given as --input is refused at once, nothing copied or asked of an
// engine (it was read into memory to be copied in).
TEST(DriveCommand, AnInputFarLargerThanAnyTableIsRefused) {
    TempDir dir;
    TempDir source;
    writeBytes(source.file("huge.txt"), tools::formatInputTable(smallInput()));
    // Growing the file keeps the valid table at its start and adds zero bytes without filling the
    // disk. The limit in the message, 16777216 bytes, is 16 MiB; 1 << 30 is 1073741824, 64 times
    // as much.
    fs::resize_file(source.file("huge.txt"), std::uintmax_t(1) << 30);
    const auto start = std::chrono::steady_clock::now();
    const auto r = runAerial({"drive", "--spawn", "--input", source.file("huge.txt"),
                              dir.path().string()},
                             ".", 20s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(source.file("huge.txt") + ": 1073741824 bytes, more than the 16777216"),
              std::string::npos)
        << r.err;
    // Neither file exists, so the refusal came before the copy and before an engine could write
    // its first flag.
    EXPECT_FALSE(fs::exists(dir.file("IN_FM.txt")));
    EXPECT_FALSE(fs::exists(dir.file("flag.txt")));
}

TEST(DriveCommand, LargeInputCopiedInIsReadWhole) {
    TempDir dir;
    TempDir source;
    const std::string input = tools::formatInputTable(largeInput());
    // Guards the fixture: if the table format became shorter, the test would say so and not
    // quietly turn into a second small-input test.
    ASSERT_GT(input.size(), 40000u);
    writeBytes(source.file("large.txt"), input);
    const auto result = runAerial(
        {"drive", "--spawn", "-q", "--input", source.file("large.txt"), dir.path().string()}, ".",
        120s);
    ASSERT_EQ(result.status, 0) << result.err;
    expectTablesAsRunMakesThem(dir, input);
}

// The engine empties flag.txt before it writes its byte, and a user may delete it: the controller
// keeps waiting through both. Here the test plays the engine.
TEST(DriveCommand, ControllerWaitsThroughAMissingOrEmptyFlag) {
    TempDir dir;
    const std::string flag = dir.file("flag.txt");
    // Written before the controller exists, so that it finds an engine that looks ready.
    writeBytes(flag, "0");
    std::thread engine([&] {
        // A flag that is missing or empty differs from "1" as well, so the loop simply reads
        // again.
        while (readBytes(flag) != "1") {
            std::this_thread::sleep_for(5ms);
        }
        fs::remove(flag);
        std::this_thread::sleep_for(200ms);
        writeBytes(flag, "");
        std::this_thread::sleep_for(200ms);
        writeBytes(flag, "2");
    });
    tools::EngineController controller(dir.path().string(), 10s);
    double seconds = 0.0;
    // EXPECT and not ASSERT: leaving the test here would destroy a thread that is still joinable,
    // which terminates the program.
    EXPECT_NO_THROW(seconds = controller.run());
    engine.join();
    // The two pauses after the request add up to 400 ms, and 0.35 leaves some slack. A controller
    // that took the missing flag for an answer would return almost at once, and one fooled by the
    // empty flag after about 0.2 s.
    EXPECT_GE(seconds, 0.35);
    EXPECT_LT(seconds, 5.0);
}

// A reader that opens the file at any moment finds the old table or the new one, whole.
TEST(DriveCommand, CopiedTableIsNeverSeenHalfWritten) {
    TempDir dir;
    const std::string first = tools::formatInputTable(largeInput());
    InputTable other = largeInput();
    // The second table has 500 rectangles against 976, so the two differ in length and a partial
    // or mixed read equals neither.
    other.rectangles.resize(500);
    const std::string second = tools::formatInputTable(other);
    writeBytes(dir.file("a.txt"), first);
    writeBytes(dir.file("b.txt"), second);
    const std::string target = dir.file("IN_FM.txt");
    // The target must exist before the reader starts, because the reader counts a missing file as
    // torn.
    tools::copyFileAtomically(dir.file("a.txt"), target);

    std::atomic<bool> done{false};
    // Plain integers are enough for both counters: only the reader changes them, and the test
    // looks at them after join().
    int reads = 0;
    int torn = 0;
    std::thread reader([&] {
        while (!done) {
            const auto bytes = readBytes(target);
            ++reads;
            // A failed read counts too: replacing the table must not leave a moment in which the
            // name is gone.
            if (!bytes || (*bytes != first && *bytes != second)) {
                ++torn;
            }
        }
    });
    for (int k = 0; k < 200; ++k) {
        // The target starts as a.txt and even rounds copy b.txt, so each of the 200 copies changes
        // the content.
        tools::copyFileAtomically(dir.file(k % 2 == 0 ? "b.txt" : "a.txt"), target);
    }
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    // With hardly any reads, zero torn ones would prove nothing.
    EXPECT_GT(reads, 10);
}

}  // namespace
}  // namespace aerial

namespace aerial {
namespace {

// A stand-in engine that answers the handshake but leaves the tables to `action`, so that the
// controller's own checks after "2" are what is tested.
std::string fakeEngine(const TempDir& dir, const std::string& action) {
    const std::string path = dir.file("fake-engine");
    // The script uses flag.txt without a path, so it relies on being started in the driven
    // directory. It writes "0", polls every 20 ms for "1", runs the action, writes "2" and then
    // stays alive until "Z", as the controller expects of an engine. Errors from cat are dropped
    // because the flag may be missing for a moment.
    writeBytes(path,
               "#!/bin/sh\n"
               "printf 0 > flag.txt\n"
               "while [ \"$(cat flag.txt 2>/dev/null)\" != 1 ]; do sleep 0.02; done\n" +
                   action +
                   "\nprintf 2 > flag.txt\n"
                   "while [ \"$(cat flag.txt 2>/dev/null)\" != Z ]; do sleep 0.02; done\n");
    // The file is written as plain data and needs the execute bit before it can be spawned.
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

struct AfterAnswerCase {
    // Also used as the suffix of the test's name, so it may hold only letters and digits.
    const char* name;
    const char* action;    // what the stand-in engine does between "1" and "2"
    const char* expected;  // in the message, after the table's path
};
// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// raw bytes, pointers included.
void PrintTo(const AfterAnswerCase& c, std::ostream* out) {
    *out << c.name;
}

class DriveAfterAnswerTest : public ::testing::TestWithParam<AfterAnswerCase> {};

TEST_P(DriveAfterAnswerTest, TablesAreCheckedBeforeSuccess) {
    const AfterAnswerCase& c = GetParam();
    TempDir dir;
    TempDir engineDir;
    TempDir other;
    // Tables of an earlier run of the same input, and of another input (N 8).
    writeBytes(dir.file("IN_FM.txt"), tools::formatInputTable(smallInput()));
    // Leaves a complete and correct set of tables in the driven directory. Only their age gives
    // them away when the engine then does nothing.
    ASSERT_EQ(runAerial({"run", "-q", dir.path().string()}).status, 0);
    InputTable small = smallInput();
    small.params.gridSize = 8;
    writeBytes(other.file("IN_FM.txt"), tools::formatInputTable(small));
    ASSERT_EQ(runAerial({"run", "-q", other.path().string()}).status, 0);
    std::this_thread::sleep_for(20ms);  // the earlier tables are older than the request

    std::string action = c.action;
    const std::string otherDir = other.path().string();
    // Puts the real directory in place of the five-letter marker OTHER. The search restarts at the
    // beginning each time, so the loop ends only because the inserted path does not contain the
    // marker itself.
    for (auto at = action.find("OTHER"); at != std::string::npos; at = action.find("OTHER")) {
        action.replace(at, 5, otherDir);
    }
    // The script lives in a directory of its own, so the driven one holds nothing but input,
    // tables and flag.
    const auto result = runAerial({"drive", dir.path().string(), "--spawn", "--engine",
                                   fakeEngine(engineDir, action), "--timeout", "20"},
                                  ".", 30s);
    EXPECT_EQ(result.status, 2) << result.err;
    // OUT_M is the common beginning of all three table names, so the message may name whichever
    // table fails first.
    EXPECT_NE(result.err.find(dir.file("OUT_M") + ""), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.expected), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
}

// "true" does nothing, so the earlier tables stay and are too old. The rm pattern matches all
// three tables. cp gives the copies a fresh time, so they pass the age check and fail on size: 8 x
// 8 = 64 cells against 32 x 32 = 1024.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriveAfterAnswerTest,
    ::testing::Values(
        AfterAnswerCase{"Stale", "true", ": older than this run's request"},
        AfterAnswerCase{"Missing", "rm -f OUT_M*.xls", ": missing although the engine answered 2"},
        AfterAnswerCase{"WrongSize", "cp OTHER/OUT_M*.xls .",
                        ": holds 64 cells where this run's input asks for N x N = 1024"}),
    [](const auto& info) { return info.param.name; });

// Arguments and files that used to hang the controller or wait for ever.
TEST(DriveCommand, RefusesWhatWouldWaitForEver) {
    TempDir dir;
    writeBytes(dir.file("IN_FM.txt"), tools::formatInputTable(smallInput()));
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* expected;
    };
    const std::string fifoDir = dir.file("fifo");
    fs::create_directory(fifoDir);
    // Opening a pipe for reading blocks until someone opens it for writing, and nobody does here.
    // It sits in a directory of its own so that IN_FM.txt in the main one stays a regular file.
    ASSERT_EQ(::mkfifo((fifoDir + "/IN_FM.txt").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(dir.file("input.fifo").c_str(), 0600), 0);
    // Reading /dev/zero never reaches an end, so the kind of file has to be checked before its
    // content is read.
    fs::create_symlink("/dev/zero", dir.file("zero.txt"));
    const std::string d = dir.path().string();
    // NaN compares false with every number, so a simple range check can let it through. 0.0004 s
    // is 0.4 ms, which rounds to 0 in whole milliseconds; the message repeats it with six
    // decimals.
    const Case cases[] = {
        {"NanTimeout", {"drive", d, "--timeout", "nan"}, "--timeout nan"},
        {"TimeoutRoundingToForever", {"drive", d, "--timeout", "0.0004"}, "--timeout 0.000400"},
        {"FifoAsInputInDir", {"drive", fifoDir, "--spawn", "--timeout", "2"}, "not a regular file"},
        {"FifoAsInputFile", {"drive", d, "--input", dir.file("input.fifo")}, "not a regular file"},
        {"DevZeroAsInputFile", {"drive", d, "--input", dir.file("zero.txt")}, "not a regular file"},
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const auto result = runAerial(c.arguments, ".", 10s);
        // Refusal has to come from checking the arguments, well before the 10 s handed to
        // runAerial. The case name is added because one loop runs them all.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
        EXPECT_EQ(result.status, 2) << c.name << ": " << result.err;
        EXPECT_NE(result.err.find(c.expected), std::string::npos) << c.name << ": " << result.err;
    }
}

TEST(DriveCommand, SpawnRefusesASecondEngineAndLeavesTheFirstAlone) {
    TempDir dir;
    writeBytes(dir.file("IN_FM.txt"), tools::formatInputTable(smallInput()));
    testing::EngineDriver engine(dir);
    // The "0" shows that the first engine is up before the second one is attempted.
    ASSERT_TRUE(engine.waitForFlag("0"));
    const auto result = runAerial({"drive", dir.path().string(), "--spawn", "--timeout", "20"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "aerial: " + dir.path().string() +
                              ": an engine is already serving this directory (it holds the "
                              "directory's lock); drive it without --spawn\n");
    // A spawn normally begins with a fresh handshake, so the lock has to be tested before the flag
    // is touched, or the running engine would lose its state.
    EXPECT_EQ(engine.readFlag(), "0") << "flag.txt of the running engine was touched";
    EXPECT_TRUE(engine.process().running());
    // The same directory can still be driven after the refusal, in the way the message advises.
    const auto driven = runAerial({"drive", dir.path().string(), "--timeout", "20"});
    EXPECT_EQ(driven.status, 0) << driven.err;
    engine.writeFlag("Z");
    EXPECT_EQ(engine.process().waitFor(5s), 0);
}

TEST(DriveCommand, RelativeEngineIsFoundFromTheCallersDirectory) {
    TempDir dir;
    TempDir here;
    writeBytes(dir.file("IN_FM.txt"), tools::formatInputTable(smallInput()));
    fs::create_directory(here.file("bin"));
    // The link exists only below the caller's directory, so resolving bin/engine against the
    // driven directory would find nothing.
    fs::create_symlink(testing::enginePath(), here.file("bin/engine"));
    const auto result = runAerial(
        {"drive", dir.path().string(), "--spawn", "--engine", "bin/engine", "--timeout", "20"},
        here.path().string());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(fs::exists(dir.file("OUT_M.xls")));
}

}  // namespace
}  // namespace aerial
