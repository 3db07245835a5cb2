#include "control/run_simulation.hpp"

#include "control/run_files.hpp"
#include "control/sim_state.hpp"
#include "input/input_table_reader.hpp"
#include "optics/mask_spectrum.hpp"
#include "optics/partially_coherent_image.hpp"
#include "output/result_table.hpp"

namespace aerial {

void runSimulation() {
    runOutcome() = RunOutcome{};
    readInputTable();
    simState().pi = kPi;
    computeMaskSpectrum();
    writeResultTable(kAmplitudeTable);
    writeResultTable(kPhaseTable);
    imagePartiallyCoherent();
    writeResultTable(kIntensityTable);
}

}  // namespace aerial
