/*
 * Lets long computations stop at chosen points by throwing Interrupted from the check installed on
 * the current thread. Checks nest: each saves the one before it and restores it on destruction, so
 * they must end in reverse order, on the thread that made them.
 */
#include "base/parallel/interruption.hpp"

#include <utility>

namespace aerial {

namespace {

thread_local InterruptCheck* tCheck = nullptr;

}  // namespace

InterruptCheck::InterruptCheck(std::function<bool()> poll, std::chrono::milliseconds interval)
    : poll_(std::move(poll)),
      interval_(interval),
      next_(std::chrono::steady_clock::now() + interval),
      owner_(std::this_thread::get_id()),
      outer_(tCheck) {
    tCheck = this;
}

InterruptCheck::~InterruptCheck() { tCheck = outer_; }

void InterruptCheck::point() {
    if (!raised()) {
        // Only the owner polls and touches next_; threads following the check just see the flag,
        // and throw once it is raised.
        if (std::this_thread::get_id() != owner_) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now < next_) {
            return;
        }
        next_ = now + interval_;
        if (!poll_()) {
            return;
        }
        raised_.store(true, std::memory_order_relaxed);
    }
    throw Interrupted{};
}

void interruptionPoint() {
    if (tCheck != nullptr) {
        tCheck->point();
    }
}

InterruptCheck* currentInterruptCheck() { return tCheck; }

FollowInterrupt::FollowInterrupt(InterruptCheck* check) : saved_(tCheck) { tCheck = check; }

FollowInterrupt::~FollowInterrupt() { tCheck = saved_; }

}  // namespace aerial
