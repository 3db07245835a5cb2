/*
 * Prints a text progress bar on stderr. Each update first decides whether a line is due, from the
 * quiet flag, the delay and, off a terminal, the last printed tenth. A message clears the bar,
 * prints its text and has the bar redrawn through update.
 */
#include "study/support/progress_bar.hpp"

#include <unistd.h>

#include <iostream>
#include <utility>

#include "study/support/terminal_text.hpp"

namespace aerial::tools {

ProgressBar::ProgressBar(std::string label, std::string unit, bool quiet, double after)
    : label_(std::move(label)),
      unit_(std::move(unit)),
      quiet_(quiet),
      after_(after),
      tty_(isatty(STDERR_FILENO) != 0),
      start_(std::chrono::steady_clock::now()) {}

void ProgressBar::update(std::size_t done, std::size_t total, const std::string& note) {
    if (quiet_ || total == 0) {
        return;
    }
    // The delay only holds back the first line; once the bar has been shown, later updates skip
    // this test.
    if (!shown_ && after_ > 0.0) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        if (elapsed < after_) {
            return;
        }
    }
    // Integer division: 3 of 7 gives tenth 4. In a log, only a new tenth or the final count prints
    // a line.
    const std::size_t tenth = done * 10 / total;
    if (!tty_ && tenth == lastTenth_ && done != total) {
        return;
    }
    lastTenth_ = tenth;
    shown_ = true;
    constexpr std::size_t kWidth = 30;
    // 5 of 10 fills 15 of the 30 places. `done` must not exceed `total`, or the count of dots
    // below would wrap around.
    const std::size_t filled = done * kWidth / total;
    std::cerr << (tty_ ? "\r" : "") << label_ << " [" << std::string(filled, '#')
              << std::string(kWidth - filled, '.') << "] " << done << "/" << total << " "
              << unit_ << note << (tty_ && done != total ? "" : "\n") << std::flush;
}

void ProgressBar::message(const std::string& text, std::size_t done, std::size_t total,
                          const std::string& note) {
    if (tty_ && !quiet_) {
        // Returns to the line start and erases the bar, so no remnant shows behind a shorter
        // message.
        std::cerr << "\r\033[K";
    }
    std::cerr << terminalText(text) << "\n";
    if (tty_) {
        lastTenth_ = static_cast<std::size_t>(-1);
        update(done, total, note);
    }
}

}  // namespace aerial::tools
