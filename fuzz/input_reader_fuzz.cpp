// Arbitrary bytes as IN_FM.txt through both phases of the reader; beyond "no crash, no sanitizer
// report" the reader's caps and clamps must hold whatever the file holds.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fuzz_cases.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto grid = std::make_unique<aerial::CellGrid>();
    static const auto input = std::make_unique<aerial::RunInput>();
    aerial::parseInputTable(aerial::fuzzing::bytesOf(data, size), *grid, *input);
    if (!aerial::fuzzing::readerInvariantsHold(*grid, *input)) {
        std::abort();
    }
    return 0;
}
