/*
 * Starts an engine process in a test's directory and talks to it through the flag file there: "1"
 * asks for a run and "2" reports it done. Waiting is polling every 10 ms against a steady clock.
 * The driver holds a reference to the directory, which therefore has to outlive it.
 */
#include "support/engine_driver.hpp"

#include <thread>

#include "support/file_bytes.hpp"

namespace aerial::testing {

std::string enginePath() {
    return AERIAL_ENGINE_PATH;
}

EngineDriver::EngineDriver(const TempDir& dir, const std::string& shellPrefix) : dir_(dir) {
    if (shellPrefix.empty()) {
        process_ = tools::ChildProcess(enginePath(), {}, dir.path().string());
    } else {
        // exec replaces the shell, so the child held here is the engine itself, under whatever
        // limits the prefix set.
        process_ = tools::ChildProcess("/bin/sh",
                                       {"-c", shellPrefix + " exec \"$0\" \"$@\"", enginePath()},
                                       dir.path().string());
    }
}

EngineDriver::EngineDriver(const TempDir& dir, const std::vector<std::string>& launcher,
                           const std::string& engine)
    : dir_(dir) {
    // `launcher` must not be empty: its first entry is the program, the rest go before the engine.
    std::vector<std::string> arguments(launcher.begin() + 1, launcher.end());
    arguments.push_back(engine);
    process_ = tools::ChildProcess(launcher.front(), arguments, dir.path().string());
}

void EngineDriver::writeFlag(const std::string& bytes) const {
    writeBytes(flagPath(), bytes);
}

std::optional<std::string> EngineDriver::readFlag() const {
    return readBytes(flagPath());
}

bool EngineDriver::waitForFlag(const std::string& bytes, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // A file that cannot be read gives no value, which equals no text, so the wait goes on.
        if (readFlag() == bytes) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

bool EngineDriver::run(std::chrono::milliseconds timeout) {
    // Idle is "0" (fresh or reset) or "2" (after a run).
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // This wait has its own 10 s limit, in addition to `timeout`.
    for (auto flag = readFlag(); flag != "0" && flag != "2"; flag = readFlag()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    // Replaces an earlier run's "2", which the wait below would otherwise take for the end of this
    // run.
    writeFlag("1");
    return waitForFlag("2", timeout);
}

}  // namespace aerial::testing
