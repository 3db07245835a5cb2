#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "base/platform/process.hpp"

namespace aerial::platform {

namespace {

int openDirectory(const char* directory) {
    return ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

DirectoryLock::~DirectoryLock() {
    if (handle_ >= 0) {
        (void)::close(static_cast<int>(handle_));  // closing the descriptor releases the lock
    }
}

bool DirectoryLock::acquire() {
    return acquire(".");
}

bool DirectoryLock::acquire(const char* directory) {
    const int fd = openDirectory(directory);
    if (fd < 0) {
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        (void)::close(fd);
        return false;
    }
    handle_ = fd;
    return true;
}

bool directoryLockedByOther(const char* directory) {
    const int fd = openDirectory(directory);
    if (fd < 0) {
        return false;
    }
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    (void)::close(fd);  // releases it again when it was had
    return held;
}

bool workingDirectoryExists() {
    // A removed directory that is still someone's working directory has no links left.
    struct stat info {};
    if (::stat(".", &info) != 0) {
        return errno != ENOENT;  // any other failure says nothing about its existence
    }
    return info.st_nlink > 0;
}

void keepRunningOnFileSizeLimit() {
    (void)std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace aerial::platform
