#include "aerial/commands.hpp"

namespace aerial::tools {

// Each subcommand file defines one of these.
// void addRunCommand(CLI::App& app);
void addMetricsCommand(CLI::App& app);
void addPlotCommand(CLI::App& app);
void addSweepCommand(CLI::App& app);

void addAllCommands(CLI::App& app) {
    (void)app;
    addMetricsCommand(app);
    addPlotCommand(app);
    addSweepCommand(app);
}

}  // namespace aerial::tools
