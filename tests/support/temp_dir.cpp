/*
 * Creates the directory with mkdtemp, which picks an unused name and makes it in one step, so
 * tests running side by side get separate ones.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace aerial::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "aerial-test-XXXXXX").string();
    // Replaces the X's in the string itself, so `pattern` then holds the real path.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary directory");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace aerial::testing
