/*
 * Controls an engine through a one-byte flag file in its directory. A request first waits for an
 * idle code, then writes its own code and, for a run or a reset, polls until the answer appears.
 * All this polling goes through one wait loop, which turns a timeout, a lasting end request or the
 * end of the engine process into HandshakeTimeout. The process is optional: without it, the flag
 * file alone tells whether an engine is there.
 */
#include "study/support/handshake.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "base/platform/file_stream.hpp"
#include "base/platform/private_files.hpp"
#include "io/files/file_io.hpp"

namespace aerial::tools {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kPollInterval = 20ms;
// An engine ends about a second after the poll that read "Z", at most about two after it was
// written.
constexpr auto kEndedAfter = 3s;

std::string secondsText(std::chrono::milliseconds timeout) {
    char text[32];
    // %g: at most 13 chars, fits.
    (void)std::snprintf(text, sizeof text, "%g", std::chrono::duration<double>(timeout).count());
    return text;
}

// Why a run may be waiting: the tables whose new content stands complete beside them because
// they could not be replaced. Empty when there are none.
std::string tablesWaitingNote(const std::string& directory) {
    // Checks each table's temporary path. The error_code form does not throw, so a path that
    // cannot be examined counts as absent and the note never hides the timeout it is added to.
    std::string names;
    for (const char* name : kTableFileNames) {
        std::error_code error;
        if (fs::exists(platform::temporaryPathFor((fs::path(directory) / name).string()), error)) {
            names += (names.empty() ? "" : ", ") + std::string(name);
        }
    }
    if (names.empty()) {
        return names;
    }
    return ": the engine waits to replace " + names +
           " (open in another program, read-only, or not a file)";
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::optional<char> readFlagCode(const std::string& flagPath) {
    std::FILE* file = std::fopen(flagPath.c_str(), "rb");
    if (file == nullptr) {
        return std::nullopt;
    }
    // Kept as an int, since EOF could not be told from the byte 0xFF in a char.
    const int byte = std::fgetc(file);
    (void)std::fclose(file);  // read only: the byte is already in hand
    if (byte == EOF) {
        return std::nullopt;
    }
    return static_cast<char>(byte);
}

bool writeFlagCode(const std::string& flagPath, char code) {
    std::FILE* file = std::fopen(flagPath.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fputc(code, file) != EOF;
    // fclose comes first so that the file is closed even after a failed fputc. Its result counts
    // too, because the buffered byte may reach the file only on closing.
    return std::fclose(file) == 0 && written;
}

void writeFileAtomically(const std::string& destination, std::string_view bytes) {
    std::string error;
    if (!platform::writeFileAtomically(destination, bytes, 0666, error)) {
        throw HandshakeFileError(error);
    }
}

void copyFileAtomically(const std::string& source, const std::string& destination,
                        std::size_t maxBytes) {
    try {
        // The source is read completely before the destination is touched, so a source that is
        // missing or too large leaves the old destination in place. Read errors are rethrown as
        // the handshake's own type.
        writeFileAtomically(destination, readWholeFile(source, maxBytes));
    } catch (const FileError& e) {
        throw HandshakeFileError(e.what());
    }
}

// The controller keeps only a pointer to the engine, which therefore has to outlive it.
EngineController::EngineController(std::string directory, std::chrono::milliseconds timeout,
                                   ChildProcess* engine)
    : directory_(std::move(directory)), timeout_(timeout), engine_(engine) {}

std::string EngineController::flagPath() const {
    return (fs::path(directory_) / kFlagFileName).string();
}

// Each pass looks at the flag first and at the process and the deadline afterwards. An answer that
// is already there therefore counts even if the engine has just ended or the time is up.
void EngineController::waitFor(std::string_view codes, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    bool endSeen = false;
    auto endSeenSince = std::chrono::steady_clock::now();
    for (;;) {
        const auto code = readFlagCode(flagPath());
        if (code && codes.find(*code) != std::string_view::npos) {
            return;
        }
        // "Z" stays after the engine has ended; a starting engine would replace it at once.
        if (code == kCodeEndRequest) {
            const auto now = std::chrono::steady_clock::now();
            // The end request has to stand without a break for kEndedAfter; any other reading,
            // even an empty file, starts the count again. With Z at 0 s, an empty read at 2 s and
            // Z again just after, the wait fails no earlier than about 5 s. With a process at
            // hand, running() decides instead.
            if (!endSeen) {
                endSeen = true;
                endSeenSince = now;
            } else if (now - endSeenSince >= kEndedAfter && engine_ == nullptr) {
                throw HandshakeTimeout("the engine in " + directory_ +
                                       " has been asked to end (flag.txt holds Z)");
            }
        } else {
            endSeen = false;
        }
        if (engine_ != nullptr && !engine_->running()) {
            // The process has already ended, so a zero timeout just fetches the stored status.
            const auto status = engine_->waitFor(0ms);
            throw HandshakeTimeout("the engine in " + directory_ + " ended while waiting for " +
                                   what + " (exit status " + std::to_string(status.value_or(-1)) +
                                   ")");
        }
        // A timeout of zero means no limit.
        if (timeout_.count() > 0 && std::chrono::steady_clock::now() >= deadline) {
            throw HandshakeTimeout("no engine answered in " + directory_ + " within " +
                                   secondsText(timeout_) + " s" + tablesWaitingNote(directory_));
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

void EngineController::write(char code) {
    // Someone may hold the file for a moment; the engine itself retries the same way.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    // Tries every 100 ms for up to two seconds before giving up.
    while (!writeFlagCode(flagPath(), code)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            throw HandshakeFileError(flagPath() + ": cannot write (" + std::strerror(errno) + ")");
        }
        std::this_thread::sleep_for(100ms);
    }
}

void EngineController::waitUntilIdle() {
    // The braces build a string of the two codes; parentheses would read them as a count and a
    // character.
    waitFor(std::string{kCodeIdle, kCodeRunFinished}, "an idle engine");
}

double EngineController::run() {
    waitUntilIdle();
    // Taken after the idle wait, so time spent on an earlier run is not counted.
    const auto start = std::chrono::steady_clock::now();
    write(kCodeRunRequest);
    std::error_code error;
    // Read straight after the write, before the engine's answer changes the file's time.
    requestWritten_ = fs::last_write_time(flagPath(), error);
    if (error) {  // replaced at once by another: take the clock, a little earlier than the file's
        requestWritten_ = fs::file_time_type::clock::now() - 1s;
    }
    // A "2" left by the previous run cannot end this wait, because the request has just
    // overwritten it.
    waitFor(std::string(1, kCodeRunFinished), "the end of the run");
    return secondsSince(start);
}

double EngineController::reset() {
    waitUntilIdle();
    const auto start = std::chrono::steady_clock::now();
    write(kCodeResetRequest);
    // Only "0" is accepted here, although "2" also counts as idle before the request.
    waitFor(std::string(1, kCodeIdle), "the answer to the reset");
    return secondsSince(start);
}

std::optional<int> EngineController::stop() {
    // Without a process, a standing Z is taken as the request already made; waiting for idle would
    // then only run into an exception.
    if (engine_ != nullptr || readFlagCode(flagPath()) != kCodeEndRequest) {
        waitUntilIdle();
        write(kCodeEndRequest);
    }
    if (engine_ == nullptr) {
        return std::nullopt;
    }
    // Zero means no limit elsewhere; here it becomes 24 hours, because the process wait needs a
    // finite time.
    if (auto status = engine_->waitFor(timeout_.count() > 0 ? timeout_ : 24h)) {
        return status;
    }
    // Ended by force before the throw, so no engine goes on running after a failed stop.
    engine_->kill();
    throw HandshakeTimeout("the engine in " + directory_ + " did not end within " +
                           secondsText(timeout_) + " s after Z (killed)");
}

}  // namespace aerial::tools
