#include "aerial/commands.hpp"

namespace aerial::tools {

// Each subcommand file defines one of these.
void addRunCommand(CLI::App& app);
void addDriveCommand(CLI::App& app);
void addTemplateCommand(CLI::App& app);
void addCheckCommand(CLI::App& app);
void addMetricsCommand(CLI::App& app);
void addPlotCommand(CLI::App& app);
void addSweepCommand(CLI::App& app);
void addVerifyCommand(CLI::App& app);
void addLayoutCommand(CLI::App& app);
void addWindowCommand(CLI::App& app);
void addImageCommand(CLI::App& app);
void addCompareCommand(CLI::App& app);
void addKernelsCommand(CLI::App& app);
void addTargetCommand(CLI::App& app);
void addScoreCommand(CLI::App& app);
void addStackCommand(CLI::App& app);
void addIltCommand(CLI::App& app);
void addOpcCommand(CLI::App& app);

void addAllCommands(CLI::App& app) {
    addRunCommand(app);
    addDriveCommand(app);
    addTemplateCommand(app);
    addCheckCommand(app);
    addMetricsCommand(app);
    addPlotCommand(app);
    addSweepCommand(app);
    addVerifyCommand(app);
    addLayoutCommand(app);
    addWindowCommand(app);
    addImageCommand(app);
    addCompareCommand(app);
    addKernelsCommand(app);
    addTargetCommand(app);
    addScoreCommand(app);
    addStackCommand(app);
    addIltCommand(app);
    addOpcCommand(app);
}

}  // namespace aerial::tools
