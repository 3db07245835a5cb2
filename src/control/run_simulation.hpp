// One complete run: read the input, compute, write the three tables.
#pragma once

namespace aerial {

// The seven steps, in this order, each to completion:
//   1 readInputTable       2 pi = kPi                 3 computeMaskSpectrum
//   4 OUT_MR.xls (amplitude)   5 OUT_MI.xls (phase)   -- before step 6 overwrites the spectrum
//   6 imagePartiallyCoherent   7 OUT_M.xls (intensity)
// Returns after the last table has been closed.
void runSimulation();

}  // namespace aerial
