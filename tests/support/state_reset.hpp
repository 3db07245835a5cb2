// Puts the one simulation state into a known condition for a test.
#pragma once

#include "control/sim_state.hpp"

namespace aerial::testing {

// Every member zero, as at process start.
void clearSimState();

// Fills every grid element, including those outside any N x N block, with `value`.
void fillGrids(double value);

}  // namespace aerial::testing
