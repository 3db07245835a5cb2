// aerial verify [DIR]: the engine's stages against the literal reference stages on one input.
#include <stdlib.h>  // mkdtemp

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "aerial/command.hpp"
#include "model/protocol.hpp"
#include "parallel/thread_pool.hpp"
#include "reference/run_comparison.hpp"

namespace aerial::tools {

namespace {

namespace fs = std::filesystem;

// A fresh directory for the tables of both runs, removed at the end: DIR keeps its own tables.
class ScratchDirectory {
  public:
    // mkdtemp replaces the X's inside pattern's own buffer, so the string must be writable and
    // path_ can be taken from it only after the call succeeds.
    ScratchDirectory() {
        std::string pattern = (fs::temp_directory_path() / "aerial-verify-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw CommandFailure(pattern + ": cannot create a scratch directory", 2);
        }
        path_ = pattern;
        // One subdirectory per run, so neither run's tables can overwrite the other's.
        fs::create_directory(path_ / "engine");
        fs::create_directory(path_ / "reference");
    }
    ~ScratchDirectory() {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the program.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // A copy would remove the same directory a second time, possibly while the first object still
    // uses it.
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    std::string sub(const char* name) const { return (path_ / name).string(); }

  private:
    fs::path path_;
};

void verify(const std::string& directory) {
    const std::string input = (fs::path(directory) / kInputFileName).string();
    // Probing the file first means an unreadable input ends with status 2 before a directory is
    // made or a run starts.
    if (!std::ifstream(input, std::ios::binary)) {
        throw CommandFailure(input + ": cannot read the input table", 2);
    }
    ScratchDirectory scratch;
    // Declared after scratch, so it is destroyed first, while the directory still exists.
    ThreadPool pool;
    std::cerr << "aerial verify: engine run of " << input << "\n";
    const auto engine =
        reference::recordRun(reference::Stages::Engine, input, scratch.sub("engine"), &pool);
    // The grid size comes from the engine's result, so this message has to follow that run.
    std::cerr << "aerial verify: reference run (N = " << engine->gridSize
              << "; at N = 128 this takes a few seconds)\n";
    const auto literal =
        reference::recordRun(reference::Stages::Reference, input, scratch.sub("reference"));
    const auto difference = reference::firstDifference(*engine, *literal);
    if (!difference) {
        std::cout << "identical\n";
        return;
    }
    std::cout << "differs at " << difference->where << "\n"
              << "  engine:    " << difference->engineValue << "\n"
              << "  reference: " << difference->referenceValue << "\n";
    // A difference is a finding, not a failure, so the status is set to 1 and nothing is thrown.
    commandExitStatus() = 1;
}

}  // namespace

void addVerifyCommand(CLI::App& app) {
    CLI::App* command = app.add_subcommand(
        "verify",
        "Run the engine's stages and the literal reference stages on DIR/IN_FM.txt in this\n"
        "process and compare the raw grids bit for bit and the three tables byte for byte.\n"
        "Prints \"identical\" and exits 0, or prints the first differing cell (table, line,\n"
        "column, both values) and exits 1; exits 2 when the input cannot be read. DIR is left\n"
        "unchanged: the tables are written into a scratch directory.");
    // The default stays in place when DIR is not given.
    auto directory = std::make_shared<std::string>(".");
    command->add_option("DIR", *directory, "directory holding IN_FM.txt (default: .)");
    command->callback([directory] { verify(*directory); });
}

}  // namespace aerial::tools
