// The one way the toolbox starts a program: an engine for a controller, gnuplot for a plot, a run
// for a sweep, a command for a test.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace aerial::tools {

struct ProcessOptions {
    std::string workingDirectory = ".";
    bool quiet = true;        // stdin, stdout and stderr to /dev/null
    std::string outputPath;   // else, when set: stdout and stderr to this file (created 0600)
    bool searchPath = false;  // look `program` up in PATH
};

class ChildProcess {
  public:
    ChildProcess() = default;
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const ProcessOptions& options);
    // Starts `program` with `arguments` (argv[1..]) in `workingDirectory`. Standard output and
    // error go to /dev/null when `quiet`. Throws std::runtime_error when it cannot start.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::string& workingDirectory, bool quiet = true);
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running();
    // The exit status once the process has ended within `timeout`; -1 when a signal ended it.
    std::optional<int> waitFor(std::chrono::milliseconds timeout);
    // SIGKILL and reap.
    void kill();
    // Blocks until the process ends: its exit status, -1 when a signal ended it.
    int wait();
    // The signal that ended it, 0 when it exited (valid once ended).
    int signal() const { return signal_; }
    int pid() const { return pid_; }

  private:
    void finish(int raw);

    int pid_ = -1;
    std::optional<int> status_;
    int signal_ = 0;
};

}  // namespace aerial::tools
