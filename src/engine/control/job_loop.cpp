#include "engine/control/job_loop.hpp"

#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/control/run.hpp"
#include "engine/model/protocol.hpp"
#include "base/parallel/thread_pool.hpp"
#include "base/platform/file_stream.hpp"
#include "base/platform/process.hpp"
#include "base/platform/sleep.hpp"

namespace aerial {

namespace {

constexpr unsigned kPollMilliseconds = 1000;
constexpr unsigned kWriteRetryMilliseconds = 100;

// One byte, no line break, replacing flag.txt in one step (a link there is replaced, not
// followed). The controller may hold the file for a moment (or have put something else in its
// place): retry until the byte is written, so that no answer is ever lost, unless the directory
// itself is gone. False then.
bool writeCode(char code) {
    while (!platform::replaceFile(kFlagFileName, std::string_view(&code, 1), true)) {
        if (!platform::workingDirectoryExists()) {
            return false;
        }
        platform::sleepMilliseconds(kWriteRetryMilliseconds);
    }
    return true;
}

// The low 8 bits of the first byte; end of file, a file that cannot be opened and anything but a
// regular file (a FIFO, a device) give 0xFF, which matches no code.
signed char pollCode() {
    int value = EOF;
    {
        platform::InputFile file(kFlagFileName);
        value = file.readByte();
    }
    return static_cast<signed char>(static_cast<unsigned char>(value & 0xFF));
}

// What a killed engine may have left: the files it was preparing, never put in place.
void removeLeftoverTemporaries(const RunFiles& files) {
    (void)platform::removeFile(platform::temporaryPathFor(kFlagFileName));
    for (const std::string& path : files.tablePaths) {
        (void)platform::removeFile(platform::temporaryPathFor(path));
    }
}

enum class PendingEnd { Placed, Reset, End, DirectoryGone };

// Puts the tables of the run that could not be put in place (held open, read-only, disk full)
// there, retrying every kPendingRetryMilliseconds with "1" still in flag.txt: a table whose
// rename failed waits complete under its temporary name; one that could not be written (disk
// full), or whose temporary file went meanwhile, is written again from the workspace's bytes.
// Meanwhile "Z" ends the engine and "3" drops them; either way the pending tables' temporary
// files are removed.
PendingEnd placePendingTables(const RunFiles& files, const Workspace& work,
                              std::vector<PendingTable>& pending) {
    for (;;) {
        std::vector<PendingTable> stillPending;
        for (PendingTable table : pending) {
            const std::string& path = files.tablePaths[table.table];
            if (!table.written) {
                table.written =
                    platform::writeTemporary(path, work.tableText[table.table], files.syncToDisk);
            }
            if (!table.written || !platform::commitTemporary(path)) {
                // A temporary file that someone removed (or replaced by something else) while it
                // waited is written again at the next retry.
                const platform::InputFile waiting(platform::temporaryPathFor(path));
                table.written = table.written && waiting.isOpen();
                stillPending.push_back(table);
            }
        }
        pending = std::move(stillPending);
        if (pending.empty()) {
            return PendingEnd::Placed;
        }
        platform::sleepMilliseconds(kPendingRetryMilliseconds);
        if (!platform::workingDirectoryExists()) {
            return PendingEnd::DirectoryGone;
        }
        const signed char code = pollCode();
        if (code == kCodeEndRequest || code == kCodeResetRequest) {
            for (const PendingTable& table : pending) {
                (void)platform::removeFile(
                    platform::temporaryPathFor(files.tablePaths[table.table]));
            }
            pending.clear();
            return code == kCodeEndRequest ? PendingEnd::End : PendingEnd::Reset;
        }
    }
}

}  // namespace

int runJobLoop(int threads) {
    platform::keepRunningOnFileSizeLimit();
    platform::DirectoryLock lock;
    if (!lock.acquire()) {
        return kExitDirectoryTaken;  // another engine serves it: touch nothing
    }
    RunFiles files = RunFiles::inWorkingDirectory();
    files.syncToDisk = true;
    removeLeftoverTemporaries(files);

    // The loop owns the one input, workspace and result of its runs, made once here: a run
    // allocates nothing and keeps the big grids off the stack.
    ThreadPool pool(threads > 0 ? threads : hardwareThreadCount());
    const std::unique_ptr<Workspace> work = Workspace::create(pool.size());
    const auto input = std::make_unique<RunInput>();
    const auto result = std::make_unique<RunResult>();

    if (!writeCode(kCodeIdle)) {
        return kExitDirectoryGone;
    }
    signed char code = 0;
    do {
        if (!platform::workingDirectoryExists()) {
            return kExitDirectoryGone;
        }
        code = pollCode();
        if (code == kCodeRunRequest) {
            RunOutcome outcome = runFromFiles(files, *work, *input, *result, &pool);
            const PendingEnd end = placePendingTables(files, *work, outcome.pendingTables);
            if (end == PendingEnd::DirectoryGone) {
                return kExitDirectoryGone;
            }
            if (end == PendingEnd::End) {
                code = kCodeEndRequest;
            } else if (!writeCode(end == PendingEnd::Placed ? kCodeRunFinished : kCodeIdle)) {
                return kExitDirectoryGone;
            }
        } else if (code == kCodeResetRequest) {
            if (!writeCode(kCodeIdle)) {
                return kExitDirectoryGone;
            }
        }
        platform::sleepMilliseconds(kPollMilliseconds);
    } while (code != kCodeEndRequest);
    return 0;
}

}  // namespace aerial
