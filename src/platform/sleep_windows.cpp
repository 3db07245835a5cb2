/*
 * Implements the sleep with the Win32 Sleep call, which takes milliseconds.
 */
#include <windows.h>

#include "platform/sleep.hpp"

namespace aerial::platform {

void sleepMilliseconds(unsigned milliseconds) {
    Sleep(milliseconds);
}

}  // namespace aerial::platform
