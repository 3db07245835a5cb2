// A fixed set of threads that runs the parts of one job at a time: the optics stages split their
// work into independent parts whose results do not depend on which thread computes them, so a
// run gives the same bits on any number of threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <algorithm>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/parallel/interruption.hpp"

namespace aerial {

// The machine's hardware threads (std::thread::hardware_concurrency), at least 1.
int hardwareThreadCount();

class ThreadPool {
  public:
    // `threads` lanes in all (below 1 counts as 1): the calling thread is lane 0, and
    // threads - 1 workers are started here and live as long as the pool. When a thread cannot
    // be started, those started are joined and std::system_error says which one failed.
    explicit ThreadPool(int threads = hardwareThreadCount());
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int size() const { return static_cast<int>(workers_.size()) + 1; }

    // Calls task(index, lane) once for every index in [0, count) and returns when all calls
    // have returned. `lane` is in [0, size()) and names the thread, so a task may use per-lane
    // storage: no two calls with the same lane run at the same time. Indices are handed out in
    // increasing order to whichever lane is free. Lanes number the storage of the caller's own
    // job: called from inside a task of any pool, or while another thread's job holds this
    // pool, the calls run one after another on the calling thread, all with lane 0. The first
    // exception a task throws is rethrown here after every started call has ended; indices not
    // yet started are then skipped.
    template <class Task>
    void forEach(int count, Task&& task) {
        auto call = [](void* context, int index, int lane) {
            (*static_cast<std::remove_reference_t<Task>*>(context))(index, lane);
        };
        run(count, call, static_cast<void*>(&task));
    }

  private:
    using Call = void (*)(void* context, int index, int lane);

    // A lock for a handful of instructions: taking it never enters the kernel, so the threads
    // that join a job together do not queue on a futex.
    class SpinLock {
      public:
        void lock();
        void unlock() { locked_.store(false, std::memory_order_release); }

      private:
        std::atomic<bool> locked_{false};
    };

    void run(int count, Call call, void* context);
    void work(int lane);
    void drain(int lane);
    void leave();
    void waitUntilIdle();
    void stopWorkers();

    std::vector<std::thread> workers_;
    std::mutex jobMutex_;  // one job at a time
    // The current job. It is set under join_ while no thread is counted in busy_, and a thread
    // is counted (under join_) before it reads it, so a counted thread reads the fields of the
    // job it was counted for. next_ is claimed without a lock; generation_ and busy_ are also
    // read without one while a thread spins.
    SpinLock join_;
    Call call_ = nullptr;
    void* context_ = nullptr;
    InterruptCheck* check_ = nullptr;  // the caller's, which the workers follow
    int count_ = 0;
    std::atomic<int> next_{0};
    std::atomic<int> busy_{0};
    std::atomic<unsigned> generation_{0};
    std::atomic<bool> stop_{false};
    // Sleeping: workers wait on wake_, the caller on done_ (then waiting_ is set), both under
    // mutex_, which also guards error_.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::atomic<bool> waiting_{false};
    std::exception_ptr error_;
};

// Runs task(index, 0) for every index in order on the calling thread, or on `pool` when there is
// one: the optics stages take a pool pointer that may be null.
template <class Task>
void forEachIndex(ThreadPool* pool, int count, Task&& task) {
    if (pool == nullptr) {
        for (int index = 0; index < count; ++index) {
            interruptionPoint();
            task(index, 0);
        }
        return;
    }
    pool->forEach(count, task);
}

// The lanes a stage needs storage for when it runs on `pool` (1 without a pool).
inline int laneCount(const ThreadPool* pool) {
    return pool == nullptr ? 1 : pool->size();
}

// Runs body(i) for i = 0 .. count - 1 on a pool of up to `threads` lanes made for this call (the
// calling thread is one of them; below 2, or one item, everything runs in order here). A body
// must write only its own item's results, so the outcome does not depend on which lane ran which
// item. The first exception a body throws is rethrown after every started call has ended.
template <class Body>
void parallelFor(std::size_t count, int threads, const Body& body) {
    const std::size_t lanes = std::min<std::size_t>(count, static_cast<std::size_t>(std::max(threads, 1)));
    if (lanes <= 1) {
        for (std::size_t i = 0; i < count; ++i) {
            interruptionPoint();
            body(i);
        }
        return;
    }
    ThreadPool pool(static_cast<int>(lanes));
    pool.forEach(static_cast<int>(count), [&body](int index, int) {
        body(static_cast<std::size_t>(index));
    });
}

}  // namespace aerial
