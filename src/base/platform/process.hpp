// What the engine process holds of the operating system besides files: its claim on the working
// directory and the signs that the directory is gone.
#pragma once

namespace aerial::platform {

// An exclusive lock on the working directory, held for the life of the object and released by
// the operating system when the process ends in any way (a kill -9 leaves no stale lock).
// POSIX: flock on the directory itself, so that nothing is created. Windows: the file
// "aerial-engine.lock" opened without sharing and deleted when its handle closes.
class DirectoryLock {
  public:
    DirectoryLock() = default;
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

    // Takes the lock without waiting; false when another process holds it (or it cannot be had).
    bool acquire();
    // The same for `directory` instead of the working directory: a command that writes where an
    // engine works (aerial run DIR) holds it so that the two never meet.
    bool acquire(const char* directory);

  private:
    long long handle_ = -1;
};

// Whether another process holds the DirectoryLock of `directory`; false when it can be had or
// the directory cannot be opened. For a controller that must not start a second engine.
bool directoryLockedByOther(const char* directory);

// False once the working directory has been removed (it cannot come back: a directory created
// under the same name later is another one).
bool workingDirectoryExists();

// A file-size limit (RLIMIT_FSIZE) then fails the write instead of killing the process, like a
// full disk.
void keepRunningOnFileSizeLimit();

}  // namespace aerial::platform
