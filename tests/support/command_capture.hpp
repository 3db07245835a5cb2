// Runs the aerial command as a subprocess and captures what it says.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace aerial::testing {

using namespace std::chrono_literals;

// The aerial command built with this test binary.
std::string aerialPath();

struct CommandResult {
    int status = -1;  // exit status; -1 when a signal ended it, -2 when it did not end in time
    std::string out;
    std::string err;
};

// Runs `program` with `arguments` in `workingDirectory`, stdout and stderr captured.
CommandResult runCaptured(const std::string& program, const std::vector<std::string>& arguments,
                          const std::string& workingDirectory,
                          std::chrono::milliseconds timeout = 300s);

// The same for the aerial command.
CommandResult runAerial(const std::vector<std::string>& arguments,
                        const std::string& workingDirectory = ".",
                        std::chrono::milliseconds timeout = 300s);

}  // namespace aerial::testing
