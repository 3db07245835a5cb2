// Progress of long work on stderr, the same for every command: "sweep [#####.....] 5/10 runs".
// Redrawn in place on a terminal; a line per tenth in a log, so a log stays short.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace aerial::tools {

class ProgressBar {
  public:
    // `label` leads the bar ("sweep"), `unit` follows the count ("runs"). Nothing is shown when
    // `quiet`, nor before the work has taken `after` seconds (0: from the first update).
    ProgressBar(std::string label, std::string unit, bool quiet, double after = 0.0);

    // `done` of `total` finished; `note` is appended to the line (", 2 failed"). Nothing is shown
    // while total is 0. Not thread-safe: callers from several threads serialise the calls.
    void update(std::size_t done, std::size_t total, const std::string& note = "");

    // A message on its own line (shown even when quiet), the bar redrawn after it.
    void message(const std::string& text, std::size_t done, std::size_t total,
                 const std::string& note = "");

  private:
    std::string label_;
    std::string unit_;
    bool quiet_;
    double after_;
    bool tty_;
    std::chrono::steady_clock::time_point start_;
    bool shown_ = false;
    std::size_t lastTenth_ = static_cast<std::size_t>(-1);
};

}  // namespace aerial::tools
