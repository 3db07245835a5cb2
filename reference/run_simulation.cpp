#include "control/run_files.hpp"
#include "control/sim_state.hpp"
#include "input/input_table_reader.hpp"
#include "output/result_table.hpp"
#include "reference/optics.hpp"

namespace aerial::reference {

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

}  // namespace aerial::reference
