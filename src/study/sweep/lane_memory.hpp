// Runs at a time that memory allows. A sweep given -j 300 under a memory limit once failed runs
// with std::bad_alloc (and then ended by std::terminate): every lane costs its working memory,
// and also address space it reserves (the thread's stack, the allocator's arena) that a limit
// on the address space (RLIMIT_AS, ulimit -v) counts though little of it is touched.
#pragma once

#include <cstddef>
#include <optional>

namespace aerial::tools {

// What one lane costs, in bytes.
struct LaneCost {
    double working = 0.0;   // the memory one run touches
    double reserved = 0.0;  // address space a lane holds beyond that (stack, allocator arena)
};

// The room left: the system's available memory (MemAvailable) and, when RLIMIT_AS is set, the
// address space under it not yet used. Either is empty when unknown or unlimited.
struct MemoryRoom {
    std::optional<double> available;
    std::optional<double> addressSpace;
};
MemoryRoom memoryRoom();

// The address space a new thread reserves besides what its work touches: its stack (the
// default thread stack size) and one allocator arena (glibc reserves 64 MiB per arena).
double threadReservation();

// The most lanes, 1 .. wanted, whose cost fits within 3/4 of the room (a margin for the
// process's own growth: tables, the summary, the plan).
std::size_t lanesThatFit(std::size_t wanted, const LaneCost& cost, const MemoryRoom& room);

}  // namespace aerial::tools
