#include "base/platform/memory.hpp"

namespace aerial::platform {

void prefault(void* data, std::size_t bytes) {
    if (bytes == 0) {
        return;
    }
    // One write a page, of the value already there.
    volatile unsigned char* const p = static_cast<unsigned char*>(data);
    for (std::size_t k = 0; k < bytes; k += 4096) {
        p[k] = p[k];  // cppcheck-suppress selfAssignment ; the write faults the page in
    }
    p[bytes - 1] = p[bytes - 1];  // cppcheck-suppress selfAssignment
}

}  // namespace aerial::platform
