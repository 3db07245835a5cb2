// aerial run: the same tables as the engine, and every way a run can fail said in one line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <vector>

#include "study/inputs/input_table.hpp"
#include "support/command_capture.hpp"
#include "support/engine_driver.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readBytes;
using testing::runAerial;
using testing::TempDir;
using testing::writeBytes;
using tools::InputRectangle;
using tools::InputTable;

// The three tables a run writes; the tests compare them, look for them or check that they are
// absent.
const char* const kTables[] = {"OUT_MR.xls", "OUT_MI.xls", "OUT_M.xls"};

// A small, quick input that most tests here start from.
InputTable smallGrating() {
    InputTable t;
    t.title = "small grating";
    t.params.gridSize = 32;
    t.params.pitch = 20.0;
    t.params.na = 0.93;
    t.params.sigma = 0.6;
    for (int k = 0; k < 4; ++k) {
        t.rectangles.push_back({1.0, 0.0, -16.0 + 8 * k, -12.0 + 8 * k, -16.0, 16.0, ""});
    }
    return t;
}

// Odd N, tilt, defocus, aberrations and a complex transmittance: every term of the model.
InputTable everyTerm() {
    InputTable t;
    t.params.gridSize = 31;
    t.params.pitch = 15.0;
    t.params.na = 1.2;
    t.params.sigma = 0.85;
    t.params.tiltX = 0.07;
    t.params.tiltY = -0.03;
    t.params.defocus = 40.0;
    std::ranges::copy(std::array<double, 6>{1.0, -2.0, 3.5, 0.5, -0.25, 0.125}, t.params.aberrX);
    std::ranges::copy(std::array<double, 6>{-0.5, 1.5, 0.0, 2.0, 0.75, -1.0}, t.params.aberrY);
    // With N = 31 the window runs from -15.5 to 15.5, so this rectangle covers it completely.
    t.rectangles.push_back({1.0, 0.0, -15.5, 15.5, -15.5, 15.5, "background"});
    t.rectangles.push_back({-1.0 - 0.244949, 0.01, -3.25, 2.75, -9.0, 9.0, "att line"});
    // y1 is greater than y2 on purpose, so both programs must treat reversed edges alike.
    t.rectangles.push_back({0.3, -0.4, 4.0, 7.5, 1.0, -6.0, "reversed y"});
    return t;
}

// Gives the same input text to the engine and to `aerial run`, each in its own directory, and
// requires the three tables to be equal byte for byte. With `reference` the command gets
// --reference while the engine runs as before.
void expectSameTablesAsEngine(const std::string& input, bool reference = false) {
    TempDir engineDir;
    writeBytes(engineDir.file("IN_FM.txt"), input);
    testing::EngineDriver engine(engineDir);
    ASSERT_TRUE(engine.run());

    TempDir runDir;
    TempDir outDir;
    writeBytes(runDir.file("IN_FM.txt"), input);
    // The "tables" directory does not exist yet, so the command has to create it.
    std::vector<std::string> arguments = {"run", "-q", runDir.path().string(), "-o",
                                          (outDir.path() / "tables").string()};
    if (reference) {
        arguments.push_back("--reference");
    }
    const auto result = runAerial(arguments);
    ASSERT_EQ(result.status, 0) << result.err;
    for (const char* table : kTables) {
        const auto expected = readBytes(engineDir.file(table));
        // Without this check, a table missing on both sides would compare as two equal empty
        // results.
        ASSERT_TRUE(expected.has_value()) << table;
        // The comparison is made inside EXPECT_TRUE, so a mismatch reports the table's name and
        // not its whole contents.
        EXPECT_TRUE(readBytes((outDir.path() / "tables" / table).string()) == expected) << table;
    }
    // Sent only after the tables have been read; the process then gets up to 5 s to end.
    engine.writeFlag("Z");
    engine.process().waitFor(5s);
}

// stderr without the lines that repeat `aerial check`'s warnings ("PATH:LINE: warning: ...").
std::string withoutCheckWarnings(const std::string& err) {
    // Works line by line and keeps each newline, so callers can still count the lines that remain.
    std::string kept;
    std::size_t start = 0;
    while (start < err.size()) {
        std::size_t end = err.find('\n', start);
        // A last line without a newline runs to the end of the text.
        end = end == std::string::npos ? err.size() : end + 1;
        const std::string line = err.substr(start, end - start);
        // Lines starting with "aerial: " are the command's own messages and are kept even if they
        // contain ": warning: ".
        if (line.find(": warning: ") == std::string::npos || line.rfind("aerial: ", 0) == 0) {
            kept += line;
        }
        start = end;
    }
    return kept;
}

TEST(RunCommand, TablesMatchTheEngineForAGrating) {
    expectSameTablesAsEngine(tools::formatInputTable(smallGrating()));
}

TEST(RunCommand, TablesMatchTheEngineForEveryTermOfTheModel) {
    expectSameTablesAsEngine(tools::formatInputTable(everyTerm()));
}

