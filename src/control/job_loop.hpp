// The flag-file job loop: the whole life of the engine process.
#pragma once

namespace aerial {

inline constexpr const char* kFlagFileName = "flag.txt";

// Handshake codes: the first byte of flag.txt.
inline constexpr char kCodeIdle = '0';
inline constexpr char kCodeRunRequest = '1';
inline constexpr char kCodeRunFinished = '2';
inline constexpr char kCodeResetRequest = '3';
inline constexpr char kCodeEndRequest = 'Z';

// Writes "0", then polls flag.txt every 1000 ms: "1" runs runSimulation and answers "2", "3" is
// answered with "0", "Z" ends the loop after one more wait. Every other first byte, an empty or
// missing file, does nothing. Returns the exit status, 0.
int runJobLoop();

}  // namespace aerial
