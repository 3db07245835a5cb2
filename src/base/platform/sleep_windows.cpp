/*
 * Passes the count straight to Sleep, which already takes milliseconds.
 */
#include <windows.h>

#include "base/platform/sleep.hpp"

namespace aerial::platform {

void sleepMilliseconds(unsigned milliseconds) {
    Sleep(milliseconds);
}

}  // namespace aerial::platform
