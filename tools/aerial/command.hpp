// The subcommands of the aerial command. Each file tools/aerial/<name>_command.cpp defines one
// `add...Command` that registers its CLI11 subcommand and its callback on the application.
//
// A callback reports failure by throwing CommandFailure: main prints "aerial: <message>" on
// stderr and exits with the given status.
#pragma once

#include <CLI/CLI.hpp>
#include <stdexcept>
#include <string>

namespace aerial::tools {

class CommandFailure : public std::runtime_error {
  public:
    CommandFailure(const std::string& message, int exitStatus = 1)
        : std::runtime_error(message), exitStatus_(exitStatus) {}
    int exitStatus() const { return exitStatus_; }

  private:
    int exitStatus_;
};

// Set by a callback that wants main to exit with a status other than 0 without an error
// message (e.g. `check` with warnings).
int& commandExitStatus();

}  // namespace aerial::tools
