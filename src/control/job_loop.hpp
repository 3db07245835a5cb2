// The flag-file job loop: the whole life of the engine process.
#pragma once

namespace aerial {

// Writes "0", then polls flag.txt every 1000 ms: "1" makes one run from IN_FM.txt to the three
// tables and answers "2", "3" is answered with "0", "Z" ends the loop after one more wait. Every
// other first byte, an empty or missing file, does nothing. Runs use `threads` threads (below 1:
// the machine's hardware threads). Returns the exit status, 0.
int runJobLoop(int threads = 0);

}  // namespace aerial
