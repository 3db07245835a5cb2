/*
 * Serialises use of FFTW's planner, which is not thread-safe, through one process-wide mutex held
 * for the lifetime of a PlannerLock, and counts any overlap between holders.
 */
#include "physical/fft/planner.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace aerial::fft {

namespace {

std::mutex& plannerMutex() {
    static std::mutex mutex;
    return mutex;
}

std::atomic<int> inside{0};
std::atomic<unsigned long> overlaps{0};

int holdMilliseconds() {
    // Read once, on first use; unset or non-numeric text gives 0, meaning no delay.
    static const int ms = [] {
        const char* text = std::getenv("AERIAL_TEST_PLANNER_HOLD_MS");
        return text != nullptr ? static_cast<int>(std::strtol(text, nullptr, 10)) : 0;
    }();
    return ms;
}

}  // namespace

PlannerLock::PlannerLock() {
    plannerMutex().lock();
    // Counted up after locking and down before unlocking, so a non-zero previous value means two
    // holders at once.
    if (inside.fetch_add(1) != 0) {
        overlaps.fetch_add(1);
    }
    if (const int ms = holdMilliseconds(); ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

PlannerLock::~PlannerLock() {
    inside.fetch_sub(1);
    plannerMutex().unlock();
}

unsigned long plannerOverlaps() {
    return overlaps.load();
}

}  // namespace aerial::fft
