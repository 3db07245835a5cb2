// The engine beside a misbehaving controller or file system, each case against the real process:
// whatever happens, a "2" means three complete tables from this run's input, nothing blocks for
// ever, nothing is written through a link, and one engine serves a directory.
//
// Ways of holding a table that work as root: a directory in its place (a rename onto a directory
// fails), or the immutable attribute (chattr +i) where the file system has it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/control/job_loop.hpp"
#include "faults/input_text.hpp"
#include "support/engine_driver.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::EngineDriver;
using testing::kTableNames;
using testing::readBytes;
using testing::smallInput;
using testing::tableOf;
using testing::TempDir;
using testing::writeBytes;
using tools::formatInputTable;

using Tables = std::array<std::string, 3>;

// A second input, different in every table.
tools::InputTable otherInput() {
    tools::InputTable t = smallInput();
    t.params.gridSize = 24;
    t.params.tiltX = 0.1;
    t.rectangles = {{0.5, -0.5, -8.0, 2.0, -1.0, 9.0, ""}};
    return t;
}

// The tables of `input` from an in-process run.
Tables expectedTables(const tools::InputTable& input) {
    // The reference run gets a directory of its own, so it leaves nothing in the one under test
    // and cannot meet an engine serving it.
    TempDir dir;
    writeBytes(dir.file("IN_FM.txt"), formatInputTable(input));
    return testing::referenceTables(dir.file("IN_FM.txt"), dir.path().string());
}

// Reads the tables in the order of kTableNames, the order the references are compared in, so one
// == covers all three. A table with no file reads as "<missing>" and therefore differs from a real
// one.
Tables tablesIn(const TempDir& dir) {
    Tables tables;
    for (std::size_t k = 0; k < kTableNames.size(); ++k) {
        tables[k] = tableOf(dir.path(), kTableNames[k]);
    }
    return tables;
}

// As a careful controller puts its input in place: whole, under another name, then renamed.
void putInput(const TempDir& dir, const std::string& bytes) {
    // The other name is in the same directory, hence on the same file system, where a rename
    // replaces IN_FM.txt in one step. An engine opening the input meanwhile gets the whole old
    // file or the whole new one.
    writeBytes(dir.file("IN_FM.next"), bytes);
    fs::rename(dir.file("IN_FM.next"), dir.file("IN_FM.txt"));
}

// Lists names only, in whatever order the directory gives them. Callers that expect none compare
// with an empty vector, so a failure prints the leftovers.
std::vector<std::string> temporaryFiles(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        // The suffix is 11 characters long, so the size check leaves out a file called just
        // ".aerial-tmp". "OUT_M.xls.aerial-tmp" has 20 characters and counts.
        if (name.size() > 11 && name.ends_with(".aerial-tmp")) {
            names.push_back(name);
        }
    }
    return names;
}

// Whole milliseconds, rounded down, on the steady clock, so that setting the system time during a
// test cannot distort the result.
long long millisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Polls every 5 ms until the condition holds or the time is up. The time limit is looked at only
// between calls, so a condition that blocks can overrun it.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline: a condition that came true during the final sleep still
    // counts, and a timeout of zero still tests once.
    return condition();
}

// Returns the status from std::system, which is not a plain exit code, so callers compare it with
// 0 only. The command goes through a shell: a path put between single quotes must not contain one
// itself.
int shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// The last step of most tests: the engine must still react to "Z" and exit with 0. A timeout gives
// an empty status, which is unequal to 0 and fails the check as well.
void expectEndsOnRequest(EngineDriver& engine) {
    engine.writeFlag("Z");
    EXPECT_EQ(engine.process().waitFor(5s), 0);
}

// A table that cannot be replaced, for as long as the object lives or until release().
class HeldTable {
  public:
    enum class Way { Directory, Immutable };

    // The immutable way needs a table that already exists, since chattr fails on a missing path
    // and the hold then falls back to a directory. Create the object after a first run if the
    // attribute is to be used.
    HeldTable(std::string path, Way way) : path_(std::move(path)), way_(way) {
        if (way_ == Way::Immutable && shell("chattr +i '" + path_ + "'") != 0) {
            way_ = Way::Directory;  // no such attribute on this file system
        }
        // A second if rather than an else, because the branch above may just have changed way_.
        // Removing the old table is no error when there is none, so this way also works before the
        // first run.
        if (way_ == Way::Directory) {
            fs::remove(path_);
            fs::create_directory(path_);
        }
        held_ = true;
    }
    // Lifts the hold even when a failed ASSERT leaves the test early. An object declared after its
    // TempDir is destroyed before it, so no immutable file is left to obstruct the removal of the
    // directory.
    ~HeldTable() { release(); }
    HeldTable(const HeldTable&) = delete;
    HeldTable& operator=(const HeldTable&) = delete;

    // May be called more than once: the tests release by hand and the destructor calls it again.
    // Afterwards an immutable table is still there with its old bytes, while after the directory
    // way nothing is left at the path.
    void release() {
        if (!held_) {
            return;
        }
        held_ = false;
        if (way_ == Way::Immutable) {
            (void)shell("chattr -i '" + path_ + "'");
        } else {
            // remove_all also takes a directory that something was put into, where a plain remove
            // would throw.
            fs::remove_all(path_);
        }
    }
    // Names the way really in force, which after a fallback is not the one asked for, so that
    // failure messages tell the truth about the run.
    const char* wayName() const {
        return way_ == Way::Immutable ? "immutable file" : "directory in its place";
    }

