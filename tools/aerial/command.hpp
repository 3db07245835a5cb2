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
#include <vector>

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

// --accuracy LEVEL of the commands that image a scene, stored in `level`; accuracySet turns it
// into the scene value it stands for (source.accuracy), or nothing when not given.
inline void addAccuracyOption(CLI::App* command, std::string& level) {
    command
        ->add_option("--accuracy", level,
                     "draft|default|fine: how finely the source is sampled when the scene gives\n"
                     "no source.sampling (CD within 0.16 / 0.05 nm of converged on the examples;\n"
                     "default takes 2-8x the time of draft, fine 2-8x the default's)")
        ->check(CLI::IsMember({"draft", "default", "fine"}));
}
inline std::vector<std::string> withAccuracy(std::vector<std::string> set,
                                             const std::string& level) {
    if (!level.empty()) {
        set.push_back("source.accuracy=\"" + level + "\"");
    }
    return set;
}

}  // namespace aerial::tools
