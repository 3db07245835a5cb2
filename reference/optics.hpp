// The literal, term-by-term evaluation of the three optical stages and of a whole run: the
// yardstick the engine's fast stages are checked and timed against. Each function does exactly
// what the engine function of the same name in namespace aerial documents (optics/*.hpp,
// control/run_simulation.hpp), on the same simState(), in the plainest order of operations: every
// phase term of the pupil transform is passed to cos and sin, every factor recomputed where the
// formula uses it. Linked by the tests, the benchmarks and the aerial command, never by the engine.
#pragma once

#include "optics/pupil_transform.hpp"  // AxisSet

namespace aerial::reference {

void computeMaskSpectrum();
void pupilTransform1D(double* lineRe, double* lineIm, AxisSet axis);
void pupilTransform2D();
void imagePartiallyCoherent();

// The seven steps of aerial::runSimulation with the stages above: reads runFiles().inputPath,
// writes the three tables under runFiles().outputDirectory and fills runOutcome().
void runSimulation();

}  // namespace aerial::reference
