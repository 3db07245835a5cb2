// Registration of every subcommand; one line per command file.
#pragma once

#include <CLI/CLI.hpp>
#include <vector>

#include "aerial/command.hpp"

namespace aerial::tools {

// Every subcommand, registered on `app` in the order --help lists them.
std::vector<Command> addAllCommands(CLI::App& app);

}  // namespace aerial::tools
