// Every exit status of the project's programs, in one place: the engine's (aerial-engine) and the
// toolbox's (aerial, the same for every subcommand and told in `aerial --help`).
#pragma once

namespace aerial {

// aerial-engine: 0 after "Z", or one of these.
inline constexpr int kExitDirectoryTaken = 1;  // another engine holds the working directory
inline constexpr int kExitDirectoryGone = 2;   // the working directory was removed

// aerial, every subcommand.
inline constexpr int kExitSuccess = 0;
// Done, but the result needs attention: warnings (check), NaN cells (run), differences
// (verify), runs that failed (sweep), no answer from an engine (drive), nothing to measure; and
// work that ran out of memory.
inline constexpr int kExitFlawed = 1;
// Nothing done: a usage error, or an input that is missing, unreadable, not a regular file or
// not what the command reads (the wrong kind of table, a malformed file, a scene whose keys or
// values are refused). Options that leave nothing to do (a cut outside the grid) are usage.
inline constexpr int kExitUsage = 2;
// An output could not be written.
inline constexpr int kExitOutput = 3;
// --strict: the input draws warnings; nothing was run.
inline constexpr int kExitStrict = 4;

// What a command says, with status 1, when its work could not get the memory it needs (and a
// sweep, of each run that could not: the run fails, the others go on).
inline constexpr const char* kOutOfMemoryProblem =
    "out of memory (more than the memory or address space left: fewer threads or runs at a "
    "time, or a smaller grid)";

// The toolbox's scheme above as one help paragraph.
inline constexpr const char* kExitStatusHelp =
    "Exit status, the same for every subcommand:\n"
    "  0  success\n"
    "  1  done, but the result needs attention: warnings (check), NaN cells (run;\n"
    "     metrics, plot on them), differences (verify), failed runs (sweep), no engine\n"
    "     answer (drive), no feature to measure (metrics); or out of memory\n"
    "  2  nothing done: a usage error, or an input missing, unreadable, not a regular\n"
    "     file, of the wrong kind or malformed (a bad scene key or value, a broken\n"
    "     GDSII file, a CSV that is no sweep summary)\n"
    "  3  an output could not be written\n"
    "  4  --strict and the input draws warnings: nothing run";

}  // namespace aerial
