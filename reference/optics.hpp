// The literal, term-by-term evaluation of the three optical stages: the yardstick the engine's
// fast stages are checked and timed against. Each function computes exactly what the engine
// function of the same name in namespace aerial documents (optics/*.hpp), in the plainest order
// of operations: every phase term of the pupil transform is passed to cos and sin, every factor
// recomputed where the formula uses it. The shared formula pieces (optics/optics_formulas.hpp)
// fix the grouping of each expression once for both. Linked by the tests, the benchmarks and the
// aerial command, never by the engine.
#pragma once

#include "engine/control/run.hpp"
#include "engine/model/run_data.hpp"
#include "engine/optics/optics_formulas.hpp"

namespace aerial::reference {

void computeMaskSpectrum(const RunInput& input, Spectrum& out);
void pupilTransform1D(const OpticalParams& params, double* lineRe, double* lineIm, AxisSet axis);
void pupilTransform2D(const OpticalParams& params, FieldGrid& re, FieldGrid& im);
void imagePartiallyCoherent(const OpticalParams& params, const Spectrum& spectrum, Intensity& out);

// The stages above for runOnce and runFromFiles (they use neither the workspace nor a pool).
extern const OpticalStages kReferenceStages;

}  // namespace aerial::reference
