#include "base/parallel/thread_pool.hpp"

#include "base/parallel/interruption.hpp"

#include <chrono>
#include <string>
#include <system_error>

namespace aerial {

namespace {

// A run hands its stages to the pool several times in quick succession. For this long after a
// job a thread keeps looking for the next one (yielding the processor meanwhile) before it
// sleeps: waking a sleeping thread can take a scheduler time slice on a busy machine.
constexpr std::chrono::microseconds kSpin{200};

// A short wait inside a spin, without a system call.
inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins until `done` holds or kSpin has passed; true when `done` held. The processor is yielded
// only every few dozen checks: a yield is a system call, and the next job is usually a few
// microseconds away.
template <class Done>
bool spinUntil(Done done) {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (unsigned check = 1; !done(); ++check) {
        pause();
        if (check % 32 == 0) {
            if (std::chrono::steady_clock::now() >= until) {
                return false;
            }
            std::this_thread::yield();
        }
    }
    return true;
}

// Set while a thread runs a task of some pool: a forEach from there runs inline, since waiting
// for lanes that may all be busy with the outer job could wait forever.
thread_local bool tInsideTask = false;

class InsideTask {
  public:
    InsideTask() : saved_(tInsideTask) { tInsideTask = true; }
    ~InsideTask() { tInsideTask = saved_; }
    InsideTask(const InsideTask&) = delete;
    InsideTask& operator=(const InsideTask&) = delete;

  private:
    bool saved_;
};

}  // namespace

int hardwareThreadCount() {
    const unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : static_cast<int>(count);
}

ThreadPool::ThreadPool(int threads) {
    const int workers = threads > 1 ? threads - 1 : 0;
    try {
        workers_.reserve(static_cast<std::size_t>(workers));
        for (int lane = 1; lane <= workers; ++lane) {
            workers_.emplace_back([this, lane] { work(lane); });
        }
    } catch (const std::system_error& e) {
        // No stack or no thread left (an address-space limit, a thread limit): the workers
        // already started are stopped and joined, since a joinable thread destroyed unjoined
        // ends the process.
        const int started = static_cast<int>(workers_.size());
        stopWorkers();
        throw std::system_error(e.code(), "cannot start thread " + std::to_string(started + 2) +
                                              " of " + std::to_string(threads));
    } catch (...) {
        stopWorkers();
        throw;
    }
}

ThreadPool::~ThreadPool() { stopWorkers(); }

void ThreadPool::stopWorkers() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
    workers_.clear();
}

void ThreadPool::SpinLock::lock() {
    for (unsigned check = 1; locked_.exchange(true, std::memory_order_acquire); ++check) {
        while (locked_.load(std::memory_order_relaxed)) {
            pause();
            if (++check % 256 == 0) {
                std::this_thread::yield();  // the holder may have lost its processor
            }
        }
    }
}

void ThreadPool::drain(int lane) {
    InsideTask inside;
    const FollowInterrupt follow(check_);
    for (;;) {
        const int index = next_.fetch_add(1);
        if (index >= count_) {
            return;
        }
        try {
            interruptionPoint();
            call_(context_, index, lane);
        } catch (...) {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!error_) {
                error_ = std::current_exception();
            }
            next_ = count_;  // the remaining indices are not started
        }
    }
}

// A counted thread is done with the job; the caller is woken if it sleeps.
void ThreadPool::leave() {
    busy_.fetch_sub(1);
    if (waiting_.load()) {
        { const std::lock_guard<std::mutex> lock(mutex_); }
        done_.notify_all();
    }
}

// Until no thread is counted: spinning first, then asleep.
void ThreadPool::waitUntilIdle() {
    if (spinUntil([&] { return busy_.load() == 0; })) {
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_ = true;
    done_.wait(lock, [&] { return busy_.load() == 0; });
    waiting_ = false;
}

void ThreadPool::work(int lane) {
    unsigned seen = 0;
    for (;;) {
        const auto called = [&] { return stop_.load() || generation_.load() != seen; };
        if (!spinUntil(called)) {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, called);
        }
        {
            const std::lock_guard<SpinLock> lock(join_);
            if (stop_) {
                return;
            }
            seen = generation_;
            ++busy_;
        }
        drain(lane);
        leave();
    }
}

void ThreadPool::run(int count, Call call, void* context) {
    if (count <= 0) {
        return;
    }
    std::unique_lock<std::mutex> job(jobMutex_, std::defer_lock);
    if (tInsideTask || workers_.empty() || count == 1 || !job.try_lock()) {
        // Inline, in index order: inside a task, or the pool busy with another caller's job.
        InsideTask inside;
        for (int index = 0; index < count; ++index) {
            interruptionPoint();
            call(context, index, 0);
        }
        return;
    }
    // A thread that woke late for the last job may still be counted; it claims nothing, and the
    // job's fields change only once it has left.
    for (;;) {
        waitUntilIdle();
        const std::lock_guard<SpinLock> lock(join_);
        if (busy_.load() != 0) {
            continue;
        }
        call_ = call;
        context_ = context;
        check_ = currentInterruptCheck();
        count_ = count;
        next_ = 0;
        ++generation_;
        break;
    }
    // Workers that went to sleep check generation_ under mutex_ before they wait.
    { const std::lock_guard<std::mutex> lock(mutex_); }
    wake_.notify_all();
    drain(0);
    waitUntilIdle();
    std::exception_ptr error;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        error = error_;
        error_ = nullptr;
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

}  // namespace aerial
