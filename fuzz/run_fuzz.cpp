// Arbitrary bytes as IN_FM.txt through a whole run on a grid of at most 8 x 8.
#include <cstdint>
#include <memory>

#include "fuzz_cases.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto grid = std::make_unique<aerial::CellGrid>();
    static aerial::fuzzing::SmallRun run;
    aerial::fillCellGrid(aerial::fuzzing::bytesOf(data, size), *grid);
    aerial::fuzzing::runOnSmallGrid(*grid, run);
    return 0;
}
