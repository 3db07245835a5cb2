// The flag-file job loop: the whole life of the engine process.
#pragma once

#include "base/status/exit_status.hpp"  // kExitDirectoryTaken, kExitDirectoryGone

namespace aerial {

// A table that cannot be put in place is tried again this often while "1" stays in flag.txt.
inline constexpr unsigned kPendingRetryMilliseconds = 250;

// Takes the working directory for this engine alone (kExitDirectoryTaken at once, nothing
// touched, when another engine has it), removes what a killed engine left half-written, writes
// "0", then polls flag.txt every 1000 ms: "1" makes one run from IN_FM.txt to the three tables
// and answers "2" once all three tables of that run are in place, "3" is answered with "0", "Z"
// ends the loop after one more wait. Every other first byte, an empty or missing file, anything
// but a regular file, does nothing. Runs use `threads` threads (below 1: the machine's hardware
// threads). Returns the exit status: 0 after "Z", kExitDirectoryGone once the directory is
// removed.
int runJobLoop(int threads = 0);

}  // namespace aerial
