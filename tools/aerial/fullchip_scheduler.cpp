/*
 * Hands a parsed command to a Python driver run as a child process and returns the driver's exit
 * status. The command's options are turned back into an argument list and placed after a "--"
 * separator, behind the driver's own options. The driver script is looked for beside the running
 * executable, whose path it receives with --command. Script and interpreter are checked before the
 * start, so a missing one gets its own message.
 */
#include "aerial/fullchip_scheduler.hpp"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "aerial/command.hpp"
#include "study/support/child_process.hpp"

namespace aerial::tools {

namespace {

namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kRunner = "aerial-fullchip-dask.py";

// Holds back the options that the driver is given in its own form or that make no sense to repeat.
// An option left at its default has count 0 and is dropped too, so the receiving command applies
// its own default.
bool forwarded(const CLI::Option& option) {
    for (const std::string& name : option.get_lnames()) {
        if (name == "help" || name == "scheduler" || name == "threads" || name == "quiet") {
            return false;
        }
    }
    return option.count() > 0;
}

}  // namespace

std::vector<std::string> fullchipArguments(const CLI::App& command) {
    std::vector<std::string> args;
    // Positionals first, in their order, then the options: the command parses them so.
    for (const CLI::Option* option : command.get_options()) {
        if (option->nonpositional() || !forwarded(*option)) {
            continue;
        }
        for (const std::string& value : option->results()) {
            args.push_back(value);
        }
    }
    for (const CLI::Option* option : command.get_options()) {
        if (!option->nonpositional() || !forwarded(*option)) {
            continue;
        }
        // The long name is preferred: "-o,--output" comes back as --output, and the short form
        // serves an option without a long one.
        const std::string name = option->get_lnames().empty() ? "-" + option->get_snames().front()
                                                               : "--" + option->get_lnames().front();
        if (option->get_type_size_max() == 0) {
            args.push_back(name);  // a flag
            continue;
        }
        // The name is repeated before each value, so two overrides come back as --set A=1 --set
        // B=2.
        for (const std::string& value : option->results()) {
            args.push_back(name);
            args.push_back(value);
        }
    }
    return args;
}

int runFullchipOnScheduler(const CLI::App& command, const std::string& scheduler, int threads,
                           bool quiet) {
    std::error_code error;
    // The link leads to the executable file itself, so the driver is found even when the command
    // was started through a symlink or PATH.
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        throw CommandFailure("--scheduler: cannot find this program's own path (" +
                                 error.message() + ")",
                             kExitUsage);
    }
    const fs::path runner = self.parent_path() / kRunner;
    if (!fs::is_regular_file(runner, error)) {
        throw CommandFailure("--scheduler: " + runner.string() +
                                 " is missing (the Dask driver is installed beside aerial)",
                             kExitUsage);
    }
    if (access(kPython, X_OK) != 0) {
        throw CommandFailure(std::string("--scheduler needs ") + kPython +
                                 " with Dask distributed (the Debian package python3-distributed)",
                             kExitUsage);
    }
    std::vector<std::string> args = {runner.string(), "--command", self.string(), "--scheduler",
                                     scheduler};
    // Zero means no count was asked for, and the option is then left out.
    if (threads > 0) {
        args.push_back("--threads-per-tile");
        args.push_back(std::to_string(threads));
    }
    if (quiet) {
        args.push_back("--quiet");
    }
    args.push_back("--");
    for (std::string& a : fullchipArguments(command)) {
        args.push_back(std::move(a));
    }
    ProcessOptions options;
    options.quiet = false;
    try {
        ChildProcess driver(kPython, args, options);
        const int status = driver.wait();
        // A negative status is no usable exit code, so it is reported as kExitFlawed.
        return status < 0 ? kExitFlawed : status;
    } catch (const std::runtime_error& e) {
        throw CommandFailure(std::string("--scheduler: ") + e.what(), kExitUsage);
    }
}

}  // namespace aerial::tools