// The literal evaluation of the formulas gives the engine's bytes too.
TEST(RunCommand, ReferenceRunMatchesTheEngine) {
    expectSameTablesAsEngine(tools::formatInputTable(everyTerm()), true);
}

// The examples at N = 128: a few per test, so that they run in parallel.
void expectExamplesMatchTheEngine(std::initializer_list<const char*> names) {
    // Each example goes through the full comparison, and the trace names the one that differs.
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const auto input =
            readBytes(std::string(AERIAL_SOURCE_DIR) + "/examples/" + name + "/IN_FM.txt");
        ASSERT_TRUE(input.has_value());
        expectSameTablesAsEngine(*input);
    }
}

TEST(RunCommand, ExamplesMatchTheEngineLinesAndLine) {
    expectExamplesMatchTheEngine({"dense-lines", "isolated-line"});
}

TEST(RunCommand, ExamplesMatchTheEngineContactsAndElbow) {
    expectExamplesMatchTheEngine({"contact-holes", "elbow"});
}

TEST(RunCommand, ExamplesMatchTheEnginePhaseShiftAndBinary) {
    expectExamplesMatchTheEngine({"att-psm-contact", "binary-contact"});
}

TEST(RunCommand, TablesLandBesideTheInputAndASummaryGoesToStdout) {
    TempDir dir;
    writeBytes(dir.file("IN_FM.txt"), tools::formatInputTable(smallGrating()));
    // No DIR is given, so the command has to use its working directory, which the second argument
    // sets.
    const auto result = runAerial({"run"}, dir.path().string());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(withoutCheckWarnings(result.err), "") << "only check's warnings on stderr";
    EXPECT_NE(result.out.find("N 32, 4 rectangles, "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("intensity min "), std::string::npos) << result.out;
    // The first newline is also the last character, so the summary is a single line.
    EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << "one line: " << result.out;
    for (const char* table : kTables) {
        EXPECT_TRUE(fs::is_regular_file(dir.file(table))) << table;
    }
    // Runs again over the tables just written: existing output is no error, and --quiet empties
    // stdout.
    const auto quiet = runAerial({"run", "--quiet", dir.path().string()});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
}

struct FailureCase {
    const char* name;
    // Sets up the directory before the command runs. A plain function pointer is enough because
    // the lambdas capture nothing.
    void (*prepare)(const TempDir& dir);
    std::vector<std::string> extraArguments;  // after DIR; "@" stands for the temp dir
    // In the cases below, 1 stands for tables holding NaN, 2 for input that cannot be read and 3
    // for output that cannot be written.
    int status;
    // Every part must occur somewhere in the message.
    std::vector<std::string> messageParts;  // "@" stands for the temp dir
};

void writeInput(const TempDir& dir, const InputTable& table) {
    writeBytes(dir.file("IN_FM.txt"), tools::formatInputTable(table));
}

// The directory is known only once a case runs, so the case table writes "@" and this puts the
// real path in its place, at every occurrence.
std::string expand(const std::string& text, const TempDir& dir) {
    std::string out;
    for (char ch : text) {
        out += ch == '@' ? dir.path().string() : std::string(1, ch);
    }
    return out;
}

TEST(RunCommand, EachFailureIsOneLineNamingTheFileWithItsStatus) {
    const FailureCase cases[] = {
        {"missing input", [](const TempDir&) {}, {}, 2, {"@/IN_FM.txt: no such file"}},
        {"input is a directory",
         [](const TempDir& dir) { fs::create_directory(dir.file("IN_FM.txt")); },
         {},
         2,
         {"@/IN_FM.txt: is a directory"}},
        {"table cannot be written",
         [](const TempDir& dir) {
             writeInput(dir, smallGrating());
             // A directory under the table's name makes the write fail for root too, which removed
             // permissions would not.
             fs::create_directory(dir.file("OUT_M.xls"));
         },
         {},
         3,
         {"@/OUT_M.xls: cannot write the table"}},
        {"output directory cannot be made",
         [](const TempDir& dir) {
             writeInput(dir, smallGrating());
             // "plain" is a regular file, so no directory can be created below it.
             writeBytes(dir.file("plain"), "x");
         },
         {"-o", "@/plain/tables"},
         3,
         {"@/plain/tables: cannot create the directory"}},
        {"wavelength 0: NaN in every table",
         [](const TempDir& dir) {
             InputTable t = smallGrating();
             // The grid of 32 by 32 gives the 1024 cells named in the message. All three tables
             // are affected and listed in one line, and the status is 1.
             t.params.wavelength = 0.0;
             writeInput(dir, t);
         },
         {},
         1,
         {"@/OUT_MR.xls: 1023 of 1024 cells are NaN; @/OUT_MI.xls: 1023 of 1024 cells are NaN; "
          "@/OUT_M.xls: 1024 of 1024 cells are NaN"}},
        {"na 0: NaN in the image only",
         [](const TempDir& dir) {
             InputTable t = smallGrating();
             // Here only OUT_M.xls holds NaN. The expected text runs from "aerial: " to the
             // newline, so no other table may be named.
             t.params.na = 0.0;
             writeInput(dir, t);
         },
         {},
         1,
         {"aerial: @/OUT_M.xls: 1024 of 1024 cells are NaN\n"}},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each case, so that nothing prepared for one reaches the next.
        TempDir dir;
        c.prepare(dir);
        std::vector<std::string> arguments{"run", "-q", dir.path().string()};
        for (const std::string& extra : c.extraArguments) {
            arguments.push_back(expand(extra, dir));
        }
        auto result = runAerial(arguments);
        EXPECT_EQ(result.status, c.status) << result.err;
        // The check's warnings share stderr with the failure message and have to go before the
        // lines are counted.
        result.err = withoutCheckWarnings(result.err);
        EXPECT_EQ(result.err.rfind("aerial: ", 0), 0u) << result.err;
        // Together with the prefix test above, this means one line that starts with "aerial: " and
        // nothing after it.
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
        for (const std::string& part : c.messageParts) {
            EXPECT_NE(result.err.find(expand(part, dir)), std::string::npos) << result.err;
        }
    }
}

TEST(RunCommand, UnreadableInputIsReportedNotRunAsEmpty) {
    TempDir dir;
    writeInput(dir, smallGrating());
    // The file still exists and holds a valid table, so only the missing read permission can stop
    // the run.
    fs::permissions(dir.file("IN_FM.txt"), fs::perms::none);
    // Root reads every file: run the command as an unprivileged user then.
    testing::CommandResult result;
    if (geteuid() == 0) {
        // A copy of the command in the open directory: the build tree may lie where that user
        // cannot reach.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
        const std::string command = dir.file("aerial");
        // The copy keeps the permissions of the original, so it can be executed by the other user.
        fs::copy_file(testing::aerialPath(), command);
        // Drops user, group and supplementary groups, since any of them could still grant access.
        // The working directory is "/", which that user can enter.
        result = testing::runCaptured("/usr/bin/setpriv",
                                      {"--reuid=65534", "--regid=65534", "--clear-groups", command,
                                       "run", dir.path().string()},
                                      "/");
    } else {
        result = runAerial({"run", dir.path().string()});
    }
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_NE(result.err.find(dir.file("IN_FM.txt") + ": cannot open for reading"),
              std::string::npos)
        << result.err;
    // An unreadable input must not be taken for an empty table and give output.
    EXPECT_FALSE(fs::exists(dir.file("OUT_M.xls")));
}

}  // namespace
}  // namespace aerial

