/*
 * Drives a run through fixed steps that work on shared state, since the stages take no arguments
 * and return nothing. The outcome is reset before the input is read, and both spectrum tables are
 * written before the imaging stage runs.
 */
#include "control/run_simulation.hpp"

#include "control/run_files.hpp"
#include "control/sim_state.hpp"
#include "input/input_table_reader.hpp"
#include "optics/mask_spectrum.hpp"
#include "optics/partially_coherent_image.hpp"
#include "output/result_table.hpp"

namespace aerial {

void runSimulation() {
    runSimulationWith({computeMaskSpectrum, imagePartiallyCoherent});
}

void runSimulationWith(const OpticalStages& stages) {
    runOutcome() = RunOutcome{};
    readInputTable();
    runStepsAfterInput(stages);
}

void runStepsAfterInput(const OpticalStages& stages) {
    simState().pi = kPi;
    stages.computeMaskSpectrum();
    writeResultTable(kAmplitudeTable);
    writeResultTable(kPhaseTable);
    stages.imagePartiallyCoherent();
    writeResultTable(kIntensityTable);
}

}  // namespace aerial
