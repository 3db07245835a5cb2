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

// Exit statuses besides 0 (after "Z").
inline constexpr int kExitDirectoryTaken = 1;  // another engine holds the working directory
inline constexpr int kExitDirectoryGone = 2;   // the working directory was removed

// A table that cannot be put in place is tried again this often while "1" stays in flag.txt.
inline constexpr unsigned kPendingRetryMilliseconds = 250;

// Takes the working directory for this engine alone (kExitDirectoryTaken at once, nothing
// touched, when another engine has it), removes what a killed engine left half-written, writes
// "0", then polls flag.txt every 1000 ms: "1" runs runSimulation and answers "2" once all three
// tables of that run are in place, "3" is answered with "0", "Z" ends the loop after one more
// wait. Every other first byte, an empty or missing file, anything but a regular file, does
// nothing. Returns the exit status: 0 after "Z", kExitDirectoryGone once the directory is removed.
int runJobLoop();

}  // namespace aerial
