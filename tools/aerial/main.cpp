// aerial: the toolbox around aerial-engine.
#include <iostream>
#include <new>
#include <vector>

#include "aerial/command.hpp"
#include "base/platform/process.hpp"
#include "aerial/commands.hpp"
#include "study/support/terminal_text.hpp"

namespace aerial::tools {

namespace {

// The subcommands' names, for the message on an unknown one.
std::string subcommandNames(const CLI::App& app) {
    std::string names;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        names += (names.empty() ? "" : ", ") + sub->get_name();
    }
    return names;
}

bool isSubcommand(const CLI::App& app, const std::string& word) {
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (sub->check_name(word)) {
            return true;
        }
    }
    return false;
}

}  // namespace

}  // namespace aerial::tools

int main(int argc, char** argv) {
    using aerial::tools::CommandFailure;
    // Past a file-size limit a write fails with EFBIG and is reported (status 3, output left
    // whole or untouched) instead of the signal ending the process mid-write.
    aerial::platform::keepRunningOnFileSizeLimit();
    // Messages quote arguments, file names and cells of the files read: no control byte of
    // theirs reaches the terminal.
    using aerial::tools::terminalText;
    CLI::App app{
        "aerial: one-shot runs, a reference controller, input checks and image analysis for the\n"
        "aerial-image engine aerial-engine."};
    app.require_subcommand(1);
    app.set_version_flag("--version", "aerial 0.1.0");
    app.footer(
        std::string("'aerial SUBCOMMAND --help' tells each command's options and output.\n\n") +
        aerial::kExitStatusHelp);
    const std::vector<aerial::tools::Command> commands = aerial::tools::addAllCommands(app);
    // The first word is the subcommand (the main command's options take no value). Name an
    // unknown one before parsing, or CLI11 would let a --help after it print the main help
    // with status 0 and a script could not tell the subcommand does not exist.
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') {
            continue;
        }
        if (!aerial::tools::isSubcommand(app, argv[i])) {
            std::cerr << "aerial: unknown subcommand '" << terminalText(argv[i])
                      << "'; the subcommands are " << aerial::tools::subcommandNames(app)
                      << " (aerial --help)\n";
            return aerial::kExitUsage;
        }
        break;
    }
    try {
        app.parse(argc, argv);
        for (const aerial::tools::Command& command : commands) {
            if (command.parser->parsed()) {
                return command.run();
            }
        }
        return aerial::kExitUsage;  // unreachable: a subcommand is required
    } catch (const CLI::RequiredError& e) {
        // No subcommand: name them rather than CLI11's bare message.
        if (argc < 2) {
            std::cerr << "aerial: a subcommand is needed: " << aerial::tools::subcommandNames(app)
                      << " (aerial --help)\n";
            return aerial::kExitUsage;
        }
        std::cerr << "aerial: " << terminalText(e.what()) << " (--help tells the usage)\n";
        return aerial::kExitUsage;
    } catch (const CLI::ParseError& e) {
        // --help and --version exit 0; every usage error is one line and exits 2, whatever
        // CLI11's own code.
        if (e.get_exit_code() == 0) {
            return app.exit(e);
        }
        std::cerr << "aerial: " << terminalText(e.what()) << " (--help tells the usage)\n";
        return aerial::kExitUsage;
    } catch (const CommandFailure& e) {
        std::cerr << "aerial: " << terminalText(e.what()) << "\n";
        return e.exitStatus();
    } catch (const std::bad_alloc&) {
        std::cerr << "aerial: " << aerial::kOutOfMemoryProblem << "\n";
        return aerial::kExitFlawed;
    } catch (const std::exception& e) {
        std::cerr << "aerial: " << terminalText(e.what()) << "\n";
        return aerial::kExitFlawed;
    }
}
