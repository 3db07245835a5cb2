// Registration of every subcommand; one line per command file.
#pragma once

#include <CLI/CLI.hpp>

namespace aerial::tools {

void addAllCommands(CLI::App& app);

}  // namespace aerial::tools
