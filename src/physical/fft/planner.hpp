// FFTW's planner is not re-entrant (plans execute concurrently; they are made one at a time):
// every plan in the physical model is made and destroyed under this one lock.
#pragma once

#include <mutex>

namespace aerial::fft {

std::mutex& plannerMutex();

}  // namespace aerial::fft
