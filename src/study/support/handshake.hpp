// The controller's side of the flag.txt handshake with a running aerial-engine.
//
// Order a controller keeps: wait until the engine is idle ("0" after start or reset, "2" after a
// run), put the input table in place completely, write "1", wait for "2"; the three tables are
// complete then. A code written while a run is in progress is lost, and so is one written before
// a freshly started engine has written its "0": hence the wait for idle before every request.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/model/protocol.hpp"
#include "study/support/child_process.hpp"

namespace aerial::tools {

// No answer within the timeout, or the engine process we started ended on its own.
class HandshakeTimeout : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A file of the handshake that cannot be read or written.
class HandshakeFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The first byte of the flag file; nothing when it is missing, empty or cannot be read (the
// engine truncates and rewrites it, so a reader may find it empty for a moment).
std::optional<char> readFlagCode(const std::string& flagPath);

// Writes the one byte, no line break; false when the file could not be written.
bool writeFlagCode(const std::string& flagPath, char code);

// Writes `bytes` to `destination` under a temporary name in the same directory and renames it
// into place, so that a reader sees either the old file or the whole new one, never a part.
// Throws HandshakeFileError naming the file.
void writeFileAtomically(const std::string& destination, std::string_view bytes);

// The same with the bytes of the file `source`, refused (HandshakeFileError naming it) when it
// holds more than `maxBytes`.
void copyFileAtomically(const std::string& source, const std::string& destination,
                        std::size_t maxBytes = std::size_t(1) << 30);

class EngineController {
  public:
    // `engine`, when given, is the process serving `directory`: waits notice when it ends.
    EngineController(std::string directory, std::chrono::milliseconds timeout,
                     ChildProcess* engine = nullptr);

    std::string flagPath() const;
    // Waits until the flag file holds "0" or "2". A "Z" that stays for seconds means the engine
    // has ended: that ends the wait at once rather than at the timeout.
    void waitUntilIdle();
    // Idle, "1", "2": one run. Returns the seconds from "1" to "2".
    double run();
    // The modification time flag.txt took when run() wrote its "1": a table written by that run
    // is not older (both times come from the file system's clock).
    std::filesystem::file_time_type requestWritten() const { return requestWritten_; }
    // Idle, "3", "0". Returns the seconds from "3" to "0".
    double reset();
    // Idle, "Z" (nothing when "Z" stands already); with an engine process, waits for it to end
    // and returns its exit status.
    std::optional<int> stop();

  private:
    void waitFor(std::string_view codes, const char* what);
    void write(char code);

    std::string directory_;
    std::chrono::milliseconds timeout_;
    ChildProcess* engine_;
    std::filesystem::file_time_type requestWritten_{};
};

}  // namespace aerial::tools
