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

// The one exit-status scheme of every subcommand, told in `aerial --help`.
inline constexpr int kExitSuccess = 0;
// Done, but the result needs attention: warnings (check), NaN cells (run), differences
// (verify), runs that failed (sweep), no answer from an engine (drive), nothing to measure.
inline constexpr int kExitFlawed = 1;
// Nothing done: a usage error, or an input that is missing, unreadable, not a regular file or
// not what the command reads (the wrong kind of table, a malformed file, a scene whose keys or
// values are refused). Options that leave nothing to do (a cut outside the grid) are usage.
inline constexpr int kExitUsage = 2;
// An output could not be written.
inline constexpr int kExitOutput = 3;
// --strict: the input draws warnings; nothing was run.
inline constexpr int kExitStrict = 4;

// "Exit status: 0 ...; 1 ...": the scheme above as one help paragraph.
const char* exitStatusHelp();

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
