// Stopping long work from outside, between its parts: a front end that can be interrupted (the
// Python module on Ctrl-C) installs an InterruptCheck on the thread that calls into the core. The
// thread pool, parallelFor and the long loops call interruptionPoint() between their parts; on
// that thread, at most once an interval, it asks the check's poll, and once the poll says stop
// it throws Interrupted, which ends the job as a task's exception does. The pool's workers
// follow the check of the job they run (they never poll, but throw once it has said stop), so
// every lane of a job, and the jobs its tasks start, stop at their next point. Without a check
// (the command, the engine) interruptionPoint costs one thread-local read and does nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace aerial {

// Not a std::exception, so that handlers that turn a run's fault into a result (a failed row
// of a sweep) let it pass.
struct Interrupted {};

class InterruptCheck {
  public:
    // `poll` runs on the installing thread only; true: stop.
    explicit InterruptCheck(std::function<bool()> poll,
                            std::chrono::milliseconds interval = std::chrono::milliseconds(20));
    ~InterruptCheck();
    InterruptCheck(const InterruptCheck&) = delete;
    InterruptCheck& operator=(const InterruptCheck&) = delete;

    // On the installing thread, asks the poll when the interval has passed; on any thread,
    // throws Interrupted once it said stop.
    void point();
    bool raised() const { return raised_.load(std::memory_order_relaxed); }

  private:
    std::function<bool()> poll_;
    std::chrono::steady_clock::duration interval_;
    std::chrono::steady_clock::time_point next_;
    std::thread::id owner_;
    std::atomic<bool> raised_{false};
    InterruptCheck* outer_;
};

// The check of the calling thread, if any, asked (see InterruptCheck::point).
void interruptionPoint();

// The check the calling thread follows or installed (null: none).
InterruptCheck* currentInterruptCheck();

// While alive, the calling thread follows `check` (may be null): a pool's worker during a job.
class FollowInterrupt {
  public:
    explicit FollowInterrupt(InterruptCheck* check);
    ~FollowInterrupt();
    FollowInterrupt(const FollowInterrupt&) = delete;
    FollowInterrupt& operator=(const FollowInterrupt&) = delete;

  private:
    InterruptCheck* saved_;
};

}  // namespace aerial
