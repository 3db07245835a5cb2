// Drives a real aerial-engine process through flag.txt, as a controller would.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "study/support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace aerial::testing {

using namespace std::chrono_literals;

// The engine built with this test binary.
std::string enginePath();

class EngineDriver {
  public:
    // Starts the engine in `dir`; `shellPrefix` (e.g. "ulimit -s 1024;") runs in a shell before it.
    explicit EngineDriver(const TempDir& dir, const std::string& shellPrefix = "");
    // Starts `launcher` (a program and its arguments, e.g. prlimit or setpriv) with `engine` as
    // its last argument, in `dir`.
    EngineDriver(const TempDir& dir, const std::vector<std::string>& launcher,
                 const std::string& engine);

    std::string flagPath() const { return dir_.file("flag.txt"); }
    void writeFlag(const std::string& bytes) const;
    std::optional<std::string> readFlag() const;
    // Waits until flag.txt holds exactly `bytes`; false after `timeout`.
    bool waitForFlag(const std::string& bytes, std::chrono::milliseconds timeout = 10s) const;
    // Writes "1" once the engine is idle and waits for "2".
    bool run(std::chrono::milliseconds timeout = 60s);

    tools::ChildProcess& process() { return process_; }

  private:
    const TempDir& dir_;
    tools::ChildProcess process_;
};

}  // namespace aerial::testing
