// A child process started in a given working directory, for controllers and tests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace aerial::tools {

class ChildProcess {
  public:
    ChildProcess() = default;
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
    int pid() const { return pid_; }

  private:
    int pid_ = -1;
    std::optional<int> status_;
};

}  // namespace aerial::tools
