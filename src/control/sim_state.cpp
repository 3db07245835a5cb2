#include "control/sim_state.hpp"

namespace aerial {

namespace {
SimState gSimState{};  // zero-initialised static storage
}  // namespace

SimState& simState() {
    return gSimState;
}

}  // namespace aerial
