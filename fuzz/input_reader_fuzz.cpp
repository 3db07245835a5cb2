// Arbitrary bytes as IN_FM.txt through both phases of the reader; beyond "no crash, no sanitizer
// report" the reader's caps and clamps must hold whatever the file holds.
#include <cstdint>
#include <cstdlib>

#include "fuzz_cases.hpp"
#include "fuzz_support.hpp"

namespace {
aerial::CellGrid gGrid;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    aerial::fuzzing::useAsInput(data, size);
    if (!aerial::fillCellGrid(gGrid)) {
        std::abort();
    }
    aerial::convertCellGrid(gGrid);
    if (!aerial::fuzzing::readerInvariantsHold(gGrid)) {
        std::abort();
    }
    return 0;
}
