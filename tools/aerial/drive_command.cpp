// aerial drive: the reference controller for an aerial-engine serving a directory.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>

#include "aerial/command.hpp"
#include "study/analysis/result_table_reader.hpp"
#include "engine/input/input_layout.hpp"
#include "study/inputs/input_check.hpp"
#include "engine/model/protocol.hpp"
#include "base/platform/process.hpp"
#include "study/support/child_process.hpp"
#include "study/support/handshake.hpp"
#include "study/support/single_run.hpp"

namespace aerial::tools {

namespace {

namespace fs = std::filesystem;


// CLI11 fills these through references bound in addDriveCommand. run, reset and stop are
// independent wishes, and drive() decides from them together with input whether a run takes place.
struct DriveOptions {
    std::string directory = ".";
    std::string input;
    bool run = false;
    bool reset = false;
    bool stop = false;
    double timeoutSeconds = 600.0;
    bool spawn = false;
    std::string engine;
    bool quiet = false;
};

std::string enginePath(const DriveOptions& options) {
    if (!options.engine.empty()) {
        // The engine starts in DIR: a relative name means one from here, not from there.
        std::error_code error;
        const fs::path absolute = fs::absolute(options.engine, error);
        return error ? options.engine : absolute.string();
    }
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        throw CommandFailure("cannot find the aerial executable (" + error.message() +
                                 "); give the engine with --engine PATH",
                             kExitUsage);
    }
    return (self.parent_path() / "aerial-engine").string();
}

std::string secondsText(double seconds) {
    // At 1e26 the text would be 27 digits, ".00" and " s", 32 characters in all, which leaves no
    // room for the terminating null.
    char text[32];
    // An elapsed time, far below the 1e26 s that would not fit.
    (void)std::snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

// N as the engine reads it from `inputPath` (capped at 128; 0 and below give empty tables).
int gridSizeOf(const std::string& inputPath) {
    const auto check = checkInputTable(inputPath);
    if (!check) {
        throw CommandFailure(
            inputFileProblem(inputPath).value_or(inputPath + ": cannot read the input table"),
            kExitUsage);
    }
    return std::max(static_cast<int>(check->parameters[kGridSizeIndex].value), 0);
}

// After "2": the three tables stand, none is older than the request, each holds N x N cells.
void checkTables(const std::string& dir, int gridSize, fs::file_time_type requested) {
    for (const char* name : {kAmplitudeFileName, kPhaseFileName, kIntensityFileName}) {
        const std::string path = (fs::path(dir) / name).string();
        std::error_code error;
        if (!fs::is_regular_file(path, error)) {
            throw CommandFailure(path + ": missing although the engine answered 2", kExitUsage);
        }
        const auto written = fs::last_write_time(path, error);
        if (error || written < requested) {
            throw CommandFailure(path + ": older than this run's request: not this run's table",
                                 kExitUsage);
        }
        ResultTable table;
        try {
            table = readResultTable(path);
        } catch (const std::exception& e) {
            throw CommandFailure(e.what(), kExitUsage);
        }
        const std::size_t cells =
            static_cast<std::size_t>(gridSize) * static_cast<std::size_t>(gridSize);
        if (table.size != gridSize || table.values.size() != cells) {
            throw CommandFailure(
                path + ": holds " + std::to_string(table.values.size()) +
                    " cells where this run's input asks for N x N = " + std::to_string(cells),
                kExitUsage);
        }
    }
}

// 1000 rows of a few cells, generously: 16 KiB a row.
constexpr std::uintmax_t kLargestDriveInput = std::uintmax_t(16) << 20;

int drive(const DriveOptions& options) {
    const std::string& dir = options.directory;
    if (!fs::is_directory(dir)) {
        throw CommandFailure(dir + ": no such directory", kExitUsage);
    }
    if (!options.input.empty()) {
        if (auto problem = inputFileProblem(options.input)) {
            // A relative FILE is the current directory's, not DIR's: name where it was looked for.
            if (fs::path(options.input).is_relative()) {
                std::error_code error;
                const fs::path resolved = fs::absolute(options.input, error);
                *problem += " (--input is read relative to the current directory: " +
                            (error ? options.input : resolved.string()) + ", not to " + dir + ")";
            }
            throw CommandFailure(*problem, kExitUsage);
        }
        // An engine input is at most 1000 rows of a few cells: a file far larger is not one, and
        // copying it in would hold it all in memory.
        std::error_code error;
        const auto bytes = fs::file_size(options.input, error);
        if (!error && bytes > kLargestDriveInput) {
            throw CommandFailure(options.input + ": " + std::to_string(bytes) +
                                     " bytes, more than the " + std::to_string(kLargestDriveInput) +
                                     " an engine input can need (" +
                                     std::to_string(kLastFilledRow) + " rows of cells)",
                                 kExitUsage);
        }
    }
    // Rounded to whole milliseconds below, where 0 means waiting for ever.
    const double timeoutSeconds = options.timeoutSeconds;
    if (std::isnan(timeoutSeconds) ||
        (timeoutSeconds > 0.0 && std::llround(timeoutSeconds * 1000.0) == 0)) {
        throw CommandFailure("--timeout " + std::to_string(timeoutSeconds) +
                                 ": not a number of seconds of at least 0.001 (0 waits for ever)",
                             kExitUsage);
    }
    const bool run = options.run || !options.input.empty() || (!options.reset && !options.stop);
    if (run && options.input.empty()) {
        // The engine would read a missing table as an empty one.
        if (auto problem = inputFileProblem((fs::path(dir) / kInputFileName).string())) {
            throw CommandFailure(*problem, kExitUsage);
        }
    }
    auto say = [&options](const std::string& line) {
        if (!options.quiet) {
            std::cout << line << std::endl;
        }
    };
    // --timeout is checked to lie in [0, one year], so this rounds to the nearest ms, halves up.
    const auto timeout = std::chrono::milliseconds(std::llround(options.timeoutSeconds * 1000.0));

    ChildProcess engine;
    if (options.spawn) {
        // Before anything is touched: a second engine would find the lock and end, but the
        // flag.txt removed below belongs to the first.
        if (platform::directoryLockedByOther(dir.c_str())) {
            throw CommandFailure(dir +
                                     ": an engine is already serving this directory (it holds "
                                     "the directory's lock); drive it without --spawn",
                                 kExitUsage);
        }
        const std::string program = enginePath(options);
        if (access(program.c_str(), X_OK) != 0) {
            throw CommandFailure(program + ": no engine there (give it with --engine PATH)",
                                 kExitUsage);
        }
        // A flag.txt left from earlier must not pass for the new engine's first "0".
        std::error_code error;
        fs::remove(fs::path(dir) / kFlagFileName, error);
        if (error) {
            throw CommandFailure(
                (fs::path(dir) / kFlagFileName).string() + ": cannot remove (" + error.message() + ")",
                kExitUsage);
        }
        try {
            engine = ChildProcess(program, {}, dir);
        } catch (const std::exception& e) {
            throw CommandFailure(e.what(), kExitUsage);
        }
    }

    EngineController controller(dir, timeout, options.spawn ? &engine : nullptr);
    try {
        if (options.reset) {
            say(dir + ": reset answered in " + secondsText(controller.reset()));
        }
        if (run) {
            controller.waitUntilIdle();
            const std::string input = (fs::path(dir) / kInputFileName).string();
            if (!options.input.empty()) {
                copyFileAtomically(options.input, input, kLargestDriveInput);
            }
            const int gridSize = gridSizeOf(input);
            const double seconds = controller.run();
            checkTables(dir, gridSize, controller.requestWritten());
            say(dir + ": run finished in " + secondsText(seconds));
        }
        if (options.stop || options.spawn) {
            const auto start = std::chrono::steady_clock::now();
            const auto status = controller.stop();
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (status) {
                say(dir + ": engine ended with status " + std::to_string(*status) + " after " +
                    secondsText(seconds));
            } else {
                say(dir + ": end requested");
            }
        }
    } catch (const HandshakeTimeout& e) {
        throw CommandFailure(e.what(), kExitFlawed);
    } catch (const HandshakeFileError& e) {
        throw CommandFailure(e.what(), kExitUsage);
    }
    return kExitSuccess;
}

}  // namespace

Command addDriveCommand(CLI::App& app) {
    auto options = std::make_shared<DriveOptions>();
    CLI::App* drive = app.add_subcommand(
        "drive", "Drive an aerial-engine serving DIR through flag.txt: run, reset, stop");
    drive->add_option("DIR", options->directory, "the engine's working directory")
        ->capture_default_str();
    drive
        ->add_option("-i,--input", options->input,
                     "copy FILE to DIR/IN_FM.txt (whole, under a temporary name then renamed) "
                     "and run it; a relative FILE is read from the current directory, not DIR")
        ->type_name("FILE");
    drive->add_flag("--run", options->run, "run even when --reset or --stop is given");
    drive->add_flag("--reset", options->reset, "write 3 and wait for 0 (before any run)");
    drive->add_flag("--stop", options->stop, "write Z at the end (the engine ends a second later)");
    drive
        ->add_option("-t,--timeout", options->timeoutSeconds,
                     "give up a wait after S seconds (0: wait for ever)")
        ->type_name("S")
        ->capture_default_str()
        // A year at most keeps the deadline arithmetic inside the clock's range.
        ->check(CLI::Range(0.0, 31536000.0));  // NaN and what rounds to 0 ms: checked in drive
    CLI::Option* spawn = drive->add_flag(
        "--spawn", options->spawn,
        "start aerial-engine in DIR first and stop it at the end (Z, then wait for it)");
    drive
        ->add_option("--engine", options->engine,
                     "the engine program for --spawn (default: aerial-engine next to aerial)")
        ->type_name("PATH")
        ->needs(spawn);
    drive->add_flag("-q,--quiet", options->quiet, "print nothing on success");
    drive->footer(
        "Without --reset or --stop, drive makes one run on DIR/IN_FM.txt. Each request waits\n"
        "first for the engine to be idle (flag.txt holding 0 or 2), since a code written during a\n"
        "run, or before a fresh engine has written its first 0, is lost. A run writes 1 and waits\n"
        "for 2; the tables are complete then, and drive checks that all three are there, newer\n"
        "than the request and hold N x N cells. Order: --reset, the run, --stop. One line per "
        "step\n"
        "goes to stdout with the time it took. An empty or missing flag.txt for a moment is\n"
        "tolerated. One controller per directory at a time.\n"
        "Exit status: 0 done; 1 no engine answered within the timeout, or the spawned engine\n"
        "ended on its own; 2 a file problem (DIR, the input, flag.txt, the engine program, a "
        "table\n"
        "missing, stale or of the wrong size after 2, an engine already serving DIR for --spawn),\n"
        "or a --timeout that is no number of seconds.");
    return {drive, [options] { return tools::drive(*options); }};
}

}  // namespace aerial::tools