  private:
    std::string path_;
    Way way_;
    bool held_ = false;
};

// ---------------------------------------------------------------------------------------------
// A held table: "2" waits, "Z" and "3" are still honoured.

enum class WhileHeld { Release, End, Reset, TemporaryRemoved };

// One held table and what happens to it while the run waits. The name becomes part of the test
// name, so it may hold only letters, digits and underscores and must be unique in the suite.
struct HeldCase {
    const char* name;
    std::size_t table;  // index into kTableNames
    HeldTable::Way way;
    WhileHeld then;
};
// googletest finds this overload by its name and shows the case by name in its messages instead of
// dumping the bytes of the struct. The other case types below have one for the same reason.
void PrintTo(const HeldCase& c, std::ostream* out) {
    *out << c.name;
}

class HeldTableTest : public ::testing::TestWithParam<HeldCase> {};

// A first run leaves a full set of old tables, then the input changes and one table is held during
// the second run. Old and new tables differ everywhere, so a stale table behind a "2" cannot pass
// for a new one.
TEST_P(HeldTableTest, AnswerWaitsForAllThreeTables) {
    const HeldCase& c = GetParam();
    // Static, so that cases running in the same process compute the reference tables only once.
    static const Tables first = expectedTables(smallInput());
    static const Tables second = expectedTables(otherInput());
    TempDir dir;
    writeBytes(dir.file("IN_FM.txt"), formatInputTable(smallInput()));
    EngineDriver engine(dir);
    ASSERT_TRUE(engine.run(20s));
    ASSERT_EQ(tablesIn(dir), first);

    putInput(dir, formatInputTable(otherInput()));
    const std::string held = dir.file(kTableNames[c.table]);
    // Held only after the first run, so that the immutable way finds a file to protect, and before
    // the request, so that the run cannot slip its table in first.
    HeldTable hold(held, c.way);
    engine.writeFlag("1");
    std::this_thread::sleep_for(2500ms);  // the poll, the run and several retries
    EXPECT_EQ(engine.readFlag(), "1") << "no answer while " << hold.wayName() << " stands";
    // A failed rename must not end the engine: an engine that had died would also leave the flag
    // at "1" and pass the check above.
    EXPECT_TRUE(engine.process().running());
    // At most the held table may still have a temporary file. One belonging to another table would
    // mean that a table free to be replaced was kept back too.
    for (const std::string& name : temporaryFiles(dir)) {
        EXPECT_EQ(name, std::string(kTableNames[c.table]) + ".aerial-tmp");  // waits for its rename
    }

    switch (c.then) {
        case WhileHeld::Release: {
            // Taken before the release, so the recorded time includes the release itself, which
            // for the immutable way means running chattr.
            const auto released = Clock::now();
            hold.release();
            ASSERT_TRUE(engine.waitForFlag("2", 3s)) << hold.wayName();
            RecordProperty("release_to_answer_ms", std::to_string(millisecondsSince(released)));
            EXPECT_EQ(tablesIn(dir), second) << "after \"2\" every table is this run's";
            break;
        }
        case WhileHeld::End: {
            engine.writeFlag("Z");
            // "Z" must get through while the table is still held, since the release comes only
            // afterwards. An engine that finished its waiting run first would time out here.
            EXPECT_EQ(engine.process().waitFor(3s), 0);
            EXPECT_EQ(engine.readFlag(), "Z");
            hold.release();
            // The new table that was waiting must not stay behind as a temporary file when the
            // engine ends.
            EXPECT_EQ(temporaryFiles(dir), std::vector<std::string>{});
            // The two tables that were free must already be those of the second input. The held
            // one is left out, because its place was taken by the directory and never filled.
            for (std::size_t k = 0; k < kTableNames.size(); ++k) {
                if (k != c.table) {
                    EXPECT_EQ(tableOf(dir.path(), kTableNames[k]), second[k]) << kTableNames[k];
                }
            }
            // Returns instead of breaking: the engine has ended, so the shared ending after the
            // switch would ask a process that is gone.
            return;
        }
        case WhileHeld::Reset: {
            engine.writeFlag("3");
            // The "0" must come while the table is still held. Releasing first would let the
            // waiting run finish, and the case would no longer show that a reset drops it.
            ASSERT_TRUE(engine.waitForFlag("0", 3s));
            hold.release();
            std::this_thread::sleep_for(1500ms);
            EXPECT_EQ(engine.readFlag(), "0") << "the dropped tables must not come back";
            // Holds only for the directory way, which leaves the path empty on release. With an
            // immutable file the old table would still be there and this check would fail, so a
            // reset case must use Way::Directory.
            EXPECT_FALSE(fs::exists(held)) << "a dropped table was written after the reset";
            // After the reset a new request must work as usual and bring all three tables,
            // including the one that was dropped.
            ASSERT_TRUE(engine.run(20s));
            EXPECT_EQ(tablesIn(dir), second);
            break;
        }
        case WhileHeld::TemporaryRemoved: {
            // Someone cleans the directory of the file the new table waits in.
            ASSERT_TRUE(fs::remove(dir.file(std::string(kTableNames[c.table]) + ".aerial-tmp")));
            std::this_thread::sleep_for(600ms);  // two retries or more
            hold.release();
            // The temporary file is gone, so a rename alone can no longer deliver the table. The
            // engine has to produce its bytes again before it may answer.
            ASSERT_TRUE(engine.waitForFlag("2", 3s)) << "the table was not written again";
            EXPECT_EQ(tablesIn(dir), second);
            break;
        }
    }
    expectEndsOnRequest(engine);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldTableTest,
    ::testing::Values(
        HeldCase{"AmplitudeDirectoryReleased", 0, HeldTable::Way::Directory, WhileHeld::Release},
        HeldCase{"PhaseDirectoryReleased", 1, HeldTable::Way::Directory, WhileHeld::Release},
        HeldCase{"IntensityImmutableReleased", 2, HeldTable::Way::Immutable, WhileHeld::Release},
        HeldCase{"AmplitudeImmutableReleased", 0, HeldTable::Way::Immutable, WhileHeld::Release},
        HeldCase{"IntensityHeldThenEnd", 2, HeldTable::Way::Directory, WhileHeld::End},
        HeldCase{"PhaseHeldThenReset", 1, HeldTable::Way::Directory, WhileHeld::Reset},
        HeldCase{"IntensityTemporaryRemoved", 2, HeldTable::Way::Directory,
                 WhileHeld::TemporaryRemoved}),
    [](const ::testing::TestParamInfo<HeldCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// A full disk: a small tmpfs where this machine lets us mount one, else a file-size limit on the
// engine process (RLIMIT_FSIZE, through prlimit). Either way "2" waits until there is room.

// N 128 with a fine grating: each table is about 150 kB.
tools::InputTable largeInput() {
    // The loop gives 15 strips, each 4 wide with a gap of 4: the first runs from -60 to -56, the
    // last from 52 to 56.
    tools::InputTable t = smallInput();
    t.params.gridSize = 128;
    t.rectangles.clear();
    for (int k = -60; k < 60; k += 8) {
        t.rectangles.push_back({1.0, 0.0, static_cast<double>(k), k + 4.0, -50.0, 50.0, ""});
    }
    return t;
}

// Mounts a 200 KiB tmpfs over an existing directory, hiding what was in it. Without the right to
// mount, the object does nothing and mounted() tells the test to take the other way.
class SmallFileSystem {
  public:
    explicit SmallFileSystem(const std::string& path) : path_(path) {
        mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=200k") == 0;
    }
    // Detaches the mount even if some process still has its working directory there, where an
    // ordinary unmount would fail as busy. It has to go before the TempDir below it, which the
    // order of declaration in the test ensures.
    ~SmallFileSystem() {
        if (mounted_) {
            (void)::umount2(path_.c_str(), MNT_DETACH);
        }
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    // A remount changes the limit and keeps the files, so the engine goes on in the same directory
    // with the same temporary files.
    bool grow() { return ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT, "size=8m") == 0; }

  private:
    std::string path_;
    bool mounted_ = false;
};

TEST(EngineFaultsTest, FullDiskDelaysTheAnswerUntilThereIsRoom) {
    static const Tables expected = expectedTables(largeInput());
    // Guards both ways. A table above 120000 bytes exceeds the 100000 of the file-size limit, and
    // three tables of that size need 360000 bytes where the tmpfs has 204800.
    ASSERT_GT(expected[0].size(), 120000u) << "the tables must not fit the space given";
    TempDir dir;
    // Mounted before the engine starts and before the input is written. An engine started earlier
    // would have the hidden directory as its working directory and never meet the full disk.
    SmallFileSystem disk(dir.path().string());
    // Optional because the two ways start the engine with different arguments. Declared after the
    // disk, so the engine goes first and the mount after it.
    std::optional<EngineDriver> engine;
    std::string way;
    if (disk.mounted()) {
        way = "tmpfs of 200 KiB";
        engine.emplace(dir);
    } else {
        way = "RLIMIT_FSIZE of 100 kB";
        // Only the soft limit is lowered. The hard limit stays unlimited, so the test can raise
        // the soft one again later without being root.
        engine.emplace(dir,
                       std::vector<std::string>{"/usr/bin/prlimit", "--fsize=100000:unlimited"},
                       testing::enginePath());
    }
    RecordProperty("full_disk", way);
    writeBytes(dir.file("IN_FM.txt"), formatInputTable(largeInput()));
    ASSERT_TRUE(engine->waitForFlag("0")) << way;
    engine->writeFlag("1");
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(engine->readFlag(), "1") << way;
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends a process by default, so this also
    // checks that the engine survives the signal.
    EXPECT_TRUE(engine->process().running()) << way;
    for (std::size_t k = 0; k < kTableNames.size(); ++k) {
        const std::string table = tableOf(dir.path(), kTableNames[k]);
        // No run came before in this directory, so there are no old tables: each name must either
        // be absent or hold the complete new table. A shorter file would be a half-written one
        // under its final name.
        EXPECT_TRUE(table == "<missing>" || table == expected[k])
            << kTableNames[k] << " is torn (" << table.size() << " bytes) with " << way;
    }

    const auto room = Clock::now();
    if (disk.mounted()) {
        ASSERT_TRUE(disk.grow());
    } else {
        // prlimit replaces itself with the engine it starts, so the pid of the child is the
        // engine's own and the new limit reaches the right process.
        ASSERT_EQ(shell("/usr/bin/prlimit --pid " + std::to_string(engine->process().pid()) +
                        " --fsize=unlimited:unlimited"),
                  0);
    }
    ASSERT_TRUE(engine->waitForFlag("2", 5s)) << way;
    RecordProperty("room_to_answer_ms", std::to_string(millisecondsSince(room)));
    EXPECT_EQ(tablesIn(dir), expected) << way;
    expectEndsOnRequest(*engine);
    EXPECT_EQ(temporaryFiles(dir), std::vector<std::string>{}) << way;
}

// ---------------------------------------------------------------------------------------------
// Tables replaced in one step.

tools::InputTable gratingInput(double shift) {
    // Two bars 16 wide, moved sideways by the shift: -20 to -4 and 4 to 20 for 0, -17 to -1 and 7
    // to 23 for 3. The tables of the two shifts can therefore be told apart.
    tools::InputTable t = smallInput();
    t.params.gridSize = 64;
    t.rectangles = {{1.0, 0.0, -20.0 + shift, -4.0 + shift, -30.0, 30.0, ""},
                    {1.0, 0.0, 4.0 + shift, 20.0 + shift, -30.0, 30.0, ""}};
    return t;
}

TEST(EngineFaultsTest, ReaderPollingThroughRunsSeesOnlyCompleteTables) {
    const std::array<Tables, 2> expected = {expectedTables(gratingInput(0.0)),
                                            expectedTables(gratingInput(3.0))};
    TempDir dir;
    writeBytes(dir.file("IN_FM.txt"), formatInputTable(gratingInput(0.0)));
    EngineDriver engine(dir);
    // Runs before the reader starts, so every table exists from its first read on. From then on a
    // missing file counts as a fault, just like a partial one.
    ASSERT_TRUE(engine.run(20s));

    std::atomic<bool> stop = false;
    std::atomic<long> reads = 0;
    std::atomic<long> partial = 0;
    std::thread reader([&] {
        while (!stop) {
            for (std::size_t k = 0; k < kTableNames.size(); ++k) {
                const auto bytes = readBytes(dir.file(kTableNames[k]));
                ++reads;
                // Each table is judged alone. A reader may see one table from the new run beside
                // another from the old one, because the three are replaced one after the other;
                // only a mixture within one file is wrong.
                if (!bytes || (*bytes != expected[0][k] && *bytes != expected[1][k])) {
                    ++partial;
                }
            }
        }
    });
    constexpr int kRuns = 8;
    int answered = 0;
    for (int run = 1; run <= kRuns; ++run) {
        // Odd runs use shift 3, even runs shift 0. With 8 runs the last is even, which is why the
        // tables at the end are compared with expected[0]; an odd kRuns would need expected[1].
        putInput(dir, formatInputTable(gratingInput(run % 2 == 1 ? 3.0 : 0.0)));
        // Counted instead of asserted: a fatal ASSERT would return while the reader is still
        // joinable, and destroying such a thread ends the whole test program.
        answered += engine.run(20s) ? 1 : 0;
    }
    stop = true;
    reader.join();
    RecordProperty("reads", std::to_string(reads.load()));
    EXPECT_EQ(answered, kRuns);
    // Keeps the test from passing idly: zero partial reads mean little if the reader hardly ran.
    EXPECT_GT(reads.load(), 1000);
    EXPECT_EQ(partial.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_EQ(tablesIn(dir), expected[0]);
    expectEndsOnRequest(engine);
}

// Numbers of 150 to 290 digits make tables of megabytes, so that a kill finds one being written.
tools::InputTable hugeInput(double transmittance) {
    tools::InputTable t = smallInput();
    t.params.gridSize = 128;
    t.rectangles = {{transmittance, 0.0, -30.0, 30.0, -30.0, 30.0, ""}};
    return t;
}

TEST(EngineFaultsTest, KillDuringWritingLeavesCompleteTables) {
    const std::array<Tables, 2> expected = {expectedTables(hugeInput(1e140)),
                                            expectedTables(hugeInput(3e139))};
    // Tables below a megabyte might be written too quickly for the 5 ms polling to catch one in
    // progress.
    ASSERT_GT(expected[0][0].size(), 1000000u);
    TempDir dir;
    writeBytes(dir.file("IN_FM.txt"), formatInputTable(hugeInput(1e140)));
    {
        // This engine lives in its own block and has ended before the loop starts the next one,
        // since only one may serve the directory.
        EngineDriver engine(dir);
        ASSERT_TRUE(engine.run(60s));
        expectEndsOnRequest(engine);
    }
    constexpr int kTries = 6;
    int killedWhileWriting = 0;
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        // Index into expected as well as choice of input: try 1 gives 1 and 3e139, try 2 gives 0
        // and 1e140. The first run left the tables of 1e140, so each try replaces tables that
        // differ from its own.
        const int next = attempt % 2;
        putInput(dir, formatInputTable(hugeInput(next == 1 ? 3e139 : 1e140)));
        EngineDriver engine(dir);
        ASSERT_TRUE(engine.waitForFlag("0"));
        engine.writeFlag("1");
        const auto tableBeingWritten = [&] {
            for (const std::string& name : temporaryFiles(dir)) {
                // Only temporaries of tables count. One for another file, such as the flag, would
                // trigger the kill at a moment that proves nothing about the tables.
                if (name.starts_with("OUT_")) {
                    return true;
                }
            }
            return false;
        };
        // The kill follows in either case. If no temporary is seen in 10 s the try still checks
        // the tables, but does not count as a hit.
        if (waitUntil(tableBeingWritten, 10s)) {
            ++killedWhileWriting;
        }
        engine.process().kill();
        for (std::size_t k = 0; k < kTableNames.size(); ++k) {
            const std::string table = tableOf(dir.path(), kTableNames[k]);
            // Old or new, table by table: the kill may fall between two renames, leaving some
            // tables replaced and others not.
            EXPECT_TRUE(table == expected[0][k] || table == expected[1][k])
                << kTableNames[k] << " torn by the kill of try " << attempt << " (" << table.size()
                << " bytes)";
        }
        // The next engine removes the leftovers before its first "0".
        EngineDriver restarted(dir);
        ASSERT_TRUE(restarted.waitForFlag("0"));
        EXPECT_EQ(temporaryFiles(dir), std::vector<std::string>{}) << "try " << attempt;
        // The input of the killed run is still in place, so a fresh request must deliver exactly
        // the tables that run owed.
        ASSERT_TRUE(restarted.run(60s));
        EXPECT_EQ(tablesIn(dir), expected[next]) << "try " << attempt;
        expectEndsOnRequest(restarted);
    }
    RecordProperty("kills_while_a_table_was_written", std::to_string(killedWhileWriting));
    // With 6 tries at least 3 must have caught a table in progress; otherwise the test would pass
    // without having tested anything.
    EXPECT_GE(killedWhileWriting, kTries / 2) << "the kills must hit the writing";
}

// ---------------------------------------------------------------------------------------------
// One engine per directory.

struct SecondEngineCase {
    const char* name;
    bool firstIsWaiting;  // the first engine waits for a held table
};
void PrintTo(const SecondEngineCase& c, std::ostream* out) {
    *out << c.name;
}

class SecondEngineTest : public ::testing::TestWithParam<SecondEngineCase> {};

// Names with their modification times, so that a file added, removed or rewritten shows up.
// Sorted, because a directory is listed in no fixed order and two listings are compared with ==.
std::vector<std::pair<std::string, fs::file_time_type>> listing(const TempDir& dir) {
    std::vector<std::pair<std::string, fs::file_time_type>> entries;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        entries.emplace_back(entry.path().filename().string(), fs::last_write_time(entry.path()));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

TEST_P(SecondEngineTest, FindsTheLockTouchesNothingAndFails) {
    static const Tables expected = expectedTables(smallInput());
    TempDir dir;
    writeBytes(dir.file("IN_FM.txt"), formatInputTable(smallInput()));
    EngineDriver first(dir);
    ASSERT_TRUE(first.run(20s));
    // Empty in the idle case. Declared after the first engine, so on an early return the hold is
    // lifted before that engine is destroyed.
    std::optional<HeldTable> hold;
    if (GetParam().firstIsWaiting) {
        hold.emplace(dir.file(kIntensityFileName), HeldTable::Way::Directory);
        first.writeFlag("1");
        std::this_thread::sleep_for(1500ms);
    }
    // Taken once the first engine has settled, idle or waiting. Comparing it later also relies on
    // that engine changing no names or times meanwhile, so its retries must leave the waiting
    // temporary as it is.
    const auto before = listing(dir);
    const std::string flag = *first.readFlag();

    EngineDriver second(dir);
    const auto status = second.process().waitFor(3s);
    // Fatal, because the next line dereferences the status, which is empty if the second engine is
    // still running.
    ASSERT_TRUE(status.has_value()) << "the second engine must end at once";
    EXPECT_EQ(*status, kExitDirectoryTaken);
    EXPECT_EQ(listing(dir), before) << "the second engine touched the directory";
    EXPECT_EQ(first.readFlag(), flag);

    // Lifts the hold if there is one and does nothing otherwise. In the waiting case the pending
    // run must now finish without a new request; in the idle case a new run shows that the first
    // engine still serves.
    hold.reset();
    if (GetParam().firstIsWaiting) {
        ASSERT_TRUE(first.waitForFlag("2", 3s));
    } else {
        ASSERT_TRUE(first.run(20s));
    }
    EXPECT_EQ(tablesIn(dir), expected);

    // A killed engine leaves no stale lock.
    first.process().kill();
    EngineDriver third(dir);
    ASSERT_TRUE(third.waitForFlag("0"));
    ASSERT_TRUE(third.run(20s));
    EXPECT_EQ(tablesIn(dir), expected);
    expectEndsOnRequest(third);
}

INSTANTIATE_TEST_SUITE_P(Cases, SecondEngineTest,
                         ::testing::Values(SecondEngineCase{"BesideAnIdleEngine", false},
                                           SecondEngineCase{"BesideAWaitingEngine", true}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Files that never end or never open: only regular files are read.

struct NotAFileCase {
    const char* name;
    void (*make)(const std::string& path);
};
void PrintTo(const NotAFileCase& c, std::ostream* out) {
    *out << c.name;
}

// Opening a FIFO to read normally blocks until somebody opens it to write, and here nobody does. A
// failed ASSERT leaves only this helper, and the test goes on without the FIFO.
void makeFifo(const std::string& path) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
}
// Reading /dev/zero never reaches an end, so a reader that takes in the whole file would never
// return.
void linkToZero(const std::string& path) {
    fs::create_symlink("/dev/zero", path);
}
void linkToNull(const std::string& path) {
    fs::create_symlink("/dev/null", path);
}
void makeDirectory(const std::string& path) {
    fs::create_directory(path);
}

const NotAFileCase kNotAFile[] = {
    {"Fifo", makeFifo},
    {"LinkToDevZero", linkToZero},
    {"LinkToDevNull", linkToNull},
    {"Directory", makeDirectory},
};

class NotAFileTest : public ::testing::TestWithParam<NotAFileCase> {};

TEST_P(NotAFileTest, AsInputReadsAsAnEmptyTable) {
    // The reference is a run on a path where no file exists, so each of these inputs has to count
    // the same as an absent one.
    static const Tables empty = [] {
        TempDir scratch;
        return testing::referenceTables(scratch.file("absent.txt"), scratch.path().string());
    }();
    TempDir dir;
    EngineDriver engine(dir);
    ASSERT_TRUE(engine.waitForFlag("0"));
    // Put in place only once the engine is idle, so what is tested is the reading for a run and
    // not the start.
    GetParam().make(dir.file("IN_FM.txt"));
    const auto start = Clock::now();
    ASSERT_TRUE(engine.run(5s)) << "the run must not wait on " << GetParam().name;
    RecordProperty("answer_ms", std::to_string(millisecondsSince(start)));
    EXPECT_EQ(tablesIn(dir), empty);
    expectEndsOnRequest(engine);
}

TEST_P(NotAFileTest, AsFlagIsNoCodeAndIsReplacedByTheAnswer) {
    TempDir dir;
    writeBytes(dir.file("IN_FM.txt"), formatInputTable(smallInput()));
    EngineDriver engine(dir);
    ASSERT_TRUE(engine.waitForFlag("0"));
    fs::remove(engine.flagPath());
    GetParam().make(engine.flagPath());
    std::this_thread::sleep_for(2500ms);  // two polls or more
    EXPECT_TRUE(engine.process().running());

    // Clears the name before the request is written. remove takes a link itself and not its
    // target, and it can take the directory because that is empty.
    fs::remove(engine.flagPath());
    engine.writeFlag("1");
    ASSERT_TRUE(engine.waitForFlag("2", 5s)) << "the engine hangs on a " << GetParam().name;
    expectEndsOnRequest(engine);
}

INSTANTIATE_TEST_SUITE_P(Cases, NotAFileTest, ::testing::ValuesIn(kNotAFile),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// No write through a link: the link is replaced, the file it points to stays as it was.

struct LinkCase {
    const char* name;
    const char* linkName;
    bool beforeStart;          // planted before the engine starts (else once it is idle)
    const char* victimBytes;   // what the file the link points to holds
    const char* expectedFlag;  // flag.txt once the case has run its course
};
void PrintTo(const LinkCase& c, std::ostream* out) {
    *out << c.name;
}

const LinkCase kLinks[] = {
    {"IntensityTable", "OUT_M.xls", false, "precious data\n", "2"},
    {"AmplitudeTable", "OUT_MR.xls", true, "precious data\n", "2"},
    {"FlagBeforeStart", "flag.txt", true, "precious data\n", "2"},
    {"FlagHoldingARunRequest", "flag.txt", false, "1", "2"},
    {"TemporaryName", "OUT_MI.xls.aerial-tmp", false, "precious data\n", "2"},
};

class LinkTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkTest, IsReplacedNeverWrittenThrough) {
    const LinkCase& c = GetParam();
    static const Tables expected = expectedTables(smallInput());
    TempDir dir;
    TempDir elsewhere;
    const std::string victim = elsewhere.file("victim.txt");
    writeBytes(victim, c.victimBytes);
    writeBytes(dir.file("IN_FM.txt"), formatInputTable(smallInput()));
    const std::string link = dir.file(c.linkName);
    if (c.beforeStart) {
        fs::create_symlink(victim, link);
    }
    EngineDriver engine(dir);
    ASSERT_TRUE(engine.waitForFlag("0"));
    if (!c.beforeStart) {
        // Frees the name first, since a symlink cannot be created over an existing file. This
        // matters for flag.txt, which the engine has just written; for a name not there yet it
        // does nothing.
        fs::remove(link);
        fs::create_symlink(victim, link);
    }
    // In this case the link itself makes the request: the flag reads "1" through it, so the test
    // writes no flag of its own. It is planted only after the first "0", since a "1" from before
    // the start is not run.
    if (std::string(c.victimBytes) == "1") {
        ASSERT_TRUE(engine.waitForFlag("2", 20s));  // the request read through the link
    } else {
        ASSERT_TRUE(engine.run(20s));
    }
    EXPECT_EQ(readBytes(victim), c.victimBytes) << "written through the link " << c.linkName;
    EXPECT_EQ(engine.readFlag(), c.expectedFlag);
    EXPECT_EQ(tablesIn(dir), expected);
    const std::string name = c.linkName;
    // The temporary name is left out because a finished run keeps no file there. symlink_status
    // looks at the link itself; a status that follows links would report the victim as a regular
    // file and always pass.
    if (!name.ends_with(".aerial-tmp")) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link))) << "the link was not replaced";
    }
    expectEndsOnRequest(engine);
    // Checked again because the engine has since handled "Z" and ended, which must not touch the
    // victim either.
    EXPECT_EQ(readBytes(victim), c.victimBytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkTest, ::testing::ValuesIn(kLinks),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// A removed working directory ends the engine.

struct RemovedCase {
    const char* name;
    bool whileWaiting;  // while a held table keeps a run waiting
};
void PrintTo(const RemovedCase& c, std::ostream* out) {
    *out << c.name;
}

class RemovedDirectoryTest : public ::testing::TestWithParam<RemovedCase> {};

TEST_P(RemovedDirectoryTest, EndsTheEngine) {
    // The engine works one level below the TempDir, so the test can remove its directory while the
    // TempDir keeps its own.
    TempDir parent;
    fs::create_directory(parent.file("work"));
    const std::string work = parent.file("work");
    writeBytes(work + "/IN_FM.txt", formatInputTable(smallInput()));
    tools::ChildProcess engine(testing::enginePath(), {}, work);
    // A flag that does not exist yet gives no bytes and is unequal to "0", so this simply waits
    // for the engine to be ready.
    ASSERT_TRUE(waitUntil([&] { return readBytes(work + "/flag.txt") == "0"; }, 10s));
    if (GetParam().whileWaiting) {
        // A plain directory instead of a HeldTable: it disappears with remove_all below, and
        // nothing has to be released afterwards.
        fs::create_directory(work + "/" + kPhaseFileName);
        writeBytes(work + "/flag.txt", "1");
        std::this_thread::sleep_for(1500ms);
        ASSERT_TRUE(engine.running());
    }
    const auto removed = Clock::now();
    fs::remove_all(work);
    const auto status = engine.waitFor(4s);
    ASSERT_TRUE(status.has_value()) << "the engine polls a removed directory";
    RecordProperty("removal_to_end_ms", std::to_string(millisecondsSince(removed)));
    EXPECT_EQ(*status, kExitDirectoryGone);
    // An engine that recreated its path in order to write a table or the flag would show up here.
    EXPECT_FALSE(fs::exists(work)) << "the engine must not bring the directory back";
}

INSTANTIATE_TEST_SUITE_P(Cases, RemovedDirectoryTest,
                         ::testing::Values(RemovedCase{"WhileIdle", false},
                                           RemovedCase{"WhileWaitingForATable", true}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// An input that exists but cannot be opened is tried again for about two seconds.

struct UnreadableCase {
    const char* name;
    bool readableAgain;  // made readable one second after the request
};
void PrintTo(const UnreadableCase& c, std::ostream* out) {
    *out << c.name;
}

class UnreadableInputTest : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableInputTest, IsRetriedForABoundedTime) {
    static const Tables input = expectedTables(smallInput());
    static const Tables empty = [] {
        TempDir scratch;
        return testing::referenceTables(scratch.file("absent.txt"), scratch.path().string());
    }();
    TempDir dir;
    writeBytes(dir.file("IN_FM.txt"), formatInputTable(smallInput()));
    // Without any permission bits the file still exists but cannot be opened, which must be
    // treated differently from a missing input.
    fs::permissions(dir.file("IN_FM.txt"), fs::perms::none);
    std::optional<EngineDriver> engine;
    if (geteuid() == 0) {
        // Root reads every file: the engine runs as an unprivileged user, from a copy it can
        // reach, in a directory it may write.
        fs::permissions(dir.path(), fs::perms::all);
        // copy_file carries the permission bits over, so the copy can be executed.
        fs::copy_file(testing::enginePath(), dir.file("aerial-engine"));
        engine.emplace(dir,
                       std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534",
                                                "--regid=65534", "--clear-groups"},
                       dir.file("aerial-engine"));
    } else {
        engine.emplace(dir);
    }
    ASSERT_TRUE(engine->waitForFlag("0"));
    // Started before the request is written, so the measured time includes the wait for the next
    // poll as well as the retries.
    const auto start = Clock::now();
    engine->writeFlag("1");
    if (GetParam().readableAgain) {
        std::this_thread::sleep_for(1s);
        // Both bits are needed: the owner bit serves an engine running as the user of the test,
        // the one for others serves the unprivileged user when the test runs as root.
        fs::permissions(dir.file("IN_FM.txt"), fs::perms::owner_read | fs::perms::others_read);
    }
    ASSERT_TRUE(engine->waitForFlag("2", 6s));
    const long long waited = millisecondsSince(start);
    RecordProperty("request_to_answer_ms", std::to_string(waited));
    if (GetParam().readableAgain) {
        EXPECT_EQ(tablesIn(dir), input);
    } else {
        // The lower bound shows that the engine kept trying before it fell back to the empty
        // tables; the 6 s above are the upper bound.
        EXPECT_GE(waited, 1900) << "given up before the retries";
        EXPECT_EQ(tablesIn(dir), empty);
    }
    expectEndsOnRequest(*engine);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnreadableInputTest,
                         ::testing::Values(UnreadableCase{"ReadableAgain", true},
                                           UnreadableCase{"StaysUnreadable", false}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// The flag file itself.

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
    static const Tables expected = expectedTables(smallInput());
    TempDir dir;
    writeBytes(dir.file("IN_FM.txt"), formatInputTable(smallInput()));
    EngineDriver engine(dir);
    ASSERT_TRUE(engine.waitForFlag("0"));
    // Holds the run back long enough to exchange flag.txt before the answer is due. No table
    // exists yet, so the hold only creates the directory.
    HeldTable hold(dir.file(kAmplitudeFileName), HeldTable::Way::Directory);
    engine.writeFlag("1");
    std::this_thread::sleep_for(1500ms);  // the run waits for its first table

    // Meanwhile a directory takes the place of flag.txt.
    fs::remove(engine.flagPath());
    fs::create_directory(engine.flagPath());
    hold.release();
    // All three tables must arrive although the flag cannot be written, so a blocked answer does
    // not hold the tables back.
    ASSERT_TRUE(waitUntil([&] { return tablesIn(dir) == expected; }, 3s));

    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(engine.process().running());
    // The engine must not clear the obstacle away by itself; the directory is the test's to
    // remove.
    EXPECT_TRUE(fs::is_directory(engine.flagPath()));

    // No new request is written: the "2" that appears can only be the answer still owed for the
    // earlier run.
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
    ASSERT_TRUE(engine.run(20s));
    // Every field reads as 0, so N = 0: the title, a line holding one tab, an empty line.
    const std::array<std::string, 3> titles = {
        "\x83\x74\x81\x5B\x83\x8A\x83\x47\x95\xCF\x8A\xB7\x8C\xE3\x82\xCC\x94\x67\x93\xAE\x90\x55"
        "\x95\x9D",
        "\x83\x74\x81\x5B\x83\x8A\x83\x47\x95\xCF\x8A\xB7\x8C\xE3\x82\xCC\x8C\xF5\x82\xCC\x88\xCA"
        "\x91\x8A",
        "\x93\x8A\x89\x65\x91\x9C\x8C\xF5\x8B\xAD\x93\x78\x95\xAA\x95\x7A\x49\x49\x5B\x69\x5D\x5B"
        "\x6A\x5D"};
    // The expected text is spelled out here and not taken from referenceTables, so a mistake
    // shared by the in-process run and the engine would still be noticed.
    for (std::size_t k = 0; k < kTableNames.size(); ++k) {
        EXPECT_EQ(tableOf(dir.path(), kTableNames[k]), titles[k] + "\r\n\t\r\n\r\n")
            << kTableNames[k];
    }
    expectEndsOnRequest(engine);
}

TEST(EngineFaultsTest, KilledWhileWaitingStartsCleanAgain) {
    static const Tables expected = expectedTables(otherInput());
    TempDir dir;
    writeBytes(dir.file("IN_FM.txt"), formatInputTable(smallInput()));
    {
        EngineDriver engine(dir);
        ASSERT_TRUE(engine.run(20s));
        putInput(dir, formatInputTable(otherInput()));
        // Destroyed at the end of the block, after the kill. The directory goes with it, so the
        // amplitude table is missing when the next engine starts.
        HeldTable hold(dir.file(kAmplitudeFileName), HeldTable::Way::Directory);
        engine.writeFlag("1");
        std::this_thread::sleep_for(1500ms);
        engine.process().kill();  // while the run waits for its first table
    }
    // Confirms the starting point: the killed run was never answered, so its request is still in
    // the flag file.
    ASSERT_EQ(readBytes(dir.file("flag.txt")), "1");
    // Whatever the killed run left, with "<missing>" for the amplitude table. The next engine must
    // not change this set until it is asked to run.
    const Tables stale = tablesIn(dir);

    EngineDriver engine(dir);
    ASSERT_TRUE(engine.waitForFlag("0"));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(engine.readFlag(), "0") << "a \"1\" left from before the start must not run";
    // Neither the old request nor a leftover temporary file may turn into a table after the
    // restart.
    EXPECT_EQ(tablesIn(dir), stale);

    ASSERT_TRUE(engine.run(20s));
    EXPECT_EQ(tablesIn(dir), expected);
    expectEndsOnRequest(engine);
}

TEST(EngineFaultsTest, RunRequestWhileWaitingIsNotASecondRun) {
    TempDir dir;
    writeBytes(dir.file("IN_FM.txt"), formatInputTable(smallInput()));
    EngineDriver engine(dir);
    ASSERT_TRUE(engine.waitForFlag("0"));
    HeldTable hold(dir.file(kPhaseFileName), HeldTable::Way::Directory);
    engine.writeFlag("1");
    std::this_thread::sleep_for(1500ms);

    engine.writeFlag("1");  // the controller asks again while the run waits
    std::this_thread::sleep_for(1500ms);
    hold.release();
    ASSERT_TRUE(engine.waitForFlag("2", 3s));

    // With the tables gone, a second run started by the repeated "1" would betray itself by
    // writing them again.
    for (const char* name : kTableNames) {
        fs::remove(dir.file(name));
    }
    std::this_thread::sleep_for(2500ms);
    // A repeated request that had been queued would show here as another flag value, or below as
    // tables that came back.
    EXPECT_EQ(engine.readFlag(), "2");
    for (const char* name : kTableNames) {
        EXPECT_FALSE(fs::exists(dir.file(name))) << name << " written by a second run";
    }
    expectEndsOnRequest(engine);
}

}  // namespace
}  // namespace aerial
