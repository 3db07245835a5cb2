/*
 * Wraps the two literal functions in the signatures OpticalStages expects, dropping the workspace
 * and pool arguments, so that runOnce can call them like the engine's.
 */
#include "reference/optics.hpp"

namespace aerial::reference {

namespace {

void spectrumStage(const RunInput& input, Workspace&, Spectrum& out, ThreadPool*) {
    computeMaskSpectrum(input, out);
}

void imageStage(const OpticalParams& params, const Spectrum& spectrum, Workspace&, Intensity& out,
                ThreadPool*) {
    imagePartiallyCoherent(params, spectrum, out);
}

}  // namespace

const OpticalStages kReferenceStages{spectrumStage, imageStage};

}  // namespace aerial::reference
