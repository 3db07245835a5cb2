// One complete run: read the input, compute, write the three tables.
#pragma once

namespace aerial {

// The seven steps, in this order, each to completion:
//   1 readInputTable       2 pi = kPi                 3 computeMaskSpectrum
//   4 OUT_MR.xls (amplitude)   5 OUT_MI.xls (phase)   -- before step 6 overwrites the spectrum
//   6 imagePartiallyCoherent   7 OUT_M.xls (intensity)
// Returns after the last table has been closed.
void runSimulation();

// The two optical stages of a run: the engine's, or the literal evaluation of the same formulas
// that the engine is checked against.
struct OpticalStages {
    void (*computeMaskSpectrum)();
    void (*imagePartiallyCoherent)();
};

// The seven steps with the given optical stages.
void runSimulationWith(const OpticalStages& stages);

// Steps 2 to 7, on the parameters that step 1 (or a caller in its place) has stored.
void runStepsAfterInput(const OpticalStages& stages);

}  // namespace aerial
