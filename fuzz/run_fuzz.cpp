// Arbitrary bytes as IN_FM.txt through a whole run on a grid of at most 8 x 8.
#include <cstdint>

#include "fuzz_cases.hpp"
#include "fuzz_support.hpp"

namespace {
aerial::CellGrid gGrid;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    aerial::fuzzing::useAsInput(data, size);
    aerial::fillCellGrid(gGrid);
    aerial::fuzzing::runOnSmallGrid(gGrid);
    return 0;
}
