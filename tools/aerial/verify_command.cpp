// aerial verify [DIR]: the engine's stages against the literal reference stages on one input.

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "aerial/command.hpp"
#include "engine/model/protocol.hpp"
#include "base/parallel/thread_pool.hpp"
#include "reference/run_comparison.hpp"
#include "io/files/file_io.hpp"
#include "study/support/single_run.hpp"

namespace aerial::tools {

namespace {

namespace fs = std::filesystem;

// Records both runs in full, then compares them. Progress goes to stderr and the verdict to
// stdout, so the verdict can be captured alone.
int verify(const std::string& directory) {
    const std::string input = (fs::path(directory) / kInputFileName).string();
    if (auto problem = inputFileProblem(input)) {
        throw CommandFailure(*problem, kExitUsage);
    }
    // A fresh directory for the tables of both runs, removed at the end: DIR keeps its own.
    std::optional<TemporaryDirectory> made;
    // The directory is held in an optional so that it can be created inside the try and still live
    // until the function returns. Each run gets a subdirectory of its own, so neither writes over
    // the other's tables.
    try {
        made.emplace("aerial-verify");
        fs::create_directory(made->file("engine"));
        fs::create_directory(made->file("reference"));
    } catch (const std::exception& e) {
        throw CommandFailure(std::string("cannot create a scratch directory: ") + e.what(),
                             kExitOutput);
    }
    const auto& scratch = *made;
    ThreadPool pool;
    std::cerr << "aerial verify: engine run of " << input << "\n";
    // Has to come first, because the next message takes the grid size from its record. Only this
    // run is handed the pool.
    const auto engine =
        reference::recordRun(reference::Stages::Engine, input, scratch.file("engine"), &pool);
    std::cerr << "aerial verify: reference run (N = " << engine->gridSize
              << "; at N = 128 this takes a few seconds)\n";
    const auto literal =
        reference::recordRun(reference::Stages::Reference, input, scratch.file("reference"));
    const auto difference = reference::firstDifference(*engine, *literal);
    // No difference still leaves NaN signs to count, since firstDifference passes over them.
    // Either wording below exits with success, so a script should go by the status and not by the
    // text "identical" alone.
    if (!difference) {
        const int nanSigns = reference::nanSignDifferences(*engine, *literal);
        if (nanSigns > 0) {
            std::cout << "identical but for the sign of NaN in " << nanSigns
                      << " cells (\"-nan\" against \"nan\": IEEE 754 leaves it unspecified)\n";
        } else {
            std::cout << "identical\n";
        }
        return kExitSuccess;
    }
    // Only the first differing cell is shown, with both values, and the status is the one for a
    // flawed result.
    std::cout << "differs at " << difference->where << "\n"
              << "  engine:    " << difference->engineValue << "\n"
              << "  reference: " << difference->referenceValue << "\n";
    return kExitFlawed;
}

}  // namespace

Command addVerifyCommand(CLI::App& app) {
    CLI::App* command = app.add_subcommand(
        "verify",
        "Run the engine's stages and the literal reference stages on DIR/IN_FM.txt in this\n"
        "process and compare the raw grids bit for bit and the three tables byte for byte.\n"
        "Prints \"identical\" and exits 0, or prints the first differing cell (table, line,\n"
        "column, both values) and exits 1; exits 2 when the input cannot be read. The sign of a\n"
        "NaN is not compared: \"-nan\" against \"nan\" is counted and still \"identical\" (IEEE\n"
        "754 leaves it unspecified, and the compiler may swap operands). DIR is left\n"
        "unchanged: the tables are written into a scratch directory.");
    // CLI11 leaves the string alone when DIR is not given, so "." stands and the input is looked
    // for in the current directory. The lambda shares ownership, as the string is filled and read
    // after this function returns.
    auto directory = std::make_shared<std::string>(".");
    command->add_option("DIR", *directory, "directory holding IN_FM.txt (default: .)");
    return {command, [directory] { return verify(*directory); }};
}

}  // namespace aerial::tools
