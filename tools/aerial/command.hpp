// The subcommands of the aerial command. Each file tools/aerial/<name>_command.cpp defines one
// `add...Command` that registers its CLI11 subcommand and its callback on the application.
//
// A command's work returns its exit status, or reports failure by throwing CommandFailure: main
// prints "aerial: <message>" on stderr and exits with the given status.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <stdexcept>
#include <string>

#include "base/status/exit_status.hpp"

namespace aerial::tools {

class CommandFailure : public std::runtime_error {
  public:
    CommandFailure(const std::string& message, int exitStatus = kExitFlawed)
        : std::runtime_error(message), exitStatus_(exitStatus) {}
    int exitStatus() const { return exitStatus_; }

  private:
    int exitStatus_;
};

// A subcommand as main sees it: its parser and its work once the options are parsed. The work
// returns the exit status (kExit...) or throws CommandFailure; main returns what it returns.
struct Command {
    CLI::App* parser = nullptr;
    std::function<int()> run;
};

}  // namespace aerial::tools
