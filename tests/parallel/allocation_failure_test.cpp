// Running out of memory inside parallel work: every way work is shared among threads (a pool's
// job, parallelFor, forEachIndex, the Abbe block loop) hands the first std::bad_alloc back to
// its caller once every thread has stopped, and a pool that cannot start its threads says so,
// instead of ending the process by std::terminate. Each case runs in a child process under a
// limit on its address space.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "base/parallel/thread_pool.hpp"
#include "physical/imaging/image.hpp"
#include "physical/imaging/scene_file.hpp"

namespace aerial {
namespace {

// The child's answers.
constexpr int kNoFault = 10;       // the work ended normally
constexpr int kBadAlloc = 11;      // std::bad_alloc reached the caller
constexpr int kSystemError = 12;   // std::system_error reached the caller
constexpr int kOtherFault = 13;    // another exception

double addressSpaceInUse() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "VmSize:") {
            double kilobytes = 0.0;
            in >> kilobytes;
            return kilobytes * 1024.0;
        }
    }
    return 0.0;
}

// Runs `work` in a child whose address space may grow by `room` bytes; its exit code, or
// 128 + the signal that ended it (SIGABRT from std::terminate: 134; SIGALRM after 30 s: 142, as
// when a pool whose threads could not all start waited for ever on its own workers).
int underLimit(double room, const std::function<void()>& work) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(30);
        const auto limit = static_cast<rlim_t>(addressSpaceInUse() + room);
        const rlimit cap{limit, limit};
        if (::setrlimit(RLIMIT_AS, &cap) != 0) {
            ::_exit(1);
        }
        int code = kNoFault;
        try {
            work();
        } catch (const std::bad_alloc&) {
            code = kBadAlloc;
        } catch (const std::system_error&) {
            code = kSystemError;
        } catch (...) {
            code = kOtherFault;
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Takes 2 GiB in one block: more than the limit leaves.
void allocateTooMuch() {
    std::vector<char> block(std::size_t{2} << 30, 1);
    if (block[12345] != 1) {
        throw std::logic_error("unreachable");
    }
}

// A 1024 x 1024 image of lines on 4 threads: each worker's block buffer is 8 MiB.
void abbeImage() {
    const imaging::SceneFile file = imaging::parseScene(
        "[optics]\nwavelength = 193\nna = 1.35\nimmersion_index = 1.44\n"
        "[source]\nshape = \"annular\"\nsigma_in = 0.6\nsigma_out = 0.9\n"
        "[mask]\nperiod = [1024, 1024]\nbackground = 1\n"
        "[[mask.lines]]\npitch = 128\nwidth = 64\nt = 0\n[image]\npixel = 1\n",
        "scene.toml");
    imaging::ImagingOptions options;
    options.threads = 4;
    (void)imaging::computeImage(file.scene, options);
}

TEST(AllocationFailure, ReachesTheCallerOfEveryParallelPath) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's shadow memory cannot be mapped under an address-space "
                    "limit";
#endif
    constexpr double kMiB = 1024.0 * 1024.0;
    struct Case {
        const char* name;
        double room;  // bytes the address space may grow by
        std::function<void()> work;
        std::vector<int> expected;  // any of these
    };
    const std::vector<Case> cases = {
        {"a pool's task", 400 * kMiB,
         [] {
             ThreadPool pool(4);
             pool.forEach(16, [](int index, int) {
                 if (index == 5) {
                     allocateTooMuch();
                 }
             });
         },
         {kBadAlloc}},
        {"a task of a job nested in a task", 400 * kMiB,
         [] {
             ThreadPool pool(4);
             pool.forEach(4, [&pool](int, int) {
                 pool.forEach(4, [](int inner, int) {
                     if (inner == 2) {
                         allocateTooMuch();
                     }
                 });
             });
         },
         {kBadAlloc}},
        {"parallelFor", 400 * kMiB,
         [] { parallelFor(16, 4, [](std::size_t i) { i == 9 ? allocateTooMuch() : void(); }); },
         {kBadAlloc}},
        {"forEachIndex with a pool", 400 * kMiB,
         [] {
             ThreadPool pool(3);
             forEachIndex(&pool, 8, [](int i, int) { i == 3 ? allocateTooMuch() : void(); });
         },
         {kBadAlloc}},
        {"forEachIndex without a pool", 400 * kMiB,
         [] { forEachIndex(nullptr, 8, [](int i, int) { i == 3 ? allocateTooMuch() : void(); }); },
         {kBadAlloc}},
        // 200 threads reserve a stack each (8 MiB by default): the limit stops one of them.
        {"a pool whose threads cannot all start", 300 * kMiB, [] { ThreadPool pool(200); },
         {kSystemError}},
        {"parallelFor whose threads cannot all start", 300 * kMiB,
         [] { parallelFor(400, 200, [](std::size_t) {}); }, {kSystemError}},
        // The image's buffers, the threads' stacks and allocator arenas do not all fit in
        // 100 MiB; which allocation fails first depends on the threads' timing.
        {"the Abbe block loop", 100 * kMiB, abbeImage, {kBadAlloc, kSystemError}},
    };
    for (const Case& c : cases) {
        const int code = underLimit(c.room, c.work);
        EXPECT_NE(std::find(c.expected.begin(), c.expected.end(), code), c.expected.end())
            << c.name << ": child ended with " << code << " (134: std::terminate)";
    }
    // The same work with room to spare ends normally: the limit, not the work, made the faults.
    EXPECT_EQ(underLimit(4096 * kMiB, abbeImage), kNoFault);
    EXPECT_EQ(underLimit(4096 * kMiB, [] { ThreadPool pool(200); }), kNoFault);
}

}  // namespace
}  // namespace aerial
