#include <cerrno>
#include <ctime>

#include "base/platform/sleep.hpp"

namespace aerial::platform {

void sleepMilliseconds(unsigned milliseconds) {
    timespec remaining{static_cast<time_t>(milliseconds / 1000),
                       static_cast<long>(milliseconds % 1000) * 1000000L};
    // A signal may cut the wait short; finish it.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

}  // namespace aerial::platform
