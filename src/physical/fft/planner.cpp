#include "physical/fft/planner.hpp"

namespace aerial::fft {

std::mutex& plannerMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace aerial::fft
