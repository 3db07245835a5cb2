// aerial run: one complete run in this process, no engine and no handshake.
#include <filesystem>
#include <iostream>
#include <memory>

#include "aerial/command.hpp"
#include "study/inputs/input_check.hpp"
#include "engine/model/protocol.hpp"
#include "base/parallel/thread_pool.hpp"
#include "base/platform/process.hpp"
#include "reference/optics.hpp"
#include "study/support/single_run.hpp"

namespace aerial::tools {

namespace {

// Filled by the parser and read by runCommand. An empty outputDirectory means that the tables go
// beside the input, in directory.
struct RunOptions {
    std::string directory = ".";
    std::string outputDirectory;
    bool quiet = false;
    bool reference = false;
    bool strict = false;
    int threads = 0;  // 0: the machine's hardware threads
};

// The warnings `aerial check` gives, on stderr; under --strict they stop the run.
void reportWarnings(const std::string& input, bool strict) {
    // An input that can't be read is left to runSingle, which reports it with its own status;
    // complaining here as well would give the same problem twice.
    if (inputFileProblem(input)) {
        return;  // the run reports it
    }
    const auto check = checkInputTable(input);
    if (!check) {
        return;
    }
    for (const CheckWarning& w : check->warnings) {
        // A warning tied to a line prints as "IN_FM.txt:7: warning: ..."; a line of 0 means the
        // warning concerns no single line, and the number is left out.
        std::cerr << input << (w.line > 0 ? ":" + std::to_string(w.line) : std::string()) << ": "
                  << (strict ? "error" : "warning") << ": " << w.message << "\n";
    }
    // The throw waits until the loop is done, so a strict run shows every warning at once and not
    // just the first.
    if (strict && !check->warnings.empty()) {
        throw CommandFailure(input + ": " + std::to_string(check->warnings.size()) +
                                 " warning(s) under --strict: nothing run",
                             kExitStrict);
    }
}

// Holds the engine's lock on `directory` for the run, so that an engine working there and this
// run never write the same tables; refuses when an engine holds it.
void claimDirectory(platform::DirectoryLock& lock, const std::string& directory) {
    // The second call is made only when acquire fails. Both must agree before the run is refused:
    // a lock that could not be taken for another reason, with no other holder, does not stop the
    // run.
    if (!lock.acquire(directory.c_str()) && platform::directoryLockedByOther(directory.c_str())) {
        throw CommandFailure(directory + ": an engine is running in this directory (it holds the "
                                         "directory's lock): nothing run",
                             kExitUsage);
    }
}

// The order matters: the directories are claimed first, then the input is checked, and only then
// are threads started and tables written. A strict refusal thus comes before any computation.
int runCommand(const RunOptions& options) {
    const std::string input = (std::filesystem::path(options.directory) / kInputFileName).string();
    // Both locks are locals of the whole function, so they outlive the pool and the run, and are
    // given up on a normal return and on an exception alike.
    platform::DirectoryLock inputLock;
    claimDirectory(inputLock, options.directory);
    platform::DirectoryLock outputLock;
    std::string output = options.outputDirectory;
    if (output.empty()) {
        // The input's lock already covers this directory, so outputLock stays unused.
        output = options.directory;
    } else {
        std::error_code error;
        // The error_code overload reports failure without throwing, and a directory that already
        // exists is no error. The directory must exist before its lock can be claimed.
        std::filesystem::create_directories(output, error);
        if (error) {
            throw CommandFailure(output + ": cannot create the directory (" + error.message() + ")",
                                 kExitOutput);
        }
        claimDirectory(outputLock, output);
    }
    reportWarnings(input, options.strict);
    // The pool is declared before the run that borrows it by pointer; 0 threads asked means one
    // for each hardware thread.
    ThreadPool pool(options.threads > 0 ? options.threads : hardwareThreadCount());
    // The reference evaluation differs just in the stages handed over; reading, writing and status
    // handling are shared with the normal run.
    const SingleRun run = runSingle(
        input, output, options.reference ? reference::kReferenceStages : kEngineStages, &pool);
    // A flawed run has written its tables, so it still gets its summary line, and the failure
    // below then reports the NaN cells. The flush puts that line out before the exception is
    // thrown.
    if (!options.quiet && (run.status == kExitSuccess || run.status == kExitFlawed)) {
        std::cout << summaryLine(run) << std::endl;
    }
    if (run.status != kExitSuccess) {
        // The run's own status becomes the exit status, which keeps flawed tables, unreadable
        // input and failed writes apart for scripts.
        throw CommandFailure(run.problem, run.status);
    }
    return kExitSuccess;
}

}  // namespace

Command addRunCommand(CLI::App& app) {
    // The parser writes into this object after the function has returned, so the callback shares
    // its ownership.
    auto options = std::make_shared<RunOptions>();
    CLI::App* run = app.add_subcommand(
        "run", "Run DIR/IN_FM.txt once in this process and write the three result tables");
    run->add_option("DIR", options->directory, "directory holding IN_FM.txt")
        ->capture_default_str();
    run->add_option("-o,--output", options->outputDirectory,
                    "write the tables into OUTDIR (created if missing) instead of DIR")
        ->type_name("OUTDIR");
    // This silences the summary alone; warnings and failures still go to stderr.
    run->add_flag("-q,--quiet", options->quiet, "print no summary line");
    // 0 passes the check on purpose: it is the default and stands for all hardware threads.
    run->add_option("-j,--threads", options->threads,
                    "threads for the run (default: all hardware threads; the tables are the same "
                    "for any number)")
        ->check(CLI::NonNegativeNumber);
    run->add_flag("--reference", options->reference,
                  "use the slow, literal evaluation of the formulas that the engine is checked "
                  "against (identical tables; see also `aerial verify`)");
    run->add_flag("--strict", options->strict,
                  "treat the warnings of `aerial check` as errors: with any, run nothing and "
                  "exit 4");
    run->footer(
        "The run uses the engine's own code, without an engine process or flag.txt: OUT_MR.xls\n"
        "(spectrum amplitude), OUT_MI.xls (spectrum phase) and OUT_M.xls (image intensity) are\n"
        "byte for byte those aerial-engine writes for the same input.\n"
        "On success one line goes to stdout: N, rectangles, run time, min/max intensity.\n"
        "The warnings of `aerial check` (the model's limits, input traps) go to stderr first.\n"
        "Exit status: 0 success; 1 the tables were written but hold NaN cells (stderr names\n"
        "each table and the count); 2 IN_FM.txt is missing or unreadable (nothing is run: the\n"
        "engine would read it as an empty table), or a usage error; 3 a table could not be\n"
        "written; 4 --strict and the input draws warnings (nothing run).");
    return {run, [options] { return runCommand(*options); }};
}

}  // namespace aerial::tools
