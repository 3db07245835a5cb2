// Fresh memory made ready before the threads that fill it start.
#pragma once

#include <cstddef>

namespace aerial::platform {

// Maps every page of [data, data + bytes) in, writable, on the calling thread, without changing
// its contents. Pages first touched by many threads at once cost far more: each fault contends
// for the process's page tables. One call for a whole block where the system can (Linux
// MADV_POPULATE_WRITE), else a write of one byte per page that rewrites its own value.
void prefault(void* data, std::size_t bytes);

}  // namespace aerial::platform