namespace aerial {
namespace {

// `aerial run DIR` honours the engine's lock: while another process holds it on DIR (or on
// OUTDIR), nothing is run or written (status 2, one line naming the directory); released, the
// run goes ahead.
TEST(RunCommand, HonoursTheEnginesDirectoryLock) {
    TempDir dir;
    writeBytes(dir.file("IN_FM.txt"), tools::formatInputTable(smallGrating()));
    // Has to exist beforehand, because the second case opens and locks it.
    fs::create_directory(dir.path() / "out");
    struct Case {
        const char* locked;  // under the temp dir
        std::vector<std::string> args;
    };
    // The first case locks the input directory, the second only the output directory while the
    // input directory stays free.
    const std::vector<Case> cases = {
        {".", {"run", "-q", dir.path().string()}},
        {"out", {"run", "-q", dir.path().string(), "-o", dir.file("out")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locked);
        const std::string held = (dir.path() / c.locked).lexically_normal().string();
        // O_CLOEXEC keeps the descriptor out of the command. A flock lock belongs to the open
        // file, so an inherited descriptor would share it.
        const int fd = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // LOCK_NB makes the test fail at once, not hang, if something else already holds the lock.
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);  // as the engine takes it
        const auto refused = runAerial(c.args);
        EXPECT_EQ(refused.status, 2) << refused.err;
        EXPECT_NE(refused.err.find("an engine is running in this directory"), std::string::npos)
            << refused.err;
        for (const char* table : kTables) {
            // Both places are checked in each case, so a refused run may not leave tables in the
            // directory that was free either.
            EXPECT_FALSE(fs::exists(dir.path() / table)) << table;
            EXPECT_FALSE(fs::exists(dir.path() / "out" / table)) << table;
        }
        (void)::close(fd);
        // Closing the only descriptor released the lock, so the same arguments must now succeed.
        const auto ran = runAerial(c.args);
        EXPECT_EQ(ran.status, 0) << ran.err;
        for (const char* table : kTables) {
            // Clears the tables so that the next case's checks for absent files start from an
            // empty state. Removing a file that is not there is no error.
            fs::remove(dir.path() / table);
            fs::remove(dir.path() / "out" / table);
        }
    }
}

}  // namespace
}  // namespace aerial
