// FFTW's planner is not re-entrant: every plan of the Hopkins code is made and destroyed under
// this one lock (executing a plan is thread-safe).
#pragma once

#include <mutex>

namespace aerial::hopkins {

std::mutex& fftwPlannerMutex();

}  // namespace aerial::hopkins
