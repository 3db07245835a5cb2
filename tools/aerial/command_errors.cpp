/*
 * Translates exceptions from writing outputs and reading result tables into CommandFailure, whose
 * status becomes the command's exit status. The failure's origin picks the status: kExitOutput for
 * outputs, kExitUsage for tables.
 */
#include "aerial/command_errors.hpp"

#include <exception>
#include <filesystem>

#include "io/files/file_io.hpp"
#include "study/plotting/gnuplot.hpp"
#include "study/support/single_run.hpp"

namespace aerial::tools {

void throwOutputFailure(const std::string& output) {
    try {
        // Rethrows the exception being handled, to sort it by type; without one, a bare throw ends
        // the program.
        throw;
    } catch (const CommandFailure&) {
        // Must stay ahead of the std::exception handler, which would replace its status with the
        // default one.
        throw;
    } catch (const FileError& e) {
        throw CommandFailure(e.what(), kExitOutput);
    } catch (const PlotError& e) {
        throw CommandFailure(e.what(), kExitOutput);
    } catch (const std::filesystem::filesystem_error& e) {
        throw CommandFailure(output + ": cannot create: " + e.code().message(), kExitOutput);
    } catch (const std::exception& e) {
        throw CommandFailure(e.what());
    }
}

ResultTable readTableOrFail(const std::string& path) {
    if (auto problem = inputFileProblem(path)) {
        throw CommandFailure(*problem, kExitUsage);
    }
    try {
        return readResultTable(path);
    } catch (const TableFormatError& e) {
        throw CommandFailure(e.what(), kExitUsage);
    }
}

}  // namespace aerial::tools
