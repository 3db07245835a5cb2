// The operating system's sleep service; the only OS call the engine needs besides stdio.
#pragma once

namespace aerial::platform {

// Blocks the calling thread for about `milliseconds` ms.
void sleepMilliseconds(unsigned milliseconds);

}  // namespace aerial::platform
