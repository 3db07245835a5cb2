/*
 * Gathers the subcommands into one list, calling each add function on the same application and
 * keeping the Command it returns. The functions are declared here by hand and defined elsewhere,
 * so a new subcommand needs both a declaration and an entry in the list; a declaration without a
 * definition shows up only at link time.
 */
#include "aerial/commands.hpp"

namespace aerial::tools {

// Each subcommand file defines one of these.
Command addRunCommand(CLI::App& app);
Command addDriveCommand(CLI::App& app);
Command addTemplateCommand(CLI::App& app);
Command addCheckCommand(CLI::App& app);
Command addMetricsCommand(CLI::App& app);
Command addPlotCommand(CLI::App& app);
Command addSweepCommand(CLI::App& app);
Command addVerifyCommand(CLI::App& app);
Command addLayoutCommand(CLI::App& app);
Command addWindowCommand(CLI::App& app);
Command addImageCommand(CLI::App& app);
Command addCompareCommand(CLI::App& app);
Command addKernelsCommand(CLI::App& app);
Command addTargetCommand(CLI::App& app);
Command addScoreCommand(CLI::App& app);
Command addStackCommand(CLI::App& app);
Command addIltCommand(CLI::App& app);
Command addOpcCommand(CLI::App& app);
Command addFullchipCommand(CLI::App& app);

// A braced list is evaluated from left to right, so the order of these entries is also the order
// of registration.
std::vector<Command> addAllCommands(CLI::App& app) {
    return {
        addRunCommand(app),
        addDriveCommand(app),
        addTemplateCommand(app),
        addCheckCommand(app),
        addMetricsCommand(app),
        addPlotCommand(app),
        addSweepCommand(app),
        addVerifyCommand(app),
        addLayoutCommand(app),
        addWindowCommand(app),
        addImageCommand(app),
        addCompareCommand(app),
        addKernelsCommand(app),
        addTargetCommand(app),
        addScoreCommand(app),
        addStackCommand(app),
        addIltCommand(app),
        addOpcCommand(app),
        addFullchipCommand(app),
    };
}

}  // namespace aerial::tools
