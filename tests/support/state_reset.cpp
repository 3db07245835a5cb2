/*
 * Overwrites the shared simulation state in place, with zero bytes throughout or with one value in
 * its three grids, so that nothing from an earlier test remains there.
 */
#include "support/state_reset.hpp"

#include <cstring>

namespace aerial::testing {

void clearSimState() {
    std::memset(static_cast<void*>(&simState()), 0, sizeof(SimState));
}

void fillGrids(double value) {
    SimState& s = simState();
    for (FieldGrid* grid : {&s.FieldRe, &s.FieldIm, &s.II}) {
        for (FieldRow& row : *grid) {
            row.fill(value);
        }
    }
}

}  // namespace aerial::testing
