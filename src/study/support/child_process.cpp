/*
 * Starts a program with fork and exec, then tracks it by pid until its end has been collected. The
 * constructor returns only once the exec has succeeded; otherwise it throws with the reason. The
 * waiting, polling and killing methods collect the end through waitpid and store it in status_ and
 * signal_. Once status_ is set, the pid is neither waited for nor signalled again. An object owns
 * its child: destroying it or assigning over it kills a child that still runs.
 */
#include "study/support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace aerial::tools {

// An exit with code 3 gives status 3 and signal 0; an end by SIGKILL gives status -1 and signal 9.
void ChildProcess::finish(int raw) {
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    signal_ = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
}

int ChildProcess::wait() {
    // A pid of -1 marks a default-constructed or moved-from object. Passed to waitpid it would
    // mean any child of this process and could take another object's result.
    if (pid_ < 0) {
        return status_.value_or(-1);
    }
    while (!status_) {
        int raw = 0;
        const pid_t done = waitpid(pid_, &raw, 0);
        if (done == pid_) {
            finish(raw);
        } else if (done < 0 && errno != EINTR) {
            // An interrupted wait is simply repeated; any other error, such as no such child, has
            // to set a status or the loop would not end.
            status_ = -1;
        }
    }
    return *status_;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& workingDirectory, bool quiet)
    : ChildProcess(program, arguments, ProcessOptions{workingDirectory, quiet, "", false}) {}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const ProcessOptions& options) {
    const std::string& workingDirectory = options.workingDirectory;
    // Opened before the fork: the child only duplicates descriptors.
    int output = -1;
    if (!options.outputPath.empty()) {
        // The close-on-exec flag keeps this descriptor out of the started program, while the
        // copies made by dup2 do not inherit the flag and stay open.
        output = open(options.outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (output < 0) {
            throw std::runtime_error("cannot open " + options.outputPath + ": " +
                                     std::strerror(errno));
        }
    }
    std::vector<std::string> args;
    args.push_back(program);
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // argv points into the strings of args, so args must be complete before this loop and stay
    // unchanged until the exec.
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    // Reports a failed chdir or exec to the parent through a close-on-exec pipe.
    int errorPipe[2];
    if (pipe2(errorPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("cannot create a pipe: ") + std::strerror(errno));
    }
    const pid_t pid = fork();
    if (pid < 0) {
        // Saved first, because the close calls may overwrite errno.
        const int error = errno;
        close(errorPipe[0]);
        close(errorPipe[1]);
        if (output >= 0) {
            close(output);
        }
        throw std::runtime_error(std::string("cannot fork: ") + std::strerror(error));
    }
    if (pid == 0) {
        close(errorPipe[0]);
        // An output file takes precedence over `quiet`, and standard input then comes from
        // /dev/null as well.
        if (options.quiet || output >= 0) {
            const int devNull = open("/dev/null", O_RDWR);
            if (devNull >= 0) {
                dup2(devNull, STDIN_FILENO);
                dup2(output >= 0 ? output : devNull, STDOUT_FILENO);
                dup2(output >= 0 ? output : devNull, STDERR_FILENO);
            }
        }
        // The directory changes only in the child, after the output file was opened: a relative
        // outputPath refers to the caller's directory, a relative program path containing a slash
        // to workingDirectory.
        if (chdir(workingDirectory.c_str()) == 0) {
            if (options.searchPath) {
                execvp(program.c_str(), argv.data());
            } else {
                execv(program.c_str(), argv.data());
            }
        }
        // Reached only when chdir or exec failed, as a successful exec does not return. _exit
        // skips the exit handlers and stdio buffers copied from the parent.
        const int error = errno;
        [[maybe_unused]] ssize_t ignored = write(errorPipe[1], &error, sizeof error);
        _exit(127);
    }
    // The parent has to close its own write end, or the read below would never see the end of the
    // pipe after a successful exec.
    close(errorPipe[1]);
    if (output >= 0) {
        close(output);
    }
    int childError = 0;
    ssize_t got = 0;
    do {
        got = read(errorPipe[0], &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    close(errorPipe[0]);
    // A whole int is the child's errno. Nothing read means that the exec closed the pipe, so the
    // program has started.
    if (got == static_cast<ssize_t>(sizeof childError)) {
        int raw = 0;
        // Collects the failed child so that it does not remain as a zombie.
        waitpid(pid, &raw, 0);
        throw std::runtime_error("cannot start " + program + " in " + workingDirectory + ": " +
                                 std::strerror(childError));
    }
    pid_ = pid;
}

ChildProcess::~ChildProcess() {
    kill();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), status_(other.status_), signal_(other.signal_) {
    // Leaves the source without a child, so its destructor does not kill the one handed over.
    other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far is ended first; its pid would otherwise be lost.
        kill();
        pid_ = other.pid_;
        status_ = other.status_;
        signal_ = other.signal_;
        other.pid_ = -1;
    }
    return *this;
}

bool ChildProcess::running() {
    if (pid_ < 0 || status_) {
        return false;
    }
    int raw = 0;
    const pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
        finish(raw);
        return false;
    }
    // With WNOHANG, zero means that the child exists and has not ended yet.
    return done == 0;
}

std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The state is checked before the deadline, so a timeout of zero still reports a child that
    // has already ended.
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

void ChildProcess::kill() {
    // running() also collects a child that has just ended. The signal thus goes only to a pid not
    // yet collected, which the system cannot have given to another process.
    if (running()) {
        ::kill(pid_, SIGKILL);
        int raw = 0;
        waitpid(pid_, &raw, 0);
        finish(raw);
    }
}

}  // namespace aerial::tools
