/*
 * Starts runSimulationWith with the literal spectrum and image functions as its stages.
 */
#include "control/run_simulation.hpp"
#include "reference/optics.hpp"

namespace aerial::reference {

void runSimulation() {
    runSimulationWith({computeMaskSpectrum, imagePartiallyCoherent});
}

}  // namespace aerial::reference
