#include "control/job_loop.hpp"

#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "control/run_files.hpp"
#include "control/run_simulation.hpp"
#include "platform/file_stream.hpp"
#include "platform/process.hpp"
#include "platform/sleep.hpp"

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
void removeLeftoverTemporaries() {
    for (const char* name :
         {kFlagFileName, kAmplitudeFileName, kPhaseFileName, kIntensityFileName}) {
        (void)platform::removeFile(platform::temporaryPathFor(outputPath(name)));
    }
}

enum class PendingEnd { Placed, Reset, End, DirectoryGone };

// Puts the tables of the run that could not be put in place (held open, read-only, disk full)
// there, retrying every kPendingRetryMilliseconds with "1" still in flag.txt: a table whose
// rename failed waits complete under its temporary name, one that could not be written (disk
// full) is written again. Meanwhile "Z" ends the engine and "3" drops them; either way the
// pending tables and their temporary files are removed.
PendingEnd placePendingTables() {
    std::vector<PendingTable>& pending = runOutcome().pendingTables;
    for (;;) {
        std::vector<PendingTable> stillPending;
        for (PendingTable& table : pending) {
            if (!table.written) {
                table.written =
                    platform::writeTemporary(table.path, table.bytes, runFiles().syncToDisk);
            }
            if (!table.written || !platform::commitTemporary(table.path)) {
                stillPending.push_back(std::move(table));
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
                (void)platform::removeFile(platform::temporaryPathFor(table.path));
            }
            pending.clear();
            return code == kCodeEndRequest ? PendingEnd::End : PendingEnd::Reset;
        }
    }
}

}  // namespace

int runJobLoop() {
    platform::keepRunningOnFileSizeLimit();
    platform::DirectoryLock lock;
    if (!lock.acquire()) {
        return kExitDirectoryTaken;  // another engine serves it: touch nothing
    }
    removeLeftoverTemporaries();
    runFiles().syncToDisk = true;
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
            runSimulation();
            const PendingEnd end = placePendingTables();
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
