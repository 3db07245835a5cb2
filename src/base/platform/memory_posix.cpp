#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "base/platform/memory.hpp"

namespace aerial::platform {

void prefault(void* data, std::size_t bytes) {
    if (bytes == 0) {
        return;
    }
    const long pageSize = sysconf(_SC_PAGESIZE);
    const std::uintptr_t page = pageSize > 0 ? static_cast<std::uintptr_t>(pageSize) : 4096;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
#ifdef MADV_POPULATE_WRITE
    // Whole pages around the block: populating leaves every byte as it was.
    const std::uintptr_t offset = begin & (page - 1);
    if (madvise(static_cast<unsigned char*>(data) - offset, bytes + offset, MADV_POPULATE_WRITE) ==
        0) {
        return;
    }
#endif
    // Older kernels: one write a page, of the value already there.
    volatile unsigned char* const p = static_cast<unsigned char*>(data);
    for (std::size_t k = 0; k < bytes; k += page) {
        p[k] = p[k];  // cppcheck-suppress selfAssignment ; the write faults the page in
    }
    p[bytes - 1] = p[bytes - 1];  // cppcheck-suppress selfAssignment
}

}  // namespace aerial::platform
