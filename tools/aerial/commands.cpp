#include "aerial/commands.hpp"

namespace aerial::tools {

// Each subcommand file defines one of these.
// void addRunCommand(CLI::App& app);
void addVerifyCommand(CLI::App& app);

void addAllCommands(CLI::App& app) {
    (void)app;
    addVerifyCommand(app);
}

}  // namespace aerial::tools
