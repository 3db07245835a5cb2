// `aerial fullchip --scheduler tcp://HOST:PORT`: the tiles as tasks on a Dask cluster, run by the
// driver script installed beside the command (python/aerial/fullchip_dask.py, as
// aerial-fullchip-dask.py) under Debian's /usr/bin/python3.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace aerial::tools {

// The fullchip command's parsed arguments again, as an argument list (positionals, then each
// given option as --NAME VALUE, flags as --NAME), without --scheduler and --threads.
std::vector<std::string> fullchipArguments(const CLI::App& command);

// Starts `/usr/bin/python3 RUNNER --command SELF --scheduler ADDRESS [--threads-per-tile N] [-q]
// -- ARGS` with an argument list (no shell), in the working directory, its output on ours;
// returns its exit status. Throws CommandFailure when the runner or Python cannot be started.
int runFullchipOnScheduler(const CLI::App& command, const std::string& scheduler, int threads,
                           bool quiet);

}  // namespace aerial::tools
