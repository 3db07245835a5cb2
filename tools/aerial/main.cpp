// aerial: the toolbox around aerial-engine.
#include <iostream>

#include "aerial/command.hpp"
#include "aerial/commands.hpp"

namespace aerial::tools {

int& commandExitStatus() {
    static int status = 0;
    return status;
}

}  // namespace aerial::tools

int main(int argc, char** argv) {
    using aerial::tools::CommandFailure;
    CLI::App app{
        "aerial: one-shot runs, a reference controller, input checks and image analysis for the\n"
        "aerial-image engine aerial-engine."};
    app.require_subcommand(1);
    app.set_version_flag("--version", "aerial 0.1.0");
    app.footer("'aerial SUBCOMMAND --help' tells each command's options, output and exit status.");
    aerial::tools::addAllCommands(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version exit 0; every usage error exits 2, whatever CLI11's own code.
        return app.exit(e) == 0 ? 0 : 2;
    } catch (const CommandFailure& e) {
        std::cerr << "aerial: " << e.what() << "\n";
        return e.exitStatus();
    } catch (const std::exception& e) {
        std::cerr << "aerial: " << e.what() << "\n";
        return 1;
    }
    return aerial::tools::commandExitStatus();
}
