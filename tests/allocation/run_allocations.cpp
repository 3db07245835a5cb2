// A run allocates nothing once its workspace has served one run of the largest size: every
// operator new of the process is counted while runs go on. A binary of its own, since it
// replaces the global allocation functions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/control/run.hpp"
#include "engine/input/input_table_reader.hpp"
#include "study/inputs/input_table.hpp"
#include "base/parallel/thread_pool.hpp"
#include "reference/random_rects.hpp"

namespace {

std::atomic<bool> gCounting{false};
std::atomic<long> gAllocations{0};

void* allocate(std::size_t size) {
    if (gCounting.load(std::memory_order_relaxed)) {
        gAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    if (gCounting.load(std::memory_order_relaxed)) {
        gAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    const auto align = static_cast<std::size_t>(alignment);
    const std::size_t rounded = (size + align - 1) / align * align;
    if (void* p = std::aligned_alloc(align, rounded == 0 ? align : rounded)) {
        return p;
    }
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}

namespace aerial {
namespace {

// Allocations made by everything `body` does, on any thread.
template <class Body>
long allocationsDuring(Body&& body) {
    gAllocations = 0;
    gCounting = true;
    body();
    gCounting = false;
    return gAllocations.load();
}

std::string inputText(int n, int rects, reference::EdgeSteps steps) {
    tools::InputTable table;
    table.params.gridSize = n;
    table.params.pitch = 0.02;
    table.params.wavelength = 0.193;
    table.params.na = 0.85;
    table.params.sigma = 0.6;
    table.params.defocus = 0.05;
    table.params.aberrX[2] = 0.01;
    table.params.aberrY[3] = -0.02;
    table.rectangles = tools::inputRectangles(reference::randomRects(rects, n, 11, steps));
    return tools::formatInputTable(table);
}

TEST(RunAllocations, NoneOnceTheWorkspaceHasServedTheLargestRun) {
    struct Case {
        int n;
        int rects;
        reference::EdgeSteps steps;
    };
    const Case cases[] = {
        {128, 1000, reference::EdgeSteps::WholeSamples},
        {128, 1000, reference::EdgeSteps::Hundredths},  // past the edge tables' 256 entries
        {64, 300, reference::EdgeSteps::Hundredths},
        {7, 3, reference::EdgeSteps::WholeSamples},  // below every threshold of the threads
        {0, 0, reference::EdgeSteps::WholeSamples},
    };
    std::vector<std::string> texts;
    for (const Case& c : cases) {
        texts.push_back(inputText(c.n, c.rects, c.steps));
    }
    ThreadPool pool(4);
    for (ThreadPool* p : {static_cast<ThreadPool*>(nullptr), &pool}) {
        SCOPED_TRACE(p == nullptr ? "no pool" : "pool of 4");
        const auto work = Workspace::create(laneCount(p));
        const auto input = std::make_unique<RunInput>();
        const auto result = std::make_unique<RunResult>();
        // The first run of the largest size lets the table texts grow to their size.
        parseInputTable(texts[1], work->input->cells, *input);
        runOnce(*input, *work, *result, p);
        renderTables(input->params, *result, *work, p);
        for (std::size_t k = 0; k < texts.size(); ++k) {
            SCOPED_TRACE("case " + std::to_string(k));
            const long count = allocationsDuring([&] {
                parseInputTable(texts[k], work->input->cells, *input);
                runOnce(*input, *work, *result, p);
                renderTables(input->params, *result, *work, p);
            });
            EXPECT_EQ(count, 0);
        }
    }
}

// The counter sees what it should: a test that counts nothing would pass for any run.
TEST(RunAllocations, CounterSeesAnAllocation) {
    const long count = allocationsDuring([] {
        auto* volatile p = new std::vector<int>(100);
        delete p;
    });
    EXPECT_EQ(count, 2);
}

}  // namespace
}  // namespace aerial
